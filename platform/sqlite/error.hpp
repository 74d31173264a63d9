#pragma once
// The error type of the SQLite access layer: SQLite's extended result code and its own message.

#include <string>

namespace platform::sqlite {

struct Error {
  int code = 1;         // SQLite's extended result code (SQLITE_ERROR by default)
  std::string message;  // SQLite's own text, e.g. "UNIQUE constraint failed: t.a"

  // The primary result code (the low byte of the extended code).
  int primary_code() const { return code & 0xff; }
  // The display text: SQLite's message.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

}  // namespace platform::sqlite
