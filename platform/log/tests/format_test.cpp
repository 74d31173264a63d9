/*
 * Compares whole formatted lines, timestamps and field lists with their exact text. The times are
 * fixed, so the results don't depend on the clock. Layout covers the order of the parts and the
 * escaping; the later tests cover secrets, the lifetime of display values and the cut at
 * kValueBytes. The expected lengths of cut values are computed from that constant rather than
 * written out.
 */
#include "platform/log/format.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

using namespace std::chrono;

// The date becomes whole days since 1970 and the rest is added as durations, all in UTC with no
// time zone involved.
sys_time<microseconds> at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int us) {
  return sys_days{year{y} / m / d} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

TEST(Timestamp, Rfc3339UtcWithMicroseconds) {
  struct Case {
    system_clock::time_point time;
    std::string_view text;
  };
  // The last case adds nanoseconds, which converts to the clock's time_point only where
  // system_clock ticks at least that finely.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {at(2026, 3, 1, 12, 34, 56, 789012), "2026-03-01T12:34:56.789012Z"},
      {at(2024, 2, 29, 23, 59, 59, 999999), "2024-02-29T23:59:59.999999Z"},
      {at(2026, 1, 2, 3, 4, 5, 6) + nanoseconds{999}, "2026-01-02T03:04:05.000006Z"},  // truncated, not rounded
  };
  for (const Case& c : cases) {
    std::string out;
    append_timestamp(out, c.time);
    EXPECT_EQ(out, c.text);
  }
}

