/*
 * Checks the text and colours of the conversation info panel, the one-line summary of an
 * attachment, and the hint sentences shown for palette pages. The panel tests fill an AppState,
 * draw it into a 28-column buffer and compare rows, so an optional section such as the phone
 * number shifts the row indexes below it. The hint tests call hint_text directly with a palette
 * section and the state. Several tests keep changing one state between expectations, so their
 * statements depend on the order they stand in.
 */
#include "app/views/info_panel.hpp"

#include <gtest/gtest.h>

#include "app/views/hints.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using platform::tui::testing::rows_are;

class InfoPanelTest : public ::testing::Test {
 protected:
  // The height decides how much of the panel fits, so each test passes just enough rows for what
  // it checks. The width is fixed at 28: two borders and one blank on the left leave 25 cells for
  // text.
  Drawn draw(std::uint16_t h = 24) {
    Drawn d{tui::Buffer::empty({0, 0, 28, h}), {}, {}};
    const ViewContext context = context_at(theme);
    info_panel_view(d.buffer, d.buffer.area(), state, context);
    return d;
  }
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
};

TEST_F(InfoPanelTest, EmptyBoxWithoutAConversation) {
  EXPECT_TRUE(rows_are(draw(3).buffer, {"╭ Info ────────────────────╮", "│                          │",
                                        "╰──────────────────────────╯"}));
}

TEST_F(InfoPanelTest, DirectConversationWithFilesAndLinks) {
  const ConversationId c = ConversationId::direct(alice);
  std::vector<core::MessageRecord> m;
  for (int i = 0; i < 6; ++i) {
    // The six messages repeat three addresses, since i % 3 gives 0, 1, 2, 0, 1, 2. The panel has
    // to list each address once, the most recent first: 2, 1, 0.
    core::MessageRecord msg = message(c, alice, noon_ms - 10 + i, "see https://a.example/" + std::to_string(i % 3));
    core::AttachmentRecord a;
    a.content_type = "text/plain";
    a.file_name = "f" + std::to_string(i) + ".txt";
    a.size = 2048;
    msg.attachments.push_back(a);
    m.push_back(msg);
  }
  core::AttachmentRecord voice;
  voice.content_type = "audio/aac";
  voice.voice_note = true;
  // 3725 seconds are 1 hour, 2 minutes and 5 seconds, read as "1:02:05"; the minutes are padded
  // once there is an hour.
  voice.duration_secs = 3725;
  m.back().attachments.push_back(voice);
  // This is the newest message, so its link would head the list if deleted messages were not left
  // out.
  m.push_back(message(c, alice, noon_ms, "https://deleted.example"));
  m.back().deleted = true;
  open(state, c, m);
  // The reference stays valid for the rest of the test because no conversation is added after this
  // point.
  ConversationRow& r = state.conversations.back();
  r.phone = "+40 700 000 000";
  r.state.archived = true;
  // The conversation is pinned as well as archived, and the List section shows only "Archived".
  r.state.pinned = 1;
  r.state.muted_until = static_cast<std::int64_t>(noon_ms + 2 * 3600000ULL);
  const Drawn d = draw(30);
  // Seven attachments exist but four are listed, although blank rows remain at the bottom, so the
  // limit is a count and not the panel's height. Messages go from newest to oldest, while
  // attachments within one message keep their order: f5.txt comes before the voice note of the
  // same message.
  EXPECT_TRUE(rows_are(
      d.buffer, {"╭ Info ────────────────────╮", "│ Alice                    │", "│ Direct message           │",
                 "│                          │", "│ Phone                    │", "│ +40 700 000 000          │",
                 "│                          │", "│ Notifications            │", "│ Muted until 14:00        │",
                 "│                          │", "│ Disappearing messages    │", "│ Off                      │",
                 "│                          │", "│ List                     │", "│ Archived                 │",
                 "│                          │", "│ Files & media            │", "│ f5.txt · 2.0 KB          │",
                 "│ voice note · 1:02:05     │", "│ f4.txt · 2.0 KB          │", "│ f3.txt · 2.0 KB          │",
                 "│                          │", "│ Links                    │", "│ https://a.example/2      │",
                 "│ https://a.example/1      │", "│ https://a.example/0      │", "│                          │",
                 "│                          │", "│                          │", "╰──────────────────────────╯"}));
  // Row 23 is the first link. Its 19 characters fill columns 2 to 20, and the accent run starts at
  // 1 because it includes the blank after the border.
  EXPECT_TRUE(d.runs(23).starts_with("0-0 fg=" + tui::colour_text(theme.border) + " bg=reset | 1-20 fg=" +
                                     tui::colour_text(theme.accent) + " bg=reset | 21-26 default"))
      << d.runs(23);

  // A mute beyond the date range reads "Muted"; one in the past "On" or "Mentions only".
  r.state.muted_until = INT64_MAX;
  EXPECT_EQ(draw(30).row(8), "│ Muted                    │");
  // One millisecond after the epoch is long past, so the mute has expired and the row falls back
  // to the notify mode.
  r.state.muted_until = 1;
  r.state.notify = NotifyMode::Mentions;
  EXPECT_EQ(draw(30).row(8), "│ Mentions only            │");
}

