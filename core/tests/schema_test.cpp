/*
 * Pins down the history database's schema and the upgrades that lead to it. SchemaTest migrates an
 * empty file and compares tables, columns, indexes, foreign keys and query plans with lists
 * written out here; SchemaRulesTest adds a few linked rows and tries statements that must fail or
 * cascade. The upgrade tests stop at an older version, insert rows as they were then, migrate the
 * rest and check what became of them. Where a migration also has a quicker way of its own, both
 * ways are run and must agree. A new migration therefore has to be entered in several of these
 * lists.
 */
#include "core/store/db/schema.hpp"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/db/queries.hpp"
#include "core/tests/store_fixture.hpp"

namespace ovla::core {
namespace {

using platform::sqlite::Connection;
using testing::TempDir;

// Runs a query and returns the whole result as text, so that an expectation can be written as a
// table of strings. It skips the statement cache, since most of these queries run just once.
std::vector<std::vector<std::string>> rows(Connection& c, const std::string& sql) {
  auto stmt = c.prepare_uncached(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  std::vector<std::vector<std::string>> out;
  // An error while stepping ends the loop just as the last row does, so it shows up as missing
  // rows in the comparison.
  while (stmt->step().value_or(false)) {
    std::vector<std::string> row;
    // Numbers arrive as their decimal text and a null as "NULL", so a stored text "NULL" would
    // look the same.
    for (int i = 0; i < stmt->column_count(); ++i) row.push_back(stmt->read_text(i).value_or("NULL"));
    out.push_back(row);
  }
  return out;
}

// Starts each test from an empty file brought to the newest version by the same migrations the
// store uses.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db = testing::connect(dir / "ovla.db");
    auto applied = history_migrate(db);
    ASSERT_TRUE(applied.has_value()) << applied.error().text();
    // The result lists the versions applied by this call, in order. Versions 19 and 22 are absent
    // from the sequence, and a new migration has to be added here.
    EXPECT_EQ(*applied, (std::vector<std::int64_t>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                   13, 14, 15, 16, 17, 18, 20, 21, 23, 24, 25, 26}));
  }

  // Declared before db so that the connection is destroyed first, while its directory is still
  // there.
  TempDir dir;
  Connection db;
};

// Versions and descriptions are fixed once files carry them: both are recorded in _migrations, and
// the description also appears in the text of a migration error.
TEST_F(SchemaTest, MigrationsHaveTheirVersionsAndDescriptions) {
  std::vector<std::pair<std::int64_t, std::string>> listed;
  // The description is copied into a string so that the comparison is by content.
  for (const auto& m : history_migrations()) listed.emplace_back(m.version, std::string(m.description));
  EXPECT_EQ(listed, (std::vector<std::pair<std::int64_t, std::string>>{{1, "initial"},
                                                                       {2, "allowlist"},
                                                                       {3, "notify"},
                                                                       {4, "nicknames"},
                                                                       {5, "mentions"},
                                                                       {6, "attachments"},
                                                                       {7, "voice notes"},
                                                                       {8, "receipts"},
                                                                       {9, "search index"},
                                                                       {10, "conversation order"},
                                                                       {11, "conversation list columns"},
                                                                       {12, "unsent messages"},
                                                                       {13, "messages by time"},
                                                                       {14, "search ascii folding"},
                                                                       {15, "search trigrams"},
                                                                       {16, "search grams"},
                                                                       {17, "disappearing messages"},
                                                                       {18, "files to remove"},
                                                                       {20, "search removed"},
                                                                       {21, "message arrival"},
                                                                       {23, "search words"},
                                                                       {24, "change sending"},
                                                                       {25, "changes sending"},
                                                                       {26, "unread messages"}}));
}

