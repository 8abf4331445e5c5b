#pragma once
// What the about box says: the same text in every front end.
#include <string>

#include "common/GlobalsUnit.h"

// The utility's version, as the build gives it.
std::string UtilityVersion();
// Name, versions of the utility and of the embedded firmware, licence, where the README and
// the help are (UTF-8, lines ending in "\n" between them). fw as PrepareFwImage left it; an
// unprepared one (Size 0) is said to be missing.
std::string AboutText(const sFwImageInfoRec& fw);
