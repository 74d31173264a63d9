// The QR code drawn for `ovla link`: its frame of escapes and quiet zone, and that what is drawn
// scans back to the text.

#include "backend/cli/qr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace ovla::backend {
namespace {

// Spelled out again because the constants in qr.cpp have internal linkage, and so that a change to
// an escape there fails here.
const std::string kTrue = "\x1b[38;2;255;255;255;48;2;0;0;0m";
const std::string kBasic = "\x1b[97;40m";
const std::string kReset = "\x1b[0m";

// Far longer than "hello", so the tests using it also cover a code larger than version 1.
const std::string kProvisioningUrl =
    "sgnl://linkdevice?uuid=Q2hhbmdlIG1lISBOb3QgYSByZWFsIGFkZHJlc3M&pub_key=BQ1uHJBUvxYUm7wgJ1Yo%2B9Ht62ScQFdNcTwO"
    "I4b7LUVqQz6mDfKCj09cYnFP7%2BYcPHp5oyWpvG0cHcVbDp0xh0Q";

// A final line feed ends the last line and does not start an empty one: "a\nb\n" gives two lines.
// Text after the last line feed still counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The module rows a drawing shows, quiet zone included (true is dark).
std::vector<std::vector<bool>> modules_of(const std::string& drawing, const std::string& colour) {
  std::vector<std::vector<bool>> rows;
  // Takes a copy of each line, since the frame of escapes is checked and then cut off below.
  for (std::string line : lines_of(drawing)) {
    EXPECT_TRUE(line.starts_with(colour));
    EXPECT_TRUE(line.ends_with(kReset));
    line = line.substr(colour.size(), line.size() - colour.size() - kReset.size());
    // With the frame removed no escape may remain, so the colours are set once for the whole line.
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    std::vector<bool> upper, lower;
    for (std::size_t i = 0; i < line.size();) {
      // The space is the one glyph of a single byte; the three block glyphs take 3 bytes each in
      // UTF-8, hence the two step sizes.
      if (line[i] == ' ') {
        upper.push_back(true), lower.push_back(true);
        i += 1;
        continue;
      }
      const std::string glyph = line.substr(i, 3);
      if (glyph == "\u2588") {
        upper.push_back(false), lower.push_back(false);
      } else if (glyph == "\u2580") {
        upper.push_back(false), lower.push_back(true);
      } else if (glyph == "\u2584") {
        upper.push_back(true), lower.push_back(false);
      } else {
        // A fatal ASSERT needs a function returning void, so this records the failure and returns
        // the rows read so far.
        ADD_FAILURE() << "unexpected character in " << line;
        return rows;
      }
      i += 3;
    }
    rows.push_back(upper);
    rows.push_back(lower);
  }
  return rows;
}

TEST(QrTerminalText, VersionOneFrame) {
  for (bool truecolor : {true, false}) {
    const std::string& colour = truecolor ? kTrue : kBasic;
    const std::string drawing = qr_terminal_text("hello", truecolor);
    ASSERT_TRUE(drawing.ends_with(kReset + "\n"));
    auto lines = lines_of(drawing);
    // Version 1 is 21 modules wide. With 4 light modules on either side that makes 29 columns, and
    // 29 rows in pairs need 15 lines.
    ASSERT_EQ(lines.size(), 15u);
    std::string all_light = colour;
    for (int i = 0; i < 29; ++i) all_light += "\u2588";
    all_light += kReset;
    for (std::size_t i : {std::size_t{0}, std::size_t{1}, lines.size() - 2, lines.size() - 1}) {
      EXPECT_EQ(lines[i], all_light) << "line " << i;
    }
    auto rows = modules_of(drawing, colour);
    ASSERT_EQ(rows.size(), 30u);  // 29 rows and the light lower half of the last line
    for (const auto& row : rows) EXPECT_EQ(row.size(), 29u);
  }
}

TEST(QrTerminalText, DrawsTheEncodersMatrix) {
  auto matrix = qr_encode(kProvisioningUrl);
  ASSERT_TRUE(matrix);
  auto rows = modules_of(qr_terminal_text(kProvisioningUrl, true), kTrue);
  const std::size_t w = matrix->width;
  // w rows, 8 quiet ones and the light half that fills up the last line, because w + 8 is odd.
  ASSERT_EQ(rows.size(), w + 9);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < w + 8; ++c) {
      // Drawn row r shows module row r - 4. `inside` is tested first, so the unsigned subtraction
      // can't wrap and at() is never asked for a module outside the matrix.
      const bool inside = r >= 4 && c >= 4 && r < w + 4 && c < w + 4;
      ASSERT_EQ(rows[r][c], inside && matrix->at(r - 4, c - 4)) << r << "," << c;
    }
  }
}

TEST(QrTerminalText, TooLongForVersion40) {
  // Version 40 at level M holds 2331 bytes in byte mode. Lower-case letters are not in the denser
  // alphanumeric set, so one more 'a' no longer fits.
  EXPECT_FALSE(qr_terminal_text(std::string(2331, 'a'), true).empty());
  EXPECT_EQ(qr_terminal_text(std::string(2332, 'a'), true), "");
  EXPECT_FALSE(qr_encode(std::string(2332, 'a')));
}

TEST(QrTerminalText, ScansBackToTheText) {
  // The check needs an external scanner; without it the test is skipped rather than failed.
  if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) GTEST_SKIP() << "zbarimg is not installed";
  for (const std::string& text : {kProvisioningUrl, std::string("hello")}) {
    auto rows = modules_of(qr_terminal_text(text, false), kBasic);
    ASSERT_FALSE(rows.empty());
    // Each module becomes a square of 4 by 4 pixels.
    const std::size_t scale = 4;
    // The process id keeps test runs at the same time from sharing a file. Both texts use the same
    // path, one after the other.
    const auto path = std::filesystem::temp_directory_path() / ("ovla_qr_test_" + std::to_string(::getpid()) + ".pgm");
    {
      // The enclosing block closes the stream, so the image is written out in full before zbarimg
      // opens it.
      std::ofstream image(path, std::ios::binary);
      image << "P5\n" << rows[0].size() * scale << " " << rows.size() * scale << "\n255\n";
      for (const auto& row : rows) {
        for (std::size_t y = 0; y < scale; ++y) {
          for (bool dark : row) {
            for (std::size_t x = 0; x < scale; ++x) image.put(static_cast<char>(dark ? 0 : 255));
          }
        }
      }
    }
    const std::string command = "zbarimg --quiet --raw " + path.string() + " 2>/dev/null";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string decoded;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) decoded.append(buffer, n);
    ::pclose(pipe);
    std::filesystem::remove(path);
    // zbarimg ends the decoded text with a line feed of its own.
    EXPECT_EQ(decoded, text + "\n");
  }
}

}  // namespace
}  // namespace ovla::backend
