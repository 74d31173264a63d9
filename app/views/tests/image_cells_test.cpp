/*
 * Checks what an image cell puts into a text buffer: a placeholder while there is no picture to
 * draw, the picture itself once the image service returns one, and blank cells while it has to be
 * hidden. The fixture's draw passes its buffer, state, hit areas and fake service to image_cell,
 * with a target area of 26 by 10 cells at (2, 1) inside a 30 by 12 buffer filled with 'x'. A cell
 * that still holds 'x' was left untouched. Drawing and requests accumulate in the fixture, so a
 * check that needs a fresh start has to call fill or reset hits first.
 */
#include "app/views/image_cells.hpp"

#include <gtest/gtest.h>

#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

class ImageCells : public ::testing::Test {
 protected:
  theme::Theme theme = named_theme();
  FakeImages images;
  AppState state = base_state();
  HitAreas hits;
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 30, 12});

  void SetUp() override {
    buffer.set_string(0, 0, std::string(30 * 12, 'x'), {});
    fill();
  }
  void fill() {
    for (std::uint16_t y = 0; y < 12; ++y) buffer.set_string(0, y, std::string(30, 'x'), {});
  }
  // Column and top count from the area's corner at (2, 1), so column 3, top -4 and a size of 12 by
  // 10 mean buffer columns 5 to 16 and rows -3 to 6, of which 1 to 6 are visible. A null service
  // selects the fixture's fake; it does not mean a context without one.
  void draw(std::uint16_t column, std::int16_t top, std::uint16_t columns, std::uint16_t rows,
            std::optional<std::string_view> path, bool hide = false, const ImageService* service = nullptr) {
    ViewContext context = context_at(theme);
    context.images = service != nullptr ? service : &images;
    image_cell(buffer, state, context, hits, {2, 1, 26, 10}, column, top, columns, rows, path, hide);
  }
};

