#include "platform/base/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/base/head.hpp"

namespace platform::base::json {

namespace {

using Fail = std::unexpected<ReadError>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of `code` picks one to four bytes: 0xe9 gives 0xc3 0xa9. Surrogates are not tested
// here; string() refuses or combines them before the call.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// The length of the UTF-8 sequence starting `text`, or 0 when it is not one.
std::size_t utf8_sequence(std::string_view text) {
  // `text` must hold at least one byte, since the first is read without a check.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start an overlong form of a one-byte
  // character.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Catches what the lead byte alone does not show: e0 80 80 decodes to 0, which fits one byte,
  // and f4 90 80 80 to 0x110000, past the last code point.
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  if (overlong || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Shortest text that reads back as the same double: plain from 1e-5 up to 1e16, with ".0" on whole
// numbers ("1.0", "1000.0"), and with a bare exponent outside that ("1e16", "1.5e-7").
std::string float_text(double value) {
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  std::string scientific(buffer, end);
  const auto e = scientific.find('e');
  // atoi takes the sign and drops leading zeros, so "1.5e-07" gives -7 and is returned as
  // "1.5e-7". The value must be finite, as infinity has no "e" to find; number() refuses infinite
  // results.
  const int exponent = std::atoi(scientific.c_str() + e + 1);
  if (value == 0 || (exponent >= -5 && exponent < 16)) {
    end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    std::string fixed(buffer, end);
    // 1000 comes out of the fixed form as "1000"; the ".0" keeps it distinct from an integer in
    // messages.
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return fixed;
  }
  return scientific.substr(0, e) + "e" + std::to_string(exponent);
}

std::string backquoted_list(std::span<const std::string_view> names) {
  std::string out;
  std::size_t i = 0;
  for (auto name : names) {
    // Two names read "`a` or `b`"; longer lists are joined by commas.
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`" + std::string(name) + "`";
    ++i;
  }
  return out;
}

}  // namespace

std::string ReadError::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Number::describe() const {
  switch (kind) {
    case Kind::Unsigned: return "integer `" + std::to_string(unsigned_value) + "`";
    case Kind::Negative: return "integer `" + std::to_string(negative_value) + "`";
    case Kind::Float: break;
  }
  return "floating point `" + float_text(float_value) + "`";
}

// Leaves pos_ on the byte it returns, so the caller can step over it with ++pos_. At the end of
// the text the empty result equals no character, which sends the callers' comparisons to their
// error branches.
std::optional<char> Reader::peek() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  if (pos_ == text_.size()) return std::nullopt;
  return text_[pos_];
}

ReadError Reader::at(std::size_t index, std::string message) const {
  const std::string_view before = text_.substr(0, index);
  const auto last_break = before.rfind('\n');
  const std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    if (text_[i] == '\n') ++lines;
  return ReadError{std::move(message), lines, index - line_start};
}

// Meant for use after consuming: the column then names the last byte taken.
ReadError Reader::error(std::string message) const { return at(pos_, std::move(message)); }

// For a byte seen but not consumed, one further than error() so that the column names that byte:
// in "[1 2]" the "2" at index 3 gives column 4. The min keeps the index inside the text at its
// end.
ReadError Reader::peek_error(std::string message) { return at(std::min(pos_ + 1, text_.size()), std::move(message)); }

ReadError Reader::placed(ReadError failure) const {
  if (failure.line != 0) return failure;
  return error(std::move(failure.message));
}

bool Reader::take(char c) {
  if (peek() != c) return false;
  ++pos_;
  return true;
}

// A byte is consumed before it is compared, so the error points at the one that differs. What
// follows the word is left to the next read.
Read<void> Reader::ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return Fail(error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return Fail(error("expected ident"));
  }
  return {};
}

Read<void> Reader::null() {
  ++pos_;  // the "n" the caller saw
  return ident("ull");
}

// Expects pos_ on a "-" or a digit. The JSON grammar is scanned by hand first and the span
// converted afterwards, so forms that only the conversion functions would accept do not get
// through.
Read<Number> Reader::number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  // The zero byte stands for the end of the text and matches none of the tests below.
  auto next = [&]() -> char { return pos_ < text_.size() ? text_[pos_] : '\0'; };
  if (next() == '0') {
    ++pos_;
    // A leading zero must stand alone: "01" fails at column 2.
    if (is_digit(next())) return Fail(peek_error("invalid number"));
  } else if (is_digit(next())) {
    while (is_digit(next())) ++pos_;
  } else {
    if (pos_ < text_.size()) ++pos_;
    return Fail(error("invalid number"));
  }
  bool whole = true;
  if (next() == '.') {
    whole = false;
    ++pos_;
    if (!is_digit(next())) {
      if (pos_ < text_.size()) ++pos_;
      return Fail(error(pos_ == text_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (is_digit(next())) ++pos_;
  }
  if (next() == 'e' || next() == 'E') {
    whole = false;
    ++pos_;
    if (next() == '+' || next() == '-') ++pos_;
    if (!is_digit(next())) {
      if (pos_ < text_.size()) ++pos_;
      return Fail(error(pos_ == text_.size() ? "EOF while parsing a value" : "invalid number"));
    }
    while (is_digit(next())) ++pos_;
  }
  const std::string_view written = text_.substr(start, pos_ - start);
  Number number;
  if (whole) {
    const std::string_view digits = written.substr(negative ? 1 : 0);
    std::uint64_t value = 0;
    // An integer too large for 64 bits sets `failed` and drops through to floating point, so
    // 18446744073709551616 reads as a double.
    auto [end, failed] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (failed == std::errc{} && !negative) {
      number.unsigned_value = value;
      return number;
    }
    // -0 and integers below the 64-bit range read as floating point.
    if (failed == std::errc{} && value != 0 && value <= std::uint64_t(INT64_MAX) + 1) {
      number.kind = Number::Kind::Negative;
      // The magnitude 9223372036854775808 has no int64_t of its own to negate, so the minimum is
      // written directly.
      number.negative_value = value == std::uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
      return number;
    }
  }
  number.kind = Number::Kind::Float;
  number.float_value = std::strtod(std::string(written).c_str(), nullptr);
  // "1e400" becomes infinity in strtod and is refused here.
  if (!std::isfinite(number.float_value)) return Fail(error("number out of range"));
  return number;
}

// Copies raw text one checked UTF-8 sequence at a time and decodes escapes in between. `escaped`
// records that an escape was seen, which borrowed_string_value() needs to know.
Read<String> Reader::string() {
  ++pos_;  // the opening quote
  String out;
  for (;;) {
    if (pos_ == text_.size()) return Fail(error("EOF while parsing a string"));
    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      ++pos_;
      return Fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      const std::size_t length = utf8_sequence(text_.substr(pos_));
      if (length == 0) {
        ++pos_;
        return Fail(error("invalid unicode code point"));
      }
      out.text.append(text_.substr(pos_, length));
      pos_ += length;
      continue;
    }
    out.escaped = true;
    ++pos_;
    if (pos_ == text_.size()) return Fail(error("EOF while parsing a string"));
    const char escape = text_[pos_++];
    switch (escape) {
      case '"': out.text += '"'; break;
      case '\\': out.text += '\\'; break;
      case '/': out.text += '/'; break;
      case 'b': out.text += '\b'; break;
      case 'f': out.text += '\f'; break;
      case 'n': out.text += '\n'; break;
      case 'r': out.text += '\r'; break;
      case 't': out.text += '\t'; break;
      case 'u': {
        // Takes exactly four digits, so one escape reaches 0xffff at most and larger code points
        // need a pair.
        auto hex4 = [&]() -> Read<std::uint32_t> {
          std::uint32_t code = 0;
          for (int i = 0; i < 4; ++i) {
            if (pos_ == text_.size()) return Fail(error("EOF while parsing a string"));
            const int digit = hex_value(text_[pos_++]);
            if (digit < 0) return Fail(error("invalid escape"));
            code = code << 4 | static_cast<std::uint32_t>(digit);
          }
          return code;
        };
        auto code = hex4();
        if (!code) return Fail(code.error());
        // A trailing surrogate with no leading one before it names no character.
        if (*code >= 0xdc00 && *code <= 0xdfff) return Fail(error("lone leading surrogate in hex escape"));
        if (*code >= 0xd800 && *code <= 0xdbff) {
          // A leading surrogate must be followed by the escape of a trailing one.
          for (char expected : {'\\', 'u'}) {
            if (pos_ == text_.size()) return Fail(error("EOF while parsing a string"));
            if (text_[pos_++] != expected) return Fail(error("unexpected end of hex escape"));
          }
          auto low = hex4();
          if (!low) return Fail(low.error());
          if (*low < 0xdc00 || *low > 0xdfff) return Fail(error("lone leading surrogate in hex escape"));
          *code = 0x10000 + ((*code - 0xd800) << 10) + (*low - 0xdc00);
        }
        append_utf8(out.text, *code);
        break;
      }
      default: return Fail(error("invalid escape"));
    }
  }
}

Read<void> Reader::enter() {
  // Lowered before the test, so a count of N allows N - 1 open brackets. This also bounds the
  // recursion in any().
  if (--depth_left_ == 0) return Fail(peek_error("recursion limit exceeded"));
  ++pos_;  // the opening bracket
  // The flag tells next_key() and next_element() that no comma is due yet.
  firsts_.push_back(true);
  return {};
}

Read<void> Reader::begin_object() { return enter(); }
Read<void> Reader::begin_array() { return enter(); }

// An empty result means that "}" is next and still unread, for end_object() to take. After a key
// the caller goes on with colon() and the value.
Read<std::optional<std::string>> Reader::next_key() {
  auto c = peek();
  if (c == '}') return std::optional<std::string>{};
  if (!firsts_.back()) {
    if (c != ',') return Fail(peek_error(c ? "expected `,` or `}`" : "EOF while parsing an object"));
    ++pos_;
    c = peek();
  } else if (!c) {
    return Fail(peek_error("EOF while parsing an object"));
  }
  firsts_.back() = false;
  if (c == '"') {
    auto key = string();
    if (!key) return Fail(key.error());
    return std::optional<std::string>(std::move(key->text));
  }
  // A "}" gets this far only after a comma; without one the first test has already returned.
  if (c == '}') return Fail(peek_error("trailing comma"));
  return Fail(peek_error(c ? "key must be a string" : "EOF while parsing a value"));
}

Read<void> Reader::colon() {
  const auto c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  return Fail(peek_error(c ? "expected `:`" : "EOF while parsing an object"));
}

Read<void> Reader::end_object() {
  const auto c = peek();
  if (c == '}') {
    // Gives back the level and the flag that enter() took. Otherwise the enclosing container would
    // go on with the wrong flag and siblings would use up the depth.
    ++pos_;
    ++depth_left_;
    firsts_.pop_back();
    return {};
  }
  if (c == ',') return Fail(peek_error("trailing comma"));
  return Fail(peek_error(c ? "trailing characters" : "EOF while parsing an object"));
}

// False leaves the "]" unread for end_array(); true leaves pos_ on the first byte of the element.
Read<bool> Reader::next_element() {
  auto c = peek();
  if (c == ']') return false;
  if (!firsts_.back()) {
    if (c != ',') return Fail(peek_error(c ? "expected `,` or `]`" : "EOF while parsing a list"));
    ++pos_;
    c = peek();
  } else if (!c) {
    return Fail(peek_error("EOF while parsing a list"));
  }
  firsts_.back() = false;
  if (c == ']') return Fail(peek_error("trailing comma"));
  if (!c) return Fail(peek_error("EOF while parsing a value"));
  return true;
}

Read<void> Reader::end_array() {
  auto c = peek();
  if (c == ']') {
    ++pos_;
    ++depth_left_;
    firsts_.pop_back();
    return {};
  }
  // Reached when a caller stops before the list does, as record_array() can after its last field.
  if (c == ',') {
    ++pos_;
    // The inner peek() runs first and skips white space, so the error names the byte that follows
    // it.
    return Fail(peek_error(peek() == ']' ? "trailing comma" : "trailing characters"));
  }
  return Fail(peek_error(c ? "trailing characters" : "EOF while parsing a list"));
}

// Gives a position to an error raised without one. When the closing bracket is next it is stepped
// over, so the error points at the container's end; an error already placed passes unchanged.
ReadError Reader::close_after(ReadError failure, char closing) {
  if (failure.line != 0) return failure;
  if (peek() == closing) ++pos_;
  return error(std::move(failure.message));
}

Read<void> Reader::finish() {
  // White space may follow the value, nothing else.
  if (peek()) return Fail(peek_error("trailing characters"));
  return {};
}

// Reads a value of whatever kind comes next, checks its syntax and keeps a description for error
// texts. Strings also keep their text, while the contents of lists and objects are dropped.
Read<AnyValue> Reader::any() {
  const auto c = peek();
  if (!c) return Fail(peek_error("EOF while parsing a value"));
  AnyValue value;
  switch (*c) {
    case 'n':
      if (auto r = null(); !r) return Fail(r.error());
      value.description = "null";
      return value;
    case 't':
    case 'f': {
      ++pos_;
      // `c` is a copy, so it still holds the first letter after pos_ has moved on.
      if (auto r = ident(*c == 't' ? "rue" : "alse"); !r) return Fail(r.error());
      value.description = *c == 't' ? "boolean `true`" : "boolean `false`";
      return value;
    }
    case '"': {
      auto s = string();
      if (!s) return Fail(s.error());
      value.description = "string " + debug_quoted_head(s->text);
      value.string = std::move(s->text);
      return value;
    }
    case '[': {
      if (auto r = begin_array(); !r) return Fail(r.error());
      for (;;) {
        auto more = next_element();
        if (!more) return Fail(more.error());
        if (!*more) break;
        if (auto element = any(); !element) return Fail(element.error());
      }
      if (auto r = end_array(); !r) return Fail(r.error());
      value.description = "sequence";
      return value;
    }
    case '{': {
      if (auto r = begin_object(); !r) return Fail(r.error());
      for (;;) {
        auto key = next_key();
        if (!key) return Fail(key.error());
        if (!*key) break;
        if (auto r = colon(); !r) return Fail(r.error());
        if (auto member = any(); !member) return Fail(member.error());
      }
      if (auto r = end_object(); !r) return Fail(r.error());
      value.description = "map";
      return value;
    }
    default:
      if (*c == '-' || is_digit(*c)) {
        auto n = number();
        if (!n) return Fail(n.error());
        value.description = n->describe();
        return value;
      }
      return Fail(peek_error("expected value"));
  }
}

// Scalars are read in full to describe them, so the position falls after them, and a syntax error
// inside one is returned instead. Lists and objects are named by their bracket and stay unread.
// Where a string is wanted, 12 gives "invalid type: integer `12`, expected a string".
ReadError Reader::invalid_type(std::string_view expected) {
  const auto c = peek();
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    auto value = any();
    if (!value) return value.error();
    found = std::move(value->description);
  }
  return error("invalid type: " + found + ", expected " + std::string(expected));
}

namespace {

// A whole number where `expected` is wanted: anything but a number is of the wrong type, and so is
// a number with a fraction or an exponent.
Read<Number> integer(Reader& reader, std::string_view expected) {
  const auto c = reader.peek();
  if (!c || (*c != '-' && !is_digit(*c))) return Fail(reader.invalid_type(expected));
  auto n = reader.number();
  if (!n) return Fail(n.error());
  // number() also reports 1.0, -0 and integers beyond 64 bits as floating point, so they are
  // refused here too.
  if (n->kind == Number::Kind::Float)
    return Fail(reader.error("invalid type: " + n->describe() + ", expected " + std::string(expected)));
  return n;
}

// The number has been consumed by now, so the position is just after it.
ReadError out_of_range(Reader& reader, const Number& n, std::string_view expected) {
  return reader.error("invalid value: " + n.describe() + ", expected " + std::string(expected));
}

}  // namespace

// `max` lets narrower types share this function: with a max of 255, 300 is an invalid value while
// 255 passes.
Read<std::uint64_t> unsigned_value(Reader& reader, std::uint64_t max, std::string_view expected) {
  auto n = integer(reader, expected);
  if (!n) return Fail(n.error());
  // The kind is tested first because number() does not set unsigned_value for a negative.
  if (n->kind == Number::Kind::Negative || n->unsigned_value > max) return Fail(out_of_range(reader, *n, expected));
  return n->unsigned_value;
}

Read<std::int64_t> signed_value(Reader& reader, std::string_view expected) {
  auto n = integer(reader, expected);
  if (!n) return Fail(n.error());
  if (n->kind == Number::Kind::Negative) return n->negative_value;
  // number() has already held negatives to the range, so only the upper end is left:
  // 9223372036854775808 fails here.
  if (n->unsigned_value > std::uint64_t(INT64_MAX)) return Fail(out_of_range(reader, *n, expected));
  return static_cast<std::int64_t>(n->unsigned_value);
}

Read<double> float_value(Reader& reader) {
  const auto c = reader.peek();
  if (!c || (*c != '-' && !is_digit(*c))) return Fail(reader.invalid_type("f64"));
  auto n = reader.number();
  if (!n) return Fail(n.error());
  switch (n->kind) {
    // Whole numbers are accepted as well; beyond 2^53 the conversion may round.
    case Number::Kind::Unsigned: return static_cast<double>(n->unsigned_value);
    case Number::Kind::Negative: return static_cast<double>(n->negative_value);
    case Number::Kind::Float: break;
  }
  return n->float_value;
}

Read<bool> bool_value(Reader& reader) {
  const auto c = reader.peek();
  if (c != 't' && c != 'f') return Fail(reader.invalid_type("a boolean"));
  // any() checks the remaining letters, so afterwards the first one decides the result.
  if (auto literal = reader.any(); !literal) return Fail(literal.error());
  return c == 't';
}

Read<std::string> string_value(Reader& reader) {
  if (reader.peek() != '"') return Fail(reader.invalid_type("a string"));
  auto s = reader.string();
  if (!s) return Fail(s.error());
  return std::move(s->text);
}

Read<std::string> borrowed_string_value(Reader& reader) {
  if (reader.peek() != '"') return Fail(reader.invalid_type("a borrowed string"));
  auto s = reader.string();
  if (!s) return Fail(s.error());
  // Text with an escape differs from its spelling in the input, so it cannot stand for a slice of
  // it: "a\/b" is refused although it decodes to plain "a/b".
  if (s->escaped)
    return Fail(reader.error("invalid type: string " + debug_quoted_head(s->text) + ", expected a borrowed string"));
  return std::move(s->text);
}

Read<std::optional<std::string>> optional_string_value(Reader& reader) {
  // null gives an empty optional, while "" gives one that holds an empty string.
  auto null = null_value(reader);
  if (!null) return Fail(null.error());
  if (*null) return std::optional<std::string>();
  auto text = string_value(reader);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

// False consumes no more than white space, so the caller can read the value from the same place.
// Another word starting with "n" is an error, not false.
Read<bool> null_value(Reader& reader) {
  if (reader.peek() != 'n') return false;
  if (auto r = reader.null(); !r) return Fail(r.error());
  return true;
}

// Accepts "name" or {"name": null} and returns the position in `names`: for the names on and off,
// {"off": null} gives 1.
Read<std::size_t> unit_variant(Reader& reader, std::span<const std::string_view> names) {
  auto name_index = [&](const std::string& name) -> Read<std::size_t> {
    std::size_t i = 0;
    for (auto known : names) {
      if (known == name) return i;
      ++i;
    }
    return Fail(reader.error("unknown variant `" + text_head(name) + "`, expected " +
                             (names.size() > 2 ? "one of " : "") + backquoted_list(names)));
  };
  const auto c = reader.peek();
  if (c == '"') {
    auto name = reader.string();
    if (!name) return Fail(name.error());
    return name_index(name->text);
  }
  if (c != '{') return Fail(reader.invalid_type("variant identifier"));
  if (auto r = reader.begin_object(); !r) return Fail(r.error());
  const auto key = reader.peek();
  if (key != '"') {
    if (key == '}' || !key)
      return Fail(key ? reader.peek_error("expected value") : reader.peek_error("EOF while parsing a value"));
    return Fail(reader.invalid_type("variant identifier"));
  }
  auto name = reader.string();
  if (!name) return Fail(name.error());
  auto index = name_index(name->text);
  // An unknown name is reported before its value is looked at.
  if (!index) return index;
  if (auto r = reader.colon(); !r) return Fail(r.error());
  auto unit = null_value(reader);
  if (!unit) return Fail(unit.error());
  if (!*unit) return Fail(reader.invalid_type("unit"));
  const auto close = reader.peek();
  // One member is the limit, so a comma fails here as well.
  if (close != '}') return Fail(reader.error(close ? "expected value" : "EOF while parsing an object"));
  if (auto r = reader.end_object(); !r) return Fail(r.error());
  return index;
}

// `element` must consume exactly one value, because next_element() then expects a comma or "]".
Read<void> sequence(Reader& reader, const std::function<Read<void>()>& element) {
  const auto c = reader.peek();
  if (!c) return Fail(reader.peek_error("EOF while parsing a value"));
  if (c != '[') return Fail(reader.invalid_type("a sequence"));
  if (auto r = reader.begin_array(); !r) return r;
  for (;;) {
    auto more = reader.next_element();
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (auto r = element(); !r) return Fail(reader.close_after(std::move(r.error()), ']'));
  }
  return reader.end_array();
}

namespace {

// The field a key names, directly or by its other key; fields.size() for none.
std::size_t field_index(const RecordForm& form, std::string_view key) {
  // The loop goes on with the replaced key, so an alias that leads to a later alias is followed
  // too.
  for (const auto& [alias, field] : form.aliases) {
    if (alias == key) key = field;
  }
  return static_cast<std::size_t>(std::ranges::find(form.fields, key) - form.fields.begin());
}

Read<void> record_object(Reader& reader, const RecordForm& form, const std::function<Read<void>(std::size_t)>& field,
                         const std::function<Read<void>(std::string)>& other) {
  std::vector<bool> seen(form.fields.size(), false);
  for (;;) {
    auto key = reader.next_key();
    if (!key) return Fail(key.error());
    if (!*key) break;
    const std::size_t index = field_index(form, **key);
    // A field and its alias share an index, so both in one object count as a duplicate. The error
    // has no position yet; read_record() adds it through close_after().
    if (index < form.fields.size() && seen[index])
      return Fail(ReadError{"duplicate field `" + std::string(form.fields[index]) + "`"});
    if (auto r = reader.colon(); !r) return r;
    if (index == form.fields.size()) {
      // `other` is called with the value still unread and has to consume it.
      if (auto r = other ? other(std::move(**key)) : reader.skip(); !r) return r;
      continue;
    }
    seen[index] = true;
    if (auto r = field(index); !r) return r;
  }
  // Goes in the order of the form, so the first missing field there is the one reported.
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    bool optional = false;
    for (auto name : form.optional) optional = optional || name == form.fields[i];
    if (!seen[i] && !optional) return Fail(ReadError{"missing field `" + std::string(form.fields[i]) + "`"});
  }
  return {};
}

Read<void> record_array(Reader& reader, const RecordForm& form, const std::function<Read<void>(std::size_t)>& field) {
  for (std::size_t i = 0; i < form.fields.size(); ++i) {
    auto more = reader.next_element();
    if (!more) return Fail(more.error());
    // With three fields and a minimum of two, two elements are enough and `field` is not called
    // for the third. One element gives "invalid length 1" and the expected 3 elements.
    if (!*more && form.array_minimum && i >= *form.array_minimum) return {};
    if (!*more) {
      const std::size_t n = form.fields.size();
      return Fail(ReadError{"invalid length " + std::to_string(i) + ", expected struct " + std::string(form.name) +
                            " with " + std::to_string(n) + (n == 1 ? " element" : " elements")});
    }
    if (auto r = field(i); !r) return r;
  }
  // Surplus elements are still unread here and make the caller's end_array() fail with "trailing
  // characters".
  return {};
}

}  // namespace

Read<void> read_record(Reader& reader, const RecordForm& form, const std::function<Read<void>(std::size_t)>& field,
                       const std::function<Read<void>(std::string)>& other) {
  const auto c = reader.peek();
  if (!c) return Fail(reader.peek_error("EOF while parsing a value"));
  const std::string expected = "struct " + std::string(form.name);
  if (c == '{') {
    if (auto r = reader.begin_object(); !r) return r;
    // A missing field is noticed with the "}" still unread, so close_after() places that error
    // just behind the object.
    if (auto r = record_object(reader, form, field, other); !r)
      return Fail(reader.close_after(std::move(r.error()), '}'));
    if (auto r = reader.end_object(); !r) return r;
    return {};
  }
  // Without array_form a list falls through to the type error below.
  if (c == '[' && form.array_form) {
    if (auto r = reader.begin_array(); !r) return r;
    if (auto r = record_array(reader, form, field); !r) return Fail(reader.close_after(std::move(r.error()), ']'));
    if (auto r = reader.end_array(); !r) return r;
    return {};
  }
  return Fail(reader.invalid_type(expected));
}

}  // namespace platform::base::json
