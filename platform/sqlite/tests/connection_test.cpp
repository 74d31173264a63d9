/*
 * Runs the SQLite layer against real database files and checks result codes, message texts and row
 * counts through its public interface. Tests that open a file do so in a temporary directory of
 * their own, with open_new() for the usual set-up and scalar() for reading a single number. Inner
 * blocks end a connection, a borrowed statement or a transaction at a chosen point, so that the
 * checks after them see the state its destruction leaves.
 */
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/query_builder.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "platform/test_support/temp_dir.hpp"

namespace platform::sqlite {
namespace {

using platform::test_support::TempDir;

// Creates the database when it is missing and leaves every other option at its default.
Connection open_new(const std::filesystem::path& path) {
  OpenOptions options;
  options.mode = OpenMode::ReadWriteCreate;
  auto connection = Connection::open(path, options);
  EXPECT_TRUE(connection.has_value()) << (connection ? "" : connection.error().message);
  return std::move(*connection);
}

// Reads the first column of the first row. NULL comes back as -1, which no count(*) can give.
std::int64_t scalar(Connection& c, std::string_view sql) {
  auto stmt = c.prepare(sql);
  EXPECT_TRUE(stmt.has_value());
  auto row = (*stmt)->step();
  EXPECT_TRUE(row.has_value() && *row);
  return (*stmt)->read_int(0).value_or(-1);
}

TEST(FileUri, EscapesEverythingThatCouldActAsUriSyntax) {
  EXPECT_EQ(file_uri("/a/b.db", false), "file:///a/b.db");
  EXPECT_EQ(file_uri("/a/b.db", true), "file:///a/b.db?immutable=1");
  // `?` and `#` would start the query and the fragment, and `?mode=memory` would then open an
  // in-memory database instead of the file. `%` is escaped as well: the literal `%20` becomes
  // `%2520`, which decodes back to the same three characters, while the real space becomes `%20`.
  EXPECT_EQ(file_uri("/d/x?mode=memory#f%20 y", false), "file:///d/x%3Fmode%3Dmemory%23f%2520%20y");
  EXPECT_EQ(file_uri("//x", false), "file:////x");
}

TEST(Connection, OpensThePathLiterallyEvenWithUriCharacters) {
  TempDir dir;
  auto path = dir / "odd?mode=memory&x=1#frag%41.db";
  {
    Connection c = open_new(path);
    ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER)"));
  }
  EXPECT_TRUE(std::filesystem::exists(path));
  // A name cut at `?` or decoded at `%41` would give a file of another name; the one entry must be
  // the path itself. The connection is closed by now, so no side file is counted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Connection, ReadWriteWithoutCreateAndReadOnlyDoNotCreateTheFile) {
  TempDir dir;
  for (auto mode : {OpenMode::ReadWrite, OpenMode::ReadOnly}) {
    OpenOptions options;
    options.mode = mode;
    auto c = Connection::open(dir / "missing.db", options);
    ASSERT_FALSE(c.has_value());
    // Compares the low byte, as SQLite may put more detail in the upper bytes of the code.
    EXPECT_EQ(c.error().primary_code(), SQLITE_CANTOPEN);
    EXPECT_EQ(c.error().text(), "unable to open database file");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
}

TEST(Connection, ImmutableReadOnlyLeavesNoFilesBeside) {
  TempDir dir;
  auto path = dir / "x.db";
  {
    Connection c = open_new(path);
    ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (7)"));
  }
  OpenOptions options;
  options.mode = OpenMode::ReadOnly;
  // Tells SQLite that the file can't change while it is open, so it does without locks and change
  // detection.
  options.immutable = true;
  auto c = Connection::open(path, options);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(scalar(*c, "SELECT a FROM t"), 7);
  EXPECT_FALSE(c->execute("INSERT INTO t VALUES (8)").has_value());
  ASSERT_TRUE(c->close());
  // One entry means that neither a journal nor the files of a write-ahead log were left next to
  // the database.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Connection, SettingsAreApplied) {
  TempDir dir;
  OpenOptions options;
  options.mode = OpenMode::ReadWriteCreate;
  options.journal_mode = "WAL";
  options.synchronous = "NORMAL";
  options.foreign_keys = true;
  auto c = Connection::open(dir / "x.db", options);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  // SQLite reports this setting as a number: 0 is OFF, 1 is NORMAL, 2 is FULL.
  EXPECT_EQ(scalar(*c, "PRAGMA synchronous"), 1);
  auto mode = c->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(mode && (*mode)->step().value_or(false));
  // SQLite answers in lower case, whatever the case of the value that was set.
  EXPECT_EQ((*mode)->read_text(0), "wal");
}

TEST(Connection, RefusesPragmaValuesThatAreNotPlainWords) {
  TempDir dir;
  OpenOptions options;
  options.mode = OpenMode::ReadWriteCreate;
  options.journal_mode = "WAL; DROP TABLE t";
  auto c = Connection::open(dir / "x.db", options);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message, "invalid pragma value for journal_mode");
}

TEST(Statement, TypedBindsAndReadsRoundTrip) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT) STRICT"));
  auto insert = c.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  // An empty optional goes through the template overload of bind(), which binds Null.
  std::optional<std::string> absent;
  (*insert)->bind(1, std::int64_t{-9'000'000'000'000'000'000}).bind(2, "héllo\0x").bind(3, Blob{}).bind(4, absent);
  ASSERT_TRUE((*insert)->run());

  auto select = c.prepare("SELECT i, s, b, n FROM t");
  ASSERT_TRUE(select && (*select)->step().value());
  EXPECT_EQ((*select)->read_int(0), -9'000'000'000'000'000'000);
  // The literal was bound as a const char*, whose length ends at the first zero character, so the
  // `x` after it was never stored.
  EXPECT_EQ((*select)->read_text(1), "héllo");
  EXPECT_EQ((*select)->read_text_view(1), "héllo");
  EXPECT_EQ((*select)->read_text_view(0), "-9000000000000000000");  // converted as SQLite converts
  EXPECT_EQ((*select)->read_blob(2), Blob{});                       // an empty blob is not NULL
  EXPECT_EQ((*select)->read_text(3), std::nullopt);
  EXPECT_EQ((*select)->read_text_view(3), std::nullopt);
  EXPECT_EQ((*select)->read_value(3), Value{Null{}});
  EXPECT_FALSE((*select)->step().value());
}

