/*
 * Checks how pictures reach a terminal, from the query that asks what it can draw to the cells and
 * escape sequences that come out. The plain tests call the query, parser and preparing functions
 * directly and compare exact bytes or cells. The fixture tests drive an ImageState: prepare_spawn
 * starts jobs, their results come back through a channel, and result_store puts them where
 * prepared_image finds them. The event loop runs only inside block_on or an explicit poll, so a
 * test decides when results are stored and can change settings or clear the cache in between.
 */
#include "main/system/images.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "main/system/base64.hpp"
#include "main/system/tests/env_table.hpp"
#include "main/system/tests/fake_programs.hpp"
#include "main/system/tests/image_fixtures.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/tui/buffer.hpp"

namespace ovla::system {
namespace {

namespace rt = platform::runtime;
namespace tui = platform::tui;
namespace views = app::views;

TEST(ImageQuery, BytesPlainAndThroughTmux) {
  EXPECT_EQ(image_capability_query(false), "\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\\\x1b[16t\x1b[c\x1b[5n");
  // Inside tmux the sequences are framed one by one, not as a whole: the first frame closes right
  // after the kitty query and the last holds nothing but the status query. Each escape byte within
  // a frame is doubled, which is why the kitty terminator shows up as two escapes and a backslash.
  const std::string wrapped = image_capability_query(true);
  EXPECT_TRUE(wrapped.starts_with("\x1bPtmux;\x1b\x1b_Gi=31,s=1,v=1,a=q,t=d,f=24;AAAA\x1b\x1b\\\x1b\\"));
  // The status query has to stay last, because its reply is what marks a probe as answered;
  // replies to the queries before it have then had their turn.
  EXPECT_TRUE(wrapped.ends_with("\x1bPtmux;\x1b\x1b[5n\x1b\\"));
}

TEST(ImageQuery, AnswersMakeProbes) {
  struct Case {
    const char* name;
    std::string answer;
    // Holds the protocol, the cell size, whether the terminal answered, and the focus if it was
    // reported. Only answers that contain the status reply `[0n` expect `answered` to be true,
    // whatever else was recognised.
    Probe expected;
  };
  // Cell sizes arrive height first, so `6;20;10t` becomes FontSize{10, 20}. Sixel is read from a 4
  // in the attribute list: `?62;4;22c` has it, `?62;22c` does not. For cell sizes the first report
  // counts, for focus the last one.
  const Case cases[] = {
      {"kitty and sixel: kitty wins", "\x1b_Gi=31;OK\x1b\\\x1b[6;20;10t\x1b[?62;4;22c\x1b[0n",
       Probe{ImageProtocol::Kitty, FontSize{10, 20}, true, std::nullopt, {}}},
      {"sixel only", "\x1b[?64;4c\x1b[0n", Probe{ImageProtocol::Sixel, std::nullopt, true, std::nullopt, {}}},
      {"no graphics", "\x1b[?62;22c\x1b[0n", Probe{std::nullopt, std::nullopt, true, std::nullopt, {}}},
      {"an error for the kitty query", "\x1b_Gi=31;ENOTSUPPORTED:x\x1b\\\x1b[0n",
       Probe{std::nullopt, std::nullopt, true, std::nullopt, {}}},
      {"two cell sizes: the first counts", "\x1b[6;18;9t\x1b[6;30;15t",
       Probe{std::nullopt, FontSize{9, 18}, false, std::nullopt, {}}},
      {"focus out, then in", "\x1b[O\x1b[I\x1b[0n", Probe{std::nullopt, std::nullopt, true, true, {}}},
      {"focus in, then out", "\x1b[I\x1b[O", Probe{std::nullopt, std::nullopt, false, false, {}}},
      {"typing between answers is ignored", "ab\x1b[?1;4cq\x1b]11;rgb:0/0/0\x07\x1b[0n",
       Probe{ImageProtocol::Sixel, std::nullopt, true, std::nullopt, {}}},
      {"silence", "", Probe{}},
  };
  for (const auto& c : cases) {
    Probe whole;
    // The parser keeps an unfinished sequence between feeds, so each pass over an answer needs a
    // fresh one; sharing it could let the end of one pass run into the next.
    AnswerParser parser;
    probe_feed(whole, parser, c.answer);
    EXPECT_EQ(whole, c.expected) << c.name << ": " << probe_debug(whole);
    // Byte by byte (focus reports cut apart are still fed to the parser).
    Probe pieces;
    AnswerParser parser2;
    // The hardest split a read can produce: every sequence is cut at every byte, and the parser
    // must still join the pieces to the same protocol, cell and answered flag. Focus is left out
    // of the comparison here.
    for (char ch : c.answer) probe_feed(pieces, parser2, std::string_view(&ch, 1));
    EXPECT_EQ(pieces.protocol, c.expected.protocol) << c.name;
    EXPECT_EQ(pieces.cell, c.expected.cell) << c.name;
    EXPECT_EQ(pieces.answered, c.expected.answered) << c.name;
  }
  // The cell is printed width first, as in FontSize, and the last member of the probe does not
  // appear in the text.
  EXPECT_EQ(probe_debug(Probe{ImageProtocol::Kitty, FontSize{9, 18}, true, false, {}}),
            "Probe { protocol: Some(Kitty), cell: Some((9, 18)), answered: true, focus: Some(false) }");
}

// The guess works from environment variables alone, without asking the terminal. Either TERM or
// TERM_PROGRAM can decide it, and a general name such as xterm-256color gives no guess rather than
// half-blocks, so callers must handle the empty case.
TEST(ImageQuery, ProtocolGuessAndTmux) {
  EXPECT_EQ(image_protocol_guess(table({{"TERM", "xterm-kitty"}})), ImageProtocol::Kitty);
  EXPECT_EQ(image_protocol_guess(table({{"TERM_PROGRAM", "ghostty"}})), ImageProtocol::Kitty);
  EXPECT_EQ(image_protocol_guess(table({{"TERM_PROGRAM", "iTerm.app"}})), ImageProtocol::Iterm2);
  EXPECT_EQ(image_protocol_guess(table({{"TERM", "foot"}})), ImageProtocol::Sixel);
  EXPECT_EQ(image_protocol_guess(table({{"TERM", "xterm-256color"}})), std::nullopt);
  // A TMUX variable is enough to set the picker's last member, which makes later sequences go out
  // in pass-through frames. With no cell size known, 10x20 is assumed.
  EXPECT_EQ(halfblock_picker(table({{"TMUX", "/tmp/x,1,0"}})),
            (Picker{ImageProtocol::Halfblocks, FontSize{10, 20}, true}));
}

// A 2x2 picture: red, green over blue, half-transparent white.
RgbaImage quad() { return RgbaImage{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 0}}; }

// Two columns by one row of half-blocks offer exactly 2x2 pixels, so nothing is scaled. The upper
// pixel of a cell becomes the foreground of the block character and the lower one its background:
// the left cell is red over blue, the right one green over the transparent pixel.
TEST(ImagePrepare, HalfblocksColourTwoPixelsPerCell) {
  auto prepared = image_prepare_pixels(quad(), 2, 1, Picker{});
  ASSERT_TRUE(prepared) << prepared.error();
  auto buffer = tui::Buffer::empty({0, 0, 4, 3});
  (*prepared)->render(1, 1, {0, 0, 4, 3}, buffer, app::theme::ColourDepth::Truecolor);
  const tui::Cell* left = buffer.cell({1, 1});
  const tui::Cell* right = buffer.cell({2, 1});
  EXPECT_EQ(left->symbol, "▀");
  EXPECT_EQ(left->fg, tui::Colour::rgb(255, 0, 0));
  EXPECT_EQ(left->bg, tui::Colour::rgb(0, 0, 255));
  EXPECT_EQ(right->fg, tui::Colour::rgb(0, 255, 0));
  EXPECT_EQ(right->bg, tui::Colour::rgb(0, 0, 0));  // transparent: over black
  EXPECT_EQ(buffer.cell({0, 1})->symbol, "");       // beside the picture: untouched
  // At 256 colours the cells take palette colours.
  (*prepared)->render(1, 1, {0, 0, 4, 3}, buffer, app::theme::ColourDepth::Indexed256);
  // The second render goes over the same cells, so this also shows that one prepared picture can
  // be drawn at several colour depths without being prepared again.
  EXPECT_EQ(buffer.cell({1, 1})->fg, app::theme::rgb_to_palette(tui::Colour::rgb(255, 0, 0)));
}

// Six grey rows in three cells pair up as 10/20, 30/40 and 50/60. Drawn at row -1, the first pair
// falls above the buffer, so row 0 must show 30 over 40 and row 1 must show 50 over 60. An offset
// counted in pixels instead of cells would give 20 over 30 at the top.
TEST(ImagePrepare, HalfblocksCutTheirTopRows) {
  std::vector<std::uint8_t> rows;
  for (std::uint8_t v : {10, 20, 30, 40, 50, 60}) rows.insert(rows.end(), {v, v, v, 255});
  const RgbaImage stripes{1, 6, Pixels(rows)};
  auto prepared = image_prepare_pixels(stripes, 1, 3, Picker{});
  ASSERT_TRUE(prepared);
  auto buffer = tui::Buffer::empty({0, 0, 1, 2});
  (*prepared)->render(0, -1, {0, 0, 1, 2}, buffer, app::theme::ColourDepth::Truecolor);
  EXPECT_EQ(buffer.cell({0, 0})->fg, tui::Colour::rgb(30, 30, 30));
  EXPECT_EQ(buffer.cell({0, 1})->bg, tui::Colour::rgb(60, 60, 60));
}

TEST(ImagePrepare, KittyTransmitsAndPlacesInChunks) {
  // Four columns of 8 pixels and two rows of 16 make a 32x32 target, the size the decoded payload
  // is checked against below.
  auto prepared = image_prepare_pixels(testing::picture(), 4, 2, Picker{ImageProtocol::Kitty, FontSize{8, 16}, false});
  ASSERT_TRUE(prepared);
  auto buffer = tui::Buffer::empty({0, 0, 10, 5});
  (*prepared)->render(2, 1, {0, 0, 10, 5}, buffer, app::theme::ColourDepth::Truecolor);
  const tui::Cell* anchor = buffer.cell({2, 1});
  // The whole sequence sits in the top left cell, marked raw. The other cells under the picture
  // are marked covered, up to (5, 2): columns 2 to 5 and rows 1 to 2.
  ASSERT_TRUE(anchor->raw);
  const std::string& bytes = anchor->symbol;
  EXPECT_TRUE(bytes.starts_with("\x1b_Ga=T,f=100,t=d,q=2,C=1,i=")) << bytes.substr(0, 60);
  EXPECT_NE(bytes.find(",p=1,c=4,r=2,m=0;"), std::string::npos);
  // A picture that is wholly visible carries no source rectangle; those keys appear only once rows
  // are cut off.
  EXPECT_EQ(bytes.find(",y="), std::string::npos);
  EXPECT_TRUE(bytes.ends_with("\x1b\\"));
  EXPECT_TRUE(buffer.cell({5, 2})->covered);
  // The payload is the PNG of 32x32 pixels.
  const auto start = bytes.find(';') + 1;
  // The payload runs from the first semicolon to the two-byte terminator. Taking it in one piece
  // works only because the picture fits a single chunk, as the `m=0` above confirms.
  auto png = base64_decode(bytes.substr(start, bytes.size() - 2 - start));
  ASSERT_TRUE(png) << png.error();
  auto decoded = image_decode(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 32u);
  EXPECT_EQ(decoded->height, 32u);
  // One row scrolled out above: only the source rows below it are placed.
  (*prepared)->render(2, -1, {0, 0, 10, 5}, buffer, app::theme::ColourDepth::Truecolor);
  // The anchor moves to row 0, the first visible one. One hidden row is 16 pixels, so the source
  // starts at y=16 and the remaining 16 of 32 pixels fill one row.
  EXPECT_NE(buffer.cell({2, 0})->symbol.find(",c=4,r=1,x=0,y=16,w=32,h=16,m=0;"), std::string::npos);
}

// Noise hardly compresses, so the PNG of 64x64 pixels stays far above 4096 bytes once in base64
// and has to be split. The fixed seed gives the same bytes on each run, and 8x4 cells of 8x16
// pixels match the source size, so scaling cannot smooth the noise away.
TEST(ImagePrepare, ALargeKittyPictureGoesInChunksOf4096) {
  RgbaImage noise{64, 64, Pixels(64 * 64 * 4)};
  std::uint32_t seed = 7;
  for (std::size_t i = 0; i < noise.pixels.size(); ++i)
    noise.pixels[i] = std::uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  auto prepared = image_prepare_pixels(noise, 8, 4, Picker{ImageProtocol::Kitty, FontSize{8, 16}, true});
  ASSERT_TRUE(prepared);
  auto buffer = tui::Buffer::empty({0, 0, 10, 5});
  (*prepared)->render(0, 0, {0, 0, 10, 5}, buffer, app::theme::ColourDepth::Truecolor);
  const std::string& bytes = buffer.cell({0, 0})->symbol;
  // Inside tmux every chunk has its own pass-through frame; all but the last say more follows.
  EXPECT_TRUE(bytes.starts_with("\x1bPtmux;\x1b\x1b_Ga=T,"));
  std::size_t frames = 0, more = 0;
  for (auto at = bytes.find("\x1bPtmux;"); at != std::string::npos; at = bytes.find("\x1bPtmux;", at + 1)) ++frames;
  for (auto at = bytes.find("m=1;"); at != std::string::npos; at = bytes.find("m=1;", at + 1)) ++more;
  // More than two frames means there is at least one middle chunk besides the first and the last.
  EXPECT_GT(frames, 2u);
  // Counting `m=1;` in the raw bytes is reliable because base64 text contains no semicolon, so a
  // payload cannot match by chance.
  EXPECT_EQ(more, frames - 1);
}

// Kitty can place part of a picture through a source rectangle, while these two methods send the
// picture as one sequence. If a row is cut off, render must therefore leave the sequence out
// altogether.
TEST(ImagePrepare, Iterm2AndSixelAreWholeSequencesDrawnOnlyWhenWhollyVisible) {
  for (auto protocol : {ImageProtocol::Iterm2, ImageProtocol::Sixel}) {
    auto prepared = image_prepare_pixels(testing::picture(), 3, 2, Picker{protocol, FontSize{6, 12}, false});
    ASSERT_TRUE(prepared) << prepared.error();
    auto buffer = tui::Buffer::empty({0, 0, 6, 4});
    (*prepared)->render(0, 0, {0, 0, 6, 4}, buffer, app::theme::ColourDepth::Truecolor);
    const std::string& bytes = buffer.cell({0, 0})->symbol;
    ASSERT_TRUE(buffer.cell({0, 0})->raw);
    if (protocol == ImageProtocol::Iterm2) {
      EXPECT_TRUE(bytes.starts_with("\x1b]1337;File=inline=1;size=")) << bytes.substr(0, 40);
      // Width and height are given in cells, not pixels, and the aspect ratio is released so that
      // the picture fills exactly the area laid out for it.
      EXPECT_NE(bytes.find(";width=3;height=2;preserveAspectRatio=0;doNotMoveCursor=1:"), std::string::npos);
      EXPECT_TRUE(bytes.ends_with("\x07"));
    } else {
      EXPECT_TRUE(bytes.starts_with("\x1bP")) << bytes.substr(0, 20);
      EXPECT_NE(bytes.find('q'), std::string::npos);
      EXPECT_TRUE(bytes.ends_with("\x1b\\"));
    }
    // Partly scrolled out: blank cells, no sequence.
    auto cut = tui::Buffer::empty({0, 0, 6, 4});
    (*prepared)->render(0, -1, {0, 0, 6, 4}, cut, app::theme::ColourDepth::Truecolor);
    EXPECT_FALSE(cut.cell({0, 0})->raw);
    // A space, not the empty symbol of an untouched cell: render still writes the picture's area,
    // it just has nothing to show there.
    EXPECT_EQ(cut.cell({0, 0})->symbol, " ");
  }
}

// Runs five formats through four methods at three sizes. The 0x0 size is the edge case: an area
// without cells must still prepare without an error.
TEST(ImagePrepare, EveryFormatForEveryMethod) {
  testing::FakePrograms temp;
  const auto dir = temp.dir();
  const RgbaImage source = testing::picture();
  std::map<std::string, std::string> files = {
      {"a.png", *image_encode_png(source)}, {"a.jpg", testing::jpeg_of(source)},
      {"a.webp", testing::webp_of(source)}, {"a.tiff", testing::tiff_of(source, dir / "made.tiff")},
      {"a.gif", testing::gif_one_pixel()},
  };
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before image_prepare opens it.
  for (const auto& [name, bytes] : files) std::ofstream(dir / name, std::ios::binary) << bytes;
  for (const auto& [name, bytes] : files) {
    for (auto protocol :
         {ImageProtocol::Halfblocks, ImageProtocol::Kitty, ImageProtocol::Iterm2, ImageProtocol::Sixel}) {
      for (auto [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {12, 5}, {0, 0}}) {
        auto prepared = image_prepare(dir / name, columns, rows, Picker{protocol, FontSize{7, 14}, false});
        EXPECT_TRUE(prepared) << name << " " << image_protocol_name(protocol) << " " << columns << "x" << rows << ": "
                              << (prepared ? "" : prepared.error());
      }
    }
  }
  // An unreadable format and a missing file both come back as an error value, which callers can
  // show or store.
  std::ofstream(dir / "note.txt") << "not a picture";
  EXPECT_FALSE(image_prepare(dir / "note.txt", 4, 2, Picker{}));
  EXPECT_FALSE(image_prepare(dir / "missing.png", 4, 2, Picker{}));
}

// A picture is prepared within what it measures to hold, and refused within a byte less, for each
// method and size of cells.
TEST(ImagePrepare, WithinWhatItMeasuresAndNotWithinLess) {
  testing::FakePrograms temp;
  const auto path = temp.dir() / "a.png";
  std::ofstream(path, std::ios::binary) << *image_encode_png(testing::picture());
  for (const Picker& picker : {Picker{}, Picker{ImageProtocol::Kitty, FontSize{9, 18}, false},
                               Picker{ImageProtocol::Sixel, FontSize{12, 24}, true}}) {
    for (auto [columns, rows] : {std::pair<std::uint16_t, std::uint16_t>{1, 1}, {80, 30}}) {
      // Measuring and preparing must agree to the byte, since the measured number is what a caller
      // grants as the limit. The limit is inclusive: exactly that much succeeds, one less is
      // refused.
      const auto memory = image_prepare_memory(path, columns, rows, picker);
      ASSERT_TRUE(memory) << memory.error();
      EXPECT_TRUE(image_prepare(path, columns, rows, picker, *memory)) << columns << "x" << rows;
      const auto less = image_prepare(path, columns, rows, picker, *memory - 1);
      ASSERT_FALSE(less) << columns << "x" << rows;
      // Checks the reason too, so that a failure from some other cause, such as an unreadable
      // file, does not pass for the memory limit.
      EXPECT_TRUE(less.error().starts_with("decoding the image would take over ")) << less.error();
    }
  }
  EXPECT_FALSE(image_prepare_memory(temp.dir() / "missing.png", 4, 2, Picker{}));
}

// ---------------------------------------------------------------------------------------------

class ImageStateTest : public ::testing::Test {
 protected:
  // Lives in the fixture, so it outlasts the ImageState each test creates in its body from this
  // loop's executor.
  boost::asio::io_context io;
  testing::FakePrograms temp;
  app::AppState state;

