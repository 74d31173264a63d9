/*
 * Checks how settings are changed, shown and picked. Applying a choice updates the state, appends
 * effects such as the save to a caller's list and usually leaves a footer notice; a reset does the
 * same with the default value. The row functions turn that state into labels and palette entries,
 * and the palette tests go through those entries, from the settings to a list of values and on to
 * a typed one. Rows are addressed by number, which is not their position on the screen. Effects
 * are appended, so a test that reuses its list clears it before looking at one step alone.
 */
#include <gtest/gtest.h>

#include "app/palette/lookup.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/settings_apply.hpp"
#include "app/update/settings_rows.hpp"
#include "app/update/tests/upd_b_fixture.hpp"
#include "app/update/update.hpp"

namespace ovla::app {
namespace {

using namespace testing;
using K = SettingChoice::Kind;
using Kind = PaletteSection::Kind;

SettingValue txt(std::string t) { return SettingValue::text(std::move(t)); }
SettingValue flag(bool b) { return SettingValue::boolean(b); }

// One choice with the footer text and the effects it must give, in order. For choices from a fixed
// list, the number is the position in that list: Colours 3 is the fourth label, "16 (system
// theme)", and saves "16".
struct ApplyCase {
  SettingChoice choice;
  std::string notice;
  Effects effects;
};

TEST(SettingApply, EveryKindConfirmsAndSaves) {
  // This endpoint brings its own model, so choosing it saves two settings, the model before the
  // URL. A custom URL saves the URL alone and leaves the model as it is.
  const std::string groq(groq_transcription_url);
  // Some choices do more than save: automatic bubble style asks for a terminal check, and local
  // transcription probes its command. In both, the extra effect comes before the save.
  const std::vector<ApplyCase> cases{
      {{K::Colours, std::uint8_t{3}}, "Drawing with 16 colours", {save("ui.colors", txt("16"))}},
      {{K::Layout, std::uint8_t{1}}, "Using the IRC layout", {save("messages.layout", txt("irc"))}},
      {{K::BubbleStyle, std::uint8_t{1}}, "Bubbles have rounded ends", {save("messages.bubble_style", txt("rounded"))}},
      {{K::BubbleStyle, std::uint8_t{0}},
       "Bubbles: rounded in kitty, bars elsewhere",
       {effect::CheckTerminal{}, save("messages.bubble_style", txt("auto"))}},
      {{K::BubblePadding, false}, "Rounded bubbles hug the text", {save("messages.bubble_padding", flag(false))}},
      {{K::MatchWidths, false}, "Compact bubbles keep their own widths", {save("messages.match_widths", flag(false))}},
      {{K::Density, std::uint8_t{0}}, "Message density: comfortable", {save("messages.density", txt("comfortable"))}},
      {{K::Timestamps, std::uint8_t{2}},
       "Timestamps off (shown on the selected message)",
       {save("messages.timestamps", txt("off"))}},
      {{K::AllowlistMode, true},
       "Allowlist mode on: only allowed and pinned conversations are listed",
       {save("conversations.allowlist", flag(true))}},
      {{K::Desktop, std::uint8_t{3}}, "Desktop notifications off", {save("notifications.desktop", txt("off"))}},
      {{K::Privacy, std::uint8_t{2}},
       "Notification privacy: sender and message preview",
       {save("notifications.privacy", txt("preview"))}},
      {{K::InlineImages, std::uint8_t{4}},
       "Inline images: Unicode half-blocks",
       {save("media.inline_images", txt("halfblocks"))}},
      {{K::AutoDownload, std::uint8_t{2}},
       "Auto-download off (press d to download)",
       {save("media.auto_download", txt("off"))}},
      {{K::Transcription, std::uint8_t{1}},
       "Voice note transcription: local Whisper",
       {effect::ProbeTranscriber{"whisper"}, save("voice.transcribe", txt("local"))}},
      {{K::Transcription, std::uint8_t{2}},
       "Voice note transcription: remote API (asks per chat)",
       {save("voice.transcribe", txt("remote"))}},
      {{K::AutoTranscribe, true},
       "Voice notes in the open chat are transcribed as they arrive",
       {save("voice.auto_transcribe", flag(true))}},
      {{K::MaxSeconds, std::uint32_t{60}},
       "Notes up to 1 min are transcribed automatically",
       {save("voice.transcribe_max_secs", SettingValue::integer(60))}},
      {{K::LocalModel, std::string("tiny")}, "Local model: tiny", {save("voice.transcribe_model", txt("tiny"))}},
      {{K::Language, std::string("fr")},
       "Transcription language: French",
       {save("voice.transcribe_language", txt("fr"))}},
      {{K::Language, std::string("")},
       "Transcription language: auto-detect",
       {save("voice.transcribe_language", txt(""))}},
      {{K::Command, std::string("whisper-cli")},
       "Local command: whisper-cli",
       {save("voice.transcribe_command", txt("whisper-cli"))}},
      {{K::Endpoint, groq},
       "Endpoint: Groq, model whisper-large-v3-turbo",
       {save("voice.transcribe_remote_model", txt("whisper-large-v3-turbo")), save("voice.transcribe_url", txt(groq))}},
      {{K::Endpoint, std::string("https://stt.example/v1")},
       "Endpoint: https://stt.example/v1",
       {save("voice.transcribe_url", txt("https://stt.example/v1"))}},
      {{K::RemoteModel, std::string("whisper-1")},
       "Remote model: whisper-1",
       {save("voice.transcribe_remote_model", txt("whisper-1"))}},
      {{K::Mouse, false},
       "Mouse off: the terminal selects text (Ctrl+P, \"mouse\" turns it back on)",
       {save("mouse.enabled", flag(false))}},
      {{K::PasteFromSystem, false},
       "Ctrl+V asks only the terminal for images (kitty, newer Ghostty)",
       {save("media.paste_from_system", flag(false))}},
      {{K::Bell, false}, "Do not disturb: the bell is off", {save("notifications.bell", flag(false))}},
      {{K::WindowTitle, false}, "The window title is left to the terminal", {save("notifications.title", flag(false))}},
      {{K::ReduceMotion, true}, "Reduce motion: the lighthouse stands still", {save("reduce_motion", flag(true))}},
      {{K::UpdateChecks, true},
       "Update checks on: ovla asks GitHub at start and every 12 hours",
       {save("updates.check", flag(true))}},  // the demo run starts no check
  };
  for (const ApplyCase& c : cases) {
    // A new World for each case, so that no choice builds on the one before.
    World w;
    Effects out;
    setting_apply(w.state, c.choice, w.now, out);
    // Compared in printed form, so that a failure shows readable effects.
    EXPECT_EQ(effects_print(out), effects_print(c.effects)) << c.notice;
    EXPECT_EQ(w.footer(), c.notice);
    // Style 0 is an ordinary notice; refused values in the typed cases further down use 1. The
    // notice stays for three seconds of the steady clock, which changes to the wall clock do not
    // affect.
    EXPECT_EQ(w.state.footer.style, 0);
    EXPECT_EQ(w.state.footer.deadline, w.now.steady + std::chrono::seconds(3));
  }
}

TEST(SettingApply, FieldsAndConsequences) {
  World w;
  Effects out;
  setting_apply(w.state, {K::Layout, std::uint8_t{1}}, w.now, out);
  EXPECT_EQ(w.state.settings.layout, MessageLayout::Irc);
  // Changing how images are drawn needs a full redraw, since what is already on the screen was
  // drawn the earlier way.
  setting_apply(w.state, {K::InlineImages, std::uint8_t{5}}, w.now, out);
  EXPECT_TRUE(w.state.redraw_requested);
  // The mode is kept twice, in the state as what is in effect and in the settings as what is
  // saved. Applying the choice has to set both.
  setting_apply(w.state, {K::AllowlistMode, true}, w.now, out);
  EXPECT_TRUE(w.state.allowlist_mode);
  EXPECT_TRUE(w.state.settings.allowlist);

  // "auto" colours name the detected depth.
  w.state.colour_depth = theme::ColourDepth::Truecolor;
  setting_apply(w.state, {K::Colours, std::uint8_t{0}}, w.now, out);
  EXPECT_EQ(w.footer(), "Drawing with truecolor");

  // A local command change probes the command while transcription is local.
  w.state.settings.voice.mode = TranscriptionMode::Local;
  // Cleared so that front() is the first effect of the next call and not a save left by an earlier
  // one.
  out.clear();
  setting_apply(w.state, {K::Command, std::string("my-whisper")}, w.now, out);
  EXPECT_EQ(out.front(), (Effect{effect::ProbeTranscriber{"my-whisper"}}));
}

TEST(SettingApply, Emoji) {
  World w;
  Effects out;
  // With the mode fixed at start, the choice is saved but not applied: the footer explains this
  // and full keeps its value.
  w.state.emoji_mode.fixed_by_command_line = true;
  setting_apply(w.state, {K::Emoji, std::uint8_t{2}}, w.now, out);
  EXPECT_EQ(w.footer(), "Saved; --emoji or OVLA_EMOJI decides until ovla restarts");
  EXPECT_EQ(out, (Effects{save("ui.emoji", txt("compatible"))}));
  EXPECT_TRUE(w.state.emoji_mode.full);  // unchanged until a restart

  // A second World without the fixed mode: here the choice takes effect at once, asks for a redraw
  // and needs no notice.
  World v;
  out.clear();
  setting_apply(v.state, {K::Emoji, std::uint8_t{2}}, v.now, out);
  EXPECT_EQ(v.footer(), "");
  EXPECT_FALSE(v.state.emoji_mode.full);
  EXPECT_TRUE(v.state.redraw_requested);
  EXPECT_EQ(out, (Effects{save("ui.emoji", txt("compatible"))}));
  out.clear();
  // Going back to auto has the terminal checked again, as the right mode depends on it.
  setting_apply(v.state, {K::Emoji, std::uint8_t{0}}, v.now, out);
  EXPECT_TRUE(v.state.emoji_mode.auto_applied);
  EXPECT_EQ(out, (Effects{effect::CheckTerminal{}, save("ui.emoji", txt("auto"))}));
}

TEST(SettingApply, UpdateChecksInARealRun) {
  World w;
  // These two flags turn the demo into a run that may check for updates. In the table above the
  // same choice only saves, because its Worlds run the demo.
  w.state.signal_backend = true;
  w.state.update_state.checks_allowed = true;
  w.state.update_state.next_check_at = w.now.steady;
  Effects out;
  setting_apply(w.state, {K::UpdateChecks, true}, w.now, out);
  // Here the save comes first and the check follows it.
  EXPECT_EQ(out, (Effects{save("updates.check", flag(true)), effect::StartUpdateCheck{}}));
  // The check starts at once, so it is marked as running and the planned time is cleared. Left in
  // place, that time, which is already due, could call for a second check.
  EXPECT_TRUE(w.state.update_state.in_flight);
  EXPECT_FALSE(w.state.update_state.next_check_at);

  // A release found earlier but not yet announced. Turning checks off drops it, so no announcement
  // follows.
  w.state.update_state.to_announce = Release{{9, 0, 0}, 1};
  out.clear();
  setting_apply(w.state, {K::UpdateChecks, false}, w.now, out);
  EXPECT_EQ(out, (Effects{save("updates.check", flag(false))}));
  EXPECT_FALSE(w.state.update_state.to_announce);
}

TEST(SettingReset, DefaultsThroughTheReload) {
  World w;
  Effects out;
  setting_reset(w.state, 9, w.now, out);  // the bell is on, its default
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.footer(), "Bell is already at its default");