TEST_F(ImageCells, PlaceholdersInEveryState) {
  struct Case {
    const char* name;
    // A null path is a picture that has no file yet. A null answer leaves the fake without an
    // entry for the path, which is a different state from an entry that says ImageUnusable.
    std::optional<std::string_view> path;
    std::optional<ImageLookup> answer;
    const char* label_row;
  };
  RecordingPicture unusable_marker;
  const Case cases[] = {
      {"still downloading", std::nullopt, std::nullopt, "xx   downloading…   xxxxxxxxxx"},
      {"not prepared yet", "/p/a.png", std::nullopt, "xx  loading image…  xxxxxxxxxx"},
      {"unusable", "/p/a.png", ImageLookup{ImageUnusable{}}, "xx image unavailab… xxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    fill();
    hits = {};
    images.answers.clear();
    if (c.answer) images.answers["/p/a.png"] = *c.answer;
    // The cell takes columns 2 to 19 and rows 1 to 5, so its label lands on row 1 + 5 / 2 = 3. The
    // label may use 18 - 2 = 16 cells: "downloading…" needs 12 and is centred with 3 blanks on
    // either side, while "image unavailable" needs 17 and is cut to 15 letters and an ellipsis.
    draw(0, 0, 18, 5, c.path);
    const std::vector<std::string> rows = tui::rows_text(buffer);
    EXPECT_EQ(rows[1], "xx                  xxxxxxxxxx") << c.name;
    EXPECT_EQ(rows[3], c.label_row) << c.name;
    EXPECT_EQ(rows[5], "xx                  xxxxxxxxxx") << c.name;
    EXPECT_EQ(rows[6], std::string(30, 'x')) << c.name;
    EXPECT_EQ(tui::style_runs(buffer, 1), "0-1 default | 2-19 fg=white bg=blue | 20-29 default") << c.name;
  }
  // The buffer still shows the last case, whose cut label fills columns 3 to 18; the gray run
  // therefore has exactly the label's width.
  EXPECT_EQ(tui::style_runs(buffer, 3),
            "0-1 default | 2-2 fg=white bg=blue | 3-18 fg=gray bg=blue | 19-19 fg=white bg=blue | 20-29 default");
}

TEST_F(ImageCells, EachPictureIsRequestedOncePerFrame) {
  draw(0, 0, 10, 4, "/p/a.png");
  draw(12, 0, 10, 4, "/p//a.png");  // the same file, written differently
  draw(0, 5, 10, 3, "/p/a.png");    // another size
  // The second draw adds no request because its path is normalised before it is compared. The
  // third does, because the size is part of what makes a request distinct.
  ASSERT_EQ(hits.image_requests.size(), 2u);
  EXPECT_EQ(hits.image_requests[0], (ImageRequest{"/p/a.png", 10, 4, 1}));
  EXPECT_EQ(hits.image_requests[1], (ImageRequest{"/p/a.png", 10, 3, 1}));
}

TEST_F(ImageCells, PreparedPicturesDrawThemselves) {
  RecordingPicture picture;
  images.answers["/p/a.png"] = &picture;
  state.colour_depth = theme::ColourDepth::Indexed256;
  draw(3, -4, 12, 10, "/p/a.png");
  ASSERT_EQ(picture.calls.size(), 1u);
  // The picture receives its unclipped position together with the area. A top clipped to 0 would
  // lose the fact that its first four rows are out of view.
  EXPECT_EQ(picture.calls[0].column, 3);
  EXPECT_EQ(picture.calls[0].top, -4);
  EXPECT_EQ(picture.calls[0].area, (tui::Rect{2, 1, 26, 10}));
  EXPECT_EQ(picture.calls[0].depth, theme::ColourDepth::Indexed256);
  EXPECT_TRUE(hits.image_requests.empty());

  // Hidden under the palette when the protocol draws over text: blank cells of the visible part.
  draw(3, -4, 12, 10, "/p/a.png", true);
  EXPECT_EQ(picture.calls.size(), 1u);
  const std::vector<std::string> rows = tui::rows_text(buffer);
  EXPECT_EQ(rows[1], "xxxxx            xxxxxxxxxxxxx");
  EXPECT_EQ(rows[6], "xxxxx            xxxxxxxxxxxxx");
  EXPECT_EQ(rows[7], std::string(30, 'x'));
  // Half-block pictures stay.
  images.cover = false;
  draw(3, -4, 12, 10, "/p/a.png", true);
  EXPECT_EQ(picture.calls.size(), 2u);
}

TEST_F(ImageCells, OnlyTheVisiblePart) {
  // The top four rows above the area: the placeholder covers the six visible rows only.
  draw(0, -4, 10, 10, std::nullopt);
  std::vector<std::string> rows = tui::rows_text(buffer);
  EXPECT_EQ(rows[1], "xx          xxxxxxxxxxxxxxxxxx");
  // The label is centred in the six visible rows, 1 + 6 / 2 = 4, and not in the ten rows of the
  // whole cell.
  EXPECT_EQ(rows[4], "xx downloa… xxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(rows[6], "xx          xxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(rows[7], std::string(30, 'x'));
  // Cut at the right edge of the area.
  fill();
  // Starting at buffer column 22 and row 9, only 6 columns and 2 rows fit in the area, which
  // leaves 4 cells for the label.
  draw(20, 8, 30, 5, std::nullopt);
  rows = tui::rows_text(buffer);
  EXPECT_EQ(rows[9], "xxxxxxxxxxxxxxxxxxxxxx      xx");
  EXPECT_EQ(rows[10], "xxxxxxxxxxxxxxxxxxxxxx dow… xx");
  EXPECT_EQ(rows[11], std::string(30, 'x'));
  // Nothing at all: beyond the width, wholly above, below, empty sizes, no protocol, no service.
  fill();
  const std::string before = tui::frame_text(buffer);
  draw(26, 0, 5, 5, std::nullopt);
  // The cell's bottom edge is -5 + 5 = 0, which just misses the area's first row; in the next call
  // a top of 10 just misses its last.
  draw(0, -5, 5, 5, std::nullopt);
  draw(0, 10, 5, 5, std::nullopt);
  draw(0, 0, 0, 5, std::nullopt);
  draw(0, 0, 5, 0, std::nullopt);
  FakeImages off;
  off.protocol.reset();
  draw(0, 0, 5, 5, "/p/a.png", false, &off);
  ViewContext context = context_at(theme);
  // This context comes straight from context_at, without the service that draw would set.
  image_cell(buffer, state, context, hits, {2, 1, 26, 10}, 0, 0, 5, 5, "/p/a.png", false);
  image_cell(buffer, state, context, hits, {2, 1, 0, 10}, 0, 0, 5, 5, "/p/a.png", false);
  EXPECT_EQ(tui::frame_text(buffer), before);
  EXPECT_TRUE(hits.image_requests.empty());
}

TEST_F(ImageCells, NarrowPlaceholdersAndPictureCells) {
  // Three cells wide: blank cells, no label.
  draw(0, 0, 3, 2, std::nullopt);
  EXPECT_EQ(tui::rows_text(buffer)[1], "xx   xxxxxxxxxxxxxxxxxxxxxxxxx");
  // A placeholder over cells that held a picture leaves no picture cell behind.
  buffer.set_raw({2, 1, 6, 3}, "\x1b_Gpicture\x1b\\");
  image_placeholder(buffer, {2, 1, 6, 3}, "", theme);
  for (const tui::Cell& cell : buffer.content()) {
    EXPECT_FALSE(cell.raw);
    EXPECT_FALSE(cell.covered);
  }
  // Rectangles reaching past the buffer are clipped.
  image_placeholder(buffer, {25, 10, 100, 100}, "loading image…", theme);
  EXPECT_EQ(tui::rows_text(buffer)[11], "xxxxxxxxxxxxxxxxxxxxxxxxx     ");
}

}  // namespace
}  // namespace ovla::app::views
