#include "common/AboutUnit.h"

#include <cstdio>

#ifndef SEEDFLASH_VERSION
#define SEEDFLASH_VERSION "0.0"
#endif

std::string UtilityVersion() { return SEEDFLASH_VERSION; }

std::string AboutText(const sFwImageInfoRec& fw) {
  std::string firmware = "нет";
  if (fw.Size > 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%u.%u (0x%04X), тип 0x%04X, %d б.", static_cast<unsigned>(fw.Version >> 8),
                  static_cast<unsigned>(fw.Version & 0xFF), static_cast<unsigned>(fw.Version),
                  static_cast<unsigned>(fw.DevId), static_cast<int>(fw.Size));
    firmware = buf;
  }
  return "seedflash — утилита для загрузки ПО датчиков высева\n"
         "Версия утилиты: " +
         UtilityVersion() +
         "\n"
         "Встроенная прошивка: " +
         firmware +
         "\n"
         "\n"
         "Лицензия: не указана (в проекте нет файла лицензии)\n"
         "Описание: README.md в исходных текстах проекта\n"
         "Справка: папка help рядом с программой (Справка → Помощь)";
}