// The comparison goes both ways: a table or column that is missing fails, and so does one that was
// added without being listed here.
TEST_F(SchemaTest, TablesAndColumnsAreExactlyTheListedOnes) {
  // name, type, not null, default, primary-key position
  using Columns = std::vector<std::vector<std::string>>;
  // A default is the SQL text of the expression, so a text default keeps its quotes, as in
  // "'all'", and a column without one reads as NULL. The key position counts from 1 within a
  // combined key, and 0 means the column isn't part of it: group_members has 1 and 2.
  const std::map<std::string, Columns> expected = {
      {"recipients",
       {{"service_id", "TEXT", "1", "NULL", "1"},
        {"contact_name", "TEXT", "0", "NULL", "0"},
        {"profile_name", "TEXT", "0", "NULL", "0"},
        {"phone", "TEXT", "0", "NULL", "0"},
        {"nickname", "TEXT", "0", "NULL", "0"}}},
      {"conversations",
       {{"id", "TEXT", "1", "NULL", "1"},
        {"kind", "TEXT", "1", "NULL", "0"},
        {"peer", "TEXT", "0", "NULL", "0"},
        {"title", "TEXT", "0", "NULL", "0"},
        {"last_activity", "INTEGER", "0", "NULL", "0"},
        {"unread_count", "INTEGER", "1", "0", "0"},
        {"peer_contact_name", "TEXT", "0", "NULL", "0"},
        {"peer_profile_name", "TEXT", "0", "NULL", "0"},
        {"peer_phone", "TEXT", "0", "NULL", "0"},
        {"expire_timer", "INTEGER", "1", "0", "0"}}},
      {"group_members", {{"group_id", "TEXT", "1", "NULL", "1"}, {"service_id", "TEXT", "1", "NULL", "2"}}},
      {"conversation_state",
       {{"conversation_id", "TEXT", "1", "NULL", "1"},
        {"hidden", "INTEGER", "1", "0", "0"},
        {"archived", "INTEGER", "1", "0", "0"},
        {"pinned", "INTEGER", "0", "NULL", "0"},
        {"muted_until", "INTEGER", "0", "NULL", "0"},
        {"draft", "TEXT", "0", "NULL", "0"},
        {"allowed", "INTEGER", "1", "0", "0"},
        {"notify", "TEXT", "1", "'all'", "0"},
        {"remote_transcription", "INTEGER", "1", "0", "0"}}},
      {"messages",
       {{"id", "INTEGER", "1", "NULL", "1"},
        {"conversation_id", "TEXT", "1", "NULL", "0"},
        {"sender", "TEXT", "1", "NULL", "0"},
        {"sent_at", "INTEGER", "1", "NULL", "0"},
        {"received_at", "INTEGER", "1", "NULL", "0"},
        {"body", "TEXT", "0", "NULL", "0"},
        {"quote_sender", "TEXT", "0", "NULL", "0"},
        {"quote_sent_at", "INTEGER", "0", "NULL", "0"},
        {"quote_preview", "TEXT", "0", "NULL", "0"},
        {"edited_at", "INTEGER", "0", "NULL", "0"},
        {"deleted", "INTEGER", "1", "0", "0"},
        {"direction", "TEXT", "1", "NULL", "0"},
        {"status", "TEXT", "0", "NULL", "0"},
        {"expire_timer", "INTEGER", "0", "NULL", "0"},
        {"expire_started_at", "INTEGER", "0", "NULL", "0"},
        {"expires_at", "INTEGER", "0", "NULL", "0"},
        {"timer_change", "INTEGER", "0", "NULL", "0"},
        {"arrival", "INTEGER", "0", "NULL", "0"},
        {"change_sending", "TEXT", "0", "NULL", "0"},
        {"unread", "INTEGER", "0", "NULL", "0"}}},
      {"reactions",
       {{"message_id", "INTEGER", "1", "NULL", "1"},
        {"sender", "TEXT", "1", "NULL", "2"},
        {"emoji", "TEXT", "1", "NULL", "0"}}},
      {"attachments",
       {{"id", "INTEGER", "1", "NULL", "1"},
        {"message_id", "INTEGER", "1", "NULL", "0"},
        {"backend_id", "TEXT", "1", "NULL", "0"},
        {"content_type", "TEXT", "1", "NULL", "0"},
        {"file_name", "TEXT", "0", "NULL", "0"},
        {"size", "INTEGER", "0", "NULL", "0"},
        {"local_path", "TEXT", "0", "NULL", "0"},
        {"width", "INTEGER", "0", "NULL", "0"},
        {"height", "INTEGER", "0", "NULL", "0"},
        {"status", "TEXT", "1", "'remote'", "0"},
        {"voice_note", "INTEGER", "1", "0", "0"},
        {"duration_secs", "INTEGER", "0", "NULL", "0"},
        {"waveform", "BLOB", "0", "NULL", "0"},
        {"transcript", "TEXT", "0", "NULL", "0"},
        {"transcript_source", "TEXT", "0", "NULL", "0"}}},
      {"app_state", {{"key", "TEXT", "1", "NULL", "1"}, {"value", "TEXT", "1", "NULL", "0"}}},
      {"mentions",
       {{"message_id", "INTEGER", "1", "NULL", "1"},
        {"start", "INTEGER", "1", "NULL", "2"},
        {"length", "INTEGER", "1", "NULL", "0"},
        {"service_id", "TEXT", "1", "NULL", "0"}}},
      {"message_receipts",
       {{"sender", "TEXT", "1", "NULL", "1"},
        {"sent_at", "INTEGER", "1", "NULL", "2"},
        {"recipient", "TEXT", "1", "NULL", "3"},
        {"status", "TEXT", "1", "NULL", "0"},
        {"updated_at", "INTEGER", "1", "NULL", "0"}}},
      {"expired_messages",
       {{"sender", "TEXT", "1", "NULL", "1"},
        {"sent_at", "INTEGER", "1", "NULL", "2"},
        {"conversation_id", "TEXT", "1", "NULL", "0"}}},
      {"files_to_remove", {{"path", "TEXT", "1", "NULL", "1"}}},
      {"message_search",
       {{"gram", "INTEGER", "1", "NULL", "1"},
        {"block", "INTEGER", "1", "NULL", "2"},
        {"ids", "BLOB", "1", "NULL", "0"}}},
      {"message_search_counts", {{"gram", "INTEGER", "1", "NULL", "1"}, {"messages", "INTEGER", "1", "NULL", "0"}}},
      {"message_search_pending", {{"message_id", "INTEGER", "1", "NULL", "1"}, {"indexed", "TEXT", "0", "NULL", "0"}}},
      {"message_search_removed", {{"message_id", "INTEGER", "1", "NULL", "1"}, {"indexed", "TEXT", "1", "NULL", "0"}}},
      {"message_search_words", {{"id", "INTEGER", "0", "NULL", "1"}, {"word", "TEXT", "1", "NULL", "0"}}},
      {"message_search_word_grams",
       {{"gram", "INTEGER", "1", "NULL", "1"},
        {"block", "INTEGER", "1", "NULL", "2"},
        {"ids", "BLOB", "1", "NULL", "0"}}},
      {"message_search_words_unbuilt", {{"from_id", "INTEGER", "1", "NULL", "0"}}},
  };

  // Only the migrations' own table is left out, so helper tables that SQLite makes, such as those
  // behind a full-text index, would be noticed.
  std::vector<std::string> tables;
  for (auto& row :
       rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != '_migrations' ORDER BY name")) {
    tables.push_back(row[0]);
  }
  // The map keeps its names in byte order, the same order SQLite sorts them in, so the two lists
  // can be compared directly.
  std::vector<std::string> expected_tables;
  for (const auto& [name, _] : expected) expected_tables.push_back(name);
  EXPECT_EQ(tables, expected_tables);

  for (const auto& [table, columns] : expected) {
    // The column name notnull has to be quoted because NOTNULL is also an operator in SQLite.
    EXPECT_EQ(rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')"),
              columns)
        << table;
    // In a strict table SQLite refuses a value of the wrong type, where an ordinary table would
    // store it. The test with 'ten' as a time relies on this.
    EXPECT_EQ(rows(db, "SELECT strict FROM pragma_table_list WHERE name = '" + table + "'"),
              (std::vector<std::vector<std::string>>{{"1"}}))
        << table;
  }
}

