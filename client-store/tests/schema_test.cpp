// The schema after all migrations, and upgrades from every earlier version with data in it.

#include <sys/stat.h>

#include <set>
#include <vector>

#include "client-store/schema.hpp"
#include "client-store/tests/test_support.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace sqlite = platform::sqlite;

// Runs the SQL and gathers one column of each row as text, with NULL read as an empty string. A
// failed prepare is reported with its SQL and gives an empty list. A failed step ends the list
// just as the last row does, so it shows up only when the caller compares the result.
std::vector<std::string> strings(sqlite::Connection& connection, const std::string& sql, int column = 0) {
  std::vector<std::string> out;
  auto statement = connection.prepare_uncached(sql);
  EXPECT_TRUE(statement) << sql;
  // The condition only guards against a failed prepare, since the statement doesn't change inside
  // the loop; the way out is the break.
  while (statement) {
    auto row = statement->step();
    if (!row || !*row) break;
    out.push_back(statement->read_text(column).value_or(""));
  }
  return out;
}

// Ordering by cid gives the columns in their declared order, so comparisons check position as well
// as name. Position matters to any INSERT without a column list, such as several in the upgrade
// test. The table name is pasted into the SQL, so pass only plain literal names.
std::vector<std::string> columns(sqlite::Connection& connection, const std::string& table) {
  return strings(connection, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid");
}

// The pk column is 0 for a column outside the key and otherwise its place in the key, counted from
// 1. Sorting by it gives key order, which can differ from column order: base_keys_seen declares
// identity third, but its key starts with identity.
std::vector<std::string> primary_key(sqlite::Connection& connection, const std::string& table) {
  return strings(connection, "SELECT name FROM pragma_table_info('" + table + "') WHERE pk > 0 ORDER BY pk");
}

using Schema = StoreFixture;

// The fixture has already opened the store, which ran the migrations, so the schema is read here
// through a second connection to the same file.
TEST_F(Schema, TablesColumnsAndKeysAfterAllMigrations) {
  auto connection = raw_connection(path);
  // SQLite's own tables and the migrations' bookkeeping table are left out. Names sort by byte, so
  // a new table must go at its sorted place in the expected list: thread_message_names comes
  // before thread_messages because '_' sorts below 's'.
  auto tables = strings(connection,
                        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                        "AND name != '_migrations' ORDER BY name");
  EXPECT_EQ(tables, (std::vector<std::string>{"base_keys_seen",
                                              "contacts",
                                              "contacts_verification_state",
                                              "gone_messages",
                                              "group_avatars",
                                              "groups",
                                              "identities",
                                              "kv",
                                              "kyber_pre_keys",
                                              "outbox",
                                              "pre_keys",
                                              "profile_avatars",
                                              "profile_keys",
                                              "profiles",
                                              "received_envelopes",
                                              "sender_keys",
                                              "sessions",
                                              "signed_pre_keys",
                                              "sticker_packs",
                                              "thread_message_names",
                                              "thread_messages",
                                              "threads",
                                              "timers_set_in_passing"}));

  // What one table should look like: its columns in declared order and its primary key in key
  // order.
  struct Case {
    std::string table;
    std::vector<std::string> columns;
    std::vector<std::string> key;
  };
  // A table absent from this list, such as gone_messages, has only its name and its foreign keys
  // compared in this test.
  std::vector<Case> cases{
      {"kv", {"key", "value"}, {"key"}},
      {"sessions", {"address", "device_id", "identity", "record"}, {"address", "device_id", "identity"}},
      {"identities", {"address", "identity", "record"}, {"address", "identity"}},
      {"pre_keys", {"id", "identity", "record"}, {"id", "identity"}},
      {"kyber_pre_keys", {"id", "identity", "record", "is_last_resort"}, {"id", "identity"}},
      {"base_keys_seen",
       {"kyber_pre_key_id", "signed_pre_key_id", "identity", "base_key"},
       {"identity", "kyber_pre_key_id", "signed_pre_key_id", "base_key"}},
      {"sender_keys",
       {"address", "device_id", "identity", "distribution_id", "record"},
       {"address", "device_id", "identity", "distribution_id"}},
      {"contacts",
       {"uuid", "phone_number", "name", "profile_key", "expire_timer", "expire_timer_version", "inbox_position",
        "avatar"},
       {"uuid"}},
      {"groups",
       {"master_key", "title", "revision", "invite_link_password", "access_control", "avatar", "description", "members",
        "pending_members", "requesting_members", "disappearing_messages_timer", "group_id"},
       {"master_key"}},
      {"thread_messages",
       {"ts", "thread_id", "sender_service_id", "sender_device_id", "destination_service_id", "needs_receipt",
        "unidentified_sender", "content_body", "was_plaintext", "server_ts", "pni_verified", "arrival"},
       {"ts", "thread_id", "sender_service_id"}},
      {"threads", {"id", "group_master_key", "recipient_id"}, {"id"}},
      {"received_envelopes",
       {"envelope_key", "received_at", "handled", "ts", "server_ts", "sender_service_id", "sender_device_id",
        "destination_service_id", "needs_receipt", "unidentified_sender", "content_body", "was_plaintext",
        "pni_verified", "thread_key", "tries", "waits", "waits_since", "waits_for_message"},
       {"envelope_key"}},
      {"sticker_packs", {"id", "key", "manifest"}, {"id"}},
      {"timers_set_in_passing", {"sender_service_id", "ts", "thread_key", "timer"}, {"sender_service_id", "ts"}},
      {"outbox",
       {"seq", "thread_key", "is_group", "target_ts", "ts", "deletion", "content", "state", "failure",
        "first_failed_at", "done_at", "needs_message", "tries", "taken_by", "reaction_author"},
       {"seq"}},
  };
  // Each check prints the table's name, as a bare mismatch of column lists wouldn't say which case
  // it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(columns(connection, c.table), c.columns) << c.table;
    EXPECT_EQ(primary_key(connection, c.table), c.key) << c.table;
  }

  // Foreign keys: table, referenced table, on delete, on update.
  auto keys = strings(connection,
                      "SELECT m.name || '>' || f.\"table\" || ':' || f.on_delete || ':' || f.on_update "
                      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table' "
                      "GROUP BY m.name, f.id ORDER BY 1");
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "base_keys_seen>kyber_pre_keys:CASCADE:NO ACTION",
                      "base_keys_seen>signed_pre_keys:CASCADE:NO ACTION",
                      "contacts_verification_state>contacts:NO ACTION:CASCADE",
                      "group_avatars>groups:CASCADE:NO ACTION",
                      "profile_avatars>profile_keys:NO ACTION:CASCADE",
                      "profiles>profile_keys:CASCADE:NO ACTION",
                      "thread_messages>threads:NO ACTION:CASCADE",
                  }));
  // Unique keys of the threads table.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM pragma_index_list('threads') WHERE \"unique\" = 1"), 2);

  auto versions = strings(connection, "SELECT version || ' ' || description FROM _migrations ORDER BY version");
  // The place in this list is the number the upgrade test compares `applied` with: received
  // envelopes come eighth and the outbox sixteenth. A new migration belongs at the end, and the
  // totals of 19 further down grow with it.
  EXPECT_EQ(versions, (std::vector<std::string>{
                          "20250112201436 init", "20250731181329 remove contacts deprecated fields",
                          "20251019115300 add base keys seen", "20260119182700 remove device id from identities",
                          "20260414192700 add disappearing messages timer for groups",
                          "20260624120100 add server timestamp", "20260828161600 add pni verified",
                          "20261201120000 add received envelopes", "20261214163000 key thread messages by sender",
                          "20261215090000 add group ids", "20261215150000 add received envelope tries",
                          "20261216003000 add received envelope waits for message", "20261216120000 add gone messages",
                          "20261216160000 add thread message arrival", "20261216170000 add timers set in passing",
                          "20261216233000 add outbox", "20261217110000 add outbox edits that need their message",
                          "20261217180000 add outbox tries and the members that took a change",
                          "20261217190000 add outbox reactions"}));
}