TEST(Statement, BindOutOfRangeIsReportedByStep) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  auto stmt = c.prepare("SELECT ?1");
  ASSERT_TRUE(stmt);
  (*stmt)->bind(2, 5);
  // bind() itself reports nothing. The statement has only ?1, so the failure for index 2 was kept,
  // and step() returns it without running the query.
  auto row = (*stmt)->step();
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().code, SQLITE_RANGE);
}

TEST(Statement, AFinishedStatementRunsAgainOnlyAfterReset) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER)"));
  auto insert = c.prepare("INSERT INTO t (a) VALUES (1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE((*insert)->run());
  // Running it again without a reset must not insert a second row.
  auto again = (*insert)->run();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, SQLITE_MISUSE);
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 1);
  (*insert)->reset();
  ASSERT_TRUE((*insert)->run());
  // This text has been through the cache before: a statement handed out again without a reset
  // would fail here as already finished.
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 2);
}

TEST(Statement, ConstraintFailuresCarryExtendedCodes) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER UNIQUE, b INTEGER CHECK (b >= 0)) STRICT"));
  ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1, 1)"));
  struct Case {
    const char* sql;
    int code;
    const char* message;
  };
  // Each row breaks one rule: 1 is already in a, -1 fails b >= 0, and 'x' can't be converted to an
  // integer. The last one is refused because the table is STRICT; an ordinary INTEGER column would
  // store the text.
  const Case cases[] = {
      {"INSERT INTO t VALUES (1, 2)", SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed: t.a"},
      {"INSERT INTO t VALUES (2, -1)", SQLITE_CONSTRAINT_CHECK, "CHECK constraint failed: b >= 0"},
      {"INSERT INTO t VALUES ('x', 1)", SQLITE_CONSTRAINT_DATATYPE, "cannot store TEXT value in INTEGER column t.a"},
  };
  for (const auto& k : cases) {
    auto stmt = c.prepare(k.sql);
    ASSERT_TRUE(stmt);
    auto r = (*stmt)->run();
    ASSERT_FALSE(r.has_value()) << k.sql;
    EXPECT_EQ(r.error().code, k.code) << k.sql;
    // The three extended codes are 2067, 275 and 3091; the low byte of each is 19,
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(r.error().primary_code(), SQLITE_CONSTRAINT);
    EXPECT_EQ(r.error().message, k.message);
  }
}

TEST(Statement, ReturningGivesTheInsertedRow) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT) STRICT"));
  for (std::int64_t expected : {1, 2}) {
    auto stmt = c.prepare("INSERT INTO t (a) VALUES (?1) RETURNING id");
    ASSERT_TRUE(stmt);
    (*stmt)->bind(1, "x");
    // The first step() does the whole insert and then offers the id. The statement is let go with
    // its row still pending at the end of each round, and the count below shows that both inserts
    // were kept all the same.
    ASSERT_TRUE((*stmt)->step().value());
    EXPECT_EQ((*stmt)->read_int(0), expected);
  }
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 2);
}