TEST_F(InfoPanelTest, MuteEndsAreToldFromTodayAndTheTimerIsShown) {
  const ConversationId c = ConversationId::direct(alice);
  open(state, c);
  ConversationRow& r = state.conversations.back();
  const std::uint64_t hour = 3600000ULL;
  struct Case {
    std::uint64_t until;
    std::vector<std::string_view> lines;
  };
  // The frame's time is noon, Tuesday 14 May 2024 (UTC); the panel has 25 cells for a line.
  for (const Case& c : std::vector<Case>{
           {noon_ms + 2 * hour, {"Muted until 14:00"}},
           {noon_ms + 26 * hour, {"Muted until", "tomorrow 14:00"}},
           {noon_ms + 72 * hour, {"Muted until Fri 12:00"}},
           {noon_ms + 20 * 24 * hour, {"Muted until 3 Jun 12:00"}},
           {noon_ms + 400 * 24 * hour, {"Muted until", "18 Jun 2025 12:00"}},
       }) {
    r.state.muted_until = static_cast<std::int64_t>(c.until);
    const Drawn d = draw(12);
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Without a phone number the Notifications heading is on row 4 and its value starts on row
      // 5.
      const std::string row = d.row(5 + i);
      // The text is found by the first blank because the border character takes three bytes in
      // UTF-8, so a column number would not be a byte offset.
      EXPECT_EQ(row.substr(row.find(' ') + 1, c.lines[i].size()), c.lines[i]) << row;
    }
  }
  // With the mute gone its value takes one line again, which puts the timer's value on row 8.
  r.state.muted_until.reset();
  r.expire_timer = 3600;
  EXPECT_EQ(draw(12).row(8), "│ 1 hour                   │");
}

TEST_F(InfoPanelTest, GroupMembersInTheirColours) {
  const ConversationId g = ConversationId::group(group_id(3));
  open(state, g);
  // The group is open but has no entry in state.groups yet; the panel must cope with that and
  // count zero members.
  EXPECT_EQ(draw(8).row(2), "│ Group · 0 members        │");
  state.groups[group_id(3)] = GroupInfo{"Ski \x1b[1mclub with a much longer name", {alice, bob}};
  const Drawn d = draw(12);
  // The escape byte becomes a visible replacement character, so the name can't start a terminal
  // sequence. The cut name uses all 25 cells, 24 and the ellipsis, and so touches the right
  // border.
  EXPECT_EQ(d.row(1), "│ Ski \uFFFD[1mclub with a much…│");
  EXPECT_EQ(d.row(2), "│ Group · 2 members        │");
  EXPECT_EQ(d.row(4), "│ Members                  │");
  EXPECT_EQ(d.row(5), "│ Alice                    │");
  // Columns 1 to 6 are the leading blank and the five letters of "Alice"; the colour ends with the
  // name instead of filling the row.
  EXPECT_TRUE(d.runs(5).find("1-6 fg=" + tui::colour_text(theme.name_colours[2]) + " bg=reset | 7-26 default") !=
              std::string::npos)
      << d.runs(5);
  EXPECT_EQ(d.row(8), "│ Notifications            │");
}

