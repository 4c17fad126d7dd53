# cmake -DOUTPUT=<file.cpp> -DINPUTS=<a;b;...> -P embed_resources.cmake
# Writes a source file holding the bytes of every input under its file name.
set(body "")
set(table "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name "${input}" NAME)
  file(READ "${input}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr std::uint8_t kFile${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", std::span<const std::uint8_t>(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from the files under src/platform/macos/resources.
#include \"src/platform/macos/resources.hpp\"

namespace platform::macos::detail {
namespace {
${body}
const EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const EmbeddedFile> embedded_files() { return kFiles; }

}  // namespace platform::macos::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
