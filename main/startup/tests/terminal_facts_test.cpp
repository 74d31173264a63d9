#include "main/startup/terminal_facts.hpp"

#include <gtest/gtest.h>

#include <map>

#include "main/loop/tests/loop_fixtures.hpp"
#include "platform/log/capture.hpp"

namespace ovla::startup {
namespace {

using namespace ovla::loop::testing;
using Env = std::map<std::string, std::string>;

system::EnvLookup table(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

// A machine's processes as `ps` lists them; /proc reads the same ones, or none.
struct Machine {
  Env env;
  std::string ps;
  bool proc_readable = true;
  std::string tmux_clients;
};

TerminalSources sources_of(const Machine& machine) {
  const system::ProcessTree tree = system::process_tree_parse(machine.ps);
  system::ProcessLookup processes = [tree, readable = machine.proc_readable](std::uint32_t pid) {
    const auto found = tree.find(pid);
    return readable && found != tree.end() ? std::optional(found->second) : std::nullopt;
  };
  system::TerminalEnvDetect detect = [machine] {
    const system::CommandCapture capture = [&machine](const std::string& program, const std::vector<std::string>&) {
      return std::optional(program == "ps" ? machine.ps : machine.tmux_clients);
    };
    return system::terminal_env_compute(table(machine.env), capture, 100);
  };
  return TerminalSources{table(machine.env), std::move(processes), 100, std::move(detect)};
}

// A conversation named "Ada" with a flag, which the compatible form draws as "Ada RO".
constexpr std::string_view flag = "\U0001F1F7\U0001F1F4";

// Start-up under mosh and under none: the first frame draws the emoji form that can be known at
// once (the process's own ancestors outside tmux), and the check's first answer settles it as if
// start-up had waited for it: no notice, no "emoji mode changed"; the "terminal" line tells the
// form start-up settled on.
TEST(TerminalAtStart, TheFirstAnswerSettlesTheFormWithoutANotice) {
  const std::string own_chain = "100 50 ovla\n50 10 bash\n";
  const std::string under_mosh = own_chain + "10 1 mosh-server\n1 0 init\n";
  // Inside tmux ovla's shell descends from the tmux server; the client 300 from a mosh-server.
  const std::string tmux_client_under_mosh =
      own_chain + "10 1 tmux: server\n300 20 tmux: client\n20 1 mosh-server\n1 0 init\n";
  struct Case {
    const char* name;
    Machine machine;
    bool first_frame_full;
    bool settled_full;
  };
  const Env plain{{"TERM", "xterm-256color"}};
  const Case cases[] = {
      {"under mosh", {plain, under_mosh, true, ""}, false, false},
      {"under no mosh", {plain, own_chain + "10 1 login\n1 0 init\n", true, ""}, true, true},
      {"no /proc to read", {plain, under_mosh, false, ""}, true, false},
      {"a tmux client through mosh",
       {{{"TMUX", "/tmp/tmux-1/default,10,0"}}, tmux_client_under_mosh, true, "300 /dev/pts/2 xterm-256color\n"},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::LogCapture logged;
    LoopHarness h;
    app::event::StoreLoaded loaded;
    core::ConversationRow row;
    row.id = core::ConversationId::direct(person(7));
    row.name = "Ada " + std::string(flag);
    row.last_activity = 5000;
    loaded.conversations.push_back(row);
    h.startup_load = app::AppEvent(std::move(loaded));
    h.terminal = terminal_facts_at_start(EmojiMode::Auto, false, Config{}, sources_of(c.machine), h.clock.steady_now());
    h.start();
    ASSERT_EQ(h.frames(), 1u);
    EXPECT_EQ(h.screen->output.find(flag) != std::string::npos, c.first_frame_full) << h.screen->output;

    ASSERT_TRUE(settle_until(h.io, [&] { return logged.contains("INFO ovla: terminal "); }));
    settle(h.io);
    EXPECT_TRUE(logged.contains(std::string("INFO ovla: terminal mode=") + (c.settled_full ? "Full" : "Compatible") +
                                " auto=true from_cli=false"));
    // A repaint draws the whole screen in the form the answer settled on.
    h.screen->take();
    h.key(tui::Key::of(U'l', tui::KeyModifiers::Ctrl));
    h.clock.advance(std::chrono::seconds(1));
    settle(h.io);
    const std::string repainted = h.screen->take();
    EXPECT_NE(repainted.find(c.settled_full ? flag : "Ada RO"), std::string::npos) << repainted;
    EXPECT_EQ(repainted.find("mosh detected"), std::string::npos);
    EXPECT_FALSE(logged.contains("emoji mode changed"));
    h.key(tui::Key::of(U'q', tui::KeyModifiers::Ctrl));
    EXPECT_TRUE(h.loop.is_finished());
  }
}

}  // namespace
}  // namespace ovla::startup