TEST(LogLine, Layout) {
  const auto t = at(2026, 3, 1, 12, 34, 56, 789012);
  const Span send("send_message", {{"to", "PNI:abc"}});
  const Span encrypt = send.child("encrypt");
  const Secret<std::string> password("hunter2");

  struct Case {
    const char* name;
    std::string line;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain info", format_line(t, Level::Info, no_span, "ovla", "ovla starting", {}),
       "2026-03-01T12:34:56.789012Z  INFO ovla: ovla starting\n"},
      {"levels are right-aligned", format_line(t, Level::Warn, no_span, "ovla::config", "unknown key", {}),
       "2026-03-01T12:34:56.789012Z  WARN ovla::config: unknown key\n"},
      {"trace", format_line(t, Level::Trace, no_span, "x", "m", {}), "2026-03-01T12:34:56.789012Z TRACE x: m\n"},
      {"typed fields",
       format_line(t, Level::Error, no_span, "ovla_core::store", "saved",
                   {{"count", 3},
                    {"delta", -7},
                    {"big", std::numeric_limits<std::uint64_t>::max()},
                    {"ok", true},
                    {"ratio", 0.5},
                    {"name", "a \"b\" \\ c"},
                    {"path", display("/tmp/x y")},
                    {"port", display(8080)},
                    {"key", redacted()},
                    {"password", password}}),
       "2026-03-01T12:34:56.789012Z ERROR ovla_core::store: saved count=3 delta=-7 big=18446744073709551615 "
       "ok=true ratio=0.5 name=\"a \\\"b\\\" \\\\ c\" path=/tmp/x y port=8080 key=[redacted] "
       "password=[redacted]\n"},
      {"spans outermost first", format_line(t, Level::Debug, encrypt, "brenik::sender", "sealed", {{"devices", 2u}}),
       "2026-03-01T12:34:56.789012Z DEBUG send_message{to=\"PNI:abc\"}:encrypt: brenik::sender: sealed devices=2\n"},
      {"fields without a message", format_line(t, Level::Info, no_span, "t", "", {{"k", 1}}),
       "2026-03-01T12:34:56.789012Z  INFO t: k=1\n"},
      {"control characters are escaped",
       format_line(t, Level::Info, no_span, "t", "one\ntwo\r\x1b[31m\xC2\x85", {{"s", "a\tb\0c"}}),
       "2026-03-01T12:34:56.789012Z  INFO t: one\\ntwo\\r\\u{1b}[31m\\u{85} s=\"a\\tb\"\n"},
      {"ill-formed UTF-8 is replaced", format_line(t, Level::Info, no_span, "t", "caf\xC3\xA9 \xFF", {}),
       "2026-03-01T12:34:56.789012Z  INFO t: caf\xC3\xA9 \xEF\xBF\xBD\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want) << c.name;
}

TEST(LogLine, SecretsStayHiddenInFormattedText) {
  const Secret<std::string> key("0123456789abcdef");
  EXPECT_EQ(fmt::format("key {}", key), "key [redacted]");
  EXPECT_EQ(key.expose(), "0123456789abcdef");
}

TEST(LogLine, CopiedDisplayValuesKeepTheirText) {
  // Display values own the formatted text; copies and moves must not point at the old copy.
  std::vector<Field> fields;
  fields.push_back({"n", display(12345678901234LL)});
  // The string given to display() is gone after this statement, and growing the vector may move
  // the first field, so a field that only pointed at its text would be left dangling.
  fields.push_back({"s", display(std::string(100, 'x'))});
  const std::vector<Field> copy = fields;
  std::string out;
  append_fields(out, copy);
  EXPECT_EQ(out, "n=12345678901234 s=" + std::string(100, 'x'));
}

TEST(LogLine, LongValuesAndMessagesShowTheirHead) {
  const auto t = at(2026, 3, 1, 12, 34, 56, 789012);
  const std::string prefix = "2026-03-01T12:34:56.789012Z  INFO ";
  // 1048576 bytes against a limit of 4096, so `left` says 1044480 more bytes.
  const std::string mib(1 << 20, 'k');
  const std::string head(kValueBytes, 'k');
  const std::string left = "… " + std::to_string(mib.size() - kValueBytes) + " more bytes";
  // Escapes count towards the limit; the cut never splits an escape or a character.
  const std::string controls(kValueBytes, '\x01');
  // 4096 / 5 is 819 escapes, or 4095 bytes; one more would need 4100. The remainder counts source
  // bytes, not escaped ones: 4096 - 819 = 3277.
  const std::size_t escapes = kValueBytes / 5;  // "\u{1}" each
  std::string controls_head;
  for (std::size_t i = 0; i < escapes; ++i) controls_head += "\\u{1}";
  std::string e_acute;
  // With the leading "a" the value is 8193 bytes and the limit falls inside a character: "a" and
  // 2047 pairs make 4095 bytes, and 4098 are left.
  for (std::size_t i = 0; i < kValueBytes; ++i) e_acute += "\xc3\xa9";
  const std::string kept(kValueBytes, 'z');

  struct Case {
    const char* name;
    std::string line;
    // Owns its text, since it is joined at run time and a view would outlive the joined string.
    std::string want;
  };
  // The field is cut when the span is made, so the prefix is already short when an event uses it.
  const Span span("open", {{"envelope", display(mib)}});
  // Quotes come on top of the limit, and the note follows the closing one. In the message case
  // "got " uses 4 of the 4096 bytes, leaving room for 4092 of the k's and 1044484 bytes over.
  const Case cases[] = {
      {"a text value", format_line(t, Level::Info, no_span, "t", "m", {{"v", mib}, {"after", 1}}),
       prefix + "t: m v=\"" + head + "\"" + left + " after=1\n"},
      {"a display value", format_line(t, Level::Info, no_span, "t", "m", {{"v", display(mib)}}),
       prefix + "t: m v=" + head + left + "\n"},
      {"the message", format_line(t, Level::Info, no_span, "t", "got " + mib, {}),
       prefix + "t: got " + std::string(kValueBytes - 4, 'k') + "… " + std::to_string(mib.size() + 4 - kValueBytes) +
           " more bytes\n"},
      {"a span's field", format_line(t, Level::Info, span, "t", "m", {}),
       prefix + "open{envelope=" + head + left + "}: t: m\n"},
      {"escaped controls", format_line(t, Level::Info, no_span, "t", "m", {{"v", display(controls)}}),
       prefix + "t: m v=" + controls_head + "… " + std::to_string(kValueBytes - escapes) + " more bytes\n"},
      {"two-byte characters", format_line(t, Level::Info, no_span, "t", "m", {{"v", display("a" + e_acute)}}),
       prefix + "t: m v=a" + e_acute.substr(0, kValueBytes - 2) + "… " + std::to_string(kValueBytes + 2) +
           " more bytes\n"},
      {"a value of the limit's length", format_line(t, Level::Info, no_span, "t", "m", {{"v", display(kept)}}),
       prefix + "t: m v=" + kept + "\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want) << c.name;
}

}  // namespace
}  // namespace platform::log
