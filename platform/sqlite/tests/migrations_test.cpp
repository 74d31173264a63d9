/*
 * Tests migrate, which applies a list of numbered migrations to a database and records each one in
 * the table _migrations. Every fixture test starts from a new database file, runs one or more
 * lists against it and compares the versions returned, the tables present or the error. Several
 * tests call migrate repeatedly on the same connection, since what an earlier call recorded
 * decides what a later one applies or refuses.
 */
#include "platform/sqlite/migrations.hpp"

#include <gtest/gtest.h>

#include "platform/test_support/temp_dir.hpp"

namespace platform::sqlite {
namespace {

using platform::test_support::TempDir;

// The base list, from which the tests take prefixes or swap single entries. The second migration
// alters the table that the first creates, so they work only in this order.
const Migration three[] = {
    {1, "first", "CREATE TABLE a (x INTEGER) STRICT;"},
    {2, "second", "CREATE TABLE b (x INTEGER) STRICT; ALTER TABLE a ADD COLUMN y TEXT;"},
    {3, "third", "CREATE TABLE c (x INTEGER) STRICT;"},
};

class MigrationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions options;
    options.mode = OpenMode::ReadWriteCreate;
    // value() throws if the open fails, so a test body doesn't go on with an unopened connection.
    db = std::move(Connection::open(dir / "m.db", options).value());
  }

  // Sorted by name in byte order, so _migrations comes before a: the underscore is 0x5F and the
  // letter 0x61.
  std::vector<std::string> tables() {
    auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    while ((*stmt)->step().value()) names.push_back(*(*stmt)->read_text(0));
    return names;
  }

  std::vector<std::int64_t> recorded() {
    auto stmt = db.prepare("SELECT version FROM _migrations ORDER BY version");
    std::vector<std::int64_t> versions;
    while ((*stmt)->step().value()) versions.push_back(*(*stmt)->read_int(0));
    return versions;
  }

  // Declared before db and so destroyed after it: the connection is gone before the directory is
  // removed.
  TempDir dir;
  Connection db;
};

// Databases already made hold SHA-384 checksums of their migrations: the digest must stay that one.
TEST(MigrationChecksum, IsSha384OfTheText) {
  const Checksum abc = migration_checksum("abc");
  std::string hex;
  // Two digits for each byte, the high four bits first: 0xcb gives c, then b. The comma keeps both
  // steps in the loop's single statement.
  for (const std::uint8_t byte : abc) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
  EXPECT_EQ(hex,
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded163"
            "1a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
}

TEST_F(MigrationsTest, AppliesEverythingOnceAndRecordsChecksums) {
  auto first = migrate(db, three);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(tables(), (std::vector<std::string>{"_migrations", "a", "b", "c"}));

  auto row = db.prepare("SELECT description, checksum FROM _migrations WHERE version = 2");
  ASSERT_TRUE((*row)->step().value());
  EXPECT_EQ((*row)->read_text(0), "second");
  auto checksum = migration_checksum(three[1].sql);
  // The checksum is stored as its raw bytes, 384 / 8 = 48 of them, not as hex text.
  EXPECT_EQ((*row)->read_blob(1), Blob(checksum.begin(), checksum.end()));
  EXPECT_EQ(checksum.size(), 48u);

  // Running the same list again is a success with nothing applied, not an error, so a program can
  // migrate at each start.
  auto again = migrate(db, three);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->empty());
}

TEST_F(MigrationsTest, AppliesOnlyWhatIsPending) {
  // The first call knows only version 1 and records it, which leaves 2 and 3 for the full list.
  ASSERT_TRUE(migrate(db, std::span(three, 1)));
  auto rest = migrate(db, three);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, (std::vector<std::int64_t>{2, 3}));
}

