#include "core/store/db/search_fold.hpp"

#include <sqlite3.h>

#include <string>

#include "core/store/text_forms.hpp"

namespace ovla::core {
namespace {

void unicode_lower(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  int size = sqlite3_value_bytes(args[0]);
  std::string folded = search_fold(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection) {
  // A connection that knows the function compiles this (and keeps it in its cache).
  if (connection.prepare("SELECT unicode_lower('')")) return {};
  int rc = sqlite3_create_function_v2(connection.handle(), "unicode_lower", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, unicode_lower,
                                      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(platform::sqlite::Error{rc, sqlite3_errmsg(connection.handle())});
  return {};
}

}  // namespace ovla::core
