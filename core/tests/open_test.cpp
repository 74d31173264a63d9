/*
 * Opens real database files in a temporary directory and checks what an open leaves on disk:
 * migrations, profile mark, journal mode, file permissions and size. Each test prepares a file in
 * some state, runs the store's tasks to completion on the fixture's io_context, then looks at the
 * file through a separate plain connection. Failed opens are compared by their exact error text.
 * The last tests cover classifying and identifying a file without opening the store, which must
 * leave nothing new beside it.
 */
#include "core/store/open.hpp"

#include <unistd.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/store/db/schema.hpp"
#include "core/store/db/search_index.hpp"
#include "core/tests/store_fixture.hpp"

namespace ovla::core {
namespace {

using testing::TempDir;

// Gives each test a fresh directory and a path at which no file exists yet, so a test that needs a
// file makes it first.
class OpenTest : public ::testing::Test {
 protected:
  // Blocks until the task has its result, so that the tests can be written as plain sequential
  // code.
  template <class T>
  T run(platform::runtime::Task<T> task) {
    return testing::run(io, std::move(task));
  }

  // Opens, then closes the store at once; returns the open's outcome.
  StoreResult<void> open_and_close(StoreProfile profile) {
    // A failed open returns here with its own error. After a good open the result is that of the
    // close, so a success means both worked.
    auto store = run(store_open(path, profile));
    if (!store) return std::unexpected(store.error());
    auto closed = run(store->close());
    testing::drain(io);
    return closed;
  }

