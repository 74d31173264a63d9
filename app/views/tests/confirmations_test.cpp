#include "app/views/confirmations.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"
#include "app/views/reaction_picker.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

const MessageKey target{noon_ms, alice};

HitAreas pane_hits(tui::Rect area, std::size_t first, std::size_t last, const MessageKey& key = target) {
  HitAreas hits;
  hits.message_area = area;
  hits.message_rows.resize(area.height);
  for (std::size_t i = first; i <= last && i < area.height; ++i) hits.message_rows[i] = key;
  return hits;
}

tui::Buffer draw(const AppState& state, HitAreas hits, const theme::Theme& theme, tui::Rect screen) {
  auto buffer = tui::Buffer::empty(screen);
  overlay_view(buffer, screen, state, context_at(theme), hits);
  return buffer;
}

TEST(DeleteConfirm, BelowAMessageNearTheTopAt80x24) {
  AppState state = base_state();
  state.overlay = Overlay{Overlay::DeleteConfirmation{target}};
  const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 2, 3), named_theme(), {0, 0, 80, 24});
  EXPECT_TRUE(region_is(buffer, {31, 5, 38, 4},
                        {
                            "╭ Delete message? ───────────────────╮",
                            "│ Delete this message for everyone?  │",
                            "│ Enter / y confirm · Esc / n cancel │",
                            "╰────────────────────────────────────╯",
                        }));
  EXPECT_EQ(tui::style_runs(buffer, 6),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-67 fg=white bg=blue | 68-68 fg=cyan bg=blue | 69-79 default");
  EXPECT_EQ(tui::style_runs(buffer, 7),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-67 fg=gray bg=blue | 68-68 fg=cyan bg=blue | 69-79 default");
}

// A message of the account's still sending: the box says whether the deletion takes its send back
// (not begun) or follows it (the runner has begun it).
TEST(DeleteConfirm, SaysWhatBecomesOfASendStillGoing) {
  const MessageKey mine{noon_ms, me};
  for (const bool started : {false, true}) {
    AppState state = base_state();
    open(state, chat, {outgoing(chat, noon_ms, "oops", core::MessageStatus::Sending)});
    if (started) state.sends_started.insert(noon_ms);
    state.overlay = Overlay{Overlay::DeleteConfirmation{mine}};
    const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 2, 3, mine), named_theme(), {0, 0, 80, 24});
    EXPECT_TRUE(
        region_is(buffer, {31, 5, 38, 5},
                  {
                      "╭ Delete message? ───────────────────╮",
                      "│ Delete this message for everyone?  │",
                      started ? "│ Sending now: deleted right after   │" : "│ Not sent yet: nothing will go out  │",
                      "│ Enter / y confirm · Esc / n cancel │",
                      "╰────────────────────────────────────╯",
                  }));
  }
}

TEST(DeleteConfirm, NarrowPaneCutsTheLinesAt250x70) {
  AppState state = base_state();
  state.overlay = Overlay{Overlay::DeleteConfirmation{target}};
  const tui::Buffer buffer = draw(state, pane_hits({220, 0, 30, 66}, 40, 44), palette_theme(), {0, 0, 250, 70});
  EXPECT_TRUE(region_is(buffer, {221, 36, 28, 4},
                        {
                            "╭ Delete message? ─────────╮",
                            "│ Delete this message for …│",
                            "│ Enter / y confirm · Esc …│",
                            "╰──────────────────────────╯",
                        }));
  EXPECT_NE(tui::style_runs(buffer, 38).find("fg=gray bg=blue +dim"), std::string::npos);
}

TEST(TranscriptionConsent, ShowsWhereAudioGoesWithoutCredentials) {
  AppState state = base_state();
  state.settings.voice.transcribe_url = "https://user:s3cret@api.example.com/v1/audio";
  state.overlay = Overlay{Overlay::TranscriptionConsent{chat, AttachmentKey{target, 0}, 0}};
  const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 10, 11), named_theme(), {0, 0, 80, 24});
  EXPECT_TRUE(region_is(buffer, {31, 4, 39, 7},
                        {
                            "╭ Remote transcription ───────────────╮",
                            "│ Send audio from Alice to:           │",
                            "│ https://api.example.com/v1/audio    │",
                            "│ › Allow for this conversation     1 │",
                            "│   Transcribe this voice note once 2 │",
                            "│   Never for this conversation     3 │",
                            "╰─────────────────────────────────────╯",
                        }));
  EXPECT_EQ(tui::frame_text(buffer).find("s3cret"), std::string::npos);
  EXPECT_EQ(tui::style_runs(buffer, 6),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-64 fg=green bg=blue | 65-68 fg=white bg=blue | 69-69 fg=cyan "
            "bg=blue | 70-79 default");
  EXPECT_NE(tui::style_runs(buffer, 7).find("32-34 fg=yellow bg=magenta +bold"), std::string::npos);

  // A long address is cut; the box stays seven rows high.
  state.settings.voice.transcribe_url = "https://transcription.example.com/" + std::string(80, 'p');
  const tui::Buffer long_url = draw(state, pane_hits({30, 1, 50, 20}, 10, 11), named_theme(), {0, 0, 80, 24});
  const std::vector<std::string> rows = region_rows(long_url, {31, 4, 48, 7});
  EXPECT_TRUE(rows[2].ends_with("p…│")) << rows[2];
  EXPECT_TRUE(rows[6].starts_with("╰")) << rows[6];
}

