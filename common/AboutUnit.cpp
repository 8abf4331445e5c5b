/*
 * Builds the about-box text from the version, maker and contacts set by macros at build time,
 * leaving out the contacts that are blank or marked as not given.
 */
#include "common/AboutUnit.h"

#include "AboutInfo.h"

#ifndef SEEDFLASH_VERSION
#define SEEDFLASH_VERSION "0.0"
#endif

std::string UtilityVersion() { return SEEDFLASH_VERSION; }

sAboutInfo BuildAboutInfo() {
  // The values fill the fields by position, so their order must follow sAboutInfo; two swapped
  // strings would still compile.
  return {SEEDFLASH_ABOUT_VERSION,     SEEDFLASH_ABOUT_MAKER,    SEEDFLASH_ABOUT_PHONE_FAX_1,
          SEEDFLASH_ABOUT_PHONE_FAX_2, SEEDFLASH_ABOUT_MOBILE_1, SEEDFLASH_ABOUT_MOBILE_2,
          SEEDFLASH_ABOUT_EMAIL,       SEEDFLASH_ABOUT_WEB};
}

namespace {
// Blank, or the words an older configuration used for a value not given.
bool Given(const std::string& v) {
  return v.find_first_not_of(" \t") != std::string::npos && v != "не указан" && v != "не указано";
}
}  // namespace

std::string AboutTextOf(const sAboutInfo& info) {
  std::string text = "Утилита для загрузки ПО датчиков высева\nВерсия: " + info.Version + "\n\n" +
                     (Given(info.Maker) ? info.Maker : std::string("Изготовитель не указан")) + "\n\n";
  // The references point into info and copy nothing. E-mail and web name one field twice, so the
  // equality test below drops the second line.
  const struct {
    const char* Label;
    const std::string &First, &Second;
  } contacts[] = {{"Тел./факс: ", info.PhoneFax1, info.PhoneFax2},
                  {"Моб. тел.: ", info.Mobile1, info.Mobile2},
                  {"E-mail: ", info.Email, info.Email},
                  {"Сайт: ", info.Web, info.Web}};
  std::string lines;
  for (const auto& c : contacts) {
    if (Given(c.First)) lines += c.Label + c.First + "\n";
    if (Given(c.Second) && c.Second != c.First) lines += c.Label + c.Second + "\n";
  }
  if (lines.empty()) lines = "Контакты изготовителя не указаны\n";
  // Removes the final line break; lines cannot be empty here, because the fallback above has
  // filled it.
  lines.pop_back();
  return text + lines;
}

std::string AboutText() { return AboutTextOf(BuildAboutInfo()); }
