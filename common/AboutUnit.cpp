#include "common/AboutUnit.h"

#include "AboutInfo.h"

#ifndef SEEDFLASH_VERSION
#define SEEDFLASH_VERSION "0.0"
#endif

std::string UtilityVersion() { return SEEDFLASH_VERSION; }

std::string AboutText() {
  return std::string("Утилита для загрузки ПО датчиков высева\n"
                     "Версия: " SEEDFLASH_ABOUT_VERSION "\n"
                     "\n") +
         SEEDFLASH_ABOUT_MAKER + "\n" +
         "\n"
         "Тел./факс: " + SEEDFLASH_ABOUT_PHONE_FAX_1 + "\n" +
         "Тел./факс: " + SEEDFLASH_ABOUT_PHONE_FAX_2 + "\n" +
         "Моб. тел.: " + SEEDFLASH_ABOUT_MOBILE_1 + "\n" +
         "Моб. тел.: " + SEEDFLASH_ABOUT_MOBILE_2 + "\n" +
         "E-mail: " + SEEDFLASH_ABOUT_EMAIL + "\n" +
         "Сайт: " + SEEDFLASH_ABOUT_WEB;
}
