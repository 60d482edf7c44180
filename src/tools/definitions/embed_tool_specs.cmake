# Writes OUT, a C++ source holding the bytes of every file in FILES ('|'-separated) as an array, with a
# table of (file name, bytes, size) that tool_specs.cpp reads. Bytes are written as numbers, so no text in
# a file can end a literal early.
string(REPLACE "|" ";" files "${FILES}")
set(body "// Generated from the tool spec JSON files; do not edit.\n#include \"tools/definitions/tool_spec_data.hpp\"\n\nnamespace velkor::tools::detail {\nnamespace {\n")
set(table "")
set(index 0)
foreach(file IN LISTS files)
  get_filename_component(name ${file} NAME)
  file(READ ${file} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file_${index}[] = {\n  ${bytes}0x00};\n")
  string(APPEND table "    {\"${name}\", file_${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst EmbeddedSpecFile kEmbeddedSpecFiles[] = {\n${table}    {nullptr, nullptr, 0}};\nconst std::size_t kEmbeddedSpecFileCount = ${index};\n\n}  // namespace velkor::tools::detail\n")
file(WRITE "${OUT}" "${body}")
