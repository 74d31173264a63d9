/*
 * Feeds short JSON texts to a record reader and compares either the value built or the exact error
 * message, line and column included. `point` hands each text to `read_document`, which runs
 * `read_point`; that names the members of `Point` and lets `read_record` call back with the index
 * of each member it meets. Errors travel back up through `std::expected`, and the tests compare
 * the final string, so a change of wording or of a column breaks them.
 */
#include "platform/base/json_reader.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform::base::json {
namespace {

// A small record: {"x": u32, "name": string or null (may be left out), "tags": [string]}.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> name;
  std::vector<std::string> tags;
};

// The indices given to the callback follow the order of the names in the form: 0 is `x`, 1 is
// `name`, 2 is `tags`. Reordering the names means reordering the cases too. The last list holds
// the members an object may leave out; the array form still needs all three elements.
Read<Point> read_point(Reader& reader) {
  static const RecordForm form{"Point", {"x", "name", "tags"}, {"name"}};
  Point point;
  auto read = read_record(reader, form, [&](std::size_t field) -> Read<void> {
    switch (field) {
      case 0: {
        auto x = unsigned_value(reader, UINT32_MAX, "u32");
        if (!x) return std::unexpected(x.error());
        // A refusal made after the value has been read, so the error carries no position here. The
        // cases below expect one to be added: column 19, the closing brace, for `{"tags":[],"x":13
        // }`, but column 7, the last digit, for `{"x":13,"tags":[]}`.
        if (*x == 13) return std::unexpected(ReadError{"unlucky x"});
        // The cast loses nothing, since the limit passed above makes 4294967296 an error.
        point.x = static_cast<std::uint32_t>(*x);
        return {};
      }
      case 1: {
        // Null is tried before the string, and leaves `name` empty just as a missing member does.
        auto null = null_value(reader);
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto name = string_value(reader);
        if (!name) return std::unexpected(name.error());
        point.name = *name;
        return {};
      }
      // Index 2, `tags`. A member outside the form must not arrive here: `other` in the first test
      // holds a map, which `sequence` would refuse.
      default:
        return sequence(reader, [&]() -> Read<void> {
          // A borrowed string cannot contain an escape: `"a\/"` as a tag is an error below, while
          // `name` accepts escapes.
          auto tag = borrowed_string_value(reader);
          if (!tag) return std::unexpected(tag.error());
          point.tags.push_back(*tag);
          return {};
        });
    }
  });
  if (!read) return std::unexpected(read.error());
  return point;
}

std::expected<Point, std::string> point(std::string_view text) { return read_document<Point>(text, read_point); }

