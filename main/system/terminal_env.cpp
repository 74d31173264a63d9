/*
 * Works out what terminal the program is drawing to: whether mosh or SSH lies between, whether it
 * is kitty or Ghostty, and whether direct graphics can be used. The core, terminal_env_compute,
 * gets environment, command runner and own pid passed in, and judges by process ancestry outside
 * tmux but by the attached clients inside it. terminal_env_detect_blocking feeds it the real
 * commands under one shared time budget, while terminal_env_guess starts no program and reads
 * /proc instead. terminal_env_task_start runs a detection on the blocking pool and sends the
 * condensed report as an app event.
 */
#include "main/system/terminal_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "main/system/process.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::system {

namespace {

// The views point into `text`, which must outlive them. A final newline adds no empty last line,
// but empty lines in between are kept: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Values above 4294967295 are refused rather than cut down to 32 bits, which could turn them into
// another process's pid.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto value = platform::text::decimal_u64(text);
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

bool ssh_present(const EnvLookup& env) {
  return env("SSH_CONNECTION").has_value() || env("SSH_CLIENT").has_value() || env("SSH_TTY").has_value();
}

// One line of tmux's client list; `tty` and `termname` stay empty when the line has too few words.
struct Client {
  std::uint32_t pid = 0;
  std::string tty;
  std::string termname;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// A value that isn't valid UTF-8 counts as unset, so callers can pass the text on without checking
// it again.
std::optional<std::string> env_text(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !platform::text::utf8_valid(*value)) return std::nullopt;
  return value;
}

// Any one sign is enough: TERM containing "kitty" (as in "xterm-kitty"), TERM_PROGRAM equal to it
// in any letter case, or KITTY_WINDOW_ID being set.
bool kitty_named(const EnvLookup& env) {
  const auto term = env_text(env, "TERM");
  const auto program = env_text(env, "TERM_PROGRAM");
  return (term && term->find("kitty") != std::string::npos) ||
         (program && platform::text::ascii_iequals(*program, "kitty")) || env_text(env, "KITTY_WINDOW_ID").has_value();
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// Turns "  812   1 tmux: server" into tree[812] = {1, "tmux: server"}. Runs of white space inside
// a name shrink to one space, and lines not starting with two numbers are skipped.
ProcessTree process_tree_parse(std::string_view ps_output) {
  ProcessTree tree;
  for (const auto line : split_lines(ps_output)) {
    auto words = platform::text::split_white_space(line);
    if (words.size() < 2) continue;
    const auto pid = parse_u32(words[0]);
    const auto ppid = parse_u32(words[1]);
    if (!pid || !ppid) continue;
    std::string name;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (i > 2) name += ' ';
      name += words[i];
    }
    tree[*pid] = {*ppid, std::move(name)};
  }
  return tree;
}

// The walk starts at `pid` itself, so a process whose own name matches counts too. `name` may be
// any part of the process name. The 64 steps bound the walk should the parents form a loop.
bool has_ancestor(const ProcessTree& tree, std::uint32_t pid, std::string_view name) {
  if (tree.empty()) return false;
  for (int step = 0; step < 64; ++step) {
    const auto found = tree.find(pid);
    if (found == tree.end()) return false;
    if (contains(found->second.second, name)) return true;
    const auto parent = found->second.first;
    if (parent == pid || parent == 0) return false;
    pid = parent;
  }
  return false;
}

ProcessLookup proc_process_lookup() {
  return [](std::uint32_t pid) -> std::optional<std::pair<std::uint32_t, std::string>> {
    // "<pid> (<command name>) <state> <parent pid> …"; the name may hold spaces and brackets.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    // One read is enough: only the name and the two fields after it are needed, and they stand at
    // the start of the line.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    const std::string_view line(buffer, static_cast<std::size_t>(got));
    const auto open = line.find('(');
    // Searching from the end finds the bracket that closes the name even if the name holds one:
    // "42 (a) b) S 7" gives the name "a) b" and the parent 7.
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const auto fields = platform::text::split_white_space(line.substr(close + 1));
    if (fields.size() < 2) return std::nullopt;
    const auto parent = parse_u32(fields[1]);
    if (!parent) return std::nullopt;
    return std::pair{*parent, std::string(line.substr(open + 1, close - open - 1))};
  };
}

// One failed lookup discards the whole chain, including the ancestors already found; callers then
// treat the process as having no known ancestors.
std::optional<ProcessTree> ancestry_tree(const ProcessLookup& lookup, std::uint32_t pid) {
  ProcessTree tree;
  // As far as has_ancestor walks: to a process without a parent, back to one already seen, or 64.
  while (tree.size() < 64 && !tree.contains(pid)) {
    auto entry = lookup(pid);
    if (!entry) return std::nullopt;
    // Read before the entry is moved into the tree.
    const std::uint32_t parent = entry->first;
    tree.emplace(pid, std::move(*entry));
    if (parent == 0) break;
    pid = parent;
  }
  return tree;
}

namespace {

// Without a process tree nobody descends from anything.
bool descends(const std::optional<ProcessTree>& tree, std::uint32_t pid, std::string_view name) {
  return tree && has_ancestor(*tree, pid, name);
}

// Outside tmux: the own process's ancestors decide mosh and SSH, the variables kitty and Ghostty.
TerminalEnv outside_tmux(const EnvLookup& env, const std::optional<ProcessTree>& tree, std::uint32_t own_pid) {
  TerminalEnv result;
  result.mosh = descends(tree, own_pid, "mosh-server");
  const bool kitty = kitty_named(env);
  result.glyphs = kitty ? Glyphs::Native : Glyphs::Font;
  // Mosh rules out direct kitty output but leaves the glyph choice above as it is.
  result.kitty_direct = kitty && !result.mosh;
  if (result.mosh) {
    result.halfblocks_reason = HalfblocksReason{HalfblocksReason::Kind::UnderMosh, {}, {}};
    result.graphics = Graphics::HalfblocksOnly;
  }
  // kitty is tested first, so a set KITTY_WINDOW_ID wins even when TERM names ghostty.
  if (kitty) {
    result.kind = TerminalKind::Kitty;
  } else if (const auto term = env_text(env, "TERM"), program = env_text(env, "TERM_PROGRAM");
             (term && contains(*term, "ghostty")) || (program && platform::text::ascii_iequals(*program, "ghostty"))) {
    result.kind = TerminalKind::Ghostty;
  }
  // Looking for sshd among the ancestors also catches a session whose SSH variables were dropped
  // from the environment.
  result.remote = ssh_present(env) || result.mosh || descends(tree, own_pid, "sshd");
  return result;
}

}  // namespace

TerminalEnv terminal_env_compute(const EnvLookup& env, const CommandCapture& capture, std::uint32_t own_pid) {
  std::optional<ProcessTree> tree;
  // Fetched before the tmux check because both branches need it. If ps fails, `tree` stays empty
  // and no mosh or sshd ancestor can be found.
  if (auto ps = capture("ps", {"-A", "-o", "pid=,ppid=,comm="})) tree = process_tree_parse(*ps);
  if (!env("TMUX")) return outside_tmux(env, tree, own_pid);

  TerminalEnv result;
  std::vector<std::string> args{"list-clients", "-F", "#{client_pid} #{client_tty} #{client_termname}"};
  // Limits the list to clients of the session holding this pane; clients of other sessions don't
  // show this program.
  if (auto pane = env_text(env, "TMUX_PANE")) {
    args.push_back("-t");
    args.push_back(*pane);
  }
  // A failed tmux command looks the same as an empty list and ends in the NoClient case.
  const auto listing = capture("tmux", args).value_or("");
  std::vector<Client> clients;
  for (const auto line : split_lines(listing)) {
    auto words = platform::text::split_white_space(line);
    if (words.empty()) continue;
    const auto pid = parse_u32(words[0]);
    if (!pid) continue;
    clients.push_back(Client{*pid, words.size() > 1 ? words[1] : "", words.size() > 2 ? words[2] : ""});
  }

  if (clients.empty()) {
    result.halfblocks_reason = HalfblocksReason{HalfblocksReason::Kind::NoClient, {}, {}};
    result.graphics = Graphics::HalfblocksOnly;
    // With a process tree but no client to judge by, the session is taken as remote; without a
    // tree the SSH variables decide.
    result.remote = tree ? true : ssh_present(env);
    return result;
  }

  auto mosh_client =
      std::ranges::find_if(clients, [&](const Client& c) { return descends(tree, c.pid, "mosh-server"); });
  result.mosh = mosh_client != clients.end();
  // Safe to take because the empty list has returned above.
  const auto& first = clients.front();
  const bool all_same = std::ranges::all_of(clients, [&](const Client& c) { return c.termname == first.termname; });
  const bool any_kitty = std::ranges::any_of(clients, [](const Client& c) { return contains(c.termname, "kitty"); });
  const bool all_kitty = std::ranges::all_of(clients, [](const Client& c) { return contains(c.termname, "kitty"); });
  using Kind = HalfblocksReason::Kind;
  // The order sets which obstacle is reported: a mosh client first, then a first client without a
  // terminal name. Clients that all share one name are no obstacle, whatever that name is. In a
  // mix with kitty the first non-kitty client is named, so "xterm-kitty" and "foot" report foot;
  // otherwise it is the first client differing from the front one.
  if (mosh_client != clients.end()) {
    result.halfblocks_reason = HalfblocksReason{Kind::MoshClient, mosh_client->tty, {}};
  } else if (first.termname.empty()) {
    result.halfblocks_reason = HalfblocksReason{Kind::OtherTerminal, first.tty, first.termname};
  } else if (all_same) {
  } else if (any_kitty) {
    // Differing names that all contain "kitty" are no obstacle. Otherwise the search below is sure
    // to find a client.
    if (!all_kitty) {
      const auto other = std::ranges::find_if(clients, [](const Client& c) { return !contains(c.termname, "kitty"); });
      result.halfblocks_reason = HalfblocksReason{Kind::OtherTerminal, other->tty, other->termname};
    }
  } else {
    const auto other = std::ranges::find_if(clients, [&](const Client& c) { return c.termname != first.termname; });
    result.halfblocks_reason = HalfblocksReason{Kind::OtherTerminal, other->tty, other->termname};
  }
  result.graphics = result.halfblocks_reason ? Graphics::HalfblocksOnly : Graphics::Direct;
  // Native glyphs need every client to be kitty, while `kind` below becomes Kitty as soon as one
  // is.
  result.glyphs = all_kitty ? Glyphs::Native : Glyphs::Font;
  result.kitty_direct = std::ranges::any_of(
      clients, [&](const Client& c) { return contains(c.termname, "kitty") && !descends(tree, c.pid, "mosh-server"); });
  for (const auto& client : clients) result.clients.push_back(client.tty);
  // Sorted so that the same set of clients gives the same list whatever order tmux names them in.
  std::ranges::sort(result.clients);
  if (any_kitty) {
    result.kind = TerminalKind::Kitty;
  } else if (std::ranges::any_of(clients, [](const Client& c) { return contains(c.termname, "ghostty"); })) {
    result.kind = TerminalKind::Ghostty;
  }
  // The variables seen here belong to the pane, not to the clients, so they count only when there
  // is no tree to trace the clients through.
  if (!tree) {
    result.remote = ssh_present(env);
  } else {
    result.remote = std::ranges::any_of(clients, [&](const Client& c) {
      return descends(tree, c.pid, "mosh-server") || descends(tree, c.pid, "sshd");
    });
  }
  return result;
}

TerminalEnv terminal_env_detect_blocking() {
  // One deadline covers both commands: if ps takes 1.5 seconds, tmux has 0.5 left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool expired = false;
  CommandCapture capture = [&](const std::string& program, const std::vector<std::string>& args) {
    // After one timeout no further program is started.
    if (expired) return std::optional<std::string>();
    bool timed_out = false;
    auto output = command_output_capture(program, args, deadline, &timed_out);
    if (timed_out) expired = true;
    return output;
  };
  const auto env = process_environment();
  auto result = terminal_env_compute(env, capture, std::uint32_t(::getpid()));
  // A late result is dropped whole, even if no command was cut off: what a timeout left out would
  // look like a real answer, such as no client attached.
  if (expired || std::chrono::steady_clock::now() >= deadline) {
    OVLA_WARN("ovla::app::system", "checking the terminal took too long; assuming no mosh and no kitty");
    TerminalEnv fallback;
    fallback.remote = ssh_present(env);
    return fallback;
  }
  return result;
}

// Inside tmux the answer would need the client list, and so a program run; only the SSH variables
// are used there and the rest keeps its defaults.
TerminalEnv terminal_env_guess(const EnvLookup& env, const ProcessLookup& processes, std::uint32_t own_pid) {
  if (env("TMUX")) {
    TerminalEnv fallback;
    fallback.remote = ssh_present(env);
    return fallback;
  }
  return outside_tmux(env, ancestry_tree(processes, own_pid), own_pid);
}

app::TerminalCheckReport terminal_check_report(const TerminalEnv& env) {
  app::TerminalCheckReport report;
  report.mosh = env.mosh;
  // Taken from the glyphs, not from `kind`: with one kitty and one Ghostty client, `kind` is Kitty
  // but this is false.
  report.kitty = env.glyphs == Glyphs::Native;
  report.graphics_ruled_out = env.graphics == Graphics::HalfblocksOnly;
  report.clients = env.clients;
  if (env.halfblocks_reason) {
    switch (env.halfblocks_reason->kind) {
      case HalfblocksReason::Kind::UnderMosh: report.graphics_obstacle = "mosh"; break;
      case HalfblocksReason::Kind::MoshClient:
        report.graphics_obstacle = "a mosh client is attached";
        report.obstacle_client = env.halfblocks_reason->tty;
        break;
      case HalfblocksReason::Kind::OtherTerminal:
        report.graphics_obstacle = "another terminal is attached";
        report.obstacle_client = env.halfblocks_reason->tty;
        report.obstacle_terminal = env.halfblocks_reason->termname;
        break;
      case HalfblocksReason::Kind::NoClient: report.graphics_obstacle = "no client attached"; break;
    }
  }
  return report;
}

void terminal_env_task_start(const platform::runtime::Executor& executor,
                             platform::runtime::UnboundedSender<app::AppEvent> events,
                             std::function<void(const TerminalEnv&)> done_hook, TerminalEnvDetect detect) {
  platform::runtime::spawn(executor,
                           [events, done_hook = std::move(done_hook),
                            detect = std::move(detect)]() mutable -> platform::runtime::Task<void> {
                             // Detection waits for outside programs, so it runs on the blocking
                             // pool instead of holding up the executor.
                             auto checking = platform::runtime::spawn_blocking(std::move(detect));
                             auto done = co_await std::move(checking);
                             // If the job gave no result, a default environment is reported, so
                             // the event is sent either way.
                             const TerminalEnv env = done ? std::move(*done) : TerminalEnv{};
                             // Runs before the event is sent, so whatever the hook stores is in
                             // place when the event is handled.
                             if (done_hook) done_hook(env);
                             (void)events.send(app::event::TerminalChecked{terminal_check_report(env)});
                           });
}

}  // namespace ovla::system
