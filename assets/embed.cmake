# Turns one file into C++ source holding its bytes, for assets compiled into the program.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DSYMBOL=<name> -P embed.cmake
# defines `extern const unsigned char assets::embedded::<SYMBOL>[]` and
# `extern const std::size_t assets::embedded::<SYMBOL>Size`.
cmake_minimum_required(VERSION 3.22)
foreach(var INPUT OUTPUT SYMBOL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexLength)
math(EXPR size "${hexLength} / 2")
# Sixteen bytes a line: "0x12,0x34,...".
string(REGEX REPLACE "(................................)" "\\1\n" lines "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${lines}")
get_filename_component(name "${INPUT}" NAME)

file(WRITE "${OUTPUT}.tmp"
     "// Generated from assets/${name} by assets/embed.cmake at build time; not committed.\n"
     "#include <cstddef>\n\n"
     "namespace assets::embedded {\n\n"
     "extern const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\n"
     "extern const std::size_t ${SYMBOL}Size = ${size};\n\n"
     "}  // namespace assets::embedded\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
