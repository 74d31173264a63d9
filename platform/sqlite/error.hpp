#pragma once
// The error type of the SQLite access layer: SQLite's extended result code and its own message,
// or a failure that the code above SQLite made of what it answered.

#include <cstdint>
#include <string>
#include <utility>

namespace platform::sqlite {

struct Error {
  // Who failed: SQLite itself, or the caller reading what SQLite answered (a row that must be there
  // is not, a column that does not decode). A caller's failure has no SQLite code.
  enum class Source : std::uint8_t { Sqlite, Caller };

  int code = 1;         // SQLite's extended result code (SQLITE_ERROR by default); 0 for a caller's
  std::string message;  // SQLite's own text, e.g. "UNIQUE constraint failed: t.a", or the caller's
  Source source = Source::Sqlite;

  // A failure the caller made, with its text.
  static Error of_caller(std::string message) { return {0, std::move(message), Source::Caller}; }

  // Whose failure it is. `Data`: what was written was refused (too big, a constraint, a mismatched
  // type), or the caller could not use what SQLite answered; the same work fails the same way every
  // time. `Database`: the database itself failed (full, I/O, busy, read-only, out of memory, closed,
  // a statement that doesn't prepare, ...); the same work may succeed later. `Unknown`: a code not
  // known here, which the caller decides about.
  enum class Fault : std::uint8_t { Data, Database, Unknown };

  // The primary result code (the low byte of the extended code).
  int primary_code() const { return code & 0xff; }
  // The statement was stopped by an interrupt (Database::interrupt).
  bool interrupted() const;
  Fault fault() const;
  // The display text: SQLite's message.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

}  // namespace platform::sqlite