TEST_F(MigrationsTest, RefusesUnknownVersionsAndChangedTexts) {
  ASSERT_TRUE(migrate(db, three));

  // The case of an older program meeting a newer database: versions 1 to 3 are recorded, but this
  // list ends at 2.
  auto fewer = migrate(db, std::span(three, 2));
  ASSERT_FALSE(fewer.has_value());
  EXPECT_EQ(fewer.error().kind, MigrationError::Kind::UnknownVersion);
  EXPECT_EQ(fewer.error().text(), "the database records migration 3, which this program doesn't know");

  Migration changed[] = {three[0], three[1], three[2]};
  // Only the type of y differs, INTEGER in place of TEXT. Version and description stay the same,
  // so the text alone must give the mismatch, even though nothing is pending.
  changed[1].sql = "CREATE TABLE b (x INTEGER) STRICT; ALTER TABLE a ADD COLUMN y INTEGER;";
  auto mismatch = migrate(db, changed);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, MigrationError::Kind::ChecksumMismatch);
  EXPECT_EQ(mismatch.error().text(), "migration 2 (second) was applied from a different text");
}

TEST_F(MigrationsTest, AFailingMigrationRollsBackAloneAndStopsTheRest) {
  // The second migration creates b before it fails, so a missing b below shows that its first
  // statement was undone too. Version 1 stays recorded, and the missing c shows that the third was
  // not run.
  const Migration broken[] = {
      three[0],
      {2, "broken", "CREATE TABLE b (x INTEGER) STRICT; INSERT INTO nowhere VALUES (1);"},
      three[2],
  };
  auto r = migrate(db, broken);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrationError::Kind::Failed);
  EXPECT_EQ(r.error().text(), "migration 2 (broken): no such table: nowhere");
  EXPECT_EQ(tables(), (std::vector<std::string>{"_migrations", "a"}));
  EXPECT_EQ(recorded(), (std::vector<std::int64_t>{1}));
  // Autocommit is back on, so the failure left no transaction open on the connection.
  EXPECT_TRUE(db.autocommit());
}

// A migration with its own way runs that way in place of its text, in its transaction, and is
// recorded by its text: a database that ran the text and one that ran the way agree.
TEST_F(MigrationsTest, AMigrationsOwnWayRunsInPlaceOfItsTextAndIsRecordedByIt) {
  // Creates a table that the migration's text doesn't mention, so the list of tables shows which
  // of the two ran.
  const auto way = [](Connection& c) { return c.execute("CREATE TABLE made_by_the_way (x INTEGER) STRICT;"); };
  const auto failing = [](Connection& c) -> std::expected<void, Error> {
    if (auto made = c.execute("CREATE TABLE half (x INTEGER) STRICT;"); !made) return made;
    return c.execute("INSERT INTO nowhere VALUES (1);");
  };
  const Migration with_way[] = {three[0], {2, "second", three[1].sql, way}};
  const Migration with_failing_way[] = {three[0], {2, "second", three[1].sql, failing}};

  // The failure undoes the table half and leaves version 2 unrecorded, so the next call can still
  // apply it.
  auto failed = migrate(db, with_failing_way);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "migration 2 (second): no such table: nowhere");
  EXPECT_EQ(tables(), (std::vector<std::string>{"_migrations", "a"}));

  auto done = migrate(db, with_way);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(*done, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(tables(), (std::vector<std::string>{"_migrations", "a", "made_by_the_way"}));
  // The text's checksum: the list without the way knows the database.
  auto again = migrate(db, three);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, (std::vector<std::int64_t>{3}));
}

TEST_F(MigrationsTest, RefusesAListOutOfOrder) {
  // Versions 2 and 1, in that order. The list is refused before anything is written: not even
  // _migrations exists afterwards.
  const Migration unordered[] = {three[1], three[0]};
  auto r = migrate(db, unordered);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, MigrationError::Kind::InvalidList);
  EXPECT_EQ(tables(), std::vector<std::string>{});
}

}  // namespace
}  // namespace platform::sqlite
