#pragma once
// A pull reader of JSON text that knows where it stands, for documents read into typed records in
// document order. Every error ends with the place where reading stopped:
//
//   "duplicate field `keyId` at line 1 column 22"
//
// Lines count from 1; the column counts the bytes of that line read so far, so a syntax error
// points at the byte that broke it and a value of the wrong type or range at the value's last
// byte. An error the record's own reader finds once a member was read (a missing or repeated key,
// a value whose content it refuses, such as bad Base64) is placed where the record's reading
// stopped: after its closing bracket when that comes next.
//
//   platform::base::json::Reader reader(text);
//   auto status = json::read_record(reader, form, [&](std::size_t field) { ... });
//
// Objects and arrays nest at most 127 levels deep; opening a 128th fails.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::base::json {

struct ReadError {
  std::string message;
  std::size_t line = 0;  // 0 until the error is placed
  std::size_t column = 0;

  // "message at line L column C" (the message alone while unplaced).
  std::string text() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// A number as written: an integer that fits 64 bits, or anything else as a double (a fraction,
// an exponent, an integer beyond 64 bits, and -0).
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;

  // The reader's words for it in errors: "integer `5`", "floating point `1.5`".
  std::string describe() const;
};

// A string with its escapes resolved; `escaped` tells whether it had any.
struct String {
  std::string text;
  bool escaped = false;
};

// A whole value of any kind, kept for later: its text when it is a string, and the reader's
// words for it ("null", "boolean `true`", "integer `5`", "string \"x\"", "sequence", "map"); a long
// string shows its head (platform/base/head.hpp), as errors do the strings and variant names they
// name.
struct AnyValue {
  std::optional<std::string> string;
  std::string description;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space (space, tab, line feed, carriage return); the next byte, if any.
  std::optional<char> peek();

  // An error placed after the last byte read, or at the next byte.
  ReadError error(std::string message) const;
  ReadError peek_error(std::string message);
  // `error` with a place: its own when it has one, else after the last byte read.
  ReadError placed(ReadError error) const;

  // Scalars; each expects the value to start at the next byte.
  Read<void> null();
  Read<Number> number();
  Read<String> string();
  // Reads any value whole (checked, nesting limited).
  Read<AnyValue> any();
  Read<void> skip() {
    auto value = any();
    if (!value) return std::unexpected(value.error());
    return {};
  }

  // "invalid type: <the next value>, expected <expected>", having read the value when it is a
  // scalar (a bracket is left where it is). A value that is not JSON gives its syntax error.
  ReadError invalid_type(std::string_view expected);

  // Objects: begin_object takes "{"; next_key yields each key (escapes resolved) or nothing at
  // the closing brace, which end_object then takes; colon takes the ":" after a key.
  Read<void> begin_object();
  Read<std::optional<std::string>> next_key();
  Read<void> colon();
  Read<void> end_object();
  // Arrays: begin_array takes "["; next_element tells whether another element follows (taking
  // the comma); end_array takes "]" and refuses more elements ("trailing characters").
  Read<void> begin_array();
  Read<bool> next_element();
  Read<void> end_array();

  // After a failure inside an object or array: the reader stops after the closing bracket when
  // that comes next, and places `failure` there unless it has a place already.
  ReadError close_after(ReadError failure, char closing);

  // Only white space may follow the document ("trailing characters").
  Read<void> finish();

 private:
  ReadError at(std::size_t index, std::string message) const;
  Read<void> ident(std::string_view rest);
  Read<void> enter();
  bool take(char c);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  std::vector<bool> firsts_;  // per open object or array: no key or element read yet
};

// Values of records. Integers: a whole number up to `max` ("invalid value" outside the range,
// "invalid type" for a fraction or exponent), `expected` naming the type ("u32").
Read<std::uint64_t> unsigned_value(Reader& reader, std::uint64_t max, std::string_view expected);
// A whole number in the signed 64-bit range, likewise ("i64").
Read<std::int64_t> signed_value(Reader& reader, std::string_view expected);
// Any number, as a double ("invalid type" for anything else, expecting "f64").
Read<double> float_value(Reader& reader);
// true or false, nothing else ("invalid type", expecting "a boolean").
Read<bool> bool_value(Reader& reader);
// A string, escapes resolved; anything else is a type error expecting "a string".
Read<std::string> string_value(Reader& reader);
// A string written without escapes (a type error expecting "a borrowed string" otherwise).
Read<std::string> borrowed_string_value(Reader& reader);
// A string (escapes resolved) or null.
Read<std::optional<std::string>> optional_string_value(Reader& reader);
// True, having read it, when the next value is null.
Read<bool> null_value(Reader& reader);
// A unit variant: one of `names` as a string, or an object holding one of them as its only key
// with the value null. Yields the index of the name.
Read<std::size_t> unit_variant(Reader& reader, std::span<const std::string_view> names);
inline Read<std::size_t> unit_variant(Reader& reader, std::initializer_list<std::string_view> names) {
  return unit_variant(reader, std::span(names.begin(), names.size()));
}
// An array, each element read by `element` where the reader stands ("a sequence" otherwise).
Read<void> sequence(Reader& reader, const std::function<Read<void>()>& element);

// A record's JSON form: an object with a key per field (any order, each once, other keys read and
// passed to `other` or skipped; a field may also go by another key, but not under both) or, when
// `array_form`, an array of its fields in order: all of them, or at least the first
// `array_minimum` (the fields after the array's end keep the values the record started with).
struct RecordForm {
  std::string_view name;                     // "PreKeyEntity": type errors expect "struct PreKeyEntity"
  std::vector<std::string_view> fields;      // in declared order
  std::vector<std::string_view> optional{};  // fields an object may leave out
  bool array_form = true;
  std::optional<std::size_t> array_minimum{};                            // none: every field
  std::vector<std::pair<std::string_view, std::string_view>> aliases{};  // (other key, field)
};

// Reads one record: `field(i)` reads field i's value where the reader stands. After an object's
// closing brace the first required field missing, in declared order, is reported.
Read<void> read_record(Reader& reader, const RecordForm& form, const std::function<Read<void>(std::size_t)>& field,
                       const std::function<Read<void>(std::string)>& other = {});

// Moves a value read into its place, for the field readers of read_record:
//   if (field == 0) return json::into(u32(reader), entity.key_id);
template <class T>
Read<void> into(Read<T> value, T& out) {
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// Reads a whole document with `value`: white space may surround it, nothing else may follow.
template <class T, class F>
std::expected<T, std::string> read_document(std::string_view text, F&& value) {
  Reader reader(text);
  auto read = value(reader);
  if (!read) return std::unexpected(reader.placed(std::move(read.error())).text());
  if (auto end = reader.finish(); !end) return std::unexpected(end.error().text());
  return std::move(*read);
}

}  // namespace platform::base::json
