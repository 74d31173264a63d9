#pragma once
// Helpers for the tests of the overlays, the palette box, the welcome screen and the pictures: a
// theme of named colours (so style runs read plainly), a cropped view of a buffer, and an image
// service whose answers the test sets.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/theme/theme.hpp"
#include "app/views/view_context.hpp"
#include "platform/text/width.hpp"
#include "platform/tui/buffer.hpp"

namespace ovla::app::views::testing {

namespace tui = platform::tui;

inline theme::Theme named_theme() {
  using tui::Colour;
  using tui::NamedColour;
  theme::Theme t = theme::theme_default_dark();
  t.name = "named";
  t.background = Colour::named(NamedColour::Black);
  t.background_panel = Colour::named(NamedColour::Blue);
  t.background_element = Colour::named(NamedColour::Magenta);
  t.text = Colour::named(NamedColour::White);
  t.text_muted = Colour::named(NamedColour::Gray);
  t.primary = Colour::named(NamedColour::Yellow);
  t.secondary = Colour::named(NamedColour::Green);
  t.accent = Colour::named(NamedColour::LightMagenta);
  t.border = Colour::named(NamedColour::DarkGray);
  t.border_active = Colour::named(NamedColour::Cyan);
  t.success = Colour::named(NamedColour::LightGreen);
  t.warning = Colour::named(NamedColour::LightYellow);
  t.error = Colour::named(NamedColour::Red);
  t.info = Colour::named(NamedColour::LightCyan);
  return t;
}

// The terminal's own palette: highlights reversed, muted text dim.
inline theme::Theme palette_theme() {
  theme::Theme t = named_theme();
  t.terminal_palette = true;
  return t;
}

// The symbols of the cells of `area`, one text per row (a wide symbol stands for its cells).
inline std::vector<std::string> region_rows(const tui::Buffer& buffer, const tui::Rect& area) {
  std::vector<std::string> rows;
  for (std::uint32_t y = area.top(); y < area.bottom(); ++y) {
    std::string row;
    std::size_t skip = 0;
    for (std::uint32_t x = area.left(); x < area.right(); ++x) {
      if (skip > 0) {
        --skip;
        continue;
      }
      const tui::Cell* cell = buffer.cell({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y)});
      if (cell == nullptr) break;
      const std::string_view symbol = cell->raw ? std::string_view(" ") : cell->shown_symbol();
      row += symbol;
      const std::size_t w = platform::text::display_width(symbol);
      skip = w > 0 ? w - 1 : 0;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// EXPECT_TRUE(region_is(buffer, area, {...})): the region's rows, with both sides printed plainly
// on a mismatch.
inline ::testing::AssertionResult region_is(const tui::Buffer& buffer, const tui::Rect& area,
                                            const std::vector<std::string>& expected) {
  const std::vector<std::string> actual = region_rows(buffer, area);
  if (actual == expected) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "region differs\n";
  for (std::size_t i = 0; i < std::max(actual.size(), expected.size()); ++i) {
    const bool same = i < actual.size() && i < expected.size() && actual[i] == expected[i];
    failure << (same ? "  " : "! ") << "want \"" << (i < expected.size() ? expected[i] : "(none)") << "\"\n"
            << (same ? "  " : "! ") << "got  \"" << (i < actual.size() ? actual[i] : "(none)") << "\"\n";
  }
  return failure;
}

// A picture that records how it was asked to draw itself and marks its cells.
class RecordingPicture : public PreparedPicture {
 public:
  struct Call {
    std::uint16_t column;
    std::int16_t top;
    tui::Rect area;
    theme::ColourDepth depth;
  };
  mutable std::vector<Call> calls;
  void render(std::uint16_t column, std::int16_t top, const tui::Rect& area, tui::Buffer& buffer,
              theme::ColourDepth depth) const override {
    calls.push_back({column, top, area, depth});
    (void)buffer;
  }
};

// An image service with settable answers.
class FakeImages : public ImageService {
 public:
  std::optional<std::uint8_t> protocol = 1;
  bool cover = true;
  tui::Size cell{10, 20};
  std::map<std::string, ImageLookup> answers;  // by path; missing: not prepared yet
  mutable std::vector<ImageRequest> asked;

  std::optional<std::uint8_t> inline_image_protocol() const override { return protocol; }
  bool images_cover_text() const override { return cover; }
  tui::Size cell_pixel_size() const override { return cell; }
  ImageLookup prepared_image(const ImageRequest& request) const override {
    asked.push_back(request);
    const auto it = answers.find(request.path);
    return it == answers.end() ? ImageLookup{ImageNotPrepared{}} : it->second;
  }
};

}  // namespace ovla::app::views::testing