TEST(JsonReader, RecordsReadInEitherForm) {
  auto object = point(" {\"tags\":[\"a\",\"b\"],\"x\":7,\"other\":{\"deep\":[1,-2,3.5,true,null,\"s\"]}}\n");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->x, 7u);
  EXPECT_FALSE(object->name);
  EXPECT_EQ(object->tags, (std::vector<std::string>{"a", "b"}));
  // The array form goes by position. The pair d83d, de00 joins into the single character U+1F600,
  // four bytes in UTF-8, and `x` is the largest value a u32 holds.
  auto array = point("[4294967295, \"caf\\u00e9 \\ud83d\\ude00\", []]");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->x, 4294967295u);
  EXPECT_EQ(array->name, "caf\xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(JsonReader, ErrorsSayWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count the bytes of the text itself, not of the C++ literal: in `{"x" 1}` the digit
  // standing where the colon is due is byte 6. A line break starts the next line at column 0. Long
  // strings are measured after decoding: `\/` and 300 letters make 301 bytes, of which 256 are
  // shown and 45 counted.
  const std::vector<Case> cases{
      // Syntax: the column is the byte that broke the text; at the end, the last byte.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{\"x\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"x\" 1}", "expected `:` at line 1 column 6"},
      {"{\"x\":1 \"tags\":[]}", "expected `,` or `}` at line 1 column 8"},
      {"{\"x\":1,}", "trailing comma at line 1 column 8"},
      {"{x:1}", "key must be a string at line 1 column 2"},
      {"{\"x\":1,\"tags\":[],\"name\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 2 column 0"},
      {"{\"x\":1,\"tags\":[],\"name\":\"\\q\"}", "invalid escape at line 1 column 27"},
      {"{\"x\":1,\"tags\":[],\"name\":\"\\ud800\"}", "unexpected end of hex escape at line 1 column 32"},
      {"{\"x\":1,\"tags\":[],\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 26"},
      {"{\"x\":01}", "invalid number at line 1 column 7"},
      {"{\"x\":1,\"o\":1e400}", "number out of range at line 1 column 16"},
      {"{\"x\":1,\"o\":nul}", "expected ident at line 1 column 15"},
      {"{\"x\":1,\"tags\":[]} x", "trailing characters at line 1 column 19"},
      {"[1,null,[],2]", "trailing characters at line 1 column 12"},
      // Values: placed after the value.
      {"{\n  \"x\": -1,\n  \"tags\": []\n}", "invalid value: integer `-1`, expected u32 at line 2 column 9"},
      {"{\"x\":4294967296,\"tags\":[]}", "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {"{\"x\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 8"},
      {"{\"x\":18446744073709551616}",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 "
       "column 25"},
      {"{\"x\":-0}", "invalid type: floating point `-0.0`, expected u32 at line 1 column 7"},
      {"{\"x\":\"5\"}", "invalid type: string \"5\", expected u32 at line 1 column 8"},
      {"{\"x\":[5]}", "invalid type: sequence, expected u32 at line 1 column 5"},
      {"{\"x\":1,\"tags\":[\"a\\/\"]}", "invalid type: string \"a/\", expected a borrowed string at line 1 column 20"},
      {"{\"x\":1,\"tags\":{}}", "invalid type: map, expected a sequence at line 1 column 14"},
      // A long string is named by its head.
      {"{\"x\":\"" + std::string(300, 'a') + "\"}",
       "invalid type: string \"" + std::string(256, 'a') + "\"… 44 more bytes, expected u32 at line 1 column 307"},
      {"{\"x\":1,\"tags\":[\"\\/" + std::string(300, 'a') + "\"]}",
       "invalid type: string \"/" + std::string(255, 'a') +
           "\"… 45 more bytes, expected a borrowed string at line 1 "
           "column 319"},
      {"{\"x\":1,\"tags\":[],\"name\":true}", "invalid type: boolean `true`, expected a string at line 1 column 28"},
      {"7", "invalid type: integer `7`, expected struct Point at line 1 column 1"},
      // Found once the member was read: placed where the record's reading stopped.
      {"{\"x\":1,\"x\":2}", "duplicate field `x` at line 1 column 10"},
      {"{\"x\":1,\"x\" :2}", "duplicate field `x` at line 1 column 11"},
      {"{\"tags\":[]}", "missing field `x` at line 1 column 11"},
      {"{}", "missing field `x` at line 1 column 2"},
      {"{\"tags\":[],\"x\":13 }", "unlucky x at line 1 column 19"},
      {"{\"x\":13,\"tags\":[]}", "unlucky x at line 1 column 7"},
      {"[1,null]", "invalid length 2, expected struct Point with 3 elements at line 1 column 8"},
  };
  for (const auto& c : cases) {
    auto read = point(c.text);
    // Must stop the test on a success, because `error()` may not be called on an `expected` that
    // holds a value.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(JsonReader, NestingStopsAtTheLimit) {
  // The object is the first level, so `depth - 1` arrays complete the count; `depth` must be at
  // least 1. The arrays sit in a member the form doesn't name, which shows that skipped values
  // count towards the limit. The text before them is 21 bytes long, so at depth 128 the last of
  // 127 opening brackets is at column 148.
  auto nested = [](int depth) {
    return "{\"x\":1,\"tags\":[],\"o\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(point(nested(127)));
  auto too_deep = point(nested(128));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 148");
}

}  // namespace
}  // namespace platform::base::json
