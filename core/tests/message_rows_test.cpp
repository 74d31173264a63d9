/*
 * Checks how stored message rows and attachment states turn into values and back, and how a search
 * query is cut into words. Rows are never inserted: SQLite evaluates a SELECT of literals, and the
 * decoder reads the result as if it came from the messages table. That lets a test feed in values
 * the real table's constraints would refuse. Failures are compared by their text, which names the
 * column at fault.
 */
#include "core/store/db/message_rows.hpp"

#include <gtest/gtest.h>

#include "core/store/text_forms.hpp"
#include "core/tests/store_fixture.hpp"

// A namespace of its own: its people and helpers would clash with other store tests' in a unity batch.
namespace ovla::core::message_rows_test {
namespace {

constexpr const char* alice = "00000000-0000-0000-0000-000000000001";

// Decodes one message row given as SQL literals in the order of message_columns, the timer columns
// apart.
std::string decode(platform::sqlite::Connection& c, const std::string& values,
                   const std::string& timers = "NULL, NULL, NULL") {
  // No table is read, so a case is just the literal list: values fill the first eleven columns and
  // timers the last three.
  auto stmt = c.prepare_uncached("SELECT " + values + ", " + timers);
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
  // returns a string.
  EXPECT_TRUE(stmt.has_value());
  EXPECT_TRUE(stmt->step().value_or(false));
  auto peer = service_id_parse(alice);
  auto row = message_from_row(*stmt, 0, ConversationId::direct(*peer));
  if (!row) return row.error().text();
  return "ok";
}

// The cases pin down the rules between columns too. A quote needs both its sender and its time,
// while a preview without either is let through. An incoming row has no status and an outgoing one
// must have it. Status names are case-sensitive, so 'Sent' is refused though 'sent' is a status.
TEST(MessageRows, DecodingChecksEachColumn) {
  testing::TempDir dir;
  auto c = testing::connect(dir / "rows.db");
  const std::string a = std::string("'") + alice + "'";
  // id, sender, sent_at, body, quote_sender, quote_sent_at, quote_preview, edited_at, deleted, direction, status
  const std::pair<std::string, std::string> cases[] = {
      {"1, " + a + ", 5, 'hi', NULL, NULL, NULL, NULL, 0, 'incoming', NULL", "ok"},
      {"1, " + a + ", 5, 'hi', NULL, NULL, 'orphan preview', NULL, 0, 'incoming', NULL", "ok"},
      {"1, " + a + ", 5, NULL, " + a + ", 3, NULL, 9, 1, 'outgoing', 'read'", "ok"},
      {"1, 'PNI:" + std::string(alice) + "', 5, NULL, NULL, NULL, NULL, NULL, 0, 'incoming', NULL", "ok"},
      {"1, " + a + ", 5, 'x', " + a + ", NULL, NULL, NULL, 0, 'incoming', NULL",
       "corrupt value in the database: quote"},
      {"1, " + a + ", 5, 'x', NULL, 3, NULL, NULL, 0, 'incoming', NULL", "corrupt value in the database: quote"},
      {"1, " + a + ", 5, 'x', 'bogus', 3, NULL, NULL, 0, 'incoming', NULL",
       "corrupt value in the database: quote_sender"},
      {"1, " + a + ", 5, 'x', " + a + ", -3, NULL, NULL, 0, 'incoming', NULL",
       "corrupt value in the database: quote_sent_at"},
      {"1, 'PNI:', 5, 'x', NULL, NULL, NULL, NULL, 0, 'incoming', NULL", "corrupt value in the database: sender"},
      {"1, " + a + ", -5, 'x', NULL, NULL, NULL, NULL, 0, 'incoming', NULL", "corrupt value in the database: sent_at"},
      {"1, " + a + ", 5, 'x', NULL, NULL, NULL, NULL, 0, 'incoming', 'sent'",
       "corrupt value in the database: direction/status"},
      {"1, " + a + ", 5, 'x', NULL, NULL, NULL, NULL, 0, 'outgoing', NULL",
       "corrupt value in the database: direction/status"},
      {"1, " + a + ", 5, 'x', NULL, NULL, NULL, NULL, 0, 'sideways', NULL",
       "corrupt value in the database: direction/status"},
      {"1, " + a + ", 5, 'x', NULL, NULL, NULL, NULL, 0, 'outgoing', 'Sent'", "corrupt value in the database: status"},
      {"1, " + a + ", 5, 'x', NULL, NULL, NULL, -1, 0, 'incoming', NULL", "corrupt value in the database: edited_at"},
  };
  // The literals are printed on failure, as they are the only thing that tells one case from
  // another.
  for (const auto& [values, expected] : cases) EXPECT_EQ(decode(c, values), expected) << values;

  // expire_timer, expire_started_at, timer_change
  const std::string plain = "1, " + a + ", 5, 'hi', NULL, NULL, NULL, NULL, 0, 'incoming', NULL";
  // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds, so it must be
  // refused and not wrap round to 0. A timer_change of 0 is a valid value, distinct from the NULL
  // of an ordinary message.
  const std::pair<std::string, std::string> timers[] = {
      {"604800, 1700000000000, NULL", "ok"},
      {"NULL, NULL, 0", "ok"},
      {"-1, NULL, NULL", "corrupt value in the database: expire_timer"},
      {"4294967296, NULL, NULL", "corrupt value in the database: expire_timer"},
      {"5, -2, NULL", "corrupt value in the database: expire_started_at"},
      {"NULL, NULL, 4294967296", "corrupt value in the database: timer_change"},
  };
  for (const auto& [values, expected] : timers) EXPECT_EQ(decode(c, plain, values), expected) << values;
}

// A path goes with the downloaded state only, and the conversion can fail, so each result is
// checked before it is read.
TEST(MessageRows, AttachmentStatusColumns) {
  auto remote = attachment_status_columns(AttachmentStatus::remote());
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->status, "remote");
  EXPECT_EQ(remote->local_path, std::nullopt);
  auto downloaded = attachment_status_columns(AttachmentStatus::downloaded("/tmp/a.png"));
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->status, "downloaded");
  EXPECT_EQ(downloaded->local_path, "/tmp/a.png");
  // The two refused paths are an empty one and one with the byte 0xFF, which never occurs in UTF-8
  // and so can't be stored as valid text.
  for (std::string bad : {std::string(), std::string("/tmp/\xff.png")}) {
    auto refused = attachment_status_columns(AttachmentStatus::downloaded(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "value out of range: attachment path");
  }
}

TEST(MessageRows, QueryWordsSplitAtUnicodeSpaceAndFoldFully) {
  EXPECT_EQ(query_words("  Hello\u00A0WORLD\u3000Über\tİ "),
            (std::vector<std::string>{"hello", "world", "über", "i\u0307"}));
  EXPECT_TRUE(query_words(" \u2003\n").empty());
  EXPECT_TRUE(query_words("").empty());
}

}  // namespace
}  // namespace ovla::core::message_rows_test