  // The order of these members matters: path is built from dir, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  std::filesystem::path path = dir / "ovla.db";
  boost::asio::io_context io;
};

TEST_F(OpenTest, AMissingFileIsCreatedPrivateMigratedAndMarked) {
  ASSERT_TRUE(open_and_close(StoreProfile::Demo).has_value());
  EXPECT_EQ(testing::file_mode(path), 0600u);
  auto c = testing::connect(path, false);
  // Versions 19 and 22 don't exist, so the list has gaps. A new file goes through every migration
  // like an old one.
  EXPECT_EQ(testing::query_text(c, "SELECT group_concat(version) FROM _migrations"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,20,21,23,24,25,26");
  EXPECT_EQ(testing::query_text(c, "SELECT value FROM app_state WHERE key = 'profile'"), "demo");
  EXPECT_EQ(testing::query_text(c, "PRAGMA journal_mode"), "wal");

  // Opening again applies nothing and writes nothing new.
  ASSERT_TRUE(open_and_close(StoreProfile::Demo).has_value());
  // The profile mark is the one row of app_state, so a count of 1 shows that the second open added
  // no other.
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM app_state"), "1");
}

// A new file is set up without syncing the disk; the connection the store keeps syncs as usual,
// whether the file was made now or found.
TEST_F(OpenTest, TheStoresConnectionIsLoggedAndSyncedWhetherTheFileIsNewOrNot) {
  // The order of the rounds matters: the second one finds the database that the first one set up,
  // and has no file of its own.
  for (const bool created : {true, false}) {
    SCOPED_TRACE(created ? "created" : "found");
    if (created) {
      std::filesystem::remove(path);
      // Creates an empty file, since the flag says that the file was just made, not that it has
      // yet to be.
      std::ofstream{path};
    }
    auto db = run(history_database_open(path, created));
    ASSERT_TRUE(db.has_value()) << db.error().text();
    const std::string settings = run(db->run([](platform::sqlite::Connection& c) {
      return testing::query_text(c, "PRAGMA journal_mode") + " " + testing::query_text(c, "PRAGMA synchronous") + " " +
             testing::query_text(c, "SELECT count(*) FROM _migrations");
    }));
    // With the 24 migrations listed today the text is "wal 1 24". Taking the count from the list
    // keeps this test valid when a migration is added.
    EXPECT_EQ(settings, "wal 1 " + std::to_string(history_migrations().size()));  // synchronous 1: NORMAL
    ASSERT_TRUE(run(db->close()).has_value());
  }
}

TEST_F(OpenTest, AnExistingHistoryIsMadePrivate) {
  {
    // The inner scope closes this connection before the mode is changed and the store opens the
    // file.
    auto c = testing::connect(path);
    ASSERT_TRUE(history_migrate(c));
  }
  // Readable by everyone, so the 0600 below can only come from the open.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(open_and_close(StoreProfile::Signal).has_value());
  EXPECT_EQ(testing::file_mode(path), 0600u);
}

TEST_F(OpenTest, ASymbolicLinkInPlaceOfTheFileIsNotFollowed) {
  // The connection is opened and closed at once, just to make the file that the link will point
  // to.
  auto target = dir / "elsewhere.db";
  { auto c = testing::connect(target); }
  std::filesystem::permissions(target, std::filesystem::perms(0644));
  std::filesystem::create_symlink(target, path);

  auto opened = open_and_close(StoreProfile::Signal);
  ASSERT_FALSE(opened.has_value());
  // The failure counts as an input/output error, not a database one: the text is the system's for
  // ELOOP, and comes from preparing the file.
  EXPECT_TRUE(opened.error().is<StoreError::Io>());
  EXPECT_EQ(opened.error().text(), "could not prepare the database file: Too many levels of symbolic links");
  // An open that followed the link would have made the target private, so its unchanged mode shows
  // that it wasn't touched.
  EXPECT_EQ(testing::file_mode(target), 0644u);
}

TEST_F(OpenTest, InspectionFailuresAreDatabaseErrors) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string text;
  };
  const Case cases[] = {
      {"not a database", [&] { std::ofstream(path) << std::string(4096, 'x'); },
       "database error: file is not a database"},
      {"app_state without messages",
       [&] {
         // The app_state table is there but holds no mark, so the inspection goes on to look for
         // history. The other tables it might ask for exist, which makes messages the one that is
         // missing.
         auto c = testing::connect(path);
         testing::exec(c,
                       "CREATE TABLE app_state (key TEXT PRIMARY KEY, value TEXT); "
                       "CREATE TABLE recipients (x); CREATE TABLE conversations (x)");
       },
       "database error: no such table: messages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    c.make();
    auto opened = open_and_close(StoreProfile::Signal);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text(), c.text);
  }
}

// The record of applied migrations must agree with the program: a changed checksum and a version
// newer than the last one known both stop the open, with a Migration error and not a Database one.
TEST_F(OpenTest, MigrationBookkeepingErrorsStopTheOpen) {
  {
    auto c = testing::connect(path);
    ASSERT_TRUE(history_migrate(c));
    testing::exec(c, "INSERT INTO app_state (key, value) VALUES ('profile', 'signal')");
  }
  struct Case {
    std::string change;
    std::string text;
  };
  // One above the last known version, 27 while the last is 26, so the case stays in the future as
  // migrations are added.
  const std::string future = std::to_string(history_migrations().back().version + 1);
  const Case cases[] = {
      {"UPDATE _migrations SET checksum = zeroblob(48) WHERE version = 3",
       "database migration failed: migration 3 (notify) was applied from a different text"},
      {"INSERT INTO _migrations (version, description, checksum) VALUES (" + future + ", 'future', zeroblob(48))",
       "database migration failed: the database records migration " + future + ", which this program doesn't know"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.change);
    // The file's good bytes are kept and written back after each case, so that the second case
    // doesn't also meet the first one's damage. The connection that makes the change is closed
    // before the open and before the restore.
    std::string saved = testing::file_bytes(path);
    {
      auto c = testing::connect(path, false);
      testing::exec(c, k.change);
    }
    auto opened = open_and_close(StoreProfile::Signal);
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().is<StoreError::Migration>());
    EXPECT_EQ(opened.error().text(), k.text);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << saved;
  }
}

// A history from before the present search index (its full-text table as large as the messages)
// is upgraded without a VACUUM before the first frame (seconds on a large history): the new
// index, built after the start, takes the old one's pages again, and the file doesn't grow.
TEST_F(OpenTest, AnUpgradeReusesThePagesOfTheOldSearchIndex) {
  std::int64_t pages = 0;
  {
    auto c = testing::connect(path);
    // Stops at version 14, the last one here whose message_search is still a full-text table that
    // takes rowid and body.
    ASSERT_TRUE(history_migrate(c, history_migrations().first(14)));
    // Each of the 2000 messages carries 120 random hexadecimal digits, so the old index has much
    // to hold. Clearing the pending table marks it as caught up.
    testing::exec(c,
                  "INSERT INTO app_state (key, value) VALUES ('profile', 'signal');"
                  "INSERT INTO conversations (id, kind, title) VALUES ('group:g', 'group', 'G');"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                  " INSERT INTO messages (id, conversation_id, sender, sent_at, received_at, body, direction)"
                  " SELECT i, 'group:g', 'r1', i, i, 'message ' || i || ' ' || hex(randomblob(60)), 'incoming' FROM n;"
                  "INSERT INTO message_search (rowid, body) SELECT id, body FROM messages;"
                  "DELETE FROM message_search_pending;");
    pages = std::stoll(testing::query_text(c, "PRAGMA page_count"));
    // Guards the test itself: with a tiny file the comparison of page counts at the end would
    // prove little.
    ASSERT_GT(pages, 300);
  }
  ASSERT_TRUE(open_and_close(StoreProfile::Signal).has_value());
  auto c = testing::connect(path, false);
  // Free pages are still in the file after the upgrade, which a VACUUM would have removed. They
  // are the room the new index goes into.
  EXPECT_NE(testing::query_text(c, "PRAGMA freelist_count"), "0");
  ASSERT_TRUE(search_index_catch_up(c).has_value());
  EXPECT_LE(std::stoll(testing::query_text(c, "PRAGMA page_count")), pages);
}

TEST_F(OpenTest, ClassifyReadsTheWriteAheadLogWhenThereIsOne) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
  options.journal_mode = "WAL";
  auto writer = platform::sqlite::Connection::open(path, options);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(history_migrate(*writer));
  // Without automatic checkpoints the inserted mark stays in the log and isn't copied into the
  // main file.
  testing::exec(*writer,
                "PRAGMA wal_autocheckpoint = 0; INSERT INTO app_state (key, value) VALUES ('profile', 'demo')");
  ASSERT_TRUE(std::filesystem::exists(dir / "ovla.db-wal"));

