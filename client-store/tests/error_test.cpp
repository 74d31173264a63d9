// Whose failure a client store error is: decided where the error is made, from SQLite's code or by
// the code that made it, never read back from a code later.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "client-store/error.hpp"
#include "platform/log/capture.hpp"

namespace quarnet {
namespace {

using Blame = ClientStoreError::Blame;
using platform::sqlite::Error;

TEST(ClientStoreErrorBlame, EachFailureIsTheDatasOrTheStores) {
  struct Case {
    const char* name;
    ClientStoreError error;
    Blame blame;
  };
  const Case cases[] = {
      // The data's: the same work fails the same way every time.
      {"a unique key taken", ClientStoreError::db({SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a"}),
       Blame::Data},
      {"a trigger's refusal", ClientStoreError::db({SQLITE_CONSTRAINT_TRIGGER, "refused"}), Blame::Data},
      {"a value too big", ClientStoreError::db({SQLITE_TOOBIG, "string or blob too big"}), Blame::Data},
      {"a value of the wrong type", ClientStoreError::db({SQLITE_MISMATCH, "datatype mismatch"}), Blame::Data},
      {"a row that must be there", ClientStoreError::db(no_rows_error()), Blame::Data},
      {"a column that does not decode",
       ClientStoreError::db(Error::of_caller("error occurred while decoding column 0: unexpected null")), Blame::Data},
      {"a number the store can't bind", ClientStoreError::refused("timestamp does not fit"), Blame::Data},
      {"a stored document that does not read", ClientStoreError::json("expected a value"), Blame::Data},
      {"a stored row that is no record", ClientStoreError::invalid_format(), Blame::Data},
      // The store's: the same work may succeed later.
      {"full", ClientStoreError::db({SQLITE_FULL, "database or disk is full"}), Blame::Store},
      {"an I/O error", ClientStoreError::db({SQLITE_IOERR_WRITE, "disk I/O error"}), Blame::Store},
      {"busy", ClientStoreError::db({SQLITE_BUSY, "database is locked"}), Blame::Store},
      {"read-only", ClientStoreError::db({SQLITE_READONLY, "attempt to write a readonly database"}), Blame::Store},
      {"closed", ClientStoreError::db({SQLITE_MISUSE, "bad parameter or other API misuse"}), Blame::Store},
      {"out of memory", ClientStoreError::db({SQLITE_NOMEM, "out of memory"}), Blame::Store},
      {"a table that isn't there", ClientStoreError::db({SQLITE_ERROR, "no such table: t"}), Blame::Store},
      {"a file that can't be used", ClientStoreError::io("cannot open quarnet.db"), Blame::Store},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.blame, c.blame) << c.name;
    EXPECT_EQ(c.error.is_storage_failure(), c.blame == Blame::Store) << c.name;
  }
  // The display texts stay the cause's own.
  EXPECT_EQ(ClientStoreError::db({SQLITE_FULL, "database or disk is full"}).text(), "database or disk is full");
  EXPECT_EQ(ClientStoreError::refused("timestamp does not fit").text(), "timestamp does not fit");
}

// A code the mapping doesn't know counts as the store's (nothing is given up on it while the store
// may be failing), and says so.
TEST(ClientStoreErrorBlame, ACodeNotKnownHereIsTheStoresAndIsLogged) {
  platform::log::LogCapture logged;
  EXPECT_EQ(blame_of(Error{1234, "something new"}), Blame::Store);
  EXPECT_TRUE(logged.contains("an SQLite failure code not known here counts as the store's"));
  EXPECT_TRUE(logged.contains("1234"));
  logged.clear();
  EXPECT_EQ(blame_of(Error{SQLITE_FULL, "database or disk is full"}), Blame::Store);
  EXPECT_FALSE(logged.contains("not known here"));
}

}  // namespace
}  // namespace quarnet
