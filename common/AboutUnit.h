#pragma once
// What the about box says: the same text in every front end.
#include <string>

// The utility's version, as the build gives it.
std::string UtilityVersion();
// The about box: the utility's name, "Версия: 1.00", an empty line, the maker, an empty line
// and six contact lines (two telephone-and-fax numbers, two mobile numbers, e-mail, web), the
// maker and contacts as the build was configured. UTF-8, lines joined by "\n".
std::string AboutText();