  // Writes the same picture under the given name. Requests are told apart by path, so different
  // names give separate cache entries with equal content.
  std::string picture_file(const std::string& name) {
    const auto path = temp.dir() / name;
    std::ofstream(path, std::ios::binary) << *image_encode_png(testing::picture());
    return path.string();
  }
  // Runs the loop until `count` results arrived, storing each.
  void collect(ImageState& images, std::size_t count) {
    // The lambda captures by reference and the coroutine reads those captures through the lambda
    // object. That is sound here because the temporary lives until block_on has returned.
    auto stored = rt::block_on(io, [&]() -> rt::Task<std::size_t> {
      std::size_t n = 0;
      while (n < count) {
        auto result = co_await images.results().recv();
        // An empty result ends the loop early, and the count check below then reports the
        // shortfall instead of waiting on.
        if (!result) break;
        images.result_store(std::move(*result));
        ++n;
      }
      co_return n;
    }());
    ASSERT_TRUE(stored);
    // A fatal assertion in a helper leaves only the helper, so the calling test still goes on to
    // its own checks.
    ASSERT_EQ(*stored, count);
  }
  // Runs the loop until `done()`, while the pool's jobs post back to it.
  template <typename Done>
  void run_until(Done done) {
    while (!done()) {
      // An io_context that has run out of work stays stopped until it is restarted, and poll would
      // then do nothing. Poll returns at once when no handler is ready, so the yield gives the
      // pool's threads time to finish. There is no time limit: wait only for a condition that is
      // bound to come true.
      io.restart();
      io.poll();
      std::this_thread::yield();
    }
  }
};

// Kitty is passed as the detected protocol in each case, so any other result comes from the
// settings. "Auto" needs more than 16 colours to draw at all, and truecolor without graphics ruled
// out to use what was detected; otherwise it falls back to half-blocks. A graphics method chosen
// by name ignores both conditions, while chosen half-blocks still need more than 16 colours.
TEST_F(ImageStateTest, FrameProtocolRule) {
  using M = app::InlineImages;
  struct Case {
    M mode;
    app::ColourMode colours;
    bool ruled_out;
    std::optional<ImageProtocol> expected;
  };
  const Case cases[] = {
      {M::Off, app::ColourMode::Truecolor, false, std::nullopt},
      {M::Auto, app::ColourMode::Colours16, false, std::nullopt},
      {M::Auto, app::ColourMode::Colours256, false, ImageProtocol::Halfblocks},
      {M::Auto, app::ColourMode::Truecolor, false, ImageProtocol::Kitty},
      {M::Auto, app::ColourMode::Truecolor, true, ImageProtocol::Halfblocks},
      {M::Halfblocks, app::ColourMode::Colours16, false, std::nullopt},
      {M::Halfblocks, app::ColourMode::Truecolor, false, ImageProtocol::Halfblocks},
      {M::Sixel, app::ColourMode::Colours16, false, ImageProtocol::Sixel},
      {M::Iterm2, app::ColourMode::Colours256, true, ImageProtocol::Iterm2},
      {M::Kitty, app::ColourMode::Truecolor, false, ImageProtocol::Kitty},
  };
  for (const auto& c : cases) {
    state.settings.inline_images = c.mode;
    state.settings.colours = c.colours;
    state.terminal_check.report.graphics_ruled_out = c.ruled_out;
    EXPECT_EQ(ImageState::frame_protocol(state, ImageProtocol::Kitty), c.expected)
        << int(c.mode) << " " << int(c.colours) << " " << c.ruled_out;
  }
}

TEST_F(ImageStateTest, RequestsArePreparedOnceAndLookedUp) {
  ImageState images(io.get_executor(), Picker{}, Picker{}, false);
  state.settings.colours = app::ColourMode::Truecolor;
  images.frame_protocol_apply(state);
  EXPECT_EQ(images.inline_image_protocol(), std::uint8_t(ImageProtocol::Halfblocks));
  EXPECT_FALSE(images.images_cover_text());
  EXPECT_EQ(images.cell_pixel_size(), (tui::Size{10, 20}));
  const views::ImageRequest key{picture_file("a.png"), 4, 2, 0};
  const views::ImageRequest other{temp.dir().string() + "//a.png", 4, 2, 0};  // the same file
  // The two paths are spelled differently but name one file, so they must share one job; the
  // lookup through the second spelling below shows that they share the cache entry as well.
  images.prepare_spawn({key, other});
  EXPECT_EQ(images.in_flight(), 1u);
  images.prepare_spawn({key});  // still in flight: not again
  collect(images, 1);
  EXPECT_EQ(images.in_flight(), 0u);
  EXPECT_TRUE(std::holds_alternative<const views::PreparedPicture*>(images.prepared_image(other)));
  images.prepare_spawn({key});  // cached: nothing starts
  EXPECT_EQ(images.in_flight(), 0u);
  // The size is part of the key: a picture prepared for 4 columns does not serve a request for 5.
  EXPECT_TRUE(std::holds_alternative<views::ImageNotPrepared>(images.prepared_image({key.path, 5, 2, 0})));
}

// A failed job still delivers a result, and the failure is cached like a picture. That is what
// keeps the second prepare_spawn from starting work again on a file already known to be unusable.
TEST_F(ImageStateTest, AFileThatIsNoPictureIsMarkedUnusable) {
  ImageState images(io.get_executor(), Picker{}, Picker{}, false);
  std::ofstream(temp.dir() / "x.txt") << "text";
  const views::ImageRequest key{(temp.dir() / "x.txt").string(), 4, 2, 0};
  images.prepare_spawn({key});
  collect(images, 1);
  EXPECT_TRUE(std::holds_alternative<views::ImageUnusable>(images.prepared_image(key)));
  images.prepare_spawn({key});
  EXPECT_EQ(images.in_flight(), 0u);
}

// Pictures wait for room in the budget they are prepared within. One larger than the whole
// budget is prepared alone, and a picture whose decode fails gives its room back: the pictures
// after it, each larger than the budget too, are still prepared.
TEST_F(ImageStateTest, PicturesArePreparedWithinTheirBudget) {
  // One byte is less than any picture here needs, so each of them counts as larger than the whole
  // budget and has to be prepared alone.
  const auto budget = std::make_shared<rt::MemoryBudget>(1);
  ImageState images(io.get_executor(), Picker{}, Picker{}, false, budget);
  std::string broken = *image_encode_png(testing::picture());
  // The four added skip the chunk's name, so the first byte of its data is overwritten and the
  // header in front stays intact.
  broken[broken.find("IDAT") + 4] = '\0';  // no zlib stream: measured from its header, refused by the decoder
  std::ofstream(temp.dir() / "broken.png", std::ios::binary) << broken;
  const views::ImageRequest failing{(temp.dir() / "broken.png").string(), 4, 2, 0};
  // The broken picture is asked first so that the three behind it depend on the room it gives
  // back.
  std::vector<views::ImageRequest> requests{failing};
  for (const char* name : {"a.png", "b.png", "c.png"}) requests.push_back({picture_file(name), 4, 2, 0});
  images.prepare_spawn(requests);
  collect(images, requests.size());
  EXPECT_TRUE(std::holds_alternative<views::ImageUnusable>(images.prepared_image(failing)));
  for (std::size_t i = 1; i < requests.size(); ++i)
    EXPECT_TRUE(std::holds_alternative<const views::PreparedPicture*>(images.prepared_image(requests[i])));
  // Every picture's room is back once its job on the pool is done.
  run_until([&] { return budget->held() == 0; });
  EXPECT_EQ(budget->waiting(), 0u);
}

// After a clear, the pictures asked before it that still wait for room give up their places: the
// pictures asked after it are given room, in the order asked, and the others never.
TEST_F(ImageStateTest, AClearGivesUpThePicturesStillWaitingForRoom) {
  const auto budget = std::make_shared<rt::MemoryBudget>(1);  // one picture at a time
  ImageState images(io.get_executor(), Picker{}, Picker{}, false, budget);
  // Takes the entire budget before anything is asked, which keeps the requests below in the queue
  // for as long as the test needs.
  auto holding = rt::block_on(io, budget->reserve(1));  // until released, every picture waits
  ASSERT_TRUE(holding);
  std::vector<views::ImageRequest> before;
  for (const char* name : {"a.png", "b.png", "c.png"}) before.push_back({picture_file(name), 4, 2, 0});
  images.prepare_spawn(before);
  // A request joins the queue only after it has been measured on the pool, so the clear has to
  // wait until all three are really there.
  run_until([&] { return budget->waiting() == 3; });
  images.cache_clear();
  io.restart();
  // The waiting requests leave the queue when the loop next runs, not within cache_clear itself,
  // and one pass must be enough for all three.
  io.poll();
  ASSERT_EQ(budget->waiting(), 0u);
  // Asked one at a time, each measured (on the pool) and waiting before the next is asked.
  std::vector<views::ImageRequest> after;
  for (const char* name : {"d.png", "e.png"}) {
    after.push_back({picture_file(name), 4, 2, 0});
    images.prepare_spawn({after.back()});
    // The count goes to 1 and then to 2, which fixes the places of d.png and e.png in the queue.
    run_until([&] { return budget->waiting() == after.size(); });
  }
  holding->release();
  std::vector<std::string> prepared;
  // Kept in a named variable because the coroutine uses its captures while it is suspended; the
  // lambda has to outlive the block_on call.
  auto receiving = [&]() -> rt::Task<void> {
    for (std::size_t i = 0; i < after.size(); ++i) {
      auto next = images.results().recv();
      auto result = co_await std::move(next);
      if (!result) co_return;
      prepared.push_back(result->key.path);
      images.result_store(std::move(*result));
    }
  };
  ASSERT_TRUE(rt::block_on(io, receiving()));
  // Room is granted in the order asked, but a job gives its room back before its result is reported,
  // so the second picture may be reported first: only which pictures arrive counts here.
  std::sort(prepared.begin(), prepared.end());
  EXPECT_EQ(prepared, (std::vector<std::string>{after[0].path, after[1].path}));
  for (const auto& request : after)
    EXPECT_TRUE(std::holds_alternative<const views::PreparedPicture*>(images.prepared_image(request)));
  run_until([&] { return budget->held() == 0; });
  EXPECT_EQ(budget->waiting(), 0u);
  // With both pictures received and no room held, a result left in the channel could only come
  // from a request that the clear should have ended.
  EXPECT_FALSE(images.results().try_recv());
}

TEST_F(ImageStateTest, ResultsOfAnEarlierGenerationAreDropped) {
  ImageState images(io.get_executor(), Picker{ImageProtocol::Kitty, FontSize{}, false}, Picker{}, true);
  state.settings.colours = app::ColourMode::Truecolor;
  images.frame_protocol_apply(state);
  const views::ImageRequest key{picture_file("a.png"), 4, 2, std::uint8_t(ImageProtocol::Kitty)};
  images.prepare_spawn({key});
  // Takes the result out of the channel without storing it, which leaves it in hand while the
  // settings change. There are two layers to check: whether the loop finished, and whether a
  // result came.
  auto arrived = rt::block_on(io, images.results().recv());
  ASSERT_TRUE(arrived && *arrived);
  // Before it is stored, the setting changes to sixel: another protocol, the cache is cleared.
  state.settings.inline_images = app::InlineImages::Sixel;
  images.frame_protocol_apply(state);
  EXPECT_EQ(images.generation(), 1u);
  // The change of protocol forgets the running jobs at once, although the result of this one has
  // not been stored yet.
  EXPECT_EQ(images.in_flight(), 0u);
  images.result_store(std::move(**arrived));
  // The result was made for the generation before the change, so storing it must have no effect;
  // otherwise a kitty picture would enter the cache after the switch to sixel.
  EXPECT_EQ(images.cached(), 0u);
  // The same protocol again keeps the cache; a requested clear empties it anyway.
  images.frame_protocol_apply(state);
  EXPECT_EQ(images.generation(), 1u);
  state.redraw_requested = true;
  images.frame_protocol_apply(state);
  EXPECT_EQ(images.generation(), 2u);
}

TEST_F(ImageStateTest, TheLeastRecentlyUsedOfThirtyTwoGoes) {
  ImageState images(io.get_executor(), Picker{}, Picker{}, false);
  const std::string path = picture_file("a.png");
  std::vector<views::ImageRequest> keys;
  // Only the width differs, from 1 to 32 columns, which makes 32 separate entries out of a single
  // file.
  for (std::uint16_t i = 1; i <= 32; ++i) keys.push_back({path, i, 1, 0});
  images.prepare_spawn(keys);
  collect(images, 32);
  EXPECT_EQ(images.cached(), 32u);
  // Results arrive in any order: look them all up in order, then the first again, which makes the
  // second the one used longest ago.
  for (const auto& key : keys) (void)images.prepared_image(key);
  (void)images.prepared_image(keys[0]);
  // 40 columns is a key not yet in the cache, so storing it as the 33rd entry forces one out. The
  // entry to go must be keys[1], since looking up a picture counts as using it.
  images.prepare_spawn({{path, 40, 1, 0}});
  collect(images, 1);
  EXPECT_EQ(images.cached(), 32u);
  EXPECT_TRUE(std::holds_alternative<const views::PreparedPicture*>(images.prepared_image(keys[0])));
  EXPECT_TRUE(std::holds_alternative<views::ImageNotPrepared>(images.prepared_image(keys[1])));
}

TEST_F(ImageStateTest, KittyPicturesThatLeaveTheFrameAreDeleted) {
  ImageState images(io.get_executor(), Picker{ImageProtocol::Kitty, FontSize{8, 16}, false}, Picker{}, true);
  state.settings.colours = app::ColourMode::Truecolor;
  images.frame_protocol_apply(state);
  EXPECT_TRUE(images.images_cover_text());
  EXPECT_EQ(images.cell_pixel_size(), (tui::Size{8, 16}));
  const views::ImageRequest key{picture_file("a.png"), 2, 1, std::uint8_t(ImageProtocol::Kitty)};
  images.prepare_spawn({key});
  collect(images, 1);
  auto lookup = images.prepared_image(key);
  // The pointer leads into the cache, so it is used only while nothing is stored or cleared.
  // std::get throws if the lookup found no picture.
  const auto* picture = std::get<const views::PreparedPicture*>(lookup);
  auto buffer = tui::Buffer::empty({0, 0, 4, 2});
  picture->render(0, 0, buffer.area(), buffer, app::theme::ColourDepth::Truecolor);
  // frame_end closes a frame: it compares the pictures drawn since the last call with those of the
  // frame before and returns the bytes that delete the ones no longer drawn. In the first frame
  // there is nothing to delete.
  EXPECT_EQ(images.frame_end(), "");
  picture->render(0, 1, buffer.area(), buffer, app::theme::ColourDepth::Truecolor);
  EXPECT_EQ(images.frame_end(), "");  // drawn again: it stays
  const std::string& bytes = buffer.cell({0, 1})->symbol;
  // The id is chosen by the code under test, so it is read back from the sequence: three
  // characters past `,i=` and up to the next comma.
  const auto id_at = bytes.find(",i=") + 3;
  const std::string id = bytes.substr(id_at, bytes.find(',', id_at) - id_at);
  EXPECT_EQ(images.frame_end(), "\x1b_Ga=d,d=i,q=2,i=" + id + ",p=1\x1b\\");  // not drawn: deleted
  // A deletion is sent once; the picture is then forgotten and later frames stay silent.
  EXPECT_EQ(images.frame_end(), "");
}

TEST_F(ImageStateTest, ProbeAnswersSetProtocolAndCell) {
  ImageState images(io.get_executor(), Picker{}, Picker{}, false);
  state.settings.colours = app::ColourMode::Truecolor;
  EXPECT_TRUE(image_probe_due(state, images, {}, true, false));
  EXPECT_FALSE(image_probe_due(state, images, {}, false, false));
  // A probe without an answer changes no method but still records the terminal as asked. That is
  // why the same terminal is not due again, while a list with a second, unknown one is.
  images.probe_apply(Probe{}, {"/dev/pts/1"}, table({}));
  EXPECT_EQ(images.detected(), ImageProtocol::Halfblocks);  // unanswered: unchanged
  EXPECT_FALSE(image_probe_due(state, images, {"/dev/pts/1"}, true, false));
  EXPECT_TRUE(image_probe_due(state, images, {"/dev/pts/1", "/dev/pts/2"}, true, false));
  images.probe_apply(Probe{ImageProtocol::Sixel, FontSize{9, 18}, true, std::nullopt, {}}, {"/dev/pts/1"}, table({}));
  EXPECT_EQ(images.detected(), ImageProtocol::Sixel);
  EXPECT_EQ(images.live_picker(), (Picker{ImageProtocol::Sixel, FontSize{9, 18}, false}));
  EXPECT_EQ(images.graphics_answer(), app::GraphicsProtocol::Sixel);
  state.settings.inline_images = app::InlineImages::Halfblocks;
  // With half-blocks chosen no answer could change the method, so even a terminal that was never
  // asked is left alone.
  EXPECT_FALSE(image_probe_due(state, images, {"/dev/pts/9"}, true, false));
}

TEST_F(ImageStateTest, StartsUnprobedWithHalfblocksOrTheChosenMethodsGuess) {
  // Before the terminal answers: half-blocks for "auto", the terminal name's guess for a method the
  // setting chose; never probed, so the loop asks the terminal once the run has started.
  struct Case {
    app::InlineImages setting;
    std::map<std::string, std::string> env;
    ImageProtocol detected;
  };
  // Covers both sides of the guess: "auto" stays on half-blocks although the name points to kitty,
  // and sixel with an empty environment has no guess to use and falls back to half-blocks.
  const Case cases[] = {
      {app::InlineImages::Auto, {{"TERM", "xterm-kitty"}}, ImageProtocol::Halfblocks},
      {app::InlineImages::Halfblocks, {}, ImageProtocol::Halfblocks},
      {app::InlineImages::Kitty, {{"TERM", "xterm-kitty"}}, ImageProtocol::Kitty},
      {app::InlineImages::Sixel, {}, ImageProtocol::Halfblocks},
  };
  state.settings.colours = app::ColourMode::Truecolor;
  for (const auto& c : cases) {
    // Adds the setting to each failure message, since the checks below carry none of their own.
    SCOPED_TRACE(static_cast<int>(c.setting));
    state.settings.inline_images = c.setting;
    auto images = image_state_initial(io.get_executor(), state, table(c.env));
    ASSERT_TRUE(images);
    EXPECT_EQ(images->detected(), c.detected);
    EXPECT_FALSE(images->probed());
    EXPECT_EQ(image_probe_due(state, *images, {}, true, false), c.setting != app::InlineImages::Halfblocks);
  }
}

}  // namespace
}  // namespace ovla::system
