// Whole frames of one conversation with every kind of message, in both layouts and densities, at
// 80×24 and 250×70.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "app/views/root_view.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using platform::tui::testing::rows_are;

const ConversationId team = ConversationId::group(group_id(9));

AppState conversation_state() {
  AppState state = base_state();
  state.groups[group_id(9)] = GroupInfo{"Weekend trip", {me, alice, bob, carol}};
  ConversationRow r = row(team);
  r.state.pinned = 0;
  state.conversations.push_back(r);
  state.conversations.push_back(row(ConversationId::direct(alice), noon_ms - day_ms));
  state.conversations.back().unread_count = 2;
  state.conversations.push_back(row(ConversationId::direct(bob), noon_ms - 2 * day_ms));

  std::vector<core::MessageRecord> m;
  const std::uint64_t saturday = noon_ms - 3 * day_ms;  // Saturday 11 May
  m.push_back(message(team, alice, saturday, "Who's in for Sunday? 🏔️ 日本語 too"));
  m.push_back(message(team, alice, saturday + minute_ms, "Route: https://maps.example.com/route/42"));
  m.back().reactions = {{"👍", bob}, {"👍", carol}, {"❤️", me}};
  m.push_back(outgoing(team, saturday + 2 * minute_ms, "Count me in", core::MessageStatus::Read));
  m.back().quote = core::QuoteRecord{saturday, alice, "Who's in for Sunday?"};
  const std::uint64_t yesterday = noon_ms - day_ms;
  m.push_back(message(team, bob, yesterday, "Forgot the map, sorry"));
  m.back().deleted = true;
  m.push_back(message(team, bob, yesterday + minute_ms, std::nullopt));
  core::AttachmentRecord file;
  file.backend_id = "att-1";
  file.content_type = "application/pdf";
  file.file_name = "tickets.pdf";
  file.size = 250000;
  m.back().attachments.push_back(file);
  m.push_back(message(team, carol, yesterday + 30 * minute_ms, "hey \uFFFC, edited plan"));
  m.back().mentions.push_back({4, 3, me});
  m.back().edited_at = yesterday + 31 * minute_ms;
  m.push_back(outgoing(team, noon_ms - 50 * minute_ms, "sending", core::MessageStatus::Sending));
  m.push_back(outgoing(team, noon_ms - 49 * minute_ms, "sent", core::MessageStatus::Sent));
  m.push_back(outgoing(team, noon_ms - 48 * minute_ms, "delivered", core::MessageStatus::Delivered));
  m.push_back(outgoing(team, noon_ms - 47 * minute_ms, "failed", core::MessageStatus::Failed));
  m.push_back(message(team, alice, noon_ms - 5 * minute_ms, std::nullopt));
  core::AttachmentRecord voice;
  voice.backend_id = "voice-7";
  voice.content_type = "audio/aac";
  voice.voice_note = true;
  voice.duration_secs = 42;
  voice.size = 20480;
  voice.status = core::AttachmentStatus::downloaded("/data/voice.aac");
  voice.transcript = "see you at the station";
  voice.transcript_source = core::TranscriptSource::Local;
  m.back().attachments.push_back(voice);
  open(state, team, m);
  state.open->first_unseen = MessageKey{noon_ms - 5 * minute_ms, alice};
  return state;
}

tui::Buffer frame(const AppState& state, std::uint16_t w, std::uint16_t h) {
  const theme::Theme theme = theme::theme_default_dark();
  tui::Buffer buffer = tui::Buffer::empty({0, 0, w, h});
  tui::Frame f(buffer);
  HitAreas hits;
  const ViewContext context = context_at(theme);
  root_view(hits, f, state, context);
  return buffer;
}

// The cells x .. x + width − 1 of row y as text (a wide symbol once), trailing spaces removed,
// with each run of four or more spaces written as "{n}".
std::string pane_row(const tui::Buffer& buffer, std::uint16_t x, std::uint16_t y, std::uint16_t width) {
  std::string text;
  for (std::uint16_t c = x; c < x + width;) {
    const tui::Cell* cell = buffer.cell({c, y});
    text += cell->shown_symbol();
    c += std::max<std::uint16_t>(tui::cell_width(*cell), 1);
  }
  text = trimmed(std::move(text));
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j - i >= 4) {
      out += "{" + std::to_string(j - i) + "}";
      i = j;
    } else if (j > i) {
      out.append(j - i, ' ');
      i = j;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::vector<std::string> pane_rows(const tui::Buffer& buffer) {
  std::vector<std::string> out;
  for (std::uint16_t y = 0; y < buffer.area().height; ++y)
    out.push_back(pane_row(buffer, 30, y, buffer.area().width - 30));
  return out;
}

void dump(const std::vector<std::string>& rows) {
  for (const std::string& r : rows) {
    std::string escaped;
    for (char ch : r) {
      if (ch == '"' || ch == '\\') escaped += '\\';
      escaped += ch;
    }
    std::cout << "      \"" << escaped << "\",\n";
  }
}

struct Golden {
  MessageLayout layout;
  MessageDensity density;
  BubbleStyle style;
  std::vector<std::string> small;  // 80×24, whole rows
  std::vector<std::string> wide;   // 250×70, the messages pane
};

#include "app/views/tests/conversation_frames_expected.inc"

TEST(ConversationFrames, EveryLayoutAndDensityAtBothSizes) {
  AppState state = conversation_state();
  const bool print = std::getenv("OVLA_DUMP_FRAMES") != nullptr;
  for (const Golden& g : golden_frames) {
    state.settings.layout = g.layout;
    state.settings.density = g.density;
    state.settings.bubble_style = g.style;
    const tui::Buffer small = frame(state, 80, 24);
    const tui::Buffer wide = frame(state, 250, 70);
    if (print) {
      std::cout << "  {MessageLayout::" << (g.layout == MessageLayout::Irc ? "Irc" : "Bubbles")
                << ", MessageDensity::" << (g.density == MessageDensity::Compact ? "Compact" : "Comfortable")
                << ", BubbleStyle::" << (g.style == BubbleStyle::Rounded ? "Rounded" : "Bar") << ",\n     {\n";
      dump(tui::rows_text(small));
      std::cout << "     },\n     {\n";
      dump(pane_rows(wide));
      std::cout << "     }},\n";
      continue;
    }
    EXPECT_TRUE(rows_are(small, g.small)) << int(g.layout) << " " << int(g.density) << " " << int(g.style);
    EXPECT_EQ(pane_rows(wide), g.wide) << int(g.layout) << " " << int(g.density) << " " << int(g.style);
  }
}

const tui::Cell* find_cell(const tui::Buffer& buffer, std::string_view row_text, std::string_view symbol) {
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
    if (tui::row_text(buffer, y).find(row_text) == std::string::npos) continue;
    for (std::uint16_t x = 0; x < buffer.area().width; ++x) {
      if (buffer.cell({x, y})->symbol == symbol) return buffer.cell({x, y});
    }
  }
  return nullptr;
}

