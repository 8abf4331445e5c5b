#pragma once
// What the about box says: the same text in every front end.
#include <string>

// The utility's version, as the build gives it.
std::string UtilityVersion();

// The maker and the contacts as a build is configured; an empty value is one not given.
struct sAboutInfo {
  std::string Version;  // "1.00"
  std::string Maker;
  std::string PhoneFax1, PhoneFax2, Mobile1, Mobile2, Email, Web;
};
// This build's.
sAboutInfo BuildAboutInfo();

// The about box: the utility's name, "Версия: 1.00", an empty line, the maker ("Изготовитель не
// указан" without one), an empty line and the contact lines: two telephone-and-fax numbers, two
// mobile numbers, e-mail, web, each given value once ("Тел./факс: ..."). A contact not given
// is left out, a second number equal to the first too; with none at all, one line says so.
// UTF-8, lines joined by "\n".
std::string AboutTextOf(const sAboutInfo& info);
// AboutTextOf(BuildAboutInfo()).
std::string AboutText();