// Indexes are checked by name, columns and order, and for some by the plan SQLite makes with them,
// because an index that exists but isn't chosen helps nobody.
TEST_F(SchemaTest, IndexesAreTheListedOnesPlusTheMessageIdentity) {
  // SQLite keeps no SQL text for the indexes it makes itself for UNIQUE and PRIMARY KEY, so the
  // condition leaves those out.
  EXPECT_EQ(rows(db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"attachments_by_message", "attachments"},
                                                   {"conversations_by_activity", "conversations"},
                                                   {"conversations_by_peer", "conversations"},
                                                   {"messages_by_conversation", "messages"},
                                                   {"messages_by_quote", "messages"},
                                                   {"messages_by_time", "messages"},
                                                   {"messages_change_sending", "messages"},
                                                   {"messages_expiring", "messages"},
                                                   {"messages_sending", "messages"},
                                                   {"messages_timer_waiting", "messages"},
                                                   {"messages_unread", "messages"}}));
  // The newest activity comes first and the id breaks ties. The columns after them don't matter
  // for the order but let a query that needs only these be answered from the index, without
  // reading the table. The condition on key drops the columns SQLite appends by itself.
  EXPECT_EQ(rows(db, "SELECT name, desc FROM pragma_index_xinfo('conversations_by_activity') WHERE key = 1"),
            (std::vector<std::vector<std::string>>{{"last_activity", "1"},
                                                   {"id", "0"},
                                                   {"title", "0"},
                                                   {"unread_count", "0"},
                                                   {"peer_contact_name", "0"},
                                                   {"peer_profile_name", "0"},
                                                   {"peer_phone", "0"},
                                                   {"expire_timer", "0"}}));
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('conversations_by_peer') ORDER BY seqno"),
            (std::vector<std::vector<std::string>>{{"peer"}}));
  // The order of columns is part of the check: with the conversation first, one conversation's
  // messages lie together in order of time.
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('messages_by_conversation') ORDER BY seqno"),
            (std::vector<std::vector<std::string>>{{"conversation_id"}, {"sent_at"}, {"sender"}}));
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('messages_by_time') ORDER BY seqno"),
            (std::vector<std::vector<std::string>>{{"sent_at"}}));
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('attachments_by_message') ORDER BY seqno"),
            (std::vector<std::vector<std::string>>{{"message_id"}}));
  // The messages left sending alone, so that the start finds them without a scan of every message.
  EXPECT_EQ(
      rows(db, "SELECT sql LIKE '%WHERE status = ''sending''' FROM sqlite_master WHERE name = 'messages_sending'"),
      (std::vector<std::vector<std::string>>{{"1"}}));
  // The status condition matches the one the index was made with, which is what allows SQLite to
  // use this partial index. The direction is then tested on the rows it finds.
  const auto plan = rows(db,
                         "EXPLAIN QUERY PLAN UPDATE messages SET status = 'failed' "
                         "WHERE status = 'sending' AND direction = 'outgoing'");
  ASSERT_EQ(plan.size(), 1u);
  // The last column of a plan row is its description. SCAN here walks the whole index, but that
  // holds just the messages being sent, not the table.
  EXPECT_EQ(plan[0].back(), "SCAN messages USING INDEX messages_sending");
  // The UNIQUE (sender, sent_at) pair of messages.
  auto unique = rows(db, "SELECT name FROM pragma_index_list('messages') WHERE origin = 'u' AND \"unique\" = 1");
  // The index of a UNIQUE constraint gets a name from SQLite, so it is looked up by its origin
  // first and its columns are read by that name.
  ASSERT_EQ(unique.size(), 1u);
  EXPECT_EQ(rows(db, "SELECT name FROM pragma_index_info('" + unique[0][0] + "') ORDER BY seqno"),
            (std::vector<std::vector<std::string>>{{"sender"}, {"sent_at"}}));
}

// Disappearing messages read the rows they concern through indexes of those rows alone: the next
// expiry and the due messages, the messages waiting for a reading, and the quotes of an expired one.
TEST_F(SchemaTest, ExpiryLooksOnlyAtTheMessagesItConcerns) {
  // The expected texts are SQLite's own and are compared exactly, so a different wording in SQLite
  // would fail here as well as a different plan. COVERING means that the answer comes from the
  // index without reading the table.
  const std::pair<const char*, const char*> plans[] = {
      {"SELECT expires_at FROM messages WHERE expires_at IS NOT NULL ORDER BY expires_at LIMIT 1",
       "SEARCH messages USING COVERING INDEX messages_expiring (expires_at>?)"},
      {"SELECT id FROM messages WHERE expires_at <= 5 ORDER BY expires_at, id LIMIT 10",
       "SEARCH messages USING COVERING INDEX messages_expiring (expires_at<?)"},
      {"UPDATE messages SET expire_started_at = 1 WHERE conversation_id = 'c' AND expire_timer > 0 "
       "AND expire_started_at IS NULL",
       "SEARCH messages USING INDEX messages_timer_waiting (conversation_id=?)"},
      {"UPDATE messages SET quote_preview = NULL WHERE quote_sent_at = 5 AND quote_sender = 's' "
       "AND quote_preview IS NOT NULL",
       "SEARCH messages USING INDEX messages_by_quote (quote_sent_at=? AND quote_sender=?)"},
  };
  for (const auto& [sql, expected] : plans) {
    const auto plan = rows(db, std::string("EXPLAIN QUERY PLAN ") + sql);
    // A single step also rules out a separate sort: SQLite would list a temporary B-tree for the
    // ORDER BY as a second row.
    ASSERT_EQ(plan.size(), 1u) << sql;
    EXPECT_EQ(plan[0].back(), expected) << sql;
  }
}