TEST(AttachmentSummary, VoiceNotesFilesAndSizes) {
  core::AttachmentRecord a;
  a.content_type = "audio/aac";
  a.voice_note = true;
  a.duration_secs = 65;
  EXPECT_EQ(attachment_summary(a), "voice note · 1:05");
  // Without a duration the summary falls back to the size, 5000 / 1024 = 4.88, rounded to 4.9 KB,
  // and without either to the bare label.
  a.duration_secs.reset();
  a.size = 5000;
  EXPECT_EQ(attachment_summary(a), "voice note · 4.9 KB");
  a.size.reset();
  EXPECT_EQ(attachment_summary(a), "voice note");
  core::AttachmentRecord f;
  f.content_type = "image/png";
  // The content type stands in for the file name until one is set.
  EXPECT_EQ(attachment_summary(f), "image/png");
  f.file_name = "a.txt";
  f.size = 2048;
  EXPECT_EQ(attachment_summary(f), "a.txt · 2.0 KB");
}

TEST(HintText, PagesAndStates) {
  AppState state = base_state();
  // Builds a section with just a kind and a row. For SettingValues and CustomValue the row number
  // selects the setting, so the numbers below must follow the order of the settings rows.
  const auto page = [](PaletteSection::Kind kind, std::uint8_t row = 0) {
    return PaletteSection{kind, {}, row, {}, {}};
  };
  using Kind = PaletteSection::Kind;
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 14)),
            "Auto: halfblocks — the terminal didn't offer a graphics protocol.");
  state.graphics = GraphicsProtocol::Kitty;
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 14)), "Auto: kitty — detected at startup.");
  // The state still says Kitty, so this shows that a 256-colour depth overrides a detected
  // protocol. The 16-colour setting made next overrides both in turn.
  state.colour_depth = theme::ColourDepth::Indexed256;
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 14)), "Auto: halfblocks — 256 colours (Settings › Colours).");
  state.settings.colours = ColourMode::Colours16;
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 14)), "Images off: 16 colours (Settings › Colours).");
  EXPECT_EQ(hint_text(state, page(Kind::Themes)),
            "16 colours: the system theme is drawn; others need 256 colours or more");
  // The colours setting is still 16 here: a forced protocol gets its own sentence before the
  // colour limits of the automatic choice are considered.
  state.settings.inline_images = InlineImages::Sixel;
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 14)),
            "Forced sixel: compatible terminal + tmux passthrough; no mosh.");
  state.settings.colours = ColourMode::Truecolor;
  EXPECT_EQ(hint_text(state, page(Kind::Themes)), std::nullopt);

  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 16)), std::string(transcription_choice_hint()));
  state.settings.voice.mode = TranscriptionMode::Local;
  state.settings.voice.transcribe_command = "whisper-cli -m x";
  // The probe's name matches the first word of the configured command, and false means it was not
  // found, so the page explains how to install it.
  state.palette_value_text = AppState::ProbedCommand{"whisper-cli", false};
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 16)),
            "whisper-cli isn't installed: brew install whisper-cpp (macOS) or build whisper.cpp");
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 19)),
            "whisper.cpp needs a model file: Custom… and its path (e.g. ~/models/ggml-small.bin).");
  EXPECT_EQ(hint_text(state, page(Kind::SettingValues, 17)), std::nullopt);
  EXPECT_EQ(hint_text(state, page(Kind::CustomValue, 20)),
            "Type a two-letter language code (e.g. ro); empty detects the language.");

  PaletteSection nickname = page(Kind::Nickname);
  nickname.person = alice;
  EXPECT_EQ(hint_text(state, nickname), "Type a nickname (their name: Alice); only ovla shows it. Empty removes it.");
  // Alice's name comes from the state's recipients; for a person without a known name the sentence
  // drops the parenthesis.
  nickname.person = person(77);
  EXPECT_EQ(hint_text(state, nickname), "Type a nickname; only ovla shows it. Empty removes it.");

  // No conversation has been opened yet. Once one with a link is open, the page has something to
  // list and needs no hint.
  EXPECT_EQ(hint_text(state, page(Kind::LinksAndFiles)),
            "No shared links or files in the loaded history of this chat.");
  const ConversationId c = ConversationId::direct(alice);
  open(state, c, {message(c, alice, 1, "see https://x.example")});
  EXPECT_EQ(hint_text(state, page(Kind::LinksAndFiles)), std::nullopt);
  EXPECT_EQ(hint_text(state, page(Kind::Chats)), std::nullopt);
}

