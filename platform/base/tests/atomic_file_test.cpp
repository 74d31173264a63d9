/*
 * Follows a file written under a temporary name beside its target until it replaces the target,
 * takes a free name or is dropped. Each test has a TempDir of its own, and small helpers read
 * files, write them and list the names left. The results of write, replace and place_new test true
 * on failure, so success is asserted with ASSERT_FALSE.
 */
#include "platform/base/atomic_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_support/temp_dir.hpp"

namespace platform::base {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// Sorted, as directory_iterator gives entries in no set order and the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary is told by its name alone, so that what a killed writer left can be found.
TEST(AtomicFile, ItsTemporariesAreToldByName) {
  test_support::TempDir dir;
  auto file = AtomicFile::create(dir.path(), "photo.png", 0600, true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(atomic_file_is_temporary(file->temporary_path().filename().string()));
  // Near misses of the pattern: no suffix, 0 or 15 digits instead of 16, a letter past f, no
  // leading dot, upper-case digits, and nothing between the leading dot and the suffix.
  for (const char* other : {"photo.png", ".photo.png", ".photo.png.tmp-", ".photo.png.tmp-0123456789abcde",
                            ".photo.png.tmp-0123456789abcdeg", "photo.png.tmp-0123456789abcdef",
                            ".photo.png.tmp-0123456789ABCDEF", "..tmp-0123456789abcdef"}) {
    EXPECT_FALSE(atomic_file_is_temporary(other)) << other;
  }
  EXPECT_TRUE(atomic_file_is_temporary(".a.tmp-0123456789abcdef"));
}

TEST(AtomicFile, ReplaceShowsTheOldContentUntilTheNewIsInPlace) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "notes.txt";
  write_file(target, "old");
  auto file = AtomicFile::create(dir.path(), "notes.txt", 0600, true);
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->temporary_path().filename().string().starts_with(".notes.txt.tmp-"));
  ASSERT_FALSE(file->write(std::string_view("new content")));
  // The bytes went to the temporary file, so the target still reads as before.
  EXPECT_EQ(read_file(target), "old");
  ASSERT_FALSE(file->replace(target));
  EXPECT_EQ(read_file(target), "new content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"notes.txt"});
}

TEST(AtomicFile, AFileNeverPlacedLeavesNothingBehind) {
  test_support::TempDir dir;
  {
    // The inner block matters: the file must be destroyed before the directory is listed.
    auto file = AtomicFile::create(dir.path(), "x", 0600, true);
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->write(std::string_view("partial")));
    AtomicFile moved = std::move(*file);  // ownership of the temporary file moves along
  }
  // Both the moved-from and the moved-to object are gone by now, so neither end of the move may
  // leave a file.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicFile, PlaceNewNeverReplacesAndKeepsTheContentForAnotherName) {
  test_support::TempDir dir;
  write_file(dir.path() / "a", "taken");
  auto file = AtomicFile::create(dir.path(), "a", 0644, false);
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->write(std::string_view("mine")));
  EXPECT_EQ(file->place_new(dir.path() / "a"), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(read_file(dir.path() / "a"), "taken");
  // The refusal left the temporary file and its bytes in place, so the same object can try a
  // second name without writing again.
  ASSERT_FALSE(file->place_new(dir.path() / "a (1)"));
  EXPECT_EQ(read_file(dir.path() / "a (1)"), "mine");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a", "a (1)"}));
}

TEST(AtomicFile, ExactModeIgnoresTheCreationMask) {
  test_support::TempDir dir;
  // The mask belongs to the whole process, so it is put back before the first assertion that could
  // leave the test early.
  const mode_t old_mask = ::umask(0077);
  auto exact = AtomicFile::create(dir.path(), "e", 0640, true);
  auto masked = AtomicFile::create(dir.path(), "m", 0640, false);
  ::umask(old_mask);
  ASSERT_TRUE(exact);
  ASSERT_TRUE(masked);
  struct stat info {};
  ASSERT_EQ(::fstat(exact->fd(), &info), 0);
  // 07777 keeps the permission bits and drops the file type, which st_mode also carries.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_EQ(::fstat(masked->fd(), &info), 0);
  // 0640 with the bits of 0077 cleared is 0600: the group's read bit is lost.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicFile, ErrorsLeaveTheTargetAlone) {
  test_support::TempDir dir;
  EXPECT_EQ(AtomicFile::create(dir.path() / "missing", "x", 0600, true).error(),
            std::make_error_code(std::errc::no_such_file_or_directory));
  // A rename onto a directory fails: the directory stays, the temporary file goes.
  fs::create_directory(dir.path() / "d");
  write_file(dir.path() / "d" / "inside", "kept");
  {
    auto file = AtomicFile::create(dir.path(), "d", 0600, true);
    ASSERT_TRUE(file);
    EXPECT_TRUE(file->replace(dir.path() / "d"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"d"});
  EXPECT_EQ(read_file(dir.path() / "d" / "inside"), "kept");
}

}  // namespace
}  // namespace platform::base
