// The full disk that tests of a full store use: while a database is full its writes fail as on a
// full disk, whatever the journal, reads go on, and once it has room it takes writes again; a
// database beside it is not touched, and a flag file steers it as well as a call.

#include "platform/sqlite/tests/full_disk.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/sqlite/connection.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace platform::sqlite {
namespace {

using platform::test_support::TempDir;

std::string texts(Connection& connection) {
  auto read = connection.prepare_uncached("SELECT group_concat(a) FROM t");
  if (!read || !read->step().value_or(false)) return "(unreadable)";
  return read->read_text(0).value_or("");
}

TEST(FullDisk, AFullDatabaseFailsEveryWriteAndReadsOnUntilItHasRoom) {
  testing::full_disk_install();
  TempDir dir;
  struct Case {
    const char* journal;
    std::function<void(bool full)> fill;
  };
  const auto flags = dir / "flags";
  std::filesystem::create_directory(flags);
  const Case cases[] = {
      {"WAL", [&](bool full) { testing::full_disk_set(dir / "WAL.db", full); }},
      {"DELETE", [&](bool full) { testing::full_disk_set(dir / "DELETE.db", full); }},
      {"WAL",
       [&](bool full) {
         if (full) {
           platform::test_support::write_file(flags / "flagged.db.full", "");
         } else {
           std::filesystem::remove(flags / "flagged.db.full");
         }
       }},
  };
  testing::full_disk_install_with_flags(flags);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = i == 2 ? "flagged" : c.journal;
    SCOPED_TRACE(name);
    OpenOptions options;
    options.mode = OpenMode::ReadWriteCreate;
    options.journal_mode = c.journal;
    auto opened = Connection::open(dir / (name + ".db"), options);
    ASSERT_TRUE(opened) << opened.error().message;
    auto beside = Connection::open(dir / (name + "-beside.db"), options);
    ASSERT_TRUE(beside) << beside.error().message;
    ASSERT_TRUE(opened->execute("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('before')"));

    c.fill(true);
    auto refused = opened->execute("INSERT INTO t VALUES ('" + std::string(100'000, 'x') + "')");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().primary_code(), SQLITE_FULL) << refused.error().message;
    auto small = opened->execute("INSERT INTO t VALUES ('small')");
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().primary_code(), SQLITE_FULL) << small.error().message;
    EXPECT_TRUE(beside->execute("CREATE TABLE t (a TEXT); INSERT INTO t VALUES ('beside')"));
    EXPECT_EQ(texts(*opened), "before");

    c.fill(false);
    EXPECT_TRUE(opened->execute("INSERT INTO t VALUES ('after')"));
    EXPECT_EQ(texts(*opened), "before,after");
  }
}

}  // namespace
}  // namespace platform::sqlite