TEST(StatementCache, ReusesStatementsAndClearsTheirBindings) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  {
    auto stmt = c.prepare("SELECT ?1");
    ASSERT_TRUE(stmt);
    (*stmt)->bind(1, 42);
    ASSERT_TRUE((*stmt)->step().value());
    EXPECT_EQ(c.cached_statements(), 0u);  // borrowed
  }
  // The borrowed statement went back to the cache when stmt was destroyed at the end of the block.
  EXPECT_EQ(c.cached_statements(), 1u);
  {
    auto first = c.prepare("SELECT ?1");
    auto second = c.prepare("SELECT ?1");  // the same text while the first is borrowed
    ASSERT_TRUE(first && second);
    ASSERT_TRUE((*first)->step().value());
    EXPECT_EQ((*first)->read_int(0), std::nullopt);  // the earlier binding is gone
    (*second)->bind(1, 1);
    ASSERT_TRUE((*second)->step().value());
    EXPECT_EQ((*second)->read_int(0), 1);
  }
  // One statement was cached and two were borrowed at once, so a second had to be prepared; both
  // came back, and the cache holds two of the same text.
  EXPECT_EQ(c.cached_statements(), 2u);
  // sqlite3_close() answers SQLITE_BUSY while statements are left unfinalized, so the cached ones
  // must not stand in the way here.
  ASSERT_TRUE(c.close());
}

TEST(Statement, PrepareErrorsComeFromSqlite) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  auto stmt = c.prepare("SELEC 1");
  ASSERT_FALSE(stmt.has_value());
  EXPECT_EQ(stmt.error().message, "near \"SELEC\": syntax error");
  // SQLite accepts blank text without an error and gives back no statement, so the layer has to
  // make a failure of it. The same goes for a connection that was never opened, in the next check.
  EXPECT_FALSE(c.prepare("  ").has_value());
  EXPECT_FALSE(Connection().prepare("SELECT 1").has_value());
}

TEST(Transaction, RollsBackWhenDroppedAndKeepsWhatIsCommitted) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER PRIMARY KEY) STRICT"));
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (1)"));
  }
  // SQLite is in autocommit mode only while no transaction is open, so this shows that dropping tx
  // ended it.
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 0);
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("INSERT INTO t VALUES (2)"));
    EXPECT_FALSE(c.execute("INSERT INTO t VALUES (2)"));  // a failed statement leaves the transaction open
    ASSERT_TRUE(tx->commit());
    // The first commit ended the transaction; a second is an error, not a silent success.
    EXPECT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 1);
}

// What a commit appends to the log is counted, so that a caller can tell how much a copy-back of
// the log has to write; reads and a rolled-back transaction write nothing out.
TEST(Connection, CountsThePagesItsCommitsWrite) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  // With automatic checkpoints off, the log isn't copied back into the database halfway through
  // the count.
  ASSERT_TRUE(c.execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0"));
  ASSERT_TRUE(c.execute("CREATE TABLE t (a INTEGER PRIMARY KEY, b BLOB) STRICT"));
  const std::int64_t before = c.pages_written();
  ASSERT_TRUE(
      c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
                " INSERT INTO t (b) SELECT zeroblob(3000) FROM n"));
  const std::int64_t written = c.pages_written() - before;
  // At SQLite's default page size of 4096 bytes, two blobs of 3000 don't fit on one page, so 100
  // rows need at least 100 pages.
  EXPECT_GE(written, 100);  // a row a page, at least
  EXPECT_EQ(scalar(c, "SELECT count(*) FROM t"), 100);
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.execute("DELETE FROM t"));
  }
  // Neither the count(*) nor the delete, rolled back when tx was dropped, may have added a page.
  EXPECT_EQ(c.pages_written() - before, written);
}

TEST(QueryBuilder, BindsPushedValuesInOrderAndNeverSplicesThem) {
  TempDir dir;
  Connection c = open_new(dir / "x.db");
  ASSERT_TRUE(
      c.execute("CREATE TABLE t (a TEXT, b INTEGER) STRICT; INSERT INTO t VALUES ('x''; DROP TABLE t; --', 3)"));
  QueryBuilder q("SELECT count(*) FROM t WHERE a = ");
  // The C++ text has a single quote where the INSERT above doubles it: both stand for the same
  // stored value, as a bound value needs no SQL quoting.
  q.push_bind(std::string("x'; DROP TABLE t; --")).push(" AND b > ").push_bind(std::int64_t{2});
  EXPECT_EQ(q.sql(), "SELECT count(*) FROM t WHERE a = ? AND b > ?");
  auto stmt = q.build(c);
  // A count of 1 needs both values in their places: the text equal, quote included, and 3 > 2.
  // Bound the other way round, a = 2 would match no row and give 0.
  ASSERT_TRUE(stmt && stmt->step().value());
  EXPECT_EQ(stmt->read_int(0), 1);
}

}  // namespace
}  // namespace platform::sqlite