TEST(TranscriptionConsent, AddressesLoseOnlyTheirCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.openai.com/v1/audio/transcriptions", "https://api.openai.com/v1/audio/transcriptions"},
      {"https://user:pw@host.example/x", "https://host.example/x"},
      {"https://token@host.example", "https://host.example"},
      {"http://a:b@c@host.example:8080/p?q=@x", "http://host.example:8080/p?q=@x"},
      {"user:pw@host.example/path", "host.example/path"},
      {"https://host.example/path/with@sign", "https://host.example/path/with@sign"},
      {"", ""},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(address_without_credentials(address), shown) << address;
}

TEST(ReactionPicker, QuickRowWithTheDefaults) {
  AppState state = base_state();
  core::MessageRecord message = views::testing::message(chat, alice, noon_ms, "hi");
  message.reactions.push_back({"❤", me});  // stored without U+FE0F
  open(state, chat, {message});
  state.overlay = Overlay{Overlay::ReactionPicker{0, target, std::nullopt}};
  const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 10, 11), named_theme(), {0, 0, 80, 24});
  EXPECT_TRUE(region_is(buffer, {31, 8, 48, 3},
                        {
                            "╭ React ───────────────────────────────────────╮",
                            "│ 1 ❤️  2 👍  3 👎  4 😂  5 😮  6 😢  / search │",
                            "╰──────────────────────────────────────────────╯",
                        }));
  // The first choice is selected (bold on the element background) and the account's own reaction
  // (underlined); the others plain.
  EXPECT_EQ(
      tui::style_runs(buffer, 9).substr(0, 150),
      std::string("0-30 default | 31-31 fg=cyan bg=blue | 32-32 fg=white bg=blue | 33-34 fg=gray bg=magenta "
                  "+bold,underlined | 35-37 fg=white bg=magenta +bold,underlined | 38-38 fg=white bg=blue | 39-40 "
                  "fg=gray bg=blue")
          .substr(0, 150));
}

TEST(ReactionPicker, RecentReactionsComeFirst) {
  AppState state = base_state();
  open(state, chat, {views::testing::message(chat, alice, noon_ms, "hi")});
  state.recent_reactions = {"🎉", "👍"};
  state.overlay = Overlay{Overlay::ReactionPicker{9, target, std::nullopt}};
  // Scrolled out of view: the row sits at the bottom-left of the pane.
  const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 30, 30), named_theme(), {0, 0, 80, 24});
  EXPECT_TRUE(
      region_is(buffer, {31, 19, 48, 1}, {"│ 1 🎉  2 👍  3 ❤️  4 👎  5 😂  6 😮  / search │"}));
  EXPECT_EQ(tui::style_runs(buffer, 19).find("magenta"), std::string::npos);
}

TEST(ReactionPicker, SearchKeepsTheSelectionInView) {
  AppState state = base_state();
  open(state, chat, {views::testing::message(chat, alice, noon_ms, "hi")});
  const std::vector<ui::EmojiMatch> results = ui::emoji_search("a", 50);
  ASSERT_EQ(results.size(), 50u);
  state.overlay = Overlay{Overlay::ReactionPicker{15, target, std::string("a")}};
  const tui::Buffer buffer = draw(state, pane_hits({0, 0, 80, 40}, 30, 31), named_theme(), {0, 0, 80, 40});
  std::size_t widest = 22;
  for (const auto& match : results) widest = std::max(widest, emoji_result_width(match, ui::emoji_mode_full));
  const std::uint16_t width = static_cast<std::uint16_t>(widest + 2);
  // Ten result rows (results 7 to 16), the selected one last, above the message.
  const std::vector<std::string> rows = region_rows(buffer, {1, 17, width, 13});
  EXPECT_TRUE(rows[0].starts_with("╭ React ─")) << rows[0];
  EXPECT_TRUE(rows[1].starts_with("│ :a█")) << rows[1];
  EXPECT_TRUE(rows[1].ends_with("16/50 │")) << rows[1];
  EXPECT_TRUE(rows[2].starts_with(std::string("│   ") + std::string(results[6].emoji))) << rows[2];
  EXPECT_TRUE(rows[11].starts_with(std::string("│ › ") + std::string(results[15].emoji))) << rows[11];
  EXPECT_NE(rows[11].find(":" + std::string(results[15].label) + ":"), std::string::npos);
  EXPECT_TRUE(rows[12].starts_with("╰")) << rows[12];
}

TEST(ReactionPicker, SearchWithoutMatches) {
  AppState state = base_state();
  open(state, chat, {views::testing::message(chat, alice, noon_ms, "hi")});
  state.overlay = Overlay{Overlay::ReactionPicker{0, target, std::string("zzqqxx")}};
  const tui::Buffer buffer = draw(state, pane_hits({30, 1, 50, 20}, 10, 11), named_theme(), {0, 0, 80, 24});
  EXPECT_TRUE(region_is(buffer, {31, 7, 24, 4},
                        {
                            "╭ React ───────────────╮",
                            "│ :zzqqxx█             │",
                            "│   No matching emoji  │",
                            "╰──────────────────────╯",
                        }));
}

}  // namespace
}  // namespace ovla::app::views
