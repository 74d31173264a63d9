/*
 * Checks the picture viewers and the About box as overlay_view draws them into an off-screen
 * buffer, and the arithmetic of preview_fit by itself. A test sets state.overlay to choose what is
 * drawn; the viewer tests also give the context a FakeImages to answer for pictures. HitAreas
 * works in both directions: a message area set beforehand decides where the attachment box goes,
 * and the draw leaves its image requests there. Expected rows are cut out with region_rows, so
 * their index counts from the top border of the box.
 */
#include "app/views/previews.hpp"

#include <gtest/gtest.h>

#include "app/views/about.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

// viewer_state builds its message from the same time and sender, which is how the overlay finds it
// by this key.
const MessageKey key{noon_ms, alice};

TEST(PreviewFit, KeepsTheShapeAndCentres) {
  struct Case {
    const char* name;
    std::uint16_t columns, rows;
    tui::Size cell;
    std::optional<std::uint32_t> width, height;
    PreviewFit fit;
  };
  // A fit reads column, row, columns, rows. In the first case 40 x 20 cells of 10 x 20 pixels are
  // 400 x 400 pixels; 1000 x 500 shrinks to 400 x 200, or 40 columns by 10 rows, with (20 - 10) /
  // 2 = 5 rows above. Odd remainders round down: the sliver starts at (20 - 1) / 2 = 9. In the
  // last case a side of the area in pixels, 65535 x 65535, times a side of the picture comes to
  // just under 2^64, past the signed 64-bit range.
  const Case cases[] = {
      {"wide picture fitted to the width", 40, 20, {10, 20}, 1000, 500, {0, 5, 40, 10}},
      {"tall picture fitted to the height", 40, 20, {10, 20}, 100, 1000, {18, 0, 4, 20}},
      {"unknown size fills the area", 40, 20, {10, 20}, std::nullopt, 500, {0, 0, 40, 20}},
      {"a zero dimension fills the area", 40, 20, {10, 20}, 0, 500, {0, 0, 40, 20}},
      {"a sliver keeps one row", 40, 20, {10, 20}, 4000000000u, 1, {0, 9, 40, 1}},
      {"a needle keeps one column", 40, 20, {10, 20}, 1, 4000000000u, {19, 0, 1, 20}},
      {"cells of zero pixels count as one", 40, 20, {0, 0}, 100, 100, {10, 0, 20, 20}},
      {"the largest sizes", 65535, 65535, {65535, 65535}, 4294967295u, 4294967295u, {0, 0, 65535, 65535}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preview_fit(c.columns, c.rows, c.cell, c.width, c.height), c.fit) << c.name;
  }
}

AppState viewer_state(core::AttachmentRecord attachment) {
  AppState state = base_state();
  // Qualified because the variable hides the function: inside its own initializer the bare name
  // already means the record.
  core::MessageRecord message = views::testing::message(chat, alice, noon_ms, std::nullopt);
  message.attachments = {std::move(attachment)};
  open(state, chat, {message});
  // Index 0 is the single attachment given to the message above.
  state.overlay = Overlay{Overlay::AttachmentViewer{0, key}};
  return state;
}

core::AttachmentRecord downloaded_photo() {
  core::AttachmentRecord a;
  a.content_type = "image/jpeg";
  a.file_name = "photo.jpg";
  a.width = 800;
  a.height = 600;
  // The viewer both prints this path and asks for the picture by it.
  a.status = core::AttachmentStatus::downloaded("/data/photo.jpg");
  return a;
}

TEST(AttachmentView, CentredOverTheMessagesAt80x24) {
  const AppState state = viewer_state(downloaded_photo());
  const theme::Theme theme = named_theme();
  FakeImages images;
  ViewContext context = context_at(theme);
  // The context holds a pointer, so images has to live until the last draw.
  context.images = &images;
  HitAreas hits;
  // Set before the draw, which centres the box in this area instead of the whole screen.
  hits.message_area = tui::Rect{30, 1, 50, 20};
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  // 46 x 18 at (32, 2); the picture (not prepared yet) asked for once at its fitted size.
  const std::vector<std::string> rows = region_rows(buffer, {32, 2, 46, 18});
  EXPECT_EQ(rows[0], "╭ photo.jpg (800×600) ───────────────────────╮");
  // The 16 inside rows are 14 for the picture, one for the path and one for the keys. Row 1 + 14 /
  // 2 = 8 is the middle of the picture rows.
  EXPECT_EQ(rows[8], "│               loading image…               │");
  EXPECT_EQ(rows[15], "│/data/photo.jpg                             │");
  // The keys need 45 cells and the inside has 44, so the last letter is cut off without an
  // ellipsis.
  EXPECT_EQ(rows[16], "│s save to Downloads · y copy path · Esc clos│");
  ASSERT_EQ(hits.image_requests.size(), 1u);
  EXPECT_EQ(hits.image_requests[0], (ImageRequest{"/data/photo.jpg", 38, 14, 1}));
  // The placeholder covers the fitted columns only: 3 blank columns each side stay the box's.
}