// The delete action decides what goes along with a row. Everything hanging from a conversation or
// a message is removed with it, while a person who is the peer of a conversation can't be deleted.
TEST_F(SchemaTest, ForeignKeysAreTheListedOnes) {
  // table -> referenced table, from, to, on delete
  const std::map<std::string, std::vector<std::vector<std::string>>> expected = {
      {"recipients", {}},
      {"app_state", {}},
      {"conversations", {{"recipients", "peer", "service_id", "NO ACTION"}}},
      {"group_members", {{"conversations", "group_id", "id", "CASCADE"}}},
      {"conversation_state", {{"conversations", "conversation_id", "id", "CASCADE"}}},
      {"messages", {{"conversations", "conversation_id", "id", "CASCADE"}}},
      {"reactions", {{"messages", "message_id", "id", "CASCADE"}}},
      {"attachments", {{"messages", "message_id", "id", "CASCADE"}}},
      {"mentions", {{"messages", "message_id", "id", "CASCADE"}}},
      {"message_receipts",
       {{"messages", "sender", "sender", "CASCADE"}, {"messages", "sent_at", "sent_at", "CASCADE"}}},
  };
  for (const auto& [table, keys] : expected) {
    // Sorting by id and then seq keeps the columns of a combined key together and in their
    // declared order.
    EXPECT_EQ(rows(db, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('" + table +
                           "') ORDER BY id, seq"),
              keys)
        << table;
  }
}

// Adds a small set of linked rows, so that a statement under test breaks the rule it is aimed at
// and doesn't fail for want of a parent row.
class SchemaRulesTest : public SchemaTest {
 protected:
  void SetUp() override {
    SchemaTest::SetUp();
    // Parents come before children, because foreign keys are checked as each statement ends.
    // Message 1 is incoming and carries the reaction, the attachment and the mention; message 2 is
    // the account's own, and the receipt points to it by its sender 'me' and time 20.
    testing::exec(db, R"sql(
      INSERT INTO recipients (service_id) VALUES ('r1');
      INSERT INTO conversations (id, kind, peer) VALUES ('direct:r1', 'direct', 'r1');
      INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G');
      INSERT INTO group_members (group_id, service_id) VALUES ('group:g', 'r1');
      INSERT INTO conversation_state (conversation_id) VALUES ('group:g');
      INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, direction)
        VALUES (1, 'group:g', 'r1', 10, 11, 'incoming');
      INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, direction, status)
        VALUES (2, 'group:g', 'me', 20, 21, 'outgoing', 'sent');
      INSERT INTO reactions (message_id, sender, emoji) VALUES (1, 'r1', 'x');
      INSERT INTO attachments (message_id, backend_id, content_type) VALUES (1, 'b', 'image/png');
      INSERT INTO mentions (message_id, start, length, service_id) VALUES (1, 0, 3, 'r1');
      INSERT INTO message_receipts (sender, sent_at, recipient, status, updated_at) VALUES ('me', 20, 'r1', 'read', 30);
    )sql");
  }
};