  // Set directly in the state, so there is a changed value to reset without any effects from
  // setting_apply.
  w.state.settings.colours = ColourMode::Colours16;
  setting_reset(w.state, 0, w.now, out);
  EXPECT_EQ(out, (Effects{save("ui.colors", txt("auto"))}));
  EXPECT_EQ(w.state.settings.colours, ColourMode::Auto);
  // The notice shows the default as the row would, including what auto stands for on this
  // terminal.
  EXPECT_EQ(w.footer(), "Colours: back to its default (auto (truecolor detected))");

  // The palette's row keeps its selection and loses its changed mark.
  w.state.settings.timestamps = TimestampStyle::Off;
  palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
  ASSERT_TRUE(select_titled(w.state, "Timestamps"));
  // Two steps of indexing: selected is a position among the matches, and the match holds the
  // position in entries. Using selected directly on entries could pick another row once a query
  // has filtered the list.
  EXPECT_TRUE(w.state.palette->entries[w.state.palette->matches[w.state.palette->selected].entry].changed);
  out.clear();
  // The palette is open during this reset, so its entries have to follow the new value while the
  // same row stays selected.
  setting_reset(w.state, 7, w.now, out);
  EXPECT_EQ(selected_title(w.state), "Timestamps");
  EXPECT_FALSE(w.state.palette->entries[w.state.palette->matches[w.state.palette->selected].entry].changed);
}

TEST(SettingReset, EveryRowGoesBackToItsDefault) {
  for (std::uint8_t row = 0; row < settings_row_count; ++row) {
    World w;
    const SettingsRowInfo* info = settings_row(row);
    Effects out;
    setting_reset(w.state, row, w.now, out);
    // At the default there is nothing to save, and the notice says so.
    EXPECT_TRUE(out.empty()) << info->label;
    EXPECT_EQ(w.footer(), std::string(info->label) + " is already at its default");

    // Enter's choice for the row serves as a way to leave the default. It must exist for each row,
    // so a new row without one fails here.
    const std::optional<SettingChoice> other = settings_row_toggle_choice(w.state, row);
    ASSERT_TRUE(other) << info->label;
    setting_apply(w.state, *other, w.now, out);
    // Makes sure the value really changed. Otherwise the reset below would have nothing to do and
    // the checks after it would mean little.
    ASSERT_NE(setting_get(w.state.settings, info->key), setting_get(SettingsRecord{}, info->key)) << info->label;
    out.clear();
    setting_reset(w.state, row, w.now, out);
    EXPECT_EQ(setting_get(w.state.settings, info->key), setting_get(SettingsRecord{}, info->key)) << info->label;
    ASSERT_FALSE(out.empty()) << info->label;
    // The row's own save is looked for at the end, because a reset can put other effects before
    // it, as the endpoint does with its model.
    EXPECT_EQ(out.back(),
              (Effect{effect::SaveSetting{std::string(info->key), *setting_get(SettingsRecord{}, info->key)}}))
        << info->label;
    // The value text is read after the reset, so it describes the default now in force.
    EXPECT_EQ(w.footer(),
              std::string(info->label) + ": back to its default (" + settings_row_value_text(w.state, row) + ")");
  }
}

TEST(SettingsRows, ValueListsAndTexts) {
  World w;
  std::vector<std::string> labels;
  // Labels are built from the present state: the first names what auto comes to on this terminal.
  for (const auto& item : settings_row_values(w.state, 0)) labels.push_back(item.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"auto (truecolor detected)", "truecolor", "256", "16 (system theme)"}));
  EXPECT_EQ(settings_row_value_text(w.state, 0), "auto (truecolor detected)");

  w.state.colour_depth = theme::ColourDepth::Indexed256;
  // Row 14 explains why auto falls back to half-blocks. Here it is the colour depth; in the next
  // case an obstacle reported by the terminal check, with the depth back at truecolor.
  EXPECT_EQ(settings_row_values(w.state, 14)[0].label, "auto (halfblocks: 256 colours)");
  w.state.colour_depth = theme::ColourDepth::Truecolor;
  w.state.terminal_check.report.graphics_obstacle = "mosh";
  EXPECT_EQ(settings_row_values(w.state, 14)[0].label, "auto (halfblocks: mosh)");
  // The obstacle is taken away before Kitty graphics are set, so the two causes are not mixed.
  w.state.terminal_check.report.graphics_obstacle.reset();
  w.state.graphics = GraphicsProtocol::Kitty;
  EXPECT_EQ(settings_row_values(w.state, 14)[0].label, "auto (kitty)");

  // Remote models follow the endpoint; a custom endpoint lists none and shows the model itself.
  EXPECT_EQ(settings_row_values(w.state, 23).size(), 3u);
  w.state.settings.voice.transcribe_url = "https://stt.example/v1";
  w.state.settings.voice.transcribe_remote_model = "big-model";
  EXPECT_TRUE(settings_row_values(w.state, 23).empty());
  EXPECT_EQ(settings_row_value_text(w.state, 23), "big-model");

  // A number that matches no item renders nothing; a language not listed shows its code.
  w.state.settings.voice.transcribe_max_secs = 45;
  EXPECT_EQ(settings_row_value_text(w.state, 18), "");
  w.state.settings.voice.transcribe_language = "eo";
  EXPECT_EQ(settings_row_value_text(w.state, 20), "eo");
  w.state.settings.voice.transcribe_language = "";
  EXPECT_EQ(settings_row_value_text(w.state, 20), "auto-detect");

  // Layout and allowlist mode mark what is in effect.
  w.state.allowlist_mode = true;
  // Only the state's mode was set, not settings.allowlist, so "on" must come from the mode in
  // effect.
  EXPECT_EQ(settings_row_value_text(w.state, 13), "on");
}