TEST(AttachmentView, At250x70WithoutMessagesAreaAndNotDownloaded) {
  core::AttachmentRecord attachment = downloaded_photo();
  attachment.status = core::AttachmentStatus::remote();
  attachment.file_name.reset();
  // The height stays set: one missing dimension is enough to leave the size out of the title.
  attachment.width.reset();
  const AppState state = viewer_state(attachment);
  FakeImages images;
  const theme::Theme theme = named_theme();
  ViewContext context = context_at(theme);
  context.images = &images;
  HitAreas hits;
  auto buffer = tui::Buffer::empty({0, 0, 250, 70});
  overlay_view(buffer, buffer.area(), state, context, hits);
  // The whole screen: 246 x 68 at (2, 1), titled with the content type, no pixel size.
  const std::vector<std::string> rows = region_rows(buffer, {2, 1, 246, 68});
  EXPECT_TRUE(rows[0].starts_with("╭ image/jpeg ─")) << rows[0];
  EXPECT_NE(rows[33].find("downloading…"), std::string::npos) << rows[33];
  // Row 65 is the path row, blank because a remote attachment has no local file; for the same
  // reason no picture is requested.
  EXPECT_EQ(trimmed(rows[65]), "│" + std::string(244, ' ') + "│");
  EXPECT_TRUE(rows[66].starts_with("│s save to Downloads")) << rows[66];
  EXPECT_TRUE(hits.image_requests.empty());
}

TEST(AttachmentView, LowAreas) {
  const AppState state = viewer_state(downloaded_photo());
  FakeImages images;
  const theme::Theme theme = named_theme();
  ViewContext context = context_at(theme);
  context.images = &images;
  for (const std::uint16_t height : {5, 4}) {
    HitAreas hits;
    hits.message_area = tui::Rect{0, 0, 60, height};
    auto buffer = tui::Buffer::empty({0, 0, 60, height});
    overlay_view(buffer, buffer.area(), state, context, hits);
    const std::vector<std::string> rows = region_rows(buffer, {2, 0, 56, height});
    // Borders, path and keys take four rows and the picture gets what is left. The path is third
    // from the bottom: row 2 of 5, row 1 of 4.
    EXPECT_TRUE(rows[height - 3].starts_with("│/data/photo.jpg")) << height;
    // Five rows: one picture row; four rows: none.
    EXPECT_EQ(hits.image_requests.size(), height == 5 ? 1u : 0u) << height;
  }
  // An attachment index past the end, or a message gone: nothing.
  AppState gone = state;
  // The message has one attachment, so index 1 is past the end and the buffer must equal an
  // untouched one.
  gone.overlay = Overlay{Overlay::AttachmentViewer{1, key}};
  HitAreas hits;
  auto buffer = tui::Buffer::empty({0, 0, 60, 20});
  overlay_view(buffer, buffer.area(), gone, context, hits);
  EXPECT_EQ(tui::frame_text(buffer), tui::frame_text(tui::Buffer::empty({0, 0, 60, 20})));
}

TEST(StagedImage, ShownWhileStaged) {
  AppState state = base_state();
  open(state, chat);
  // The overlay is set while nothing is staged, so the first draw has to leave the buffer blank.
  state.overlay = Overlay{Overlay::StagedImageViewer{}};
  FakeImages images;
  const theme::Theme theme = named_theme();
  ViewContext context = context_at(theme);
  context.images = &images;
  HitAreas hits;
  auto buffer = tui::Buffer::empty({0, 0, 60, 20});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_EQ(tui::frame_text(buffer), tui::frame_text(tui::Buffer::empty({0, 0, 60, 20})));

  // The open() call above is what gives state.open a value here. The escape character in the name
  // has to appear as U+FFFD in the title.
  state.open->staged_attachment = StagedAttachment{"/tmp/paste.png", "image/png", "paste\x1b.png", 10, 64, 32};
  overlay_view(buffer, buffer.area(), state, context, hits);
  const std::vector<std::string> rows = region_rows(buffer, {2, 1, 56, 18});
  EXPECT_EQ(rows[0], "╭ paste\uFFFD.png (64×32) ──────────────────────────────────╮");
  EXPECT_EQ(trimmed(rows[16]), "│Not sent yet · Enter in the input sends it · Esc close│");
  // The palette open and pictures drawn over text: a prepared picture becomes blank cells.
  RecordingPicture picture;
  // From here on the staged path has a prepared picture, and its calls show whether a draw used
  // it.
  images.answers["/tmp/paste.png"] = &picture;
  state.palette = PaletteState{};
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_TRUE(picture.calls.empty());
  state.palette.reset();
  overlay_view(buffer, buffer.area(), state, context, hits);
  // The count covers both draws, so the one call belongs to the draw without the palette.
  EXPECT_EQ(picture.calls.size(), 1u);
}

