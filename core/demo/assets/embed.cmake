# Writes the C++ source that holds the demo's built-in attachment bodies, byte for byte, in the
# catalogue's order.
#   cmake -DOUTPUT=<file.cpp> -DASSET_DIR=<dir> -DFILES=a.jpg,b.jpg,... -P embed.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" FILES "${FILES}")
set(body "")
set(table "")
set(i 0)
foreach(name IN LISTS FILES)
  file(READ "${ASSET_DIR}/${name}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "constexpr unsigned char body_${i}[] = {${bytes}};\n")
  string(APPEND table "    {body_${i}, sizeof body_${i}},\n")
  math(EXPR i "${i} + 1")
endforeach()

set(source "// Generated at build time by core/demo/assets/embed.cmake from core/demo/assets.
#include \"core/demo/attachments.hpp\"

namespace ovla::core::demo {

namespace {

${body}
constexpr std::span<const unsigned char> bodies[] = {
${table}};

}  // namespace

std::span<const unsigned char> builtin_attachment_body(std::size_t index) {
  return index < std::size(bodies) ? bodies[index] : std::span<const unsigned char>{};
}

}  // namespace ovla::core::demo
")
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