// The texts' forms; each obstacle as the real terminal check reports it is followed from the
// check to the hint in TerminalEnv.TheInlineImagesHintNamesWhatTheCheckFound.
TEST(HintText, AutoInlineImagesNameWhatStandsInTheWay) {
  struct Case {
    const char* what;
    std::optional<std::string> obstacle;
    std::string client, terminal;
    // A ruled-out terminal counts for more than the detected protocol: the mixed clients case sets
    // Kitty and still expects halfblocks.
    bool ruled_out;
    GraphicsProtocol graphics;
    // An empty hint means that the exact text is not compared; the loop then checks only that
    // control characters are gone and the detach command is still there.
    std::string hint;
  };
  const Case cases[] = {
      {"another terminal", "another terminal is attached", "/dev/pts/5", "xterm-256color", true, GraphicsProtocol::None,
       "Auto: halfblocks — tmux client /dev/pts/5 is another terminal (xterm-256color). For images, detach it: "
       "tmux detach-client -t /dev/pts/5"},
      {"a client name with controls", "another terminal is attached", "/dev/pts/\x1b[2J", "x\ty", true,
       GraphicsProtocol::None, ""},
      {"no client", "no client attached", "", "", true, GraphicsProtocol::None,
       "Auto: halfblocks — no tmux client was attached when ovla last looked."},
      {"mixed or detached clients", std::nullopt, "", "", true, GraphicsProtocol::Kitty,
       "Auto: halfblocks — mixed or detached tmux clients."},
      {"asking", std::nullopt, "", "", false, GraphicsProtocol::Pending,
       "Auto: halfblocks — asking the terminal about images."},
      {"kitty", std::nullopt, "", "", false, GraphicsProtocol::Kitty, "Auto: kitty — detected at startup."},
      {"sixel", std::nullopt, "", "", false, GraphicsProtocol::Sixel, "Auto: sixel — detected at startup."},
      {"iterm2", std::nullopt, "", "", false, GraphicsProtocol::Iterm2, "Auto: iterm2 — detected at startup."},
      {"no protocol", std::nullopt, "", "", false, GraphicsProtocol::None,
       "Auto: halfblocks — the terminal didn't offer a graphics protocol."},
  };
  const PaletteSection inline_images{PaletteSection::Kind::SettingValues, {}, 14, {}, {}};
  for (const auto& c : cases) {
    // A fresh state for each case keeps one case's report from leaking into the next.
    AppState state = base_state();
    state.terminal_check.report.graphics_obstacle = c.obstacle;
    state.terminal_check.report.obstacle_client = c.client;
    state.terminal_check.report.obstacle_terminal = c.terminal;
    state.terminal_check.report.graphics_ruled_out = c.ruled_out;
    state.graphics = c.graphics;
    const auto hint = hint_text(state, inline_images);
    // Asserted because the hint is dereferenced below; a failure here ends the test with the
    // remaining cases unchecked.
    ASSERT_TRUE(hint) << c.what;
    if (c.hint.empty()) {
      // Names from tmux are shown as text: no escape or tab reaches the terminal.
      EXPECT_EQ(hint->find('\x1b'), std::string::npos) << *hint;
      EXPECT_EQ(hint->find('\t'), std::string::npos) << *hint;
      EXPECT_NE(hint->find("detach-client -t /dev/pts/"), std::string::npos) << *hint;
    } else {
      EXPECT_EQ(*hint, c.hint) << c.what;
    }
  }
}

}  // namespace
}  // namespace ovla::app::views