// Prepares an update notice, with checks on and allowed and a release to announce, so that the
// demo test can show it being left out.
AppState about_state() {
  AppState state = base_state();
  state.config_path = "/home/u/.config/ovla/config.toml";
  state.attachments_dir = "/home/u/.local/share/ovla/attachments";
  state.settings.update_checks = true;
  state.update_state.checks_allowed = true;
  state.update_state.to_announce = Release{Version{9, 1, 0}, 0};
  state.overlay = Overlay{Overlay::About{}};
  return state;
}

TEST(AboutBox, CentredWithTheLogoAt80x24) {
  const AppState state = about_state();
  const theme::Theme theme = named_theme();
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  HitAreas hits;
  overlay_view(buffer, buffer.area(), state, context_at(theme), hits);
  // Twelve lines, 14 rows high; the widest line plus 12 is wider than 76: 78 wide at column 1.
  const std::vector<std::string> rows = region_rows(buffer, {1, 5, 78, 14});
  EXPECT_TRUE(rows[0].starts_with("╭ About ─")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("│            ovla 0.1.7 ")) << rows[1];
  EXPECT_NE(rows[3].find("ovla 9.1.0 is available"), std::string::npos);
  EXPECT_NE(rows[11].find("Config: /home/u/.config/ovla/config.toml"), std::string::npos);
  EXPECT_NE(rows[12].find("Data:   /home/u/.local/share/ovla"), std::string::npos);
  // The logo at column inner left + 1, vertically centred in the 12 inner rows.
  EXPECT_TRUE(rows[3].starts_with("│    ▄█▄     ovla 9.1.0 is available")) << rows[3];
  EXPECT_TRUE(rows[10].starts_with("│ ▄▄▄▄▄▄▄▄▄")) << rows[10];
  // Screen row 6 is rows[1]; columns 14 to 23 are the ten cells of the name and version.
  EXPECT_NE(tui::style_runs(buffer, 6).find("14-23 fg=yellow bg=blue +bold"), std::string::npos)
      << tui::style_runs(buffer, 6);
  // The widest lines are cut a cell before the border, never touching it.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_TRUE(rows[i].ends_with(" │")) << rows[i];
}

TEST(AboutBox, NarrowScreensAndTheDemo) {
  AppState state = about_state();
  // Without the signal backend the prepared update notice is not shown, and the empty config path
  // drops its line: 12 - 2 = 10 lines.
  state.signal_backend = false;
  state.config_path.clear();
  const theme::Theme theme = named_theme();
  auto buffer = tui::Buffer::empty({0, 0, 40, 24});
  HitAreas hits;
  overlay_view(buffer, buffer.area(), state, context_at(theme), hits);
  // 40 columns: 38 wide with the logo and a 24-cell text column; ten lines, 12 rows high.
  std::vector<std::string> rows = region_rows(buffer, {1, 6, 38, 12});
  EXPECT_TRUE(rows[0].starts_with("╭ About")) << rows[0];
  EXPECT_TRUE(rows[11].starts_with("╰")) << rows[11];
  EXPECT_EQ(tui::frame_text(buffer).find("is available"), std::string::npos);
  EXPECT_EQ(tui::frame_text(buffer).find("Config:"), std::string::npos);
  EXPECT_NE(tui::frame_text(buffer).find("▄█▄"), std::string::npos);
  // The inside of 36 less 12 for the logo leaves 24 cells: ten of text and 14 blanks.
  EXPECT_TRUE(rows[1].ends_with("ovla 0.1.7              │")) << rows[1];

  // At 36 columns the box is 34 wide and its inside 32. The logo would leave 20 cells for the
  // text, so it is dropped.
  buffer = tui::Buffer::empty({0, 0, 36, 24});
  overlay_view(buffer, buffer.area(), state, context_at(theme), hits);
  EXPECT_EQ(tui::frame_text(buffer).find("▄█▄"), std::string::npos);
  rows = region_rows(buffer, {1, 6, 34, 12});
  // Without the logo the text keeps a cell from either border.
  EXPECT_TRUE(rows[1].starts_with("│ ovla 0.1.7")) << rows[1];
  // The text has 32 - 2 = 30 cells here; a longer line ends in an ellipsis before the right
  // margin.
  EXPECT_TRUE(rows[7].ends_with("… │")) << rows[7];
}

}  // namespace
}  // namespace ovla::app::views