TEST_F(Schema, FileIsPrivateAndConnectionSettingsHold) {
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: 0600 lets the owner read and
  // write and gives group and others nothing.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // synchronous and foreign_keys belong to a connection, not to the file, so they have to be asked
  // on the store's own connection; raw_connection would report its own settings.
  auto settings = run(store->run([](sqlite::Connection& connection) {
    std::vector<std::string> out;
    for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA synchronous", "PRAGMA foreign_keys"}) {
      auto statement = connection.prepare_uncached(pragma);
      if (statement && statement->step().value_or(false)) out.push_back(statement->read_text(0).value_or(""));
    }
    return out;
  }));
  // In SQLite's numbering, synchronous 2 is FULL and foreign_keys 1 is on.
  EXPECT_EQ(settings, (std::vector<std::string>{"wal", "2", "1"}));
}

TEST(SchemaOpen, SymbolicLinkAndReopening) {
  TempDir dir;
  auto target = dir.path() / "elsewhere.db";
  auto link = dir.path() / "quarnet.db";
  // The target is never created, so the link dangles. An open that followed it would create
  // elsewhere.db, which is what the last check of this part looks for.
  std::filesystem::create_symlink(target, link);
  auto refused = run(ClientStore::open(link));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientStoreError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(target));

  // Opening again applies nothing and keeps the data.
  auto path = dir.path() / "other.db";
  auto first = run(ClientStore::open(path));
  ASSERT_TRUE(first);
  // Leaves the one row in kv that is counted after the second open.
  ASSERT_TRUE(run(first->account_entropy_pool_store(platform::log::Secret<std::string>(std::string(64, 'a')))));
  run(first->close());
  auto second = run(ClientStore::open(path));
  ASSERT_TRUE(second);
  run(second->close());
  auto connection = raw_connection(path);
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM kv"), 1);
  // One row per migration: had the second open recorded any of them again, there would be more
  // than 19.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM _migrations"), 19);
}

