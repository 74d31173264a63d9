/*
 * Checks how a settings record, together with the problems its reader found, is applied to the app
 * state, both at start-up and on a later reload. The tests edit a copy of the settings held by a
 * World and hand it to settings_reload, then look at the state, the footer and the queued effects.
 * State carries over between calls within a test, so a reload is judged against what the one
 * before it left, and the order of the calls matters.
 */
#include <gtest/gtest.h>

#include "app/update/config_reload.hpp"
#include "app/update/tests/upd_b_fixture.hpp"
#include "platform/log/capture.hpp"

namespace ovla::app {
namespace {

using namespace testing;

struct Reload : ::testing::Test {
  World w;
  Effects out;

  // Clearing `out` first means that a check on it speaks for the latest call alone, while w.state
  // keeps what earlier calls did. Leaving `initial` false makes the call a reload rather than a
  // start.
  void reload(SettingsRecord config, std::vector<ConfigProblem> problems = {}, bool initial = false) {
    out.clear();
    settings_reload(w.state, std::move(config), std::move(problems), initial, w.now, out);
  }
  // Starts from the settings now in force, so the override list is the one field that can differ
  // from them.
  SettingsRecord with_overrides(std::vector<BindingOverride> overrides) {
    SettingsRecord s = w.state.settings;
    s.binding_overrides = std::move(overrides);
    return s;
  }
};

TEST_F(Reload, BindingOverridesApplyInFileOrder) {
  const Key ctrl_k = *key_parse("ctrl+k");
  // The action must have a key beforehand, or the check for an empty list after the reload would
  // pass without the override having done anything.
  ASSERT_FALSE(
      keys_for_action(w.state.bindings, BindingContext::Input, Action::input_op(InputOp::DeleteToLineEnd)).empty());
  reload(with_overrides(
      {{"input", "ctrl+k", "none"}, {"messages", "x", "message.reply"}, {"messages", "x", "message.copy"}}));
  EXPECT_TRUE(
      keys_for_action(w.state.bindings, BindingContext::Input, Action::input_op(InputOp::DeleteToLineEnd)).empty());
  // Both x overrides name the same key in the same context, so the later one, message.copy, takes
  // it from message.reply.
  const auto copy = keys_for_action(w.state.bindings, BindingContext::Messages, Action::of(ActionKind::MessageCopy));
  EXPECT_NE(std::find(copy.begin(), copy.end(), Key::character(U'x')), copy.end());
  const auto reply = keys_for_action(w.state.bindings, BindingContext::Messages, Action::of(ActionKind::MessageReply));
  EXPECT_EQ(std::find(reply.begin(), reply.end(), Key::character(U'x')), reply.end());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Settings reloaded");
  (void)ctrl_k;
}

TEST_F(Reload, ProblemsAreShownAndLoggedOnce) {
  platform::log::LogCapture logged;
  SettingsRecord bad = with_overrides({{"chat", "x", "message.copy"}});
  reload(bad);
  EXPECT_EQ(w.footer(),
            "Config: keybindings.chat: unknown keybinding section \"chat\" (use global, input, conversations or "
            "messages)");
  EXPECT_EQ(w.state.footer.style, 2);
  EXPECT_FALSE(w.state.footer.deadline);
  EXPECT_EQ(logged.events().size(), 1u);

  // The same file again: nothing new, no notice.
  w.state.footer = {};
  logged.clear();
  reload(bad);
  EXPECT_EQ(w.footer(), "");
  EXPECT_TRUE(logged.events().empty());

  // Three problems, one of them a plain notice from the reader.
  reload(with_overrides({{"input", "ctrl+nope", "none"}, {"input", "x", "no.such"}}), {{"theme: something", false}});
  // The footer quotes the first of the three problems and counts the others, 3 - 1 = 2. The
  // reader's problem comes first in config_problems, then those of the overrides in file order.
  EXPECT_EQ(w.footer(), "Config: theme: something (and 2 more in the log)");
  EXPECT_EQ(w.state.config_problems.size(), 3u);
  EXPECT_EQ(w.state.config_problems[1], "keybindings.input: unknown key \"ctrl+nope\"");
  EXPECT_EQ(w.state.config_problems[2], "keybindings.input: unknown action \"no.such\"");

  // Fixed: "Settings reloaded".
  reload(with_overrides({}));
  EXPECT_EQ(w.footer(), "Settings reloaded");
  EXPECT_TRUE(w.state.config_problems.empty());
}

TEST_F(Reload, MissingThemeIsAProblemNotAnError) {
  SettingsRecord s = w.state.settings;
  s.theme = "gone";
  reload(s);
  EXPECT_EQ(w.footer(),
            "Config: theme: there's no theme called \"gone\"; using ovla-dark (Ctrl+P › Themes lists them)");
  // Style 1, where an unknown section or a refused address gives 2. The record keeps the name
  // "gone" although ovla-dark is used in its place, so settings.theme need not name the theme in
  // use.
  EXPECT_EQ(w.state.footer.style, 1);
  EXPECT_EQ(w.state.settings.theme, "gone");
}

// Values from the file reach the footer with their control characters written out.
TEST_F(Reload, ProblemTextsEscapeControlCharacters) {
  SettingsRecord s = w.state.settings;
  s.voice.transcribe_url = "https://stt.example/\x1b[2J";
  reload(s);
  s.theme = "gone\x1b]0;title\x07";
  s.voice.transcribe_url = "http://stt.example/v1";
  reload(s);
  EXPECT_EQ(
      w.state.config_problems,
      (std::vector<std::string>{
          "theme: there's no theme called \"gone\\u{1b}]0;title\\u{7}\"; using ovla-dark (Ctrl+P › Themes lists "
          "them)",
          "voice.transcribe_url: plain http:// is only allowed to this computer (localhost); use https://; keeping "
          "https://stt.example/\\u{1b}[2J",
      }));
}

TEST_F(Reload, ChangesAndTheirConsequences) {
  // The same `s` goes through the whole test and gathers the changes, so a reload differs from the
  // one before it just in the fields edited in between.
  SettingsRecord s = w.state.settings;
  s.colours = ColourMode::Colours256;
  reload(s);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Settings reloaded");

  // An unchanged file: no notice, no effects.
  w.state.footer = {};
  reload(s);
  EXPECT_EQ(w.footer(), "");

  s.voice.mode = TranscriptionMode::Local;
  reload(s);
  EXPECT_EQ(out, (Effects{effect::ProbeTranscriber{"whisper"}}));
  s.voice.transcribe_command = "whisper-cli";
  reload(s);
  EXPECT_EQ(out, (Effects{effect::ProbeTranscriber{"whisper-cli"}}));
  s.voice.mode = TranscriptionMode::Off;
  reload(s);
  s.voice.transcribe_command = "other";
  // With transcription off, a changed command causes no probe; in Local mode above, the same kind
  // of change did.
  reload(s);
  EXPECT_TRUE(out.empty());

  s.inline_images = InlineImages::Auto;
  s.bubble_style = BubbleStyle::Rounded;
  reload(s);
  s.bubble_style = BubbleStyle::Auto;
  reload(s);
  EXPECT_EQ(out, (Effects{effect::CheckTerminal{}}));

  s.allowlist = true;
  reload(s);
  EXPECT_TRUE(w.state.allowlist_mode);
}

TEST_F(Reload, StartUp) {
  SettingsRecord s = w.state.settings;
  s.voice.mode = TranscriptionMode::Local;
  s.update_checks = true;
  w.state.signal_backend = true;
  w.state.update_state.checks_allowed = true;
  reload(s, {{"ui.colors: expected \"auto\", not \"x\"; keeping \"auto\"", true}}, true);
  EXPECT_EQ(out, (Effects{effect::ProbeTranscriber{"whisper"}, effect::LoadUpdateState{}}));
  // The flag is already set when the call returns, although LoadUpdateState has only been queued
  // and nothing here carries it out.
  EXPECT_TRUE(w.state.update_state.in_flight);
  EXPECT_EQ(w.footer(), "Config: ui.colors: expected \"auto\", not \"x\"; keeping \"auto\"");

  // A second World is needed because `w` already has a notice and changed settings; reload() works
  // on `w`, so settings_reload is called directly.
  World clean;
  Effects none;
  settings_reload(clean.state, clean.state.settings, {}, true, clean.now, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(clean.footer(), "");  // never "Settings reloaded" at start
}

TEST_F(Reload, PlainHttpEndpointIsRefused) {
  SettingsRecord s = w.state.settings;
  s.voice.transcribe_url = "http://stt.example/v1";
  reload(s);
  EXPECT_EQ(w.state.settings.voice.transcribe_url, std::string(openai_transcription_url));
  EXPECT_EQ(w.state.footer.style, 2);
  EXPECT_TRUE(w.footer().starts_with("Config: voice.transcribe_url: plain http:// is only allowed to this computer"));
  s.voice.transcribe_url = "http://localhost:8000/v1";
  reload(s);
  EXPECT_EQ(w.state.settings.voice.transcribe_url, "http://localhost:8000/v1");
}

}  // namespace
}  // namespace ovla::app
