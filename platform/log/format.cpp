/*
 * Builds one log line: UTC timestamp, padded level, span prefix, target, message and fields.
 * Message, field names and texts pass through the escaper, so a line feed inside them cannot split
 * the line. The parts are appended to a single string, and the timestamp keeps a cache in each
 * thread, so no lock is needed.
 */
#include "platform/log/format.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/log/escape.hpp"

namespace platform::log {

namespace {

// Fills the digits from the right, which pads with zeros: 7 at width 2 gives "07". Digits beyond
// the width are dropped, and the width must not exceed the buffer's 10.
void append_digits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = time_point_cast<microseconds>(time);
  // Rounding down rather than toward zero keeps the fraction from 0 to 999999 even before 1970:
  // -0.25 s becomes second -1 plus 750000 microseconds.
  const auto second = floor<seconds>(micros);
  // The date and time of day change once a second; each thread keeps the last one it wrote.
  thread_local sys_seconds cached_second{seconds::min()};
  thread_local std::string cached_text;
  if (second != cached_second) {
    const auto day = floor<days>(second);
    const year_month_day date{day};
    const hh_mm_ss clock{second - day};
    cached_text.clear();
    append_digits(cached_text, static_cast<unsigned>(static_cast<int>(date.year())), 4);
    cached_text.push_back('-');
    append_digits(cached_text, static_cast<unsigned>(date.month()), 2);
    cached_text.push_back('-');
    append_digits(cached_text, static_cast<unsigned>(date.day()), 2);
    cached_text.push_back('T');
    append_digits(cached_text, static_cast<unsigned>(clock.hours().count()), 2);
    cached_text.push_back(':');
    append_digits(cached_text, static_cast<unsigned>(clock.minutes().count()), 2);
    cached_text.push_back(':');
    append_digits(cached_text, static_cast<unsigned>(clock.seconds().count()), 2);
    cached_second = second;
  }
  out += cached_text;
  out.push_back('.');
  // The fraction changes from call to call, so it stays out of the cached text.
  append_digits(out, static_cast<unsigned>((micros - second).count()), 6);
  out.push_back('Z');
}

namespace {

void append_value(std::string& out, const Value& value) {
  auto to = std::back_inserter(out);
  switch (value.kind()) {
    case Value::Kind::Signed: {
      const fmt::format_int digits(value.as_signed());
      out.append(digits.data(), digits.size());
      return;
    }
    case Value::Kind::Unsigned: {
      const fmt::format_int digits(value.as_unsigned());
      out.append(digits.data(), digits.size());
      return;
    }
    case Value::Kind::Float: fmt::format_to(to, "{}", value.as_float()); return;
    case Value::Kind::Bool: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::Text: detail::append_escaped(out, value.text(), true, kValueBytes); return;
    // Unquoted, but control characters are still escaped and the length is still limited.
    case Value::Kind::Display: detail::append_escaped(out, value.text(), false, kValueBytes); return;
    case Value::Kind::Redacted: out += "[redacted]"; return;
  }
}

}  // namespace

void append_fields(std::string& out, std::span<const Field> fields) {
  bool first = true;
  for (const Field& field : fields) {
    if (!first) out.push_back(' ');
    first = false;
    detail::append_escaped(out, field.name, false);
    out.push_back('=');
    append_value(out, field.value);
  }
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span& span,
                        std::string_view target, std::string_view message, std::span<const Field> fields) {
  std::string out;
  // Only an estimate to avoid regrowth; a longer line still fits.
  out.reserve(96 + span.prefix().size() + target.size() + message.size() + 24 * fields.size());
  append_timestamp(out, time);
  // Indexed by the level's numeric value, so the order must follow the enumerators. Each entry is
  // 7 characters wide, which keeps what follows aligned.
  static constexpr std::string_view padded[] = {" TRACE ", " DEBUG ", "  INFO ", "  WARN ", " ERROR "};
  out += padded[static_cast<std::size_t>(level)];
  if (!span.empty()) {
    out += span.prefix();
    out.push_back(' ');
  }
  out += target;
  out += ": ";
  detail::append_escaped(out, message, false, kValueBytes);
  if (!fields.empty()) {
    // With an empty message the blank after the target's colon already separates the first field.
    if (!message.empty()) out.push_back(' ');
    append_fields(out, fields);
  }
  out.push_back('\n');
  return out;
}

}  // namespace platform::log
