#pragma once
// What start-up knows about the terminal before the first frame: the emoji form, and the facts
// that the environment and the process's own ancestors tell at once. The full check (`ps`, tmux)
// runs beside the first frames; its first answer completes these facts as if start-up had waited
// for it.

#include <cstdint>
#include <optional>

#include "app/state/types.hpp"
#include "main/loop/app_init.hpp"
#include "main/startup/cli.hpp"
#include "main/startup/config.hpp"
#include "main/system/terminal_env.hpp"

namespace ovla::startup {

// Where the terminal's facts come from.
struct TerminalSources {
  system::EnvLookup env;
  system::ProcessLookup processes;
  std::uint32_t own_pid = 0;
  system::TerminalEnvDetect detect;  // the full check, blocking
};

// This process's environment, its ancestors in /proc, and the check with `ps` and tmux.
TerminalSources terminal_sources_of_process();

// The terminal facts the event loop starts from. The check is skipped when nothing depends on it
// (the emoji form fixed, bubbles not "auto", inline images half-blocks or off); otherwise it is
// left to the loop to start. The INFO "terminal" line tells the emoji form start-up settles on:
// logged at once when the check is skipped, else with the check's answer.
loop::TerminalFacts terminal_facts_at_start(EmojiMode mode, bool from_cli, const Config& config,
                                            TerminalSources sources, app::Instant now);

}  // namespace ovla::startup