TEST(SettingsSection, GroupsDisabledRowsAndDetails) {
  World w;
  auto entries = settings_entries(w.state);
  // The 27 rows come with nine further entries, among them group titles such as "Appearance".
  // Adding a row or a group changes this sum.
  ASSERT_EQ(entries.size(), 9u + 27u);
  EXPECT_EQ(titles(entries)[0], "Appearance");
  EXPECT_EQ(titles(entries)[23], "Voice notes");
  // Language is row 20 but stands at index 31, further down than nine extra entries could push it.
  // Row numbers and the order on the screen are separate, so neither can be worked out from the
  // other.
  EXPECT_EQ(entries[31].title, "Language");
  // The entry carries its row number, which is how activating it finds the setting.
  EXPECT_EQ(entry_titled(entries, "Bell")->payload, (PalettePayload{PalettePayload::ToggleSetting{9}}));
  EXPECT_EQ(entry_titled(entries, "Transcription")->detail, "off");
  for (const char* row :
       {"Auto-transcribe", "Auto-transcribe notes up to", "Model", "Command", "Endpoint", "Remote model", "Language"}) {
    EXPECT_TRUE(entry_titled(entries, row)->disabled) << row;
    // A disabled row shows the reason in place of its value.
    EXPECT_EQ(entry_titled(entries, row)->detail, "transcription is off") << row;
  }
  EXPECT_EQ(entry_titled(entries, "Check for updates")->detail, "not in the demo");
  EXPECT_EQ(entry_titled(entries, "Bubble style")->detail, "auto");

  w.state.settings.layout = MessageLayout::Irc;
  w.state.settings.voice.mode = TranscriptionMode::Local;
  w.state.signal_backend = true;
  // The result of an earlier probe: the command's name and that it was not found. Both the
  // Transcription and the Command row report it.
  w.state.palette_value_text = AppState::ProbedCommand{"whisper", false};
  // The list is a snapshot, so it has to be built again after the state changes.
  entries = settings_entries(w.state);
  EXPECT_EQ(entry_titled(entries, "Bubble padding")->detail, "bubbles layout only");
  EXPECT_TRUE(entry_titled(entries, "Bubble padding")->disabled);
  EXPECT_EQ(entry_titled(entries, "Endpoint")->detail, "remote only");
  // Local transcription is on, but this limit matters only when notes are transcribed by
  // themselves, so its row stays disabled with a different reason.
  EXPECT_EQ(entry_titled(entries, "Auto-transcribe notes up to")->detail, "when transcribing automatically");
  EXPECT_EQ(entry_titled(entries, "Transcription")->detail, "local · whisper not found");
  EXPECT_EQ(entry_titled(entries, "Command")->detail, "whisper · not found");
  EXPECT_EQ(entry_titled(entries, "Check for updates")->detail, "not in this build");
  EXPECT_TRUE(entry_titled(entries, "Message layout")->changed);
  EXPECT_FALSE(entry_titled(entries, "Bell")->changed);
}