TEST_F(SchemaRulesTest, RefusesRowsThatBreakAConstraint) {
  // The refused statements change nothing, so each one meets the rows of SetUp alone and their
  // order is free. Some rely on those rows: the message from 'r1' at time 10 repeats the identity
  // of message 1, even though it names another conversation, and the second reaction from 'r1'
  // collides with the first whatever its emoji. The final one fails because the direct
  // conversation still refers to the person.
  const char* refused[] = {
      "INSERT INTO conversations (id, kind) VALUES ('direct:x', 'direct')",
      "INSERT INTO conversations (id, kind, peer) VALUES ('group:x', 'group', 'r1')",
      "INSERT INTO conversations (id, kind, peer) VALUES ('direct:nobody', 'direct', 'nobody')",
      "INSERT INTO conversations (id, kind, title) VALUES ('channel:x', 'channel', 't')",
      "INSERT INTO conversations (id, kind, title, unread_count) VALUES ('group:y', 'group', 't', -1)",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction, status)"
      " VALUES ('group:g', 'r2', 1, 1, 'incoming', 'sent')",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction)"
      " VALUES ('group:g', 'r2', 1, 1, 'outgoing')",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction, quote_sender)"
      " VALUES ('group:g', 'r2', 1, 1, 'incoming', 'r1')",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction, quote_sent_at)"
      " VALUES ('group:g', 'r2', 1, 1, 'incoming', 5)",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction)"
      " VALUES ('direct:r1', 'r1', 10, 12, 'incoming')",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction)"
      " VALUES ('group:g', 'r2', 'ten', 1, 'incoming')",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction, deleted)"
      " VALUES ('group:g', 'r2', 1, 1, 'incoming', 2)",
      "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction)"
      " VALUES ('group:nowhere', 'r2', 1, 1, 'incoming')",
      "UPDATE messages SET status = 'queued' WHERE id = 2",
      "INSERT INTO attachments (message_id, backend_id, content_type, size) VALUES (1, 'b', 't', -1)",
      "INSERT INTO attachments (message_id, backend_id, content_type, width) VALUES (1, 'b', 't', -1)",
      "INSERT INTO attachments (message_id, backend_id, content_type, height) VALUES (1, 'b', 't', -1)",
      "INSERT INTO attachments (message_id, backend_id, content_type, duration_secs) VALUES (1, 'b', 't', -1)",
      "INSERT INTO attachments (message_id, backend_id, content_type, status) VALUES (1, 'b', 't', 'downloading')",
      "INSERT INTO attachments (message_id, backend_id, content_type, transcript_source) VALUES (1, 'b', 't', 'demo')",
      "INSERT INTO attachments (message_id, backend_id, content_type, voice_note) VALUES (1, 'b', 't', 2)",
      "INSERT INTO reactions (message_id, sender, emoji) VALUES (1, 'r1', 'y')",
      "INSERT INTO reactions (message_id, sender, emoji) VALUES (99, 'r1', 'y')",
      "INSERT INTO mentions (message_id, start, length, service_id) VALUES (1, 0, 1, 'r2')",
      "INSERT INTO message_receipts (sender, sent_at, recipient, status, updated_at) VALUES ('me', 99, 'r1', 'read', "
      "1)",
      "INSERT INTO message_receipts (sender, sent_at, recipient, status, updated_at) VALUES ('me', 20, 'r2', 'sent', "
      "1)",
      "INSERT INTO conversation_state (conversation_id, hidden) VALUES ('direct:r1', 2)",
      "INSERT INTO conversation_state (conversation_id, notify) VALUES ('direct:r1', 'none')",
      "INSERT INTO conversation_state (conversation_id, remote_transcription) VALUES ('direct:r1', 2)",
      "DELETE FROM recipients WHERE service_id = 'r1'",
  };
  for (const char* sql : refused) {
    auto r = db.execute(sql);
    EXPECT_FALSE(r.has_value()) << sql;
    if (!r) {
      // The primary code covers check, unique, not-null, foreign-key and type violations alike.
      // Testing it keeps a misspelt column or a syntax error, which fail with another code, from
      // passing as a refusal.
      EXPECT_EQ(r.error().primary_code(), 19 /* SQLITE_CONSTRAINT */) << sql << ": " << r.error().message;
    }
  }
}

