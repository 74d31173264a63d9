/*
 * Checks the life of a private working folder: scratch_prepare makes it empty and closed to other
 * users, the tests write files into it in place of a transcriber, and scratch_collect returns the
 * first usable text and deletes the folder. As collecting removes the folder, each further round
 * has to make it again. Refused content is checked both for its result and for the folder being
 * gone.
 */
#include "app/files/scratch_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/files/tests/temp_dir.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ScratchFolder, PrepareLeavesAnEmptyPrivateFolder) {
  TempDir dir;
  // The parent "transcribe" does not exist, so preparing has to create it as well.
  const fs::path scratch = dir / "transcribe" / "job";
  ASSERT_TRUE(scratch_prepare(scratch));
  write_file(scratch / "old.txt", "old transcript");
  ASSERT_TRUE(scratch_prepare(scratch));
  EXPECT_TRUE(fs::is_empty(scratch));
  struct stat info {};
  // lstat looks at the path itself, so a link left there could not pass for the folder it points
  // to.
  ASSERT_EQ(::lstat(scratch.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A link placed at the path is removed, not followed.
  fs::remove_all(scratch);
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "keep", "");
  fs::create_directory_symlink(dir / "elsewhere", scratch);
  ASSERT_TRUE(scratch_prepare(scratch));
  EXPECT_FALSE(fs::is_symlink(scratch));
  EXPECT_TRUE(fs::exists(dir / "elsewhere" / "keep"));

  // A parent that is a file: creating fails with the path in the text.
  write_file(dir / "file", "");
  const auto failed = scratch_prepare(dir / "file" / "job");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("creating " + (dir / "file" / "job").string() + ": "))
      << failed.error().text();
}

TEST(ScratchFolder, CollectTakesTheFirstRealTranscriptAndRemoves) {
  TempDir dir;
  const fs::path scratch = dir / "job";
  ASSERT_TRUE(scratch_prepare(scratch));
  // Five files that must be passed over come first: another extension, an extension in capitals, a
  // name that is nothing but ".txt", a text of blank lines and bytes that are not UTF-8.
  write_file(scratch / "a.json", "{}");
  write_file(scratch / "a.TXT", "upper case");
  write_file(scratch / ".txt", "no extension");
  write_file(scratch / "blank.txt", "\n\n\n");
  write_file(scratch / "bad.txt", "\xff\xfe");
  write_file(scratch / "a.txt", "  hello there \n");
  // The white space at both ends is trimmed.
  EXPECT_EQ(scratch_collect(scratch), "hello there");
  EXPECT_FALSE(fs::exists(scratch));

  // A missing folder is a success without a transcript, not an error.
  EXPECT_EQ(scratch_collect(dir / "missing"), std::nullopt);

  // A folder open to others is not read, and still removed.
  fs::create_directory(scratch);
  // Set in a separate step because the umask may narrow the mode a new folder gets.
  fs::permissions(scratch, fs::perms::all);
  write_file(scratch / "a.txt", "planted");
  EXPECT_EQ(scratch_collect(scratch), std::nullopt);
  EXPECT_FALSE(fs::exists(scratch));
}

TEST(ScratchFolder, CollectStopsAtItsCaps) {
  TempDir dir;
  const fs::path scratch = dir / "job";
  ASSERT_TRUE(scratch_prepare(scratch));
  // One byte more than the cap, which refuses the text instead of cutting it.
  write_file(scratch / "a.txt", std::string(kTranscriptMaxBytes, 'x') + "y");
  EXPECT_EQ(scratch_collect(scratch), std::unexpected(AppError("the transcript is larger than 1 MiB")));
  EXPECT_FALSE(fs::exists(scratch));

  ASSERT_TRUE(scratch_prepare(scratch));
  write_file(scratch / "a.txt", std::string(kTranscriptMaxBytes, 'x'));  // exactly the cap reads
  // The arrow reaches through the expected to the optional inside it, whose value is the text.
  EXPECT_EQ(scratch_collect(scratch)->value().size(), kTranscriptMaxBytes);

  ASSERT_TRUE(scratch_prepare(scratch));
  // One file more than the cap, none of them a .txt, so the number of entries alone causes the
  // error.
  for (std::size_t i = 0; i <= kScratchMaxEntries; ++i)
    write_file(scratch / ("part" + std::to_string(i) + ".json"), "");
  EXPECT_EQ(scratch_collect(scratch), std::unexpected(AppError("the transcriber left more than 256 files")));
  EXPECT_FALSE(fs::exists(scratch));
}

}  // namespace
}  // namespace ovla::app