TEST(SettingsSection, ValueEntriesAndCustom) {
  World w;
  // A path that is not among the listed models, so the custom entry has to show it and be marked
  // as the current one.
  w.state.settings.voice.transcribe_model = "/models/ggml-large.bin";
  auto entries = setting_value_entries(w.state, 19);
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"tiny", "base", "small", "medium", "turbo", "Custom…"}));
  EXPECT_EQ(entries[0].detail, "fastest, roughest · 75 MB");
  EXPECT_EQ(entries[5].detail, "/models/ggml-large.bin");
  EXPECT_EQ(entries[5].current, CurrentMark::Yes);

  entries = setting_value_entries(w.state, 23);
  EXPECT_EQ(details(entries),
            (std::vector<std::string>{"accurate, cheapest", "most accurate", "the original Whisper", ""}));
  // The present remote model is a listed one, so the custom entry is neither marked nor given a
  // detail.
  EXPECT_EQ(entries[3].current, CurrentMark::No);

  w.state.emoji_mode.fixed_by_command_line = true;
  // While the command line decides the emoji mode, each value says so, since choosing one has no
  // effect until a restart.
  for (const PaletteEntry& e : setting_value_entries(w.state, 1)) EXPECT_EQ(e.detail, "--emoji decides for now");

  entries = custom_value_entries(w.state, 23);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "Save as remote model");
  EXPECT_EQ(entries[0].detail, "enter");
}

