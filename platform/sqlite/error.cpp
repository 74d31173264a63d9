/*
 * Sorts a failure by its source first, then by the low byte of its SQLite code. Extended codes
 * therefore need no cases of their own: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19,
 * SQLITE_CONSTRAINT.
 */
#include "platform/sqlite/error.hpp"

#include <sqlite3.h>

namespace platform::sqlite {

std::string Error::text() const { return message; }

bool Error::interrupted() const { return source == Source::Sqlite && primary_code() == SQLITE_INTERRUPT; }

Error::Fault Error::fault() const {
  // Decided before the code is looked at: of_caller() sets it to 0, which has no case below and
  // would come out as Unknown.
  if (source == Source::Caller) return Fault::Data;
  switch (primary_code()) {
    case SQLITE_TOOBIG:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return Fault::Data;
    case SQLITE_ERROR:  // a table that isn't there, a statement that doesn't prepare, ...
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTFOUND:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_SCHEMA:
    case SQLITE_MISUSE:  // a closed database
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_RANGE:
    case SQLITE_NOTADB: return Fault::Database;
    default: return Fault::Unknown;
  }
}

}  // namespace platform::sqlite
