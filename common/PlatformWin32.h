#pragma once
// Windows-only helpers of the platform layer, for Windows front ends and tests: the core
// keeps UTF-8 strings, the system calls take UTF-16.
#include <string>

std::wstring Utf8ToWide(const std::string& s);
std::string WideToUtf8(const std::wstring& s);