TEST(SettingsPalette, EnterToggleValueListAndCycle) {
  World w;
  palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
  ASSERT_TRUE(select_titled(w.state, "Bell"));
  Effects out;
  // An on/off row changes in place: Enter applies the opposite value, and the palette stays on the
  // row.
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(w.footer(), "Do not disturb: the bell is off");
  EXPECT_EQ(out, (Effects{save("notifications.bell", flag(false))}));
  EXPECT_EQ(selected_title(w.state), "Bell");

  // A list row opens its values with the one in effect selected; a value returns to the rows.
  ASSERT_TRUE(select_titled(w.state, "Colours"));
  // This Enter only opens the list of values. Its effects are not checked, and the list is cleared
  // before the next one.
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::SettingValues);
  EXPECT_EQ(selected_title(w.state), "auto (truecolor detected)");
  ASSERT_TRUE(select_titled(w.state, "256"));
  EXPECT_TRUE(w.state.palette->preview);  // colours preview live
  out.clear();
  // Enter on a value applies it and removes the list from the sections, so the palette is back on
  // the row it came from.
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(out, (Effects{save("ui.colors", txt("256"))}));
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::Settings);
  EXPECT_EQ(selected_title(w.state), "Colours");

  // Stepping wraps both ways; a value matching no item steps from the first.
  w.state.settings.timestamps = TimestampStyle::Off;
  // Off is the last style, so a step forward wraps to Absolute, and the step back wraps to Off
  // again.
  settings_row_cycle(w.state, 7, true, w.now, out);
  EXPECT_EQ(w.state.settings.timestamps, TimestampStyle::Absolute);
  settings_row_cycle(w.state, 7, false, w.now, out);
  EXPECT_EQ(w.state.settings.timestamps, TimestampStyle::Off);
  w.state.settings.voice.transcribe_max_secs = 45;
  // 45 seconds is not in the list, so counting starts at its first item: forward gives the second,
  // 60, and backward wraps to the last, 1800.
  settings_row_cycle(w.state, 18, true, w.now, out);
  EXPECT_EQ(w.state.settings.voice.transcribe_max_secs, 60u);
  w.state.settings.voice.transcribe_max_secs = 45;
  settings_row_cycle(w.state, 18, false, w.now, out);
  EXPECT_EQ(w.state.settings.voice.transcribe_max_secs, 1800u);
  // The selection was on Colours. Stepping a row by its number also selects that row in the open
  // palette.
  EXPECT_EQ(selected_title(w.state), "Auto-transcribe notes up to");
}

