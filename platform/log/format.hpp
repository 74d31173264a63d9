#pragma once
// The log line: one plain line per event, without colour:
//
//   2026-03-01T12:34:56.789012Z  INFO send_message{to="x"}:encrypt: brenik::sender: sealed devices=2
//
// RFC 3339 time in UTC with microseconds and "Z"; the level right-aligned in five characters; the
// enclosing spans, outermost first, each followed by ":"; the target and ":"; the message; the
// fields as name=value separated by single blanks. Control characters in messages and values are
// written as escapes (\n, \u{1b}), so an event never spans more than one line.
//
// The message and each text value (of the event or of a span) show at most kValueBytes bytes,
// then "… N more bytes": the last guard on a line's length, whatever built the value. What a peer
// sent is cut well before that where it is rendered (platform/base/head.hpp); our own paths and
// errors stay whole.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/log/field.hpp"
#include "platform/log/level.hpp"
#include "platform/log/span.hpp"

namespace platform::log {

inline constexpr std::size_t kValueBytes = 4096;

// "2026-03-01T12:34:56.789012Z".
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time);

// Appends "name=value name=value" (no leading blank), the form used for event and span fields.
void append_fields(std::string& out, std::span<const Field> fields);

// The complete line of one event, ending with "\n".
std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span& span,
                        std::string_view target, std::string_view message, std::span<const Field> fields);

inline std::string format_line(std::chrono::system_clock::time_point time, Level level, const Span& span,
                               std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  return format_line(time, level, span, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace platform::log
