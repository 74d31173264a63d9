/*
 * Works out what the first frame may assume about the terminal, from sources that a caller can
 * replace. terminal_facts_at_start takes a quick guess, or empty findings when nothing depends on
 * them, and builds the report and emoji state from it. The slow check is only packed into a
 * callback for the loop to start.
 */
#include "main/startup/terminal_facts.hpp"

#include <unistd.h>

#include <utility>

#include "platform/log/log.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;
namespace log = platform::log;

TerminalSources terminal_sources_of_process() {
  return TerminalSources{system::process_environment(), system::proc_process_lookup(), std::uint32_t(::getpid()),
                         system::terminal_env_detect_blocking};
}

loop::TerminalFacts terminal_facts_at_start(EmojiMode mode, bool from_cli, const Config& config,
                                            TerminalSources sources, app::Instant now) {
  // All three parts must hold: with emoji "full" and bubbles "bar", inline images set to "kitty"
  // still need the check.
  const bool skip_check =
      mode != EmojiMode::Auto && config.bubble_style != app::BubbleStyle::Auto &&
      (config.inline_images == app::InlineImages::Halfblocks || config.inline_images == app::InlineImages::Off);
  // The first frame draws with what is known without waiting; `ps` and tmux answer later.
  const system::TerminalEnv findings =
      skip_check ? system::TerminalEnv{} : system::terminal_env_guess(sources.env, sources.processes, sources.own_pid);
  // In Auto, finding mosh gives the compatible form and its absence the full one. A fixed mode
  // ignores the findings, so the empty ones of a skipped check can't change the result.
  const auto full_for = [mode](const system::TerminalEnv& found) {
    return mode == EmojiMode::Full || (mode == EmojiMode::Auto && !found.mosh);
  };
  const auto terminal_log = [mode, full_for, from_cli](const system::TerminalEnv& found) {
    OVLA_INFO(
        "ovla", "terminal", {"mode", log::display(full_for(found) ? "Full" : "Compatible")},
        {"auto", mode == EmojiMode::Auto}, {"from_cli", from_cli},
        {"glyphs", log::display(found.glyphs == system::Glyphs::Native ? "Native" : "Font")},
        {"graphics", log::display(found.graphics == system::Graphics::HalfblocksOnly ? "HalfblocksOnly" : "Direct")});
  };
  loop::TerminalFacts facts;
  facts.report = system::terminal_check_report(findings);
  facts.checked_at = now;
  facts.emoji = app::EmojiModeState{full_for(findings), mode == EmojiMode::Auto, from_cli};
  if (skip_check) {
    terminal_log(findings);
  } else {
    // Captures by value, since the loop calls this after the function and its parameters are gone.
    facts.check_start = [terminal_log, detect = std::move(sources.detect)](const rt::Executor& executor,
                                                                           rt::UnboundedSender<app::AppEvent> events) {
      system::terminal_env_task_start(executor, std::move(events), terminal_log, detect);
    };
  }
  return facts;
}

}  // namespace ovla::startup