// A value highlighted in a list is shown on the screen only while the list is open: the rows the
// list goes back to are judged, and changed, by the settings in force.
TEST(SettingsPalette, RowsGoneBackToFromAPreviewFollowTheSettingsInForce) {
  struct Case {
    MessageLayout in_force;
    std::string previewed;
  };
  for (const Case& c : {Case{MessageLayout::Irc, "bubbles"}, Case{MessageLayout::Bubbles, "irc"}}) {
    SCOPED_TRACE(c.previewed);
    World w;
    w.state.settings.layout = c.in_force;
    // Keys go through the whole update here, because what is tested is how the preview and the way
    // back work together.
    const auto press = [&](KeyKind key) {
      (void)app_update(w.state, event::Terminal{KeyEvent{Key::named(key)}}, w.now);
    };
    palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
    ASSERT_TRUE(select_titled(w.state, "Message layout"));
    press(KeyKind::Enter);
    // The list opens on the layout in force, so one step down highlights the other. From irc, the
    // last item, it wraps to bubbles.
    press(KeyKind::Down);
    ASSERT_EQ(selected_title(w.state), c.previewed);
    ASSERT_TRUE(w.state.palette->preview);
    // Left goes back without applying. The highlighted layout must not remain as a preview, or the
    // rows would be enabled or disabled by a layout that was never chosen.
    press(KeyKind::Left);
    ASSERT_EQ(selected_title(w.state), "Message layout");
    EXPECT_FALSE(w.state.palette->preview);
    const bool irc = c.in_force == MessageLayout::Irc;
    for (const char* row : {"Bubble style", "Bubble padding", "Match bubble widths", "Message density"}) {
      EXPECT_EQ(entry_titled(w.state.palette->entries, row)->disabled, irc) << row;
    }
    // ←/→ on the row below: a bubble row's value changes only where it is in use.
    const SettingsRecord before = w.state.settings;
    // With bubbles in force, two steps down reach Bubble style. With IRC the disabled bubble rows
    // are passed over, and the same two steps end on Bell.
    press(KeyKind::Down);
    press(KeyKind::Down);
    press(KeyKind::Right);
    EXPECT_EQ(selected_title(w.state), irc ? "Bell" : "Bubble style");
    // Right must change the bubble style exactly when bubbles are in force; with IRC it acts on
    // Bell, and the style stays the same.
    EXPECT_EQ(w.state.settings.bubble_style != before.bubble_style, !irc);
    EXPECT_EQ(w.state.settings.layout, c.in_force);
  }
}

