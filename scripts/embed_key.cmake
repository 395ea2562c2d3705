# Writes a C++ source holding the bytes of a public-key blob as the client's built-in key.
# Called as: cmake -DIN=<blob> -DOUT=<source> -P embed_key.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from the build's public signing key; do not edit.\n"
  "#include \"client/core_key.h\"\n\n"
  "const uint8_t kCoreSigningKey[] = {${bytes}};\n"
  "const uint64_t kCoreSigningKeySize = ${size};\n")
file(RENAME "${OUT}.tmp" "${OUT}")
