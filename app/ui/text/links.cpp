/*
 * Finds links by cutting the text into words at Unicode white space and testing each word by
 * itself. A word is stripped of opening marks, must then begin with a web scheme, and loses its
 * closing punctuation before the last checks. What remains is a view into the text, copied into
 * the result when it isn't there yet.
 */
#include "app/ui/text/links.hpp"

#include <algorithm>

#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::ui {

namespace {

constexpr std::string_view leading_trim = "\"'(<[";
// The closing round bracket is missing here because it may belong to the link; link_in_word
// decides by counting.
constexpr std::string_view trailing_trim = ".,!?:;\"'>]";
constexpr std::string_view trailing_trim_after_bracket = ".,!?:;\"'";

bool starts_with_scheme(std::string_view word) {
  auto starts_with_ci = [word](std::string_view prefix) {
    if (word.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return starts_with_ci("http://") || starts_with_ci("https://");
}

void trim_end(std::string_view& word, std::string_view set) {
  while (!word.empty() && set.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
}

// Looks at decoded characters, not bytes: UTF-8 continuation bytes also fall in 0x80 to 0x9F, and
// a byte test would reject ordinary accented letters.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

// The link inside one white-space-free word, if it holds one.
std::string_view link_in_word(std::string_view word) {
  while (!word.empty() && leading_trim.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  if (!starts_with_scheme(word)) return {};
  trim_end(word, trailing_trim);
  while (!word.empty() && word.back() == ')' && std::ranges::count(word, ')') > std::ranges::count(word, '(')) {
    word.remove_suffix(1);
    trim_end(word, trailing_trim_after_bracket);
  }
  const std::size_t separator = word.find("://");
  if (separator == std::string_view::npos || separator + 3 >= word.size()) return {};
  if (holds_control(word)) return {};
  return word;
}

}  // namespace

std::vector<std::string> link_find(std::string_view text) {
  std::vector<std::string> links;
  auto take_word = [&](std::string_view word) {
    if (word.empty()) return;
    const std::string_view link = link_in_word(word);
    // Duplicates are compared byte for byte, so links that differ in case are both kept.
    if (link.empty() || std::ranges::find(links, link) != links.end()) return;
    links.emplace_back(link);
  };
  std::size_t word_start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    if (platform::text::is_white_space(d.code_point)) {
      take_word(text.substr(word_start, i - word_start));
      word_start = i + d.length;
    }
    i += d.length;
  }
  // The last word has no white space after it to end it in the loop.
  take_word(text.substr(word_start));
  return links;
}

}  // namespace ovla::app::ui
