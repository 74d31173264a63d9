/*
 * Exercises private file writes and attachment copies on the real file system, each test in a
 * scratch directory of its own. Counting directory entries shows whether a temporary file was left
 * behind, and stat shows the permissions. The failures are provoked with ordinary obstacles: a
 * missing source, a directory where a file is expected, and a plain file where a parent directory
 * is needed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <list>

#include "main/loop/attachment_files.hpp"
#include "platform/log/capture.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::loop {
namespace {

namespace fs = std::filesystem;

// An empty directory of its own for a test, removed with what it holds when the program ends.
fs::path scratch(const std::string& name) {
  // A list builds each TempDir in place and doesn't relocate it when another is added, so an
  // earlier test's directory isn't disturbed.
  static std::list<platform::test_support::TempDir> made;
  return made.emplace_back("ovla-loop-files-" + name).path();
}

// The braces pick the iterator-range constructor, so "first" becomes five bytes with no
// terminating null.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(PrivateFileWrite, CreatesMissingDirectoriesPrivatelyAndReplacesWhole) {
  const auto dir = scratch("write");
  const auto target = dir / "a" / "b" / "file.bin";
  ASSERT_TRUE(private_file_write(target, bytes("first")));
  ASSERT_TRUE(private_file_write(target, bytes("second")));
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "second");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds, leaving only the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Looks at the outer of the two created directories, since each missing level must be private,
  // not just the file's own parent.
  ASSERT_EQ(::stat((dir / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(PrivateFileWrite, AFailedWriteLeavesNoPartialFile) {
  const auto dir = scratch("fail");
  // The target is a directory: the rename fails after the bytes were written.
  fs::create_directories(dir / "taken");
  auto failed = private_file_write(dir / "taken", bytes("data"));
  ASSERT_FALSE(failed);
  // The one entry is the directory "taken" itself; a leftover temporary file would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "the temporary file is removed";
  // A parent that is a file: nothing can be created.
  std::ofstream(dir / "plain") << "x";
  EXPECT_FALSE(private_file_write(dir / "plain" / "child", bytes("data")));
}

TEST(AttachmentCopyJob, FailuresNameThePathAndTheSystemsText) {
  const auto dir = scratch("copy");
  auto missing = attachment_copy_job(dir / "nope.jpg", dir / "out.jpg", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "storage error: reading " + (dir / "nope.jpg").string() + ": No such file or directory");
  auto directory = attachment_copy_job(dir, dir / "out.jpg", false);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "storage error: reading " + dir.string() + ": Is a directory");

  std::ofstream(dir / "clipboard-1.png") << "png";
  std::ofstream(dir / "plain") << "x";
  // The last argument is true here and false above. Even then a failed copy must not remove the
  // source, which would be the only copy of the picture.
  auto unwritable = attachment_copy_job(dir / "clipboard-1.png", dir / "plain" / "out.png", true);
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(
      unwritable.error().text().starts_with("storage error: writing " + (dir / "plain" / "out.png").string() + ": "));
  EXPECT_TRUE(fs::exists(dir / "clipboard-1.png")) << "the source stays when the copy failed";
}

}  // namespace
}  // namespace ovla::loop
