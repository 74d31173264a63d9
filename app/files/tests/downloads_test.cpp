/*
 * Exercises how saved attachments are named and copied into a Downloads folder, on a real file
 * system inside a temporary directory. The fixture writes a source file and sets the home
 * directory within that tree; a test then changes the source, the home or the download variable
 * and calls save() to compare the returned path or error. Expected paths show the number rising on
 * a name clash, and entry counts show that nothing stray stays behind. One test runs the save on a
 * second thread, fed through a named pipe, to look at the folder in the middle of a copy.
 */
#include "app/files/downloads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/files/tests/temp_dir.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Downloads, NumberedNames) {
  // The number goes before the last extension only, so "archive.tar.gz" keeps ".tar" in its stem.
  // A name whose only dot comes first or last counts as having no extension and gets the number at
  // its end.
  const std::pair<std::string, std::string> cases[] = {
      {"photo.jpg", "photo (1).jpg"}, {"archive.tar.gz", "archive.tar (1).gz"},
      {"notes.", "notes. (1)"},       {"README", "README (1)"},
      {".bashrc", ".bashrc (1)"},
  };
  for (const auto& [name, numbered] : cases) EXPECT_EQ(numbered_file_name(name, 1), numbered) << name;
  // Number 0 gives the name unchanged, so a single counter from 0 to 9999 covers the plain name
  // and the numbered ones.
  EXPECT_EQ(numbered_file_name("photo.jpg", 0), "photo.jpg");
  EXPECT_EQ(numbered_file_name("photo.jpg", 9999), "photo (9999).jpg");
}

class DownloadsTest : public ::testing::Test {
 protected:
  DownloadsTest() {
    write_file(source, "picture bytes");
    // Only the path is set. Nothing creates "home" here, so a first save also shows that missing
    // folders are made.
    place.home = (dir / "home").string();
  }
  // Reads the fixture's fields at the moment of the call, so a test changes `source` or `place`
  // first and then saves.
  std::expected<std::string, AppError> save(std::string name = "photo.jpg") {
    return save_to_downloads({source.string(), "image/jpeg", name}, place);
  }

  TempDir dir;
  // Built from `dir`, so it must stay declared after it: members are initialised in order of
  // declaration.
  fs::path source = dir / "source.bin";
  DownloadsPlace place;
};

TEST_F(DownloadsTest, NeverOverwrites) {
  const fs::path downloads = dir / "home" / "Downloads";
  EXPECT_EQ(save(), (downloads / "photo.jpg").string());
  fs::create_directory(downloads / "photo (1).jpg");  // a folder of that name counts as taken
  EXPECT_EQ(save(), (downloads / "photo (2).jpg").string());
  EXPECT_EQ(read_file(downloads / "photo (2).jpg"), "picture bytes");
  EXPECT_EQ(save("archive.tar.gz"), (downloads / "archive.tar.gz").string());
  EXPECT_EQ(save("archive.tar.gz"), (downloads / "archive.tar (1).gz").string());
}

TEST_F(DownloadsTest, DownloadDirVariable) {
  place.download_dir = "";  // empty: as if unset
  EXPECT_EQ(save(), (dir / "home" / "Downloads" / "photo.jpg").string());
  // None of the three levels exists yet, and the file lands directly in the last one, with no
  // "Downloads" added.
  place.download_dir = (dir / "deep" / "new" / "folder").string();
  EXPECT_EQ(save(), (dir / "deep" / "new" / "folder" / "photo.jpg").string());
}

TEST_F(DownloadsTest, Failures) {
  place.home.reset();
  EXPECT_EQ(save(), std::unexpected(AppError("could not determine the home directory")));
  // Home is put back so that the next failure can come only from the source.
  place.home = (dir / "home").string();

  source = dir / "missing";
  EXPECT_EQ(save(), std::unexpected(AppError("No such file or directory")));
  source = dir / "source.bin";

  if (::geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir / "home" / "Downloads");
    // Read and execute without write: the folder can be entered and listed, but no file can be
    // created in it.
    fs::permissions(dir / "home" / "Downloads", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(save(), std::unexpected(AppError("Permission denied")));
    fs::permissions(dir / "home" / "Downloads", fs::perms::owner_all);
  }
}

TEST_F(DownloadsTest, LargeFilesArriveWholeAndAFailedReadLeavesNothing) {
  // Three blocks of 64 KiB and 123 bytes more, 196731 in all, so a copy in blocks of that size has
  // to loop and then handle a short last block.
  std::string large(3 * 65536 + 123, '\0');
  // The pattern (0, 131, 11, ...) repeats every 251 bytes, which does not divide 65536, so a block
  // that is lost, repeated or swapped changes the content.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  write_file(source, large);
  const auto saved = save("big.bin");
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(*saved), large);

  // A source that opens but cannot be read (a folder): the error, and no file left behind.
  source = dir / "folder";
  fs::create_directory(source);
  EXPECT_EQ(save("folder.bin"), std::unexpected(AppError("Is a directory")));
  EXPECT_FALSE(fs::exists(dir / "home" / "Downloads" / "folder.bin"));
  // The one entry is big.bin from the first save; a leftover under whatever other name would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "home" / "Downloads"), fs::directory_iterator()), 1);
}

// While the bytes are still arriving, the folder holds no file under the attachment's name (a
// crash then leaves no truncated "photo.jpg" for the user to open).
TEST_F(DownloadsTest, TheNameAppearsOnlyWithTheWholeCopy) {
  const fs::path downloads = dir / "home" / "Downloads";
  fs::create_directories(downloads);
  source = dir / "slow";
  // A reader of a pipe waits while it is empty and a writer has it open, so the test decides how
  // far the copy gets.
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  // Starts as an error, so only the thread's assignment can make it a success. It is read after
  // join(), which orders the two threads' accesses.
  std::expected<std::string, AppError> saved = std::unexpected(AppError(""));
  // The save needs its own thread: opening a pipe for writing waits for a reader, and a single
  // thread would wait for itself.
  std::thread saver([&] { saved = save(); });
  const int writer = ::open(source.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "first half, ", 12), 12);
  // The copy has begun once its temporary file holds the first bytes.
  bool copying = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!copying && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(downloads)) copying = copying || fs::file_size(entry.path()) > 0;
    if (!copying) std::this_thread::yield();
  }
  EXPECT_TRUE(copying);
  EXPECT_FALSE(fs::exists(downloads / "photo.jpg"));
  ASSERT_EQ(::write(writer, "second half", 11), 11);
  ::close(writer);
  // The join has to follow the close: the reader sees the end of the file only once the writer is
  // gone.
  saver.join();
  ASSERT_TRUE(saved);
  EXPECT_EQ(read_file(downloads / "photo.jpg"), "first half, second half");
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 1);
}

TEST_F(DownloadsTest, GivesUpAfterTenThousandNames) {
  const fs::path downloads = dir / "home" / "Downloads";
  fs::create_directories(downloads);
  // Takes the plain name and the numbers 1 to 9999, which makes 10000 files.
  for (unsigned n = 0; n <= 9999; ++n) write_file(downloads / numbered_file_name("photo.jpg", n), "");
  EXPECT_EQ(save(), std::unexpected(AppError("too many duplicate files in Downloads")));
  // The count is unchanged, so the refused save left no temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(downloads), fs::directory_iterator()), 10000);
}

}  // namespace
}  // namespace ovla::app
