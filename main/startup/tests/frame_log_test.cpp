/*
 * Checks the log of drawn frames: without a path nothing starts, otherwise a task writes the
 * records sent through a channel to a file. The task ends when its sender is gone or the file
 * can't be opened, and the tests join it before looking at the results.
 */
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main/startup/files.hpp"
#include "main/startup/frame_log.hpp"
#include "platform/test_support/temp_dir.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::startup {
namespace {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

TEST(FrameLogTest, OffWhenUnsetOrEmpty) {
  boost::asio::io_context context;
  platform::log::LogCapture logged;
  EXPECT_FALSE(frame_log_start(context.get_executor(), std::nullopt));
  EXPECT_FALSE(frame_log_start(context.get_executor(), std::string()));
  EXPECT_FALSE(logged.contains("logging drawn frames"));
}

TEST(FrameLogTest, WritesEveryRecordAndReplacesTheOldFile) {
  platform::test_support::TempDir dir;
  const fs::path path = dir.path() / "frames.txt";
  ASSERT_FALSE(create_new_file(path, "an old run\n"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // left readable by others
  boost::asio::io_context context;
  platform::log::LogCapture logged;
  auto log = frame_log_start(context.get_executor(), path.string());
  ASSERT_TRUE(log);
  EXPECT_TRUE(logged.contains("logging drawn frames"));
  ASSERT_TRUE(log->sender.send("@@ frame 1 2x1\nab\n"));
  ASSERT_TRUE(log->sender.send("@@ frame 2 2x1\ncd\n"));
  // The handle is taken out first, then the sender is destroyed at the end of the block below.
  // That closes the channel and lets the task finish; with a live sender the join would wait
  // forever.
  rt::JoinHandle<void> task = std::move(log->task);
  { auto dropped = std::move(log->sender); }
  auto joined = rt::block_on(context, task.join());
  ASSERT_TRUE(joined);
  EXPECT_EQ(*read_text_file(path), "@@ frame 1 2x1\nab\n@@ frame 2 2x1\ncd\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST(FrameLogTest, UnwritablePathIsLoggedOnce) {
  platform::test_support::TempDir dir;
  boost::asio::io_context context;
  platform::log::LogCapture logged;
  // The parent directory doesn't exist, so opening fails. The start still returns a log, and the
  // failure shows up as a log message once the task has run.
  auto log = frame_log_start(context.get_executor(), (dir.path() / "missing" / "frames.txt").string());
  ASSERT_TRUE(log);
  auto joined = rt::block_on(context, log->task.join());
  ASSERT_TRUE(joined);
  EXPECT_TRUE(logged.contains("can't write the frame log"));
  // With the task ended nobody receives any more, and send reports that by returning false.
  EXPECT_FALSE(log->sender.send("dropped"));

  // A symbolic link is never followed.
  const fs::path target = dir.path() / "target";
  // The link dangles on purpose: opening through it for writing would create the target, so the
  // target's absence shows that it wasn't followed.
  fs::create_symlink(target, dir.path() / "link");
  auto linked = frame_log_start(context.get_executor(), (dir.path() / "link").string());
  ASSERT_TRUE(linked);
  ASSERT_TRUE(rt::block_on(context, linked->task.join()));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace ovla::startup