// Works from the leaves up: first what hangs from a message, then what hangs from a conversation.
// Whole tables are counted, which is possible because the seeded rows are the only ones.
TEST_F(SchemaRulesTest, DeletesCascade) {
  testing::exec(db, "DELETE FROM messages WHERE id = 1");
  for (const char* table : {"reactions", "attachments", "mentions"}) {
    EXPECT_EQ(testing::query_text(db, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
  // The receipt has no message id; it goes because its sender and time were those of message 2.
  testing::exec(db, "DELETE FROM messages WHERE id = 2");
  EXPECT_EQ(testing::query_text(db, "SELECT count(*) FROM message_receipts"), "0");

  // Both seeded messages are gone by now, so a new one is needed for the conversation's deletion
  // to have a message to remove.
  testing::exec(db,
                "INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction)"
                " VALUES ('group:g', 'r1', 40, 41, 'incoming')");
  testing::exec(db, "DELETE FROM conversations WHERE id = 'group:g'");
  for (const char* table : {"messages", "conversation_state", "group_members"}) {
    EXPECT_EQ(testing::query_text(db, std::string("SELECT count(*) FROM ") + table), "0") << table;
  }
}

// The copies of the person's names and phone beside each direct conversation equal what a join
// with recipients reads, after every kind of change to either table.
TEST_F(SchemaTest, PeerNamesBesideConversationsFollowTheirPeople) {
  // Counts the conversations whose copies differ from the person's row. IS NOT compares nulls as
  // values, where != would give null and hide the difference. The left join keeps groups and
  // conversations whose person is missing; their copies must then be null.
  const auto stale = [&] {
    return testing::query_text(db,
                               "SELECT count(*) FROM conversations c LEFT JOIN recipients r ON r.service_id = c.peer "
                               "WHERE c.peer_contact_name IS NOT r.contact_name "
                               "OR c.peer_profile_name IS NOT r.profile_name OR c.peer_phone IS NOT r.phone");
  };
  // The order matters, since each change builds on the ones before. Foreign keys are switched off
  // so that a conversation can exist before its person and outlive them. The list covers a person
  // arriving late, an upsert, a change of id, a conversation moved to another person, a replaced
  // row and a deletion. The replacement sets only the contact name, so the old profile name and
  // phone must vanish from the copies too.
  const char* const changes[] = {
      "INSERT INTO recipients (service_id, contact_name, profile_name, phone) VALUES ('a', 'Ann', 'A', '+1')",
      "INSERT INTO conversations (id, kind, peer) VALUES ('direct:a', 'direct', 'a')",
      "INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G')",
      "PRAGMA foreign_keys = OFF",
      "INSERT INTO conversations (id, kind, peer) VALUES ('direct:b', 'direct', 'b')",
      "INSERT INTO recipients (service_id, contact_name) VALUES ('b', 'Bea')",
      "UPDATE recipients SET contact_name = NULL, profile_name = 'Annie' WHERE service_id = 'a'",
      "INSERT INTO recipients (service_id, phone) VALUES ('a', '+2') ON CONFLICT (service_id) DO UPDATE SET "
      "phone = excluded.phone",
      "UPDATE recipients SET nickname = 'n' WHERE service_id = 'a'",
      "UPDATE recipients SET service_id = 'c' WHERE service_id = 'b'",
      "UPDATE conversations SET peer = 'c' WHERE id = 'direct:b'",
      "UPDATE conversations SET peer = 'a' WHERE id = 'direct:b'",
      "INSERT OR REPLACE INTO recipients (service_id, contact_name) VALUES ('a', 'Replaced')",
      "DELETE FROM recipients WHERE service_id = 'a'",
      "INSERT INTO recipients (service_id, profile_name) VALUES ('a', 'Back')",
  };
  // Checking after each change, and not once at the end, shows which one left a copy behind.
  for (const char* change : changes) {
    testing::exec(db, change);
    EXPECT_EQ(stale(), "0") << change;
  }
  // By now both direct conversations have 'a' as their peer, and that person was deleted and added
  // again with just a profile name. This also shows that the copies are really filled in, which a
  // count of 0 differences alone doesn't spell out.
  EXPECT_EQ(rows(db, "SELECT id, peer_contact_name, peer_profile_name FROM conversations ORDER BY id"),
            (std::vector<std::vector<std::string>>{
                {"direct:a", "NULL", "Back"}, {"direct:b", "NULL", "Back"}, {"group:g", "NULL", "NULL"}}));
}

// Covers the long way up, from before attachments gained a status and before receipts and the
// search index existed, with rows in the tables that later migrations alter.
TEST(SchemaUpgrade, AFileAtVersionFiveReceivesTheLaterMigrationsAndKeepsItsRows) {
  TempDir dir;
  Connection db = testing::connect(dir / "ovla.db");
  // The span of the first five migrations ends at version 5, as there is no gap in the numbers
  // before 19.
  ASSERT_TRUE(history_migrate(db, history_migrations().first(5)));
  // Only columns that existed at version 5 may be named here. The second message has a body with
  // letters outside ASCII, the first has none but carries an attachment.
  testing::exec(db, R"sql(
    INSERT INTO recipients (service_id, contact_name, phone) VALUES ('r1', 'Ray', '+1');
    INSERT INTO conversations (id, kind, peer, last_activity) VALUES ('direct:r1', 'direct', 'r1', 5);
    INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G');
    INSERT INTO conversation_state (conversation_id, allowed, notify) VALUES ('group:g', 1, 'mentions');
    INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, direction)
      VALUES (1, 'group:g', 'r1', 10, 11, 'incoming');
    INSERT INTO attachments (message_id, backend_id, content_type, size) VALUES (1, 'b', 'image/png', 5);
    INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, body, direction)
      VALUES (2, 'group:g', 'r1', 20, 21, 'Grüße aus BERLIN', 'incoming');
  )sql");

  // The same call as for a new file: it applies just what the file doesn't record yet, here from 6
  // on.
  auto applied = history_migrate(db);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied,
            (std::vector<std::int64_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 21, 23, 24, 25, 26}));
  // The messages that were there wait for the search index to catch up on them, and to add their
  // words from the lowest id up.
  EXPECT_EQ(rows(db, "SELECT message_id FROM message_search_pending ORDER BY message_id"),
            (std::vector<std::vector<std::string>>{{"1"}, {"2"}}));
  // A single row with 1, the lowest message id: the words of the older messages are still to be
  // added from there.
  EXPECT_EQ(testing::query_text(db, "SELECT group_concat(from_id) FROM message_search_words_unbuilt"), "1");
  // The size is the stored one; the other two columns came later and take their defaults.
  EXPECT_EQ(rows(db, "SELECT size, status, voice_note FROM attachments"),
            (std::vector<std::vector<std::string>>{{"5", "remote", "0"}}));
  // The person's own choices survive, and the later remote_transcription column starts at 0,
  // switched off.
  EXPECT_EQ(rows(db, "SELECT allowed, notify, remote_transcription FROM conversation_state"),
            (std::vector<std::vector<std::string>>{{"1", "mentions", "0"}}));
  // The migration creates the receipts table empty and makes up no receipts for messages already
  // there.
  EXPECT_EQ(testing::query_text(db, "SELECT count(*) FROM message_receipts"), "0");
  // The list's index holds the stored conversations, the person's names copied beside them.
  EXPECT_EQ(
      rows(db,
           "SELECT id, title, peer_contact_name, peer_phone FROM conversations "
           "INDEXED BY conversations_by_activity ORDER BY last_activity DESC, id"),
      (std::vector<std::vector<std::string>>{{"direct:r1", "NULL", "Ray", "+1"}, {"group:g", "G", "NULL", "NULL"}}));
}

