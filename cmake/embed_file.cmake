# cmake -DIN=<file> -DOUT=<file.cpp> -DFUNCTION=<ns::Name> -DLABEL=<shown path> -P embed_file.cmake
# Writes a source file that defines `std::string_view ns::Name()` returning the bytes of IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
set(ns ${CMAKE_MATCH_1})
set(name ${CMAKE_MATCH_2})
file(WRITE ${OUT}.tmp
  "// Generated from ${LABEL}: do not edit.\n#include <string_view>\n\nnamespace ${ns} {\n"
  "namespace {\nconst char k${name}Bytes[] = {${bytes} 0};\n}  // namespace\n\n"
  "std::string_view ${name}() { return {k${name}Bytes, ${size}}; }\n\n}  // namespace ${ns}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
