#include "main/system/expired_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "main/system/transcription.hpp"
#include "platform/test_support/temp_dir.hpp"

namespace ovla::system {
namespace {

namespace fs = std::filesystem;
using platform::test_support::TempDir;
using platform::test_support::write_file;

// The attachments folder beside a folder of the user's, each with a file; the user's file must
// survive every path that names it through the attachments folder.
struct Folders {
  TempDir temp{"ovla-expired"};
  fs::path attachments = temp / "attachments";
  fs::path saved = temp / "Downloads";
  Folders() {
    fs::create_directories(attachments / "voice");
    fs::create_directories(saved);
    write_file(attachments / "1700000000000-0.jpg", "picture");
    write_file(attachments / "voice" / "note.m4a", "voice");
    write_file(saved / "kept.jpg", "the user's copy");
    fs::create_symlink(saved / "kept.jpg", attachments / "link.jpg");
    fs::create_directory_symlink(saved, attachments / "escape");
  }
};

TEST(ExpiredFiles, OnlyRegularFilesInsideTheAttachmentsFolderAreRemoved) {
  Folders f;
  const std::string inside = (f.attachments / "1700000000000-0.jpg").string();
  const std::string below = (f.attachments / "voice" / "note.m4a").string();
  const std::vector<std::string> paths{
      inside,
      below,
      (f.saved / "kept.jpg").string(),                             // elsewhere
      (f.attachments / ".." / "Downloads" / "kept.jpg").string(),  // out by ".."
      (f.attachments / "escape" / "kept.jpg").string(),            // out through a linked folder
      (f.attachments / "link.jpg").string(),                       // a link: neither it nor its target
      (f.attachments / "missing.jpg").string(),
      (f.attachments / "voice").string(),                      // a folder
      (f.attachments / "1700000000000-0.jpg" / "x").string(),  // below a file
      "",
  };
  const ExpiredFilesOutcome outcome = expired_files_remove(paths, f.attachments.string());
  EXPECT_EQ(outcome.removed, 2u);
  // Each is done with: removed, gone, or never the program's to remove; none is tried again.
  EXPECT_EQ(outcome.settled, paths);
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_FALSE(fs::exists(below));
  EXPECT_TRUE(fs::exists(f.saved / "kept.jpg"));
  EXPECT_TRUE(fs::is_symlink(f.attachments / "link.jpg"));
  EXPECT_TRUE(fs::is_directory(f.attachments / "voice"));
}

// The attachments folder reached through a link of its own (a data folder on another disk) is
// still the attachments folder.
TEST(ExpiredFiles, AnAttachmentsFolderReachedThroughALinkIsResolved) {
  Folders f;
  const fs::path alias = f.temp / "data-link";
  fs::create_directory_symlink(f.attachments, alias);
  EXPECT_EQ(expired_files_remove({(alias / "1700000000000-0.jpg").string()}, alias.string()).removed, 1u);
  EXPECT_FALSE(fs::exists(f.attachments / "1700000000000-0.jpg"));
  // No attachments folder: nothing of it is left to remove, and nothing elsewhere goes.
  const ExpiredFilesOutcome none =
      expired_files_remove({(f.saved / "kept.jpg").string()}, (f.temp / "nowhere").string());
  EXPECT_EQ(none.removed, 0u);
  EXPECT_EQ(none.settled, std::vector<std::string>{(f.saved / "kept.jpg").string()});
  EXPECT_TRUE(fs::exists(f.saved / "kept.jpg"));
}

// What a killed writer left (a temporary beside the file it was writing) goes at start; the
// files, folders and links of the folder stay, and so do temporaries elsewhere.
TEST(ExpiredFiles, UnfinishedWritesOfTheFolderAreRemoved) {
  Folders f;
  const fs::path left = f.attachments / ".1700000000000-1.jpg.tmp-0123456789abcdef";
  write_file(left, "half a picture");
  write_file(f.attachments / "voice" / ".note.m4a.tmp-0123456789abcdef", "below");
  write_file(f.saved / ".kept.jpg.tmp-0123456789abcdef", "the user's");
  fs::create_symlink(f.saved / ".kept.jpg.tmp-0123456789abcdef", f.attachments / ".link.jpg.tmp-0123456789abcdef");
  EXPECT_EQ(unfinished_writes_remove(f.attachments.string()), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(f.attachments / "1700000000000-0.jpg"));
  EXPECT_TRUE(fs::exists(f.attachments / "voice" / ".note.m4a.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(f.saved / ".kept.jpg.tmp-0123456789abcdef"));
  EXPECT_TRUE(fs::is_symlink(f.attachments / ".link.jpg.tmp-0123456789abcdef"));
  EXPECT_EQ(unfinished_writes_remove((f.temp / "nowhere").string()), 0u);
}

// The scratch folders of transcriptions a run ended during go at start, with what the transcriber
// left in them (a link in one goes, its target stays); what only looks like one stays: a name the
// program doesn't make, a file or a link by a scratch folder's name, a folder open to others, and
// one below the folder.
TEST(ExpiredFiles, TranscriptionsLeftoversOfTheFolderAreRemoved) {
  Folders f;
  core::Uuid uuid{};
  uuid[0] = 0xab;
  const core::MessageRef aci{.sent_at = 1700000000000, .sender = core::ServiceId::aci(uuid)};
  const core::MessageRef pni{.sent_at = 1700000000001, .sender = core::ServiceId::pni(uuid)};
  const std::string scratch = transcription_scratch_name(aci, 0);
  const fs::path left[] = {f.attachments / scratch, f.attachments / transcription_scratch_name(pni, 3)};
  for (const fs::path& folder : left) {
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    write_file(folder / "note.txt", "half a transcript");
  }
  fs::create_symlink(f.saved / "kept.jpg", left[0] / "link.jpg");
  const std::string stays[] = {
      "transcribe-notes",
      "transcribe-" + scratch.substr(std::string_view("transcribe-").size(), 36) + "-01700000000000-0",
      "transcribe-ABAB0000-0000-0000-0000-000000000000-1-0",
      scratch + "-0",
      scratch + ".txt",
  };
  for (const std::string& name : stays) {
    fs::create_directory(f.attachments / name);
    fs::permissions(f.attachments / name, fs::perms::owner_all);
  }
  const std::string file = transcription_scratch_name(aci, 1), link = transcription_scratch_name(aci, 2),
                    open = transcription_scratch_name(aci, 4);
  write_file(f.attachments / file, "a file");
  fs::create_directory_symlink(f.saved, f.attachments / link);
  fs::create_directory(f.attachments / open);
  fs::permissions(f.attachments / open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  fs::create_directory(f.attachments / "voice" / scratch);

  EXPECT_EQ(transcription_leftovers_remove(f.attachments.string()), 2u);
  for (const fs::path& folder : left) EXPECT_FALSE(fs::exists(fs::symlink_status(folder))) << folder;
  for (const std::string& name : stays) EXPECT_TRUE(fs::is_directory(f.attachments / name)) << name;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.attachments / file)));
  EXPECT_TRUE(fs::is_symlink(f.attachments / link));
  EXPECT_TRUE(fs::is_directory(f.attachments / open));
  EXPECT_TRUE(fs::is_directory(f.attachments / "voice" / scratch));
  EXPECT_TRUE(fs::exists(f.saved / "kept.jpg"));
  EXPECT_TRUE(fs::exists(f.attachments / "1700000000000-0.jpg"));
  EXPECT_EQ(transcription_leftovers_remove((f.temp / "nowhere").string()), 0u);
}

}  // namespace
}  // namespace ovla::system
