// Outcomes from outside the update step: the update check and its announcement, theme reloads,
// terminal checks, what the event loop learns (the start-up configuration, the graphics answer,
// the frames drawn), clipboard images, folder listings and search results.

#include "app/update/settings_rows.hpp"
#include "app/update/tests/harness.hpp"
#include "platform/log/capture.hpp"

namespace ovla::app::testing {
namespace {

Harness checks_on() {
  Harness h;
  h.load();
  h.state.settings.update_checks = true;
  h.state.signal_backend = true;
  h.state.update_state.checks_allowed = true;
  return h;
}

std::int64_t secs(const Harness& h) { return h.now.unix_ms / 1000; }

TEST(UpdateCheck, StoredStatePlansTheNextCheckOrStartsOne) {
  struct Case {
    std::int64_t checked_ago;
    bool starts;
  };
  for (const Case& c : {Case{11 * 3600, false}, Case{13 * 3600, true}, Case{-60, true}}) {
    Harness h = checks_on();
    const auto effects = h.run(event::UpdateState{event::UpdateState::Stored{secs(h) - c.checked_ago, std::nullopt}});
    EXPECT_EQ(effects, c.starts ? h.lines({"StartUpdateCheck"}) : std::vector<std::string>{}) << c.checked_ago;
    EXPECT_EQ(h.state.update_state.in_flight, c.starts);
    if (!c.starts) {
      EXPECT_EQ(h.state.update_state.next_check_at, h.now.steady + 3600s);
    }
  }
  Harness off;
  off.load();
  EXPECT_TRUE(off.run(event::UpdateState{event::UpdateState::Stored{std::nullopt, std::nullopt}}).empty());
}

TEST(UpdateCheck, NewerReleaseIsAnnouncedOnceWhenAnHourOld) {
  Harness h = checks_on();
  const Release young{{0, 2, 0}, secs(h) - 20 * 60};
  EXPECT_EQ(h.run(event::UpdateState{event::UpdateState::Checked{young}}),
            h.lines({"SaveUpdateState latest=0.2.0@" + std::to_string(young.published_at) +
                     " checked_at=" + std::to_string(secs(h))}));
  EXPECT_FALSE(h.state.update_state.to_announce);
  EXPECT_EQ(h.state.update_state.next_check_at, h.now.steady + 40min);
  EXPECT_EQ(h.footer(), "");

  h.advance(40min);
  EXPECT_EQ(h.run(event::Tick{}), h.lines({"StartUpdateCheck"}));
  h.run(event::UpdateState{event::UpdateState::Checked{young}});
  EXPECT_EQ(h.footer(), "ovla 0.2.0 is available (you have 0.1.7); release notes in Ctrl+P › Commands");
  EXPECT_EQ(h.state.footer.deadline, h.now.steady + 10s);
  h.advance(10s);
  h.run(event::Tick{});
  EXPECT_EQ(h.footer(), "");
  h.run(event::UpdateState{event::UpdateState::Checked{young}});
  EXPECT_EQ(h.footer(), "");  // announced once

  // An announcement due while an error shows is skipped for good; the release stays available.
  h.run(event::StorageFailed{AppError("locked")});
  h.run(event::UpdateState{event::UpdateState::Checked{Release{{0, 3, 0}, secs(h) - 7200}}});
  EXPECT_EQ(h.footer(), "Storage problem: locked");
  EXPECT_EQ(h.state.update_state.to_announce, (Release{{0, 3, 0}, secs(h) - 7200}));

  // A failed check tries again an hour later; the same release as the running one clears it.
  h.run(event::UpdateState{event::UpdateState::Checked{std::unexpected(AppError("offline"))}});
  EXPECT_EQ(h.state.update_state.next_check_at, h.now.steady + 3600s);
  h.run(event::UpdateState{event::UpdateState::Checked{Release{{0, 1, 7}, 0}}});
  EXPECT_FALSE(h.state.update_state.to_announce);
}

TEST(FileChanges, ThemeReloadReportsItsProblemsAndCountsOnlyWhatTheLogHolds) {
  Harness h;
  h.load();
  h.run(event::ThemesChanged{{}});
  EXPECT_EQ(h.footer(), "Themes reloaded");

  h.state.settings.theme = "gone";
  h.run(event::ThemesChanged{{{"themes/bad.json", "{"}, {"themes/worse.json", "[1, 2"}}});
  EXPECT_TRUE(h.footer().starts_with("Themes: ")) << h.footer();
  EXPECT_TRUE(h.footer().ends_with(" (and 2 more in the log)")) << h.footer();
  EXPECT_EQ(h.state.footer.style, 1);
}

TEST(FileChanges, ConfigReadFailureIsShownAsAnError) {
  Harness h;
  h.load();
  EXPECT_TRUE(h.run(event::ConfigFileChanged{std::unexpected(AppError("permission denied"))}).empty());
  EXPECT_EQ(h.footer(), "Config: permission denied");
  EXPECT_EQ(h.state.footer.style, 2);
}

// The state's reader reads a changed file; a state without one reports the change unread.
TEST(FileChanges, ConfigIsReadWithTheStatesReader) {
  Harness h;
  h.load();
  h.run(event::ConfigFileChanged{std::string("bell = false")});
  EXPECT_EQ(h.footer(), "Config: the configuration reader is not available");
  EXPECT_TRUE(h.state.settings.bell);

  h.state.config_reader = [](std::string_view text, const SettingsRecord& current) {
    ConfigReadOutcome read{current, {}};
    read.config.bell = text != "bell = false";
    return read;
  };
  h.run(event::ConfigFileChanged{std::string("bell = false")});
  EXPECT_FALSE(h.state.settings.bell);
  EXPECT_EQ(h.footer(), "Settings reloaded");
}

TEST(TerminalCheck, MoshSwitchesEmojiToTheCompatibleFormOnce) {
  Harness h;
  h.load();
  TerminalCheckReport report;
  report.mosh = true;
  EXPECT_TRUE(h.run(event::TerminalChecked{report}).empty());
  EXPECT_TRUE(h.state.under_mosh);
  EXPECT_FALSE(h.state.emoji_mode.full);
  EXPECT_TRUE(h.state.redraw_requested);
  EXPECT_EQ(h.footer(), "mosh detected: drawing emoji in compatible form");
  h.state.redraw_requested = false;
  h.run(event::StorageFailed{AppError("x")});
  h.run(event::TerminalChecked{report});
  EXPECT_FALSE(h.state.redraw_requested);
  EXPECT_EQ(h.footer(), "Storage problem: x");

  // A check is asked for at most every 2 s.
  EXPECT_EQ(h.run(event::Terminal{terminal::Resize{80, 24}}), h.lines({"CheckTerminal"}));
  h.advance(1999ms);
  EXPECT_TRUE(h.run(event::Terminal{terminal::Resize{80, 24}}).empty());
  h.advance(1ms);
  EXPECT_EQ(h.run(event::Terminal{terminal::Resize{80, 24}}), h.lines({"CheckTerminal"}));
}

// Under "auto" (ui.emoji, or `--emoji` which decides for the run) the emoji form follows every
// answer of the terminal check: a tmux session re-attached from a local terminal after a mosh one
// gets the full form back, told in the footer and the log. Start-up's check answers after the
// first frames: its answer completes the starting state as if start-up had waited for it, so it
// is silent. A fixed form never follows, and then nothing asks the terminal again.
TEST(TerminalCheck, UnderAutoTheEmojiFormFollowsEveryAnswerAndOnlyTheFirstIsSilent) {
  struct Case {
    const char* name;
    EmojiMode setting;
    std::optional<EmojiMode> cli;
    bool follows;
  };
  const Case cases[] = {
      {"ui.emoji auto", EmojiMode::Auto, std::nullopt, true},
      {"--emoji auto", EmojiMode::Full, EmojiMode::Auto, true},
      {"ui.emoji full", EmojiMode::Full, std::nullopt, false},
      {"--emoji full", EmojiMode::Auto, EmojiMode::Full, false},
  };
  struct Answer {
    bool mosh;
    const char* notice;  // and the log line's mode, when the form changes
    const char* mode;
  };
  const Answer answers[] = {
      {true, "", nullptr},  // start-up's own answer
      {false, "No mosh: drawing emoji in full", "mode=Full"},
      {true, "mosh detected: drawing emoji in compatible form", "mode=Compatible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.load();
    // Only the emoji form depends on the terminal here.
    h.state.settings.bubble_style = BubbleStyle::Rounded;
    h.state.settings.inline_images = InlineImages::Off;
    h.state.settings.emoji = c.setting;
    const EmojiMode decides = c.cli.value_or(c.setting);
    h.state.emoji_mode = EmojiModeState{true, decides == EmojiMode::Auto, c.cli.has_value()};
    h.state.terminal_check.first_answer_pending = true;
    for (const Answer& a : answers) {
      SCOPED_TRACE(a.mosh ? "mosh" : "no mosh");
      h.state.footer = FooterNotice{};
      h.state.redraw_requested = false;
      TerminalCheckReport report;
      report.mosh = a.mosh;
      platform::log::LogCapture logged;
      EXPECT_TRUE(h.run(event::TerminalChecked{report}).empty());
      EXPECT_EQ(h.state.under_mosh, a.mosh);
      EXPECT_EQ(h.state.emoji_mode.full, !c.follows || !a.mosh);
      EXPECT_EQ(h.state.redraw_requested, c.follows);
      EXPECT_EQ(h.footer(), c.follows ? a.notice : "");
      auto events = logged.events();
      std::erase_if(events, [](const auto& e) { return e.message != "emoji mode changed"; });
      ASSERT_EQ(events.size(), c.follows && a.mode ? 1u : 0u);
      if (events.empty()) continue;
      EXPECT_EQ(events[0].level, platform::log::Level::Info);
      EXPECT_EQ(events[0].target, "ovla_app::app::update");
      EXPECT_TRUE(events[0].line.ends_with(a.mode)) << events[0].line;
    }
    EXPECT_FALSE(h.state.terminal_check.first_answer_pending);

    // Coming back to the terminal (focus, or a new size on re-attaching) asks it again.
    h.advance(2s);
    EXPECT_EQ(h.run(event::Terminal{terminal::FocusGained{}}),
              c.follows ? h.lines({"CheckTerminal"}) : std::vector<std::string>{});
  }
}

// What the event loop learns reaches the state only through the update step.
TEST(LoopFindings, TheStartUpConfigurationTakesEffectAsTheFirstApplication) {
  Harness h = checks_on();
  SettingsRecord read;
  read.bell = false;
  read.update_checks = true;
  read.voice.mode = TranscriptionMode::Off;
  const auto effects = h.run(event::ConfigRead{read, {{"themes/dusk.toml: unreadable", false}}});
  // The first application loads the stored update-check state rather than reporting a reload.
  EXPECT_EQ(effects, h.lines({"LoadUpdateState"}));
  EXPECT_FALSE(h.state.settings.bell);
  EXPECT_EQ(h.state.config_problems, std::vector<std::string>{"themes/dusk.toml: unreadable"});
  EXPECT_NE(h.footer(), "Settings reloaded");
}

TEST(LoopFindings, TheGraphicsAnswerIsWhatTheSettingsListTells) {
  Harness h;
  h.load();
  constexpr std::uint8_t inline_images_row = 14;
  EXPECT_TRUE(h.run(event::GraphicsAnswered{GraphicsProtocol::Pending}).empty());
  EXPECT_EQ(h.state.graphics, GraphicsProtocol::Pending);
  EXPECT_EQ(settings_row_values(h.state, inline_images_row)[0].label, "auto (halfblocks)");
  h.run(event::GraphicsAnswered{GraphicsProtocol::Sixel});
  EXPECT_EQ(h.state.graphics, GraphicsProtocol::Sixel);
  EXPECT_EQ(settings_row_values(h.state, inline_images_row)[0].label, "auto (sixel)");
}

TEST(LoopFindings, OnlyAFrameThatErasedTheScreenEndsTheRepaintAskedFor) {
  Harness h;
  h.load();
  h.key(*key_parse("ctrl+l"));
  ASSERT_TRUE(h.state.redraw_requested);
  h.run(event::Drawn{DrawnLayout{}, false});
  EXPECT_TRUE(h.state.redraw_requested);
  h.run(event::Drawn{DrawnLayout{}, true});
  EXPECT_FALSE(h.state.redraw_requested);
}

TEST(Clipboard, PastedImagesAndTheirFailures) {
  Harness h;
  h.load();
  h.open_with(h.A, {});
  const StagedAttachment image{"/data/paste.png", "image/png", "paste.png", 10, 1, 1};
  h.state.paste_pending = h.A;
  h.run(event::ClipboardWaiting{ClipboardTerminal::Kitty});
  EXPECT_EQ(h.footer(), "Waiting for kitty… allow the clipboard prompt");
  EXPECT_TRUE(h.run(event::ImagePasted{h.A, image}).empty());
  EXPECT_EQ(h.state.open->staged_attachment, image);
  EXPECT_FALSE(h.state.paste_pending);
  EXPECT_TRUE(h.footer().starts_with("Image pasted: ")) << h.footer();
  EXPECT_TRUE(h.footer().ends_with("Enter sends it, Esc removes it")) << h.footer();

  h.run(event::ClipboardWaiting{ClipboardTerminal::Ghostty});  // nothing pending: nothing shown
  EXPECT_TRUE(h.footer().starts_with("Image pasted: "));

  h.run(event::ImagePasted{h.B, image});
  EXPECT_EQ(h.footer(), "The pasted image was dropped: the conversation changed");

  struct Case {
    ClipboardError error;
    std::string text;
    std::uint8_t style;
  };
  const std::vector<Case> cases = {
      {{ClipboardError::Kind::NoImage, "", 0}, "No image on the clipboard", 0},
      {{ClipboardError::Kind::TooLarge, "", 10 * 1024 * 1024}, "Image too large (over 10.0 MB)", 1},
      {{ClipboardError::Kind::OtherStatus, "the terminal answered 7", 0},
       "Couldn't paste the image: the terminal answered 7",
       1},
      {{ClipboardError::Kind::Failed, "disk full", 0}, "Couldn't paste the image: disk full", 2},
      {{ClipboardError::Kind::UnderMosh, "", 0}, "Pasting images doesn't work over mosh", 1},
  };
  for (const Case& c : cases) {
    h.run(event::ImagePasted{h.A, std::unexpected(c.error)});
    EXPECT_EQ(h.footer(), c.text);
    EXPECT_EQ(h.state.footer.style, c.style) << c.text;
  }
}

TEST(Palette, FolderListingsAndSearchResultsReachOnlyTheSectionThatAskedForThem) {
  Harness h;
  h.load();
  PaletteState palette;
  palette.sections = {PaletteSection::of(PaletteSection::Kind::Home),
                      PaletteSection::of(PaletteSection::Kind::SendFile)};
  palette.query = InputLine{"~/docs/", 7};
  h.state.palette = palette;
  const std::vector<FolderEntry> listing = {{"sub", "/home/u/docs/sub", "~/docs/sub/", 0, true},
                                            {"a.txt", "/home/u/docs/a.txt", "", 2048, false}};
  h.run(event::FolderListed{"~/elsewhere/", listing});
  EXPECT_TRUE(h.state.palette->entries.empty());
  h.run(event::FolderListed{"~/docs/", listing});
  ASSERT_EQ(h.state.palette->entries.size(), 2u);
  EXPECT_EQ(h.state.palette->entries[0].title, "sub/");
  EXPECT_EQ(h.state.palette->entries[0].detail, "folder");
  EXPECT_EQ(h.state.palette->entries[1].title, "a.txt");
  EXPECT_EQ(h.state.palette->entries[1].detail, "2.0 KB");
  h.run(event::FolderListed{"~/docs/", listing, true});  // a folder listed only in part says so
  EXPECT_EQ(h.footer(), "This folder holds too many entries: only 2 are listed");

  PaletteSection search = PaletteSection::of(PaletteSection::Kind::Search);
  search.scope = h.A;
  palette.sections = {PaletteSection::of(PaletteSection::Kind::Home), search};
  palette.query = InputLine{" hi ", 4};
  palette.entries.clear();
  h.state.palette = palette;
  const std::vector<SearchHit> hits = {{h.message(h.A, h.alice, 2000, "hi there"), "hi there", h.A}};
  h.run(event::SearchResults{h.B, "hi", hits});
  EXPECT_TRUE(h.state.palette->search_hits.empty());
  h.run(event::SearchResults{h.A, "hello", hits});
  EXPECT_TRUE(h.state.palette->search_hits.empty());
  h.run(event::SearchResults{h.A, "hi", hits});
  EXPECT_EQ(h.state.palette->search_hits, hits);
}

}  // namespace
}  // namespace ovla::app::testing
