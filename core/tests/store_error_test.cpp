/*
 * Pins the exact user-facing text of store errors by building one through each factory listed and
 * comparing its whole message, so any wording change must be made here too.
 */
#include "core/store/store_error.hpp"

#include <gtest/gtest.h>

namespace ovla::core {
namespace {

TEST(StoreError, DisplayTexts) {
  // Only the version, 9, shows up in the expected message; the last two fields stay empty.
  platform::sqlite::MigrationError unknown{platform::sqlite::MigrationError::Kind::UnknownVersion, 9, {}, {}};
  // The number 2067 is absent from the expected text, while "Permission denied" is the system's
  // own wording and can differ between platforms.
  const std::pair<StoreError, std::string> cases[] = {
      {StoreError::database({2067, "UNIQUE constraint failed: messages.sender, messages.sent_at"}),
       "database error: UNIQUE constraint failed: messages.sender, messages.sent_at"},
      {StoreError::migration(unknown),
       "database migration failed: the database records migration 9, which this program doesn't know"},
      {StoreError::io(std::make_error_code(std::errc::permission_denied)),
       "could not prepare the database file: Permission denied"},
      {StoreError::corrupt("conversation id"), "corrupt value in the database: conversation id"},
      {StoreError::out_of_range("timestamp"), "value out of range: timestamp"},
      {StoreError::closed(), "the store is closed"},
      {StoreError::profile({ProfileRefusal::Unknown{"x"}}),
       "this database is marked as `x`, which this version of ovla doesn't know"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong text.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace ovla::core
