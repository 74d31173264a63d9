/*
 * Checks the opening of the log file: an oversized log is moved aside, an existing one is made
 * private and appended to, and a symbolic link is refused. The call hands back a raw descriptor
 * that the caller owns, so the tests close it after each successful open.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "main/startup/files.hpp"
#include "main/startup/log_start.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::startup {
namespace {
namespace fs = std::filesystem;

// Gives 0 for a missing or unreadable file as well as for an empty one.
std::uintmax_t size_of(const fs::path& path) {
  std::error_code error;
  const auto size = fs::file_size(path, error);
  return error ? 0 : size;
}

TEST(LogStartTest, RotatesAboveTenMebibytes) {
  platform::test_support::TempDir dir;
  const fs::path log = dir.path() / "ovla.log";
  const fs::path old = dir.path() / "ovla.log.old";
  ASSERT_FALSE(create_new_file(log, std::string(log_rotate_above, 'a')));
  auto fd = log_file_open(log);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(size_of(log), log_rotate_above);  // exactly 10 MiB: kept
  EXPECT_FALSE(fs::exists(old));

  // One byte above the limit is enough: the whole content moves to the old log and a new, empty
  // log takes its place.
  ASSERT_FALSE(replace_file(log, std::string(log_rotate_above + 1, 'b')));
  fd = log_file_open(log);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(size_of(log), 0u);
  EXPECT_EQ(size_of(old), log_rotate_above + 1);

  // A second rotation replaces the earlier old log.
  ASSERT_FALSE(replace_file(log, std::string(log_rotate_above + 2, 'c')));
  fd = log_file_open(log);
  ASSERT_TRUE(fd);
  ::close(*fd);
  // The size differs by one byte from the first rotation's, which tells the two old logs apart.
  EXPECT_EQ(size_of(old), log_rotate_above + 2);
}

TEST(LogStartTest, ModeIsMadePrivateAndLinksAreRefused) {
  platform::test_support::TempDir dir;
  const fs::path log = dir.path() / "ovla.log";
  ASSERT_FALSE(create_new_file(log, "earlier\n"));
  ::chmod(log.c_str(), 0644);
  auto fd = log_file_open(log);
  ASSERT_TRUE(fd);
  // Written without seeking, yet expected after "earlier", so the descriptor has to append.
  ASSERT_EQ(::write(*fd, "more\n", 5), 5);
  ::close(*fd);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*read_text_file(log), "earlier\nmore\n");

  const fs::path target = dir.path() / "elsewhere";
  const fs::path linked = dir.path() / "linked.log";
  // The target doesn't exist, so following the link would create it and the last check would fail.
  fs::create_symlink(target, linked);
  auto refused = log_file_open(linked);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "opening log file " + linked.string());
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace ovla::startup