// A file whose search index an earlier version wrote (a full-text table, its texts lower-cased by
// the full Unicode mapping) gets the index built again from its messages, in the ASCII folding:
// afterwards a word finds only what the stored texts hold in that folding, even through the index
// alone.
TEST(SchemaUpgrade, AFileAtVersionThirteenHasItsSearchIndexRebuilt) {
  // Migrates to version 13 by hand and writes the index row as it was then, because today's code
  // can no longer produce one.
  TempDir dir;
  Connection db = testing::connect(dir / "ovla.db");
  ASSERT_TRUE(history_migrate(db, history_migrations().first(13)));
  // The ids are made by the program's own functions, unlike the short 'r1' of other tests, because
  // the search below reads messages back and the row decoder refuses a sender it can't parse.
  Uuid peer{};
  peer[15] = 1;
  const std::string sender = service_id_display(ServiceId::aci(peer));
  const std::string conversation = conversation_id_display(ConversationId::direct(ServiceId::aci(peer)));
  // The body mixes capital and small accented letters, which is where the full and the ASCII
  // folding give different results.
  testing::exec(db, "INSERT INTO recipients (service_id) VALUES ('" + sender +
                        "');"
                        "INSERT INTO conversations (id, kind, peer) VALUES ('" +
                        conversation + "', 'direct', '" + sender +
                        "');"
                        "INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, body, direction)"
                        " VALUES (1, '" +
                        conversation + "', '" + sender + "', 10, 11, 'ÉCOLE d''été', 'incoming')");
  // The index row as that version wrote it, caught up.
  testing::exec(db, R"sql(
    INSERT INTO message_search (rowid, body, transcripts) VALUES (1, 'école d''été', NULL);
    DELETE FROM message_search_pending;
  )sql");

  auto applied = history_migrate(db);
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, (std::vector<std::int64_t>{14, 15, 16, 17, 18, 20, 21, 23, 24, 25, 26}));
  // Asks for the path through the index, so that a stale entry left in it would show as a hit.
  SearchWays through_index;
  through_index.way = SearchWays::Way::Read;
  ASSERT_TRUE(search_index_catch_up(db).has_value());  // as the store's upkeep does after the start
  // The ASCII folding lowers only A to Z, so the stored body counts as "École d'été" with its
  // capital É kept. A query's words are folded fully, so both "école" and "ÉCOLE" look for a small
  // é at the start and find nothing. "cole" and "été" hold no letter that the two foldings treat
  // differently here, and each finds the message.
  for (const auto& [query, hits] :
       std::vector<std::pair<std::string, std::size_t>>{{"école", 0}, {"ÉCOLE", 0}, {"cole", 1}, {"été", 1}}) {
    auto found = db_search_messages(db, std::nullopt, query, 50, through_index);
    ASSERT_TRUE(found.has_value()) << query << ": " << found.error().text();
    EXPECT_EQ(found->size(), hits) << query;
  }
  // Nothing is left waiting, so the hits above came from a finished index.
  EXPECT_EQ(testing::query_text(db, "SELECT count(*) FROM message_search_pending"), "0");
}

