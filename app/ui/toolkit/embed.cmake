# Writes a C++ source defining `bx::ui::<NAME>` as the bytes of INPUT.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DNAME=... -P embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
math(EXPR size "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp"
  "#include <string_view>\nnamespace bx::ui {\nnamespace { constexpr char data[] = {${bytes} '\\0'}; }\n"
  "extern const std::string_view ${NAME};\nconst std::string_view ${NAME}(data, ${size});\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
