/*
 * Checks the parts of a paste that work on files and programs: choosing an image type, saving the
 * image under a free name, sweeping old images away, and reading the desktop clipboard through
 * wl-paste or xclip. Files go into a temporary directory, and the clipboard tools are small
 * scripts put there by the test. The environment is handed over as a table, so the display
 * variables of the machine running the tests don't matter.
 */
#include "main/system/paste.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "main/system/tests/env_table.hpp"
#include "main/system/tests/fake_programs.hpp"

namespace ovla::system {
namespace {

namespace fs = std::filesystem;
using Kind = app::ClipboardError::Kind;

// A fixed time, 2026-03-04 05:06:07, so saved names can be compared exactly. tm counts months from
// 0, hence 2 for March, and the one-digit values show that names are padded with zeros.
std::tm moment() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  return t;
}

// A 3x2 PNG header: enough for the dimensions.
std::string png_header() {
  const unsigned char png[] = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 'I', 'H', 'D',
                               'R',  0,   0,   0,   3,    0,    0,    0,    2, 8, 6, 0,  0,   0};
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

TEST(Paste, PreferredImageType) {
  // The choice goes by our own ranking, not by the order of the offer: PNG wins although it is
  // listed last.
  EXPECT_EQ(image_type_preferred({"text/plain", "image/jpeg", "image/png"}), "image/png");
  EXPECT_EQ(image_type_preferred({"image/tiff", "image/webp"}), "image/webp");
  // Types are compared exactly as written, so the uppercase name isn't recognised, and BMP isn't
  // accepted at all.
  EXPECT_EQ(image_type_preferred({"image/bmp", "IMAGE/PNG"}), std::nullopt);
}

// The first image of a second gets no number, the next ones -2, -3 and so on. The extension is
// part of the name, so a JPEG saved at the same moment starts again without a number.
TEST(Paste, SavedNamesTakeTheNextFreeNumber) {
  testing::FakePrograms temp;
  const fs::path dir = temp.dir() / "attachments";
  auto first = pasted_image_save(dir, "image/png", png_header(), moment());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->file_name, "clipboard-20260304-050607.png");
  EXPECT_EQ(first->width, 3u);
  EXPECT_EQ(first->height, 2u);
  EXPECT_EQ(first->size, png_header().size());
  struct stat info {};
  ASSERT_EQ(::stat(first->path.c_str(), &info), 0);
  // Pasted images can be private: only the owner may read the file, and the directory, which the
  // save creates, is closed to group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  // A dangling link takes a name as well.
  fs::create_symlink(dir / "nowhere", dir / "clipboard-20260304-050607-2.png");
  // Data that can't be read as an image is still saved; only its dimensions stay empty.
  auto third = pasted_image_save(dir, "image/png", "not an image", moment());
  ASSERT_TRUE(third);
  EXPECT_EQ(third->file_name, "clipboard-20260304-050607-3.png");
  EXPECT_EQ(third->width, std::nullopt);
  EXPECT_EQ(pasted_image_save(dir, "image/jpeg", "x", moment())->file_name, "clipboard-20260304-050607.jpg");
  EXPECT_EQ(pasted_image_save(dir, "image/bmp", "x", moment())->file_name, "clipboard-20260304-050607.img");
}

// Only regular files directly in the directory whose names start with the lowercase prefix go,
// whatever their extension: here clipboard-x.txt, the dated PNG and clipboard-old, which makes 3.
TEST(Paste, TheSweepRemovesOnlyOurOwnRegularFiles) {
  testing::FakePrograms temp;
  const fs::path dir = temp.dir() / "attachments";
  fs::create_directories(dir / "clipboard-dir");
  for (const char* name : {"clipboard-x.txt", "clipboard-20250101-000000.png", "clipboard-old", "Clipboard-a.png",
                           "notes-clipboard-a.png"}) {
    std::ofstream(dir / name) << "x";
  }
  std::ofstream(temp.dir() / "clipboard-outside.png") << "x";
  fs::create_symlink(temp.dir() / "clipboard-outside.png", dir / "clipboard-link");
  EXPECT_EQ(pasted_images_sweep_job(dir), 3u);
  EXPECT_TRUE(fs::exists(dir / "Clipboard-a.png"));
  EXPECT_TRUE(fs::exists(dir / "notes-clipboard-a.png"));
  EXPECT_TRUE(fs::is_directory(dir / "clipboard-dir"));
  // The link has a matching name but isn't a regular file, so both it and the file it points to
  // stay.
  EXPECT_TRUE(fs::is_symlink(dir / "clipboard-link"));
  EXPECT_TRUE(fs::exists(temp.dir() / "clipboard-outside.png"));
  EXPECT_EQ(pasted_images_sweep_job(temp.dir() / "missing"), 0u);
  // Neither path exists, so the answer comes from the path alone: the right prefix, directly
  // inside the directory.
  EXPECT_TRUE(is_pasted_image(dir / "clipboard-a.png", dir));
  EXPECT_FALSE(is_pasted_image(dir / "sub" / "clipboard-a.png", dir));
}

TEST(Paste, DesktopClipboardTools) {
  testing::FakePrograms fakes;
  // Only the fakes: a real wl-paste or xclip of this machine stays out.
  ::setenv("PATH", fakes.dir().c_str(), 1);
  // Without a display variable no tool is even looked for, which is why the two errors differ.
  EXPECT_EQ(desktop_clipboard_read(table({})).error().kind, Kind::NoDesktopClipboard);
  EXPECT_EQ(desktop_clipboard_read(table({{"DISPLAY", ":0"}})).error().kind, Kind::NoClipboardTool);

  std::ofstream(fakes.dir() / "image.png", std::ios::binary) << png_header();
  // Each call adds its arguments as one line to a log. cat needs its full path because PATH now
  // holds only the fakes. The listing has stray spaces and a blank line, which must not hide the
  // types.
  fakes.add_script("xclip", "echo \"$@\" >> '" + (fakes.dir() / "xclip.calls").string() +
                                "'\n"
                                "if [ \"$4\" = TARGETS ]; then printf 'TARGETS\\n image/jpeg \\n\\nimage/png\\n'; "
                                "else /bin/cat '" +
                                (fakes.dir() / "image.png").string() + "'; fi");
  // wl-paste is missing: xclip is used.
  auto image = desktop_clipboard_read(table({{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ":0"}}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->first, "image/png");
  EXPECT_EQ(image->second, png_header());
  std::ifstream calls(fakes.dir() / "xclip.calls");
  std::string list, read;
  std::getline(calls, list);
  std::getline(calls, read);
  // The first logged call asks for the types, the second for the type chosen from them.
  EXPECT_EQ(list, "-selection clipboard -target TARGETS -out");
  EXPECT_EQ(read, "-selection clipboard -target image/png -out");

  fakes.add_script("wl-paste", "if [ \"$1\" = --list-types ]; then printf 'text/plain\\n'; fi");
  EXPECT_EQ(desktop_clipboard_read(table({{"WAYLAND_DISPLAY", "w"}})).error().kind, Kind::NoImage);
  // The image is offered but reading it fails, which is reported as a failure of the tool and not
  // as a missing image.
  fakes.add_script("wl-paste", "if [ \"$1\" = --list-types ]; then printf 'image/png\\n'; else exit 1; fi");
  auto failed = desktop_clipboard_read(table({{"WAYLAND_DISPLAY", "w"}}));
  EXPECT_EQ(failed.error(), (app::ClipboardError{Kind::Failed, "wl-paste couldn't read the image", 0}));
}

}  // namespace
}  // namespace ovla::system