// The upgrades that rebuild the search index and add the disappearing messages' columns and
// indexes take their own ways (without writing or reading every message), and leave the schema
// and the rows their statements leave: on a history small enough to build every index at once,
// and on one whose index of quotes the store's upkeep builds after the start. The columns' checks
// hold on the rows written after, and the indexes made empty take them in.
TEST(SchemaUpgrade, ColumnsAndIndexesAddedWithoutAScanLeaveTheSchemaOfTheStatements) {
  // A copy of the migrations without their apply functions, so that the SQL text is what runs. The
  // real list keeps its functions, and the two results are compared below.
  std::vector<platform::sqlite::Migration> as_written(history_migrations().begin(), history_migrations().end());
  for (auto& m : as_written) m.apply = nullptr;
  // Reads the stored SQL as well as the names, so even a difference in how a column or index is
  // written down counts. Triggers are included, being rows of the same table.
  const auto schema = [](Connection& c) {
    return rows(c, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY type, name");
  };
  // The sizes lie on either side of 10,000 messages, above which the index of quotes is left for
  // later.
  for (const int messages : {3, 12'000}) {
    SCOPED_TRACE(messages);
    TempDir dir;
    Connection written = testing::connect(dir / "written.db");
    Connection quick = testing::connect(dir / "quick.db");
    for (Connection* c : {&written, &quick}) {
      // Version 15 is the last one before the steps under test, so both files are the same up to
      // here.
      ASSERT_TRUE(history_migrate(*c, history_migrations().first(15)));
      // Every message with an even number quotes the one before it: message 2 quotes the time 1.
      // The index of quotes therefore has entries to hold, and the odd messages have none.
      testing::exec(*c,
                    "INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G');"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(messages) +
                        ")"
                        " INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, body,"
                        " quote_sender, quote_sent_at, direction)"
                        " SELECT i, 'group:g', 'r1', i, i, 'message ' || i, CASE WHEN i % 2 = 0 THEN 'r1' END,"
                        " CASE WHEN i % 2 = 0 THEN i - 1 END, 'incoming' FROM n;");
    }
    ASSERT_TRUE(history_migrate(written, as_written));
    ASSERT_TRUE(history_migrate(quick));
    // Runs before the schemas are compared, since on the larger history the quick file still lacks
    // that index at this point.
    auto built = history_build_later_index(quick);
    ASSERT_TRUE(built.has_value()) << built.error().message;
    // The result tells whether an index was built: false for 3 messages, where the migration
    // already made it, and true for 12,000.
    EXPECT_EQ(*built, messages > 10'000);
    // A second call finds nothing to do. The fallback of true makes an error fail the check as
    // well.
    EXPECT_EQ(history_build_later_index(quick).value_or(true), false);
    EXPECT_EQ(schema(quick), schema(written));
    const std::string noted = "SELECT message_id, indexed FROM message_search_pending ORDER BY message_id";
    // The same messages must be noted for the search index whichever way was taken, or the
    // catch-up would miss some of them.
    EXPECT_EQ(rows(quick, noted), rows(written, noted));
    // Compares each index with its table, so it would find an index that was made without a scan
    // but should have had entries.
    EXPECT_EQ(testing::query_text(quick, "PRAGMA integrity_check"), "ok");

    // Adding a column without a scan must not lose its check: a negative expiry is refused as it
    // would be in the other file.
    EXPECT_FALSE(quick.execute("UPDATE messages SET expires_at = -1 WHERE id = 1").has_value());
    // Message 2 gets both a timer and an expiry, message 3 a timer alone, and neither a start. The
    // two indexes were empty until now, as no earlier message had a timer.
    testing::exec(quick,
                  "UPDATE messages SET expire_timer = 60, expires_at = 100 WHERE id = 2;"
                  "UPDATE messages SET expire_timer = 60 WHERE id = 3;");
    // INDEXED BY makes the query fail if SQLite can't use that index, so the row found must have
    // been entered in it by the update.
    EXPECT_EQ(rows(quick, "SELECT id FROM messages INDEXED BY messages_expiring WHERE expires_at > 0"),
              (std::vector<std::vector<std::string>>{{"2"}}));
    // Message 2 is here as well: having an expiry doesn't end the wait, only a start does.
    EXPECT_EQ(rows(quick,
                   "SELECT id FROM messages INDEXED BY messages_timer_waiting WHERE conversation_id = 'group:g'"
                   " AND expire_timer > 0 AND expire_started_at IS NULL ORDER BY id"),
              (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
    // Once more after the writes, which have now put entries into the indexes that were made
    // empty.
    EXPECT_EQ(testing::query_text(quick, "PRAGMA integrity_check"), "ok");
  }
}

// The upgrade that flags the unread messages takes a conversation's newest unread_count received
// messages (neither the account's, nor notices, nor deleted) and those whose timers still wait
// for a reading, whichever way it runs: its statements as written, or its own way through each
// conversation's index; and each count becomes the number of messages flagged.
TEST(SchemaUpgrade, UnreadFlagsAreTheNewestCountedMessagesAndThoseNoReadingReached) {
  // As in the test above, a missing apply function makes the migration's SQL text run, so that
  // both ways meet the same rows.
  std::vector<platform::sqlite::Migration> as_written(history_migrations().begin(), history_migrations().end());
  for (auto& m : as_written) m.apply = nullptr;
  // Sorted by conversation and then by time, since messages are told apart here by their times and
  // not their ids.
  const std::string flagged = "SELECT conversation_id, sent_at FROM messages WHERE unread = 1 ORDER BY 1, 2";
  const std::string counts = "SELECT id, unread_count FROM conversations ORDER BY id";
  TempDir dir;
  for (const bool written : {true, false}) {
    Connection c = testing::connect(dir / (written ? "written.db" : "quick.db"));
    // All but the last migration, the one under test. A migration added after it would move this
    // starting point and has to be allowed for here.
    ASSERT_TRUE(history_migrate(c, history_migrations().first(history_migrations().size() - 1)));
    // g: counts 2 of its 6 messages; 50 (the account's), 40 (a notice) and 30 (deleted) never
    // count, 5 waits for a reading, and so does 35, deleted, which no reading reaches now: its
    // timer starts. h: counts more than it holds. i: counts none.
    testing::exec(c, R"sql(
      INSERT INTO conversations (id, kind, unread_count) VALUES ('group:g', 'group', 2), ('group:h', 'group', 5),
        ('group:i', 'group', 0);
      INSERT INTO messages (conversation_id, sender, sent_at, received_at, direction, status, deleted, timer_change,
                            expire_timer, expire_started_at) VALUES
        ('group:g', 'r1', 5, 5, 'incoming', NULL, 0, NULL, 60, NULL),
        ('group:g', 'r1', 10, 10, 'incoming', NULL, 0, NULL, 60, 100),
        ('group:g', 'r2', 20, 20, 'incoming', NULL, 0, NULL, NULL, NULL),
        ('group:g', 'r1', 30, 30, 'incoming', NULL, 1, NULL, NULL, NULL),
        ('group:g', 'r2', 35, 35, 'incoming', NULL, 1, NULL, 60, NULL),
        ('group:g', 'r2', 40, 40, 'incoming', NULL, 0, 60, NULL, NULL),
        ('group:g', 'me', 50, 50, 'outgoing', 'sent', 0, NULL, NULL, NULL),
        ('group:g', 'r1', 20, 21, 'incoming', NULL, 0, NULL, NULL, NULL),
        ('group:h', 'r1', 7, 7, 'incoming', NULL, 0, NULL, NULL, NULL),
        ('group:i', 'r1', 8, 8, 'incoming', NULL, 0, NULL, 60, 100);
    )sql");
    // Both branches apply just the remaining migration, once from its text and once by its own
    // function.
    ASSERT_TRUE(written ? history_migrate(c, as_written) : history_migrate(c));
    // In group:g the search for 2 messages goes back from the newest: 50, 40, 35 and 30 are passed
    // over and the two sent at 20 are taken, which may share a time because their senders differ.
    // The one at 5 joins them for its waiting timer, while the one at 10 stays out because its
    // timer started at 100.
    EXPECT_EQ(rows(c, flagged), (std::vector<std::vector<std::string>>{
                                    {"group:g", "5"}, {"group:g", "20"}, {"group:g", "20"}, {"group:h", "7"}}));
    // The stored counts 2, 5 and 0 become 3, 1 and 0: one more for the waiting message in group:g,
    // and no more than the single message that group:h really holds.
    EXPECT_EQ(rows(c, counts),
              (std::vector<std::vector<std::string>>{{"group:g", "3"}, {"group:h", "1"}, {"group:i", "0"}}));
    // The timer is in seconds and the times in milliseconds, so 60 becomes 60000. A start above
    // 100 tells a time set by the migration from the start value the seeded rows use.
    EXPECT_EQ(testing::query_text(c,
                                  "SELECT count(*) FROM messages WHERE sent_at = 35 AND expire_started_at > 100 "
                                  "AND expires_at = expire_started_at + 60000"),
              "1");
    // The flags and the started timer change columns that indexes depend on, so those indexes must
    // still agree with the table.
    EXPECT_EQ(testing::query_text(c, "PRAGMA integrity_check"), "ok");
  }
}

}  // namespace
}  // namespace ovla::core
