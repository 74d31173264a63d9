# Writes the C++ source that holds the stock theme documents, byte for byte, in the given order.
#   cmake -DOUTPUT=<file.cpp> -DSTOCK_DIR=<dir> -DNAMES=aura,ayu,... -P embed.cmake
cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" NAMES "${NAMES}")
set(body "")
set(table "")
foreach(name IN LISTS NAMES)
  file(READ "${STOCK_DIR}/${name}.json" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND body "constexpr char ${id}_json[] = \"${escaped}\";\n")
  string(APPEND table "    {\"${name}\", {${id}_json, sizeof ${id}_json - 1}},\n")
endforeach()

set(source "// Generated at build time by app/theme/stock/embed.cmake from app/theme/stock/*.json.
#include \"app/theme/stock_documents.hpp\"

namespace ovla::app::theme {

namespace {

${body}
constexpr StockDocument documents[] = {
${table}};

}  // namespace

constinit const std::span<const StockDocument> STOCK_DOCUMENTS{documents};

}  // namespace ovla::app::theme
")
file(WRITE "${OUTPUT}.tmp" "${source}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
