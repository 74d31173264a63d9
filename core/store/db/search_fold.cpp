#include "core/store/db/search_fold.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/store/db/search_index.hpp"
#include "core/store/text_forms.hpp"

namespace ovla::core {
namespace {

// search_fold(text): the search folding of a stored text (ASCII letters lower-cased); NULL stays NULL.
void search_fold_function(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  int size = sqlite3_value_bytes(args[0]);
  std::string folded = search_fold(std::string_view(text ? text : "", static_cast<std::size_t>(size)));
  sqlite3_result_text64(context, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the text holds the word ignoring ASCII case (the word is lower case). Candidates for
// the first character are found with memchr, in both cases.
bool ascii_contains(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (word.size() > text.size()) return false;
  const std::size_t last_start = text.size() - word.size();
  const char lower = word.front();
  const char upper = ascii_upper(lower);
  const char* base = text.data();
  auto next = [&](char c, std::size_t from) -> std::size_t {
    if (from > last_start) return std::string_view::npos;
    const void* p = std::memchr(base + from, c, last_start + 1 - from);
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - base) : std::string_view::npos;
  };
  std::size_t at_lower = next(lower, 0);
  std::size_t at_upper = upper == lower ? std::string_view::npos : next(upper, 0);
  while (at_lower != std::string_view::npos || at_upper != std::string_view::npos) {
    const std::size_t at = std::min(at_lower, at_upper);
    std::size_t k = 1;
    while (k < word.size() && ascii_lower(base[at + k]) == word[k]) ++k;
    if (k == word.size()) return true;
    if (at == at_lower) at_lower = next(lower, at + 1);
    if (at == at_upper) at_upper = next(upper, at + 1);
  }
  return false;
}

// The text of an argument; NULL for a NULL value.
std::optional<std::string_view> argument_text(sqlite3_value* value) {
  if (sqlite3_value_type(value) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// Calls `f` with each word of a word list (folded words, a line feed between two) until it
// returns false; false when it did.
template <class F>
bool each_word(std::string_view list, F f) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find('\n'), list.size());
    if (end > 0 && !f(list.substr(0, end))) return false;
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return true;
}

// Whether one of the texts (arguments from `first` on; NULL holds nothing) holds the word.
bool some_text_contains(int first, int count, sqlite3_value** args, std::string_view word) {
  for (int i = first; i < count; ++i) {
    auto text = argument_text(args[i]);
    if (text && ascii_contains(*text, word)) return true;
  }
  return false;
}

// search_contains_all(words, text, ...): whether every word of the list is held by one of the
// texts, each word by any of them. The list is one value however many words it has, so a
// statement stays the same size for any query. For one word and one text, the same as
// search_fold(coalesce(text, '')) LIKE '%word%' with the word escaped, without building the
// folded copy: the folding changes ASCII letters only, one byte for one.
void search_contains_all(sqlite3_context* context, int count, sqlite3_value** args) {
  const std::string_view words = argument_text(args[0]).value_or("");
  const bool all = each_word(words, [&](std::string_view word) { return some_text_contains(1, count, args, word); });
  sqlite3_result_int(context, all ? 1 : 0);
}

// search_candidate(candidates, id): whether the id is among the candidates
// (SearchCandidates::blob()); NULL for a candidates value that is not a blob or an id that is not
// an integer.
void search_candidate(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) != SQLITE_BLOB || sqlite3_value_type(args[1]) != SQLITE_INTEGER) {
    sqlite3_result_null(context);
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_value_blob(args[0]));
  const std::span<const std::uint8_t> candidates(bytes, static_cast<std::size_t>(sqlite3_value_bytes(args[0])));
  sqlite3_result_int(context, SearchCandidates::blob_holds(candidates, sqlite3_value_int64(args[1])) ? 1 : 0);
}

std::expected<void, platform::sqlite::Error> register_function(platform::sqlite::Connection& connection,
                                                               const char* name, int arguments,
                                                               void (*function)(sqlite3_context*, int,
                                                                                sqlite3_value**)) {
  int rc = sqlite3_create_function_v2(connection.handle(), name, arguments,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr, function, nullptr,
                                      nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(platform::sqlite::Error{rc, sqlite3_errmsg(connection.handle())});
  return {};
}

}  // namespace

std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection) {
  // A connection that knows the functions compiles this (and keeps it in its cache).
  if (connection.prepare("SELECT search_fold(''), search_contains_all('', ''), "
                         "search_candidate(x'', 0)")) {
    return {};
  }
  if (auto done = register_function(connection, "search_fold", 1, search_fold_function); !done) return done;
  if (auto done = register_function(connection, "search_contains_all", -1, search_contains_all); !done) return done;
  return register_function(connection, "search_candidate", 2, search_candidate);
}

}  // namespace ovla::core