  // The writer stays open, so the mark lives only in the log.
  EXPECT_EQ(run(database_classify(path)).value(), DatabaseClass{DatabaseClass::Marked{"demo"}});
  // Identifying gives the profile behind the mark, where classifying gives the mark's text as
  // stored.
  EXPECT_EQ(run(database_identify(path)).value(), StoreProfile::Demo);
}

TEST_F(OpenTest, ClassifyWithoutALogLeavesNoFilesBeside) {
  {
    auto c = testing::connect(path);
    ASSERT_TRUE(history_migrate(c));
    // One person is enough to count as history, hence Unmarked{false} below; an unmarked database
    // with nothing in it gives true.
    testing::exec(c, "INSERT INTO recipients (service_id) VALUES ('r1')");
  }
  EXPECT_EQ(run(database_classify(path)).value(), DatabaseClass{DatabaseClass::Unmarked{false}});
  // An unmarked file is not an error: the call succeeds and holds no profile.
  EXPECT_EQ(run(database_identify(path)).value(), std::nullopt);
  // The single entry is the database itself, so reading it left no -wal or -shm file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(OpenTest, IdentifyOnAMissingFileFailsWithoutCreatingIt) {
  auto found = run(database_identify(path));
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().text(), "database error: unable to open database file");
  // SQLite can create a missing file as it opens it, so the error alone wouldn't show that nothing
  // was left behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace ovla::core
