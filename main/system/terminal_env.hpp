#pragma once
// What stands between the program and the user's screen: tmux and its attached clients, mosh, SSH,
// kitty or Ghostty. Found from the environment, the process tree (`ps`) and tmux's client list, at
// most 2 seconds per check; every problem degrades to a default.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/types.hpp"
#include "platform/runtime/channel.hpp"
#include "app/events/app_event.hpp"

namespace ovla::system {

// An environment variable's raw bytes, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A variable as valid text; absent or not UTF-8 counts as not set.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name);
// The terminal names itself kitty: TERM holds "kitty", TERM_PROGRAM is kitty (any case), or
// KITTY_WINDOW_ID is set.
bool kitty_named(const EnvLookup& env);
// The process's own environment.
EnvLookup process_environment();

struct HalfblocksReason {
  enum class Kind : std::uint8_t { UnderMosh, MoshClient, OtherTerminal, NoClient };
  Kind kind = Kind::UnderMosh;
  std::string tty;       // MoshClient, OtherTerminal
  std::string termname;  // OtherTerminal
  bool operator==(const HalfblocksReason&) const = default;
};

enum class Glyphs : std::uint8_t { Font, Native };
enum class Graphics : std::uint8_t { Direct, HalfblocksOnly };
enum class TerminalKind : std::uint8_t { Kitty, Ghostty, Other };

struct TerminalEnv {
  std::vector<std::string> clients;  // tmux client ttys, sorted
  std::optional<HalfblocksReason> halfblocks_reason;
  bool mosh = false;
  Glyphs glyphs = Glyphs::Font;
  Graphics graphics = Graphics::Direct;
  bool kitty_direct = false;
  bool remote = false;
  TerminalKind kind = TerminalKind::Other;
  bool operator==(const TerminalEnv&) const = default;
};

// pid -> (parent pid, command name).
using ProcessTree = std::map<std::uint32_t, std::pair<std::uint32_t, std::string>>;

// The tree from the output of `ps -A -o pid=,ppid=,comm=`.
ProcessTree process_tree_parse(std::string_view ps_output);
// Whether `pid` or one of its ancestors (at most 64 steps) has a command name containing `name`.
bool has_ancestor(const ProcessTree& tree, std::uint32_t pid, std::string_view name);

// One process's (parent pid, command name), or nothing when it can't be read.
using ProcessLookup = std::function<std::optional<std::pair<std::uint32_t, std::string>>(std::uint32_t pid)>;
// Reads /proc/<pid>/stat: cheap enough to wait for, but only where /proc has that form (Linux);
// elsewhere every look-up answers nothing.
ProcessLookup proc_process_lookup();
// `pid` and its ancestors as far as has_ancestor looks (to the top of the chain, a loop, or 64
// processes), or nothing when any of them can't be read: the chain is then not known.
std::optional<ProcessTree> ancestry_tree(const ProcessLookup& lookup, std::uint32_t pid);

// Runs a program and answers its standard output, or nothing (see command_output_capture).
using CommandCapture =
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)>;

// The check itself, with the environment, the command runner and the own process id given.
TerminalEnv terminal_env_compute(const EnvLookup& env, const CommandCapture& capture, std::uint32_t own_pid);

// The check as the program runs it: the real environment, `ps` and `tmux`, 2 seconds at most.
// Blocking: run it on the blocking pool. Past the deadline it logs a warning and answers the
// default record with `remote` from the SSH variables.
TerminalEnv terminal_env_detect_blocking();

// What is known before `ps` and tmux have answered: outside tmux the check over the process's own
// ancestors as `processes` reads them (mosh and SSH as the full check finds them; no mosh seen
// when they can't be read), kitty and Ghostty by their variables; inside tmux, where everything
// hangs on the attached clients, the default record. The first frame is drawn with this while
// the check runs in the background.
TerminalEnv terminal_env_guess(const EnvLookup& env, const ProcessLookup& processes, std::uint32_t own_pid);

// The app's view of a check.
app::TerminalCheckReport terminal_check_report(const TerminalEnv& env);

// The check as a blocking call.
using TerminalEnvDetect = std::function<TerminalEnv()>;

// Runs the check (`detect`) off the loop and sends TerminalChecked; `done` (if any) sees the
// result first.
void terminal_env_task_start(const platform::runtime::Executor& executor,
                             platform::runtime::UnboundedSender<app::AppEvent> events,
                             std::function<void(const TerminalEnv&)> done = nullptr,
                             TerminalEnvDetect detect = terminal_env_detect_blocking);

}  // namespace ovla::system