TEST(SettingsPalette, DesktopValuesPreviewNothing) {
  World w;
  palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
  PaletteSection values = PaletteSection::of(Kind::SettingValues);
  // A values section has to be told its row, since its kind alone does not say which setting it
  // lists.
  values.row = 11;
  palette_open_section(w.state, values, "", w.now);
  EXPECT_EQ(selected_title(w.state), "auto");
  // Notification settings change nothing that could be shown on the screen, so highlighting one
  // starts no preview.
  EXPECT_FALSE(w.state.palette->preview);
}

// Text typed for a row and what Enter makes of it. A refused value has style 1 and no effects; an
// accepted one has style 0 and its save.
struct TypedCase {
  std::uint8_t row;
  std::string typed;
  std::string notice;
  std::uint8_t style;
  Effects effects;
};

TEST(SettingsPalette, TypedValues) {
  const std::vector<TypedCase> cases{
      {19, "  /models/x.bin ", "Local model: /models/x.bin", 0, {save("voice.transcribe_model", txt("/models/x.bin"))}},
      {19, "   ", "Model can't be empty; nothing changed", 1, {}},
      {20, "", "Transcription language: auto-detect", 0, {save("voice.transcribe_language", txt(""))}},
      {20, "FR", "Transcription language: French", 0, {save("voice.transcribe_language", txt("fr"))}},
      {21, "whisper-cli", "Local command: whisper-cli", 0, {save("voice.transcribe_command", txt("whisper-cli"))}},
      {22,
       " https://stt.example/v1 ",
       "Endpoint: https://stt.example/v1",
       0,
       {save("voice.transcribe_url", txt("https://stt.example/v1"))}},
      {22, "ftp://stt.example", "The endpoint must be an http:// or https:// URL; nothing changed", 1, {}},
      {22, "HTTPS://stt.example", "The endpoint must be an http:// or https:// URL; nothing changed", 1, {}},
      {22,
       "http://stt.example/v1",
       "The endpoint can't be used: plain http:// is only allowed to this computer (localhost); use https://; nothing "
       "changed",
       1,
       {}},
      {22,
       "http://127.0.0.1:8080/v1",
       "Endpoint: http://127.0.0.1:8080/v1",
       0,
       {save("voice.transcribe_url", txt("http://127.0.0.1:8080/v1"))}},
      {22,
       "http://localhost/v1",
       "Endpoint: http://localhost/v1",
       0,
       {save("voice.transcribe_url", txt("http://localhost/v1"))}},
      {23, "my-model", "Remote model: my-model", 0, {save("voice.transcribe_remote_model", txt("my-model"))}},
  };
  for (const TypedCase& c : cases) {
    World w;
    palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
    // The sections are stacked as a user would reach them: settings, then the row's values, then
    // the custom entry. Both inner ones carry the row, and the typed text goes in as the query.
    PaletteSection values = PaletteSection::of(Kind::SettingValues);
    values.row = c.row;
    palette_open_section(w.state, values, "", w.now);
    PaletteSection custom = PaletteSection::of(Kind::CustomValue);
    custom.row = c.row;
    palette_open_section(w.state, custom, c.typed, w.now);
    Effects out;
    palette_activate(w.state, w.now, out);
    EXPECT_EQ(effects_print(out), effects_print(c.effects)) << c.typed;
    EXPECT_EQ(w.footer(), c.notice) << c.typed;
    EXPECT_EQ(w.state.footer.style, c.style) << c.typed;
    // Enter leads back to the settings for refused values too, so the footer is what tells the
    // user that nothing was saved.
    EXPECT_EQ(w.state.palette->sections.back().kind, Kind::Settings) << c.typed;
  }
}