TEST(ConversationFrames, BubbleColoursAndMarks) {
  AppState state = conversation_state();
  const theme::Theme theme = theme::theme_default_dark();
  state.settings.bubble_style = BubbleStyle::Bar;
  tui::Buffer buffer = frame(state, 250, 70);
  struct Case {
    std::string_view row, symbol;
    tui::Colour fg, bg;
    tui::Modifier modifiers;
  };
  const tui::Modifier none = tui::Modifier::None;
  for (const Case& c : {
           Case{"sending", "◌", theme.text_muted, theme.surface_tinted, none},
           Case{"sending", "┃", theme.primary, theme.surface_tinted, none},
           Case{"delivered", "✓", theme.text_muted, theme.surface_tinted, none},
           Case{"Count me in", "✓", theme.accent, theme.surface_tinted, none},
           Case{"failed", "!", theme.error, theme.surface_tinted, none},
           Case{"hey @You", "@", theme.accent, theme.surface, tui::Modifier::Bold | tui::Modifier::Reversed},
           Case{"hey @You", "┃", theme.name_colours[4], theme.surface, none},
           Case{"This message was deleted", "T", theme.text_muted, theme.surface, tui::Modifier::Italic},
           Case{"tickets.pdf", "t", theme.secondary, theme.surface, none},
           Case{" Carol", "C", theme.name_colours[4], tui::Colour::reset(), tui::Modifier::Bold},
           Case{"👍 2", "2", theme.text_muted, tui::Colour::reset(), none},
           Case{"new messages", "n", theme.info, tui::Colour::reset(), none},
           Case{"Yesterday", "Y", theme.text_muted, tui::Colour::reset(), none},
       }) {
    const tui::Cell* cell = find_cell(buffer, c.row, c.symbol);
    ASSERT_NE(cell, nullptr) << c.row;
    EXPECT_EQ(cell->fg, c.fg) << c.row << " " << c.symbol;
    EXPECT_EQ(cell->bg, c.bg) << c.row << " " << c.symbol;
    EXPECT_EQ(cell->modifiers, c.modifiers) << c.row << " " << c.symbol;
  }
  // Rounded caps: the half discs in the bubble colour, on the terminal's background.
  state.settings.bubble_style = BubbleStyle::Rounded;
  state.settings.density = MessageDensity::Comfortable;
  buffer = frame(state, 250, 70);
  const tui::Cell* cap = find_cell(buffer, "sending", "\uE0B6");
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->fg, theme.surface_tinted);
  EXPECT_EQ(cap->bg, tui::Colour::reset());
  const tui::Cell* corner = find_cell(buffer, "", "\U0001FBEE");
  ASSERT_NE(corner, nullptr);
  EXPECT_EQ(corner->fg, theme.surface_tinted);  // the first canvas bubble: "Count me in" with its quote
}

TEST(ConversationFrames, TheSystemThemeDrawsBarsWithoutPadding) {
  AppState state = conversation_state();
  state.settings.bubble_style = BubbleStyle::Rounded;  // the terminal palette always draws bars
  const theme::Theme* system = nullptr;
  for (const theme::Theme& t : theme::builtin_themes()) {
    if (t.name == "system") system = &t;
  }
  ASSERT_NE(system, nullptr);
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 80, 24});
  tui::Frame f(buffer);
  HitAreas hits;
  const ViewContext context = context_at(*system);
  root_view(hits, f, state, context);
  const std::vector<std::string> rows = tui::rows_text(buffer);
  EXPECT_EQ(rows[16], "│                            ││ ┃❝see you at the station❞ [local]              │");
  for (const std::string& r : rows) {
    EXPECT_EQ(r.find("\uE0B4"), std::string::npos) << r;
    EXPECT_EQ(r.find("\U0001FBEE"), std::string::npos) << r;
  }
  // Muted text is dim as well.
  const tui::Cell* mark = find_cell(buffer, "sending", "◌");
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(tui::contains(mark->modifiers, tui::Modifier::Dim));
}

}  // namespace
}  // namespace ovla::app::views
