/*
 * Checks the listing made for a typed path: which entries of a real folder appear, in what order
 * and under which paths. The fixture fills one folder with files, folders, a hidden file, two
 * symbolic links and a pipe, and its tests pass list_folder a text and an optional home. The cap
 * on the number of entries has a test of its own with a separate folder.
 */
#include "app/files/folder_listing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/files/tests/temp_dir.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const FolderEntry& e : entries) out.push_back(e.name);
  return out;
}

class FolderListingTest : public ::testing::Test {
 protected:
  FolderListingTest() {
    write_file(dir / "b.txt", "bb");
    write_file(dir / "a.txt", "a");
    // This and the next name differ only in case, so they need a case-sensitive file system; they
    // pin the order of such a pair.
    write_file(dir / "Readme", "");
    write_file(dir / "readme", "");
    write_file(dir / ".hidden", "");
    fs::create_directory(dir / "A");
    fs::create_directory(dir / "B");
    fs::create_symlink(dir / "A", dir / "link-to-A");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    ::mkfifo((dir / "pipe").c_str(), 0600);
  }
  TempDir dir;
};

TEST_F(FolderListingTest, SortsFoldersFirstAndSkipsWhatCannotBeSent) {
  const std::string folder = dir.path().string() + "/";
  // The "x" after the last slash is a name still being typed. It matches nothing here, yet the
  // whole folder is listed.
  const std::vector<FolderEntry> entries = list_folder(folder + "x", std::nullopt).entries;
  // Of the ten entries made, the hidden file, the dangling link and the pipe are missing. The link
  // to a folder sorts among the folders.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"A", "B", "link-to-A", "a.txt", "b.txt", "Readme", "readme"}));
  EXPECT_EQ(entries[3].path, folder + "a.txt");
  // The text for going deeper ends in a slash even for a plain file.
  EXPECT_EQ(entries[3].descend, folder + "a.txt/");
  EXPECT_EQ(entries[4].size, 2u);
  EXPECT_TRUE(entries[2].folder);
  EXPECT_EQ(entries[0].size, 0u);
  // A leading "." in the name part shows hidden entries.
  EXPECT_EQ(list_folder(folder + ".h", std::nullopt).entries.size(), 8u);
}

TEST_F(FolderListingTest, WorkingFolderAndHome) {
  // The working folder belongs to the whole process, so it is put back before the temporary one
  // goes away.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const std::vector<FolderEntry> here = list_folder("", std::nullopt).entries;
  EXPECT_EQ(here.size(), 7u);
  // The path gains "./" while the text for going deeper stays as the user would type it.
  EXPECT_EQ(here[3].path, "./a.txt");
  EXPECT_EQ(here[3].descend, "a.txt/");
  EXPECT_EQ(list_folder(".", std::nullopt).entries.size(), 8u);
  EXPECT_EQ(list_folder(".c", std::nullopt).entries.size(), 8u);
  fs::current_path(previous);

  const std::vector<FolderEntry> home = list_folder("~/Rea", dir.path().string()).entries;
  EXPECT_EQ(home.size(), 7u);  // the name part does not narrow the list
  // The tilde stays in the typed text and is expanded only in the path.
  EXPECT_EQ(home[3].descend, "~/a.txt/");
  EXPECT_EQ(home[3].path, dir.path().string() + "/a.txt");

  EXPECT_TRUE(list_folder((dir / "missing/").string(), std::nullopt).entries.empty());
}

TEST(FolderListingCap, AFolderWithTooManyEntriesIsCutShort) {
  TempDir dir;
  // The `<=` makes one file more than the cap.
  for (std::size_t i = 0; i <= kFolderListingMax; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  const app::FolderListing listing = list_folder(dir.path().string() + "/", std::nullopt);
  EXPECT_EQ(listing.entries.size(), kFolderListingMax);
  EXPECT_TRUE(listing.truncated);

  // Exactly the cap is left now: the flag means that something was cut off, not that the list is
  // full.
  fs::remove(dir / "f0");
  const app::FolderListing whole = list_folder(dir.path().string() + "/", std::nullopt);
  EXPECT_EQ(whole.entries.size(), kFolderListingMax);
  EXPECT_FALSE(whole.truncated);
}

}  // namespace
}  // namespace ovla::app
