/*
 * Answers questions about single characters from ICU's property data, and builds trimming,
 * splitting, number parsing and lower-casing on top. The text helpers that need Unicode step
 * through the bytes with decode_at, while the ASCII ones work on bytes directly and leave others
 * alone. Full lower-casing shares one ICU case map, opened on first use.
 */
#include "platform/text/properties.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include "platform/text/utf8.hpp"
#include "platform/text/simple.hpp"

namespace platform::text {

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Quotation marks have a line break class of their own, as one mark may open or close, so they
// return false.
bool never_starts_line(char32_t c) {
  switch (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_LINE_BREAK)) {
    case U_LB_CLOSE_PUNCTUATION:
    case U_LB_CLOSE_PARENTHESIS:
    case U_LB_EXCLAMATION:
    case U_LB_INFIX_NUMERIC:
    case U_LB_NONSTARTER:
    case U_LB_INSEPARABLE: return true;
    default: return false;
  }
}

bool is_emoji_character(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Emoji_Component includes the ASCII digits, '#' and '*', as they begin keycap sequences, so
  // plain "5" returns true.
  return u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty(u, UCHAR_EMOJI_COMPONENT);
}

namespace {

const UCaseMap* root_case_map() {
  // Opened once and kept for the life of the process. A failure is kept too, and to_lower_full
  // then returns its repaired text without lower-casing.
  static const UCaseMap* map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &status);
    return U_SUCCESS(status) ? m : nullptr;
  }();
  return map;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!d.valid || !is_white_space(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back to the start of the last character. In 61 C2 A0, back moves from 2 to 1, the
    // decoded length 2 reaches end at 3, and end becomes 1. A sequence that does not reach end
    // exactly stops the trimming.
    std::size_t back = end - 1;
    while (back > start && !is_char_boundary(text, back)) --back;
    const Decoded d = decode_at(text, back);
    if (!d.valid || back + d.length != end || !is_white_space(d.code_point)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = decode_at(text, at);
    if (d.valid && is_white_space(d.code_point)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      // Copies the original bytes, so ill-formed input is kept rather than replaced by U+FFFD.
      current.append(text.substr(at, d.length));
    }
    at += d.length;
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::optional<std::uint64_t> decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With value
    // 1844674407370955161, digit 5 passes and gives 2^64 - 1, while digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string to_lower_full(std::string_view text) {
  bool all_ascii = true;
  for (char ch : text) all_ascii = all_ascii && static_cast<unsigned char>(ch) < 0x80;
  if (all_ascii) return ascii_lower(text);

  const std::string valid = utf8_lossy(text);
  const UCaseMap* map = root_case_map();
  if (!map) return valid;
  // Lower-casing can grow a text (one "İ" of two bytes becomes three bytes); retry once with
  // the size ICU asks for.
  std::string out(valid.size() + valid.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second attempt has exactly enough room.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    // An exactly filled buffer has no room for a terminator; ICU reports that as a warning, which
    // does not count as failure here.
    if (U_FAILURE(status)) return valid;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return valid;
}

}  // namespace platform::text
