/*
 * Puts a configuration that has been read into effect at start-up, after a file change or after a
 * reset. settings_reload first checks the incoming values and gathers problems, then swaps the
 * record into state.settings, and only afterwards acts on the differences between old and new.
 * Work such as probing the transcriber is queued in `out`. The problem texts are kept in
 * state.config_problems, which decides on the next reload what is logged and announced.
 */
#include "app/update/config_reload.hpp"

#include "app/update/attachments.hpp"
#include "app/update/downloads.hpp"
#include "app/update/effects.hpp"
#include "app/update/list_order.hpp"
#include "app/update/log_target.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/settings_apply.hpp"
#include "app/update/step.hpp"
#include "app/update/update_check.hpp"
#include "platform/log/log.hpp"
#include "platform/text/escape.hpp"

namespace ovla::app {
namespace {

// Runs once state.settings holds the new values, because the helpers called here are given
// `state`; `old` serves only to tell what changed. Comparing field by field means that editing,
// say, only the emoji setting plans no downloads or transcriptions.
void apply_changes(AppState& state, const SettingsRecord& old, const Now& now, Effects& out) {
  const SettingsRecord& s = state.settings;
  if (s.emoji != old.emoji && !state.emoji_mode.fixed_by_command_line) emoji_setting_follow(state, now, out);
  if (s.bubble_style != old.bubble_style && s.bubble_style == BubbleStyle::Auto) terminal_recheck(state, now, out);
  if (s.inline_images != old.inline_images) {
    state.redraw_requested = true;
    if (s.inline_images == InlineImages::Auto) terminal_recheck(state, now, out);
  }
  if (s.auto_download != old.auto_download) auto_download_plan(state, out);
  const VoiceSettings& v = s.voice;
  if (v.mode != old.voice.mode || v.auto_transcribe != old.voice.auto_transcribe ||
      v.transcribe_max_secs != old.voice.transcribe_max_secs) {
    auto_transcribe_plan(state, now, out);
  }
  // Covers both switching to local transcription and changing its command while it is on. A
  // command changed in another mode isn't probed until Local is chosen, which leads here too.
  if ((v.mode != old.voice.mode || path_text(v.transcribe_command) != path_text(old.voice.transcribe_command)) &&
      v.mode == TranscriptionMode::Local) {
    out.emplace_back(effect::ProbeTranscriber{path_text(v.transcribe_command)});
  }
  if (s.update_checks != old.update_checks) update_checks_follow(state, out);
}

}  // namespace

void settings_reload(AppState& state, SettingsRecord config, std::vector<ConfigProblem> problems, bool initial,
                     const Now& now, Effects& out) {
  // 1. Key bindings: the defaults with the overrides in file order.
  BuiltBindings built = keybindings_build(config.binding_overrides);
  for (std::string& problem : built.problems) problems.push_back({std::move(problem), true});

  // 2. The theme: a missing one is reported and drawn as the default.
  if (!theme_known(state, config.theme)) {
    problems.push_back({"theme: there's no theme called \"" + platform::text::escape_controls(config.theme) +
                            "\"; using ovla-dark (Ctrl+P › Themes lists them)",
                        false});
  }

  // Plain http may only reach this computer: the endpoint carries voice notes and the API key.
  if (auto problem = transcription_endpoint_problem(config.voice.transcribe_url)) {
    const std::string kept = state.settings.voice.transcribe_url;
    problems.push_back(
        {"voice.transcribe_url: " + *problem + "; keeping " + platform::text::escape_controls(kept), true});
    // Put back before the comparison below, so a file whose only change is a refused address
    // counts as unchanged.
    config.voice.transcribe_url = kept;
  }

  // 3.-5. The new settings; an unchanged file changes nothing more.
  const bool same = config == state.settings;
  // `same` has to be worked out before this line, which moves the old settings out of the state.
  const SettingsRecord old = std::move(state.settings);
  state.settings = std::move(config);

  if (initial || !same) {
    // 6. Bindings, layout and allowlist mode in effect.
    state.bindings = std::move(built.bindings);
    if (state.settings.allowlist != state.allowlist_mode) {
      // Listed while allowlist_mode still has its old value, so that the open conversation can be
      // followed from the list as it was to the list as it becomes.
      const std::vector<ConversationId> before = listed_conversation_ids(state);
      state.allowlist_mode = state.settings.allowlist;
      state.list_reveal = true;
      if (state.open) open_conversation_follow(state, state.open->id, before, now, out);
    }
    if (initial) {
      // 7. Start-up: probe the local transcriber, load the stored update-check state.
      if (state.settings.voice.mode == TranscriptionMode::Local) {
        out.emplace_back(effect::ProbeTranscriber{path_text(state.settings.voice.transcribe_command)});
      }
      if (state.settings.update_checks && update_checks_possible(state)) {
        state.update_state.in_flight = true;
        out.emplace_back(effect::LoadUpdateState{});
      }
    } else {
      // 8. What the changed values imply.
      apply_changes(state, old, now, out);
    }
  }

  // 9. Problems: logged and shown once each.
  std::vector<std::string> texts;
  bool any_error = false;
  for (const ConfigProblem& problem : problems) {
    texts.push_back(problem.text);
    any_error = any_error || problem.error;
  }
  // The texts are compared in order. The same problems found again aren't logged twice, but the
  // footer repeats them if the settings changed; when neither changed, nothing is said.
  const bool problems_changed = texts != state.config_problems;
  state.config_problems = texts;
  bool show_problems = false;
  if (problems_changed) {
    for (const std::string& text : texts) OVLA_WARN(update_log_target, "config file", {"problem", text});
    if (texts.empty()) {
      footer_confirm(state, "Settings reloaded", now);
    } else {
      show_problems = true;
    }
  } else if (!initial && !same) {
    if (texts.empty()) {
      footer_confirm(state, "Settings reloaded", now);
    } else {
      show_problems = true;
    }
  }
  if (show_problems) {
    // With three problems the footer quotes the first and adds "(and 2 more in the log)". One
    // error among them makes the whole notice an error, even if the quoted text isn't one.
    std::string notice = "Config: " + texts.front();
    if (texts.size() > 1) notice += " (and " + std::to_string(texts.size() - 1) + " more in the log)";
    if (any_error) {
      footer_error_notice(state, std::move(notice));
    } else {
      footer_notice(state, std::move(notice));
    }
  }
}

}  // namespace ovla::app
