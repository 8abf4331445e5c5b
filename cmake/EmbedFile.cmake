# Turns a binary file into a C++ source holding its bytes.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}" "// Generated from ${IN}; do not edit.\n#include <cstdint>\n"
  "extern const unsigned char kFwImageBytes[];\nextern const std::int32_t kFwImageLength;\n"
  "alignas(16) const unsigned char kFwImageBytes[${size} + 1] = {\n${bytes}\n0x00};\n"
  "const std::int32_t kFwImageLength = ${size};\n")