// Data written at each earlier version survives the later migrations.
class Upgrade : public ::testing::TestWithParam<std::size_t> {};

// `applied` is how many migrations the file has had before the store sees it. The test builds that
// older file by hand, fills it, lets ClientStore::open run the rest, and then reads the rows
// directly. With 3, for example, base_keys_seen already exists, while identities still has its
// device column.
TEST_P(Upgrade, FromEarlierVersionKeepsData) {
  std::size_t applied = GetParam();
  TempDir dir;
  auto path = dir.path() / "quarnet.db";
  {
    // The inner block closes this connection before the store opens the same file.
    sqlite::OpenOptions options;
    options.mode = sqlite::OpenMode::ReadWriteCreate;
    // With foreign keys enforced, the inserts below must put parents before children: profile_keys
    // before profiles, and threads before thread_messages.
    options.foreign_keys = true;
    auto connection = std::move(*sqlite::Connection::open(path, options));
    auto all = client_store_migrations();
    // Runs only the first `applied` migrations, in order, which leaves the file as that version
    // would have.
    ASSERT_TRUE(sqlite::migrate(connection, all.subspan(0, applied)));
    // These statements must fit the schema at every starting version, so tables that gain columns
    // later, such as groups and thread_messages, name the columns they fill. The thread is the
    // first row of an empty table and gets id 1, which the message then refers to.
    std::string data =
        "INSERT INTO kv VALUES ('registration', 'r');"
        "INSERT INTO sessions VALUES ('a', 1, 'aci', x'01');"
        "INSERT INTO pre_keys VALUES (1, 'pni', x'02');"
        "INSERT INTO signed_pre_keys VALUES (3, 'aci', x'03');"
        "INSERT INTO kyber_pre_keys (id, identity, record) VALUES (4, 'aci', x'04');"
        "INSERT INTO sender_keys VALUES ('a', 1, 'aci', x'00112233445566778899aabbccddeeff', x'05');"
        "INSERT INTO profile_keys VALUES (x'0102', x'07');"
        "INSERT INTO profiles (uuid, given_name) VALUES (x'0102', 'Ann');"
        "INSERT INTO groups (master_key, title, avatar, members, pending_members, requesting_members)"
        "  VALUES (x'09', 'G', '', '[]', '[]', '[]');"
        "INSERT INTO threads (recipient_id) VALUES (x'0102');"
        "INSERT INTO thread_messages (ts, thread_id, sender_service_id, sender_device_id, destination_service_id,"
        "  needs_receipt, unidentified_sender, content_body, was_plaintext) VALUES (5, 1, 's', 1, 'd', 0, 0, x'0a00', "
        "0);"
        "INSERT INTO sticker_packs VALUES (x'0a', x'0b', '{}');";
    // The second migration drops two contact columns, so the older row has ten values and the
    // newer eight: 'red' and the 0 before the last NULL are gone. Both rows hold 'Ann' and inbox
    // position 1, which are checked afterwards.
    if (applied < 2) {
      data += "INSERT INTO contacts VALUES (x'0102', NULL, 'Ann', 'red', x'', 0, 2, 1, 0, NULL);";
    } else {
      data += "INSERT INTO contacts VALUES (x'0102', NULL, 'Ann', x'', 0, 2, 1, NULL);";
    }
    if (applied < 4) {
      // Two devices of one name collapse into one row per name and identity.
      data +=
          "INSERT INTO identities VALUES ('a', 1, 'aci', x'0501'), ('a', 2, 'aci', x'0502'), "
          "('a', 1, 'pni', x'0503');";
    } else {
      // Without the device column, this writes directly the two rows that the older data should
      // collapse into, so the same checks serve every starting version.
      data += "INSERT INTO identities VALUES ('a', 'aci', x'0502'), ('a', 'pni', x'0503');";
    }
    // The table comes with the third migration. Its row points at kyber pre-key 4 and signed
    // pre-key 3, both inserted above for 'aci', as its foreign keys need.
    if (applied >= 3) data += "INSERT INTO base_keys_seen VALUES (4, 3, 'aci', x'05');";
    // The table comes with the eighth migration, and later ones add columns to it, so the insert
    // names its columns and leaves the added ones to their defaults.
    if (applied >= 8) {
      data += "INSERT INTO received_envelopes (envelope_key, received_at, handled, ts) VALUES (x'0c', 1, FALSE, 5);";
    }
    if (applied >= 16) {
      data +=
          "INSERT INTO outbox (thread_key, is_group, target_ts, ts, deletion, content) "
          "VALUES (x'0102', 0, 5, 6, 0, x'0a00');";
    }
    ASSERT_TRUE(connection.execute(data));
  }
  // Opening applies the remaining migrations: all but the first when `applied` is 1, and just the
  // last when it is 18.
  auto opened = run(ClientStore::open(path));
  ASSERT_TRUE(opened) << opened.error().text();
  run(opened->close());

  auto connection = raw_connection(path);
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM _migrations"), 19);
  // Each of these got exactly one row, so 0 means that a migration lost it and 2 that it was
  // copied twice.
  for (const char* table :
       {"kv", "sessions", "pre_keys", "signed_pre_keys", "kyber_pre_keys", "sender_keys", "profile_keys", "profiles",
        "groups", "threads", "thread_messages", "sticker_packs", "contacts"}) {
    EXPECT_EQ(count_rows(connection, std::string("SELECT count(*) FROM ") + table), 1) << table;
  }
  // Starting before the fourth migration, three rows went in and two remain, one for 'aci' and one
  // for 'pni'.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM identities"), 2);
  // Of the two 'aci' rows, the record of device 2 is the one to survive, not x'0501' of device 1.
  EXPECT_EQ(count_rows(connection,
                       "SELECT count(*) FROM identities WHERE address = 'a' AND identity = 'aci' "
                       "AND record = x'0502'"),
            1);
  // Checks values and not only the count, because a copy that shifted columns while dropping the
  // old ones would still leave one row.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM contacts WHERE name = 'Ann' AND inbox_position = 1"), 1);
  // NULL rather than 0: the timer was never given, whether the column was added after the row or
  // left out of the insert.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM groups WHERE disappearing_messages_timer IS NULL"), 1);
  // Columns the row was written without stay NULL instead of getting an invented value, while its
  // key and body come through unchanged.
  EXPECT_EQ(count_rows(connection,
                       "SELECT count(*) FROM thread_messages WHERE server_ts IS NULL AND arrival IS NULL "
                       "AND pni_verified IS NULL AND ts = 5 AND sender_service_id = 's' AND content_body = x'0a00'"),
            1);
  // Gives a row for each reference without a parent, whether or not enforcement was on while the
  // tables were changed.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
  // From versions 1 and 2 the table is created empty during the upgrade, so there is no row to
  // keep.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM base_keys_seen"), applied >= 3 ? 1 : 0);
  // A content kept before its thread and tries were: no thread known, no try counted yet, and no
  // wait for its message.
  EXPECT_EQ(count_rows(connection,
                       "SELECT count(*) FROM received_envelopes WHERE thread_key IS NULL AND tries = 0 "
                       "AND waits = 0 AND waits_since IS NULL AND NOT waits_for_message AND ts = 5 "
                       "AND handled = FALSE"),
            applied >= 8 ? 1 : 0);
  // A change kept before edits could need their message, or reactions were kept, goes out as it
  // would have: an edit or a deletion of the account's own message.
  EXPECT_EQ(count_rows(connection,
                       "SELECT count(*) FROM outbox WHERE target_ts = 5 AND NOT needs_message "
                       "AND reaction_author IS NULL"),
            applied >= 16 ? 1 : 0);
  // A change kept before its tries were counted has tried nothing yet and reached no member.
  EXPECT_EQ(count_rows(connection, "SELECT count(*) FROM outbox WHERE tries = 0 AND taken_by IS NULL"),
            applied >= 16 ? 1 : 0);
}

// The end of the range is exclusive, so `applied` runs from 1 to 18. At 0 there would be no tables
// to fill, and at 19 nothing left to upgrade. A new migration raises the end by one.
INSTANTIATE_TEST_SUITE_P(EachEarlierVersion, Upgrade, ::testing::Range<std::size_t>(1, 19));

}  // namespace
}  // namespace quarnet