TEST(SettingsPalette, CustomStartsWithThePresentValue) {
  World w;
  w.state.settings.voice.transcribe_model = "/m.bin";
  palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
  PaletteSection values = PaletteSection::of(Kind::SettingValues);
  values.row = 19;
  palette_open_section(w.state, values, "", w.now);
  // The path matches no listed model, so the list opens with the custom entry selected.
  EXPECT_EQ(selected_title(w.state), "Custom…");
  Effects out;
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::CustomValue);
  // The query starts with the present value, so a long path can be corrected without typing it
  // again.
  EXPECT_EQ(w.state.palette->query.text, "/m.bin");
}

TEST(SettingsPalette, OpeningSettingsProbesALocalTranscriber) {
  World w;
  w.state.settings.voice.mode = TranscriptionMode::Local;
  // Starts at Home and enters Settings with Enter, because the probe is asked for through the
  // effects of palette_activate; palette_open_at takes no list to put one in.
  palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
  ASSERT_TRUE(select_titled(w.state, "Settings"));
  Effects out;
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(out, (Effects{effect::ProbeTranscriber{"whisper"}}));
}

TEST(ThemeChoose, SixteenColoursSaySo) {
  World w;
  Effects out;
  // With 16 colours a named theme cannot be shown, so the notice says what is drawn instead. The
  // choice is still saved as "nord" and applies once more colours are available.
  w.state.colour_depth = theme::ColourDepth::Ansi16;
  theme_choose(w.state, "nord", w.now, out);
  EXPECT_EQ(w.footer(), "Theme: nord (drawn as system until 256 colours or more)");
  // The system theme is what 16 colours draw anyway, so its notice needs no addition.
  theme_choose(w.state, "system", w.now, out);
  EXPECT_EQ(w.footer(), "Theme: system");
  EXPECT_EQ(out, (Effects{save("theme", txt("nord")), save("theme", txt("system"))}));
}

TEST(TranscriptionEndpoint, PlainHttpOnlyOnLoopback) {
  // An empty result means the URL is accepted. With https any host will do. With plain http the
  // host has to be this computer: localhost in any case, an address starting with 127, or ::1 in
  // brackets, with or without a port.
  for (const char* ok : {"https://api.example/v1", "http://localhost:9000/x", "http://127.0.0.1/x", "http://[::1]:80/",
                         "http://LOCALHOST/x", "http://127.10.0.1"}) {
    EXPECT_FALSE(transcription_endpoint_problem(ok)) << ok;
  }
  // The host is judged as a whole: localhost.example.com and 127.0.0.1.evil merely begin like
  // local names. A user name before "@" is not part of the host, and an address in the local
  // network is still another computer.
  for (const char* bad : {"http://example.com/v1", "http://localhost.example.com/", "http://127.0.0.1.evil/",
                          "http://user@10.0.0.1/", "http://192.168.1.2:8080"}) {
    EXPECT_TRUE(transcription_endpoint_problem(bad)) << bad;
  }
}

}  // namespace
}  // namespace ovla::app
