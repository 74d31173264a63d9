/*
 * Checks what is concluded about the terminal from environment variables, the process list and
 * tmux's client list. Canned command output and a lookup over a fixed process tree replace the
 * real system, so the thorough check, which runs ps and tmux, and the start-up guess, which reads
 * processes one at a time, can be given the same facts. Outside tmux both must reach the same
 * record; inside tmux the guess leaves the clients undecided. The later tests carry that record on
 * into the report for the app and the hint text shown to the user.
 */
#include "main/system/terminal_env.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "app/update/update.hpp"
#include "app/views/hints.hpp"
#include "main/loop/app_init.hpp"
#include "main/system/tests/env_table.hpp"

namespace ovla::system {
namespace {

using Env = std::map<std::string, std::string>;

// Answers for ps and tmux are fixed in advance, and nullopt plays a command that gave nothing. The
// function from capture() holds a pointer to this object, so the object must stay in place for as
// long as that function is used.
struct Commands {
  std::optional<std::string> ps;
  std::optional<std::string> tmux;
  // One entry for each run, the program name first and its arguments after it, so a whole command
  // line compares as one vector.
  std::vector<std::vector<std::string>> calls;
  CommandCapture capture() {
    return [this](const std::string& program, const std::vector<std::string>& args) {
      std::vector<std::string> call{program};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      return program == "ps" ? ps : program == "tmux" ? tmux : std::nullopt;
    };
  }
};

// Process 100 is ovla; 50 its shell; 10 a mosh-server or sshd above the shell when asked.
std::string tree_with(const std::string& top) {
  // Walking up from 100 meets ovla, bash, then `top` as the third process, and ends at init, whose
  // parent is 0.
  return "  100    50 ovla\n   50    10 bash\n   10     1 " + top + "\n    1     0 init\n";
}

// Looks processes up in `tree`, as /proc would; a process not in it can't be read.
ProcessLookup lookup_in(ProcessTree tree) {
  // The tree is moved into the function, which therefore stays valid after the caller's own tree
  // is gone.
  return [tree = std::move(tree)](std::uint32_t pid) -> std::optional<std::pair<std::uint32_t, std::string>> {
    const auto found = tree.find(pid);
    if (found == tree.end()) return std::nullopt;
    return found->second;
  };
}

// Each case goes through both the check and the guess, which must agree when TMUX isn't set.
TEST(TerminalEnv, OutsideTmux) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> ps;
    TerminalEnv expected;
  };
  using R = HalfblocksReason;
  // An expected {} is the default record, meaning that nothing special was recognised. TERM
  // matches when it merely contains kitty, while TERM_PROGRAM must be the whole word in any case:
  // "KiTTy" matches and "kitty-nightly" doesn't. Under mosh, kitty keeps its native glyphs but
  // graphics fall to halfblocks, with UnderMosh as the reason.
  const std::vector<Case> cases{
      {"plain", {{"TERM", "xterm-256color"}}, tree_with("login"), {}},
      {"kitty window",
       {{"KITTY_WINDOW_ID", "3"}},
       tree_with("login"),
       {{}, std::nullopt, false, Glyphs::Native, Graphics::Direct, true, false, TerminalKind::Kitty}},
      {"TERM holds kitty",
       {{"TERM", "xterm-kitty"}},
       std::nullopt,
       {{}, std::nullopt, false, Glyphs::Native, Graphics::Direct, true, false, TerminalKind::Kitty}},
      {"TERM_PROGRAM any case",
       {{"TERM_PROGRAM", "KiTTy"}},
       std::nullopt,
       {{}, std::nullopt, false, Glyphs::Native, Graphics::Direct, true, false, TerminalKind::Kitty}},
      {"TERM_PROGRAM kitty-nightly", {{"TERM_PROGRAM", "kitty-nightly"}}, std::nullopt, {}},
      {"not UTF-8 matches nothing", {{"TERM", "kitty\xff"}}, std::nullopt, {}},
      {"ghostty",
       {{"TERM", "xterm-ghostty"}},
       std::nullopt,
       {{}, std::nullopt, false, Glyphs::Font, Graphics::Direct, false, false, TerminalKind::Ghostty}},
      {"mosh in kitty",
       {{"TERM", "xterm-kitty"}},
       tree_with("mosh-server"),
       {{},
        R{R::Kind::UnderMosh, {}, {}},
        true,
        Glyphs::Native,
        Graphics::HalfblocksOnly,
        false,
        true,
        TerminalKind::Kitty}},
      {"ssh variable, even empty",
       {{"SSH_TTY", ""}},
       std::nullopt,
       {{}, std::nullopt, false, Glyphs::Font, Graphics::Direct, false, true, TerminalKind::Other}},
      {"sshd ancestor",
       {},
       tree_with("sshd: me@pts/0"),
       {{}, std::nullopt, false, Glyphs::Font, Graphics::Direct, false, true, TerminalKind::Other}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case starts the call list empty, which the count below depends on.
    Commands commands{c.ps, std::nullopt, {}};
    EXPECT_EQ(terminal_env_compute(table(c.env), commands.capture(), 100), c.expected) << c.name;
    // Exactly one call proves that tmux isn't asked. Stopping here on failure also guards the
    // index on the next line.
    ASSERT_EQ(commands.calls.size(), 1u) << c.name;
    EXPECT_EQ(commands.calls[0], (std::vector<std::string>{"ps", "-A", "-o", "pid=,ppid=,comm="}));
    // Outside tmux the process's own ancestors, read at once, tell what `ps` tells.
    const ProcessTree processes = c.ps ? process_tree_parse(*c.ps) : ProcessTree{};
    // Where the case has no ps output the lookup finds no process at all, so both ways have only
    // the variables to go by.
    EXPECT_EQ(terminal_env_guess(table(c.env), lookup_in(processes), 100), c.expected) << c.name;
  }
}

// Inside tmux the attached clients decide, not the ancestors of process 100, which the process
// list here doesn't even contain.
TEST(TerminalEnv, InsideTmux) {
  using R = HalfblocksReason;
  // Client 300 leads through login to init and so is local; client 301 has the mosh-server 20 as
  // its parent.
  const std::string ps = "300 10 tmux: client\n301 20 tmux: client\n20 5 mosh-server\n10 1 login\n5 1 init\n";
  struct Case {
    const char* name;
    // What tmux prints, one client to a line: process, device and terminal name.
    std::string clients;
    // When false, ps gives nothing and the ancestry of the clients is unknown.
    bool with_ps;
    TerminalEnv expected;
  };
  // Clients come out sorted by device, though pts/2 is listed before pts/1. One client that isn't
  // kitty beside a kitty one is enough for halfblocks, and the reason names that client. Lines
  // without a usable process and device are skipped, but a missing terminal name is kept as "".
  // SSH_CLIENT is set in each case, yet it makes the result remote only with no client or no
  // process list; otherwise the clients' own ancestry decides.
  const std::vector<Case> cases{
      {"no client",
       "",
       true,
       {{},
        R{R::Kind::NoClient, {}, {}},
        false,
        Glyphs::Font,
        Graphics::HalfblocksOnly,
        false,
        true,
        TerminalKind::Other}},
      {"two kitty clients",
       "300 /dev/pts/2 xterm-kitty\n300 /dev/pts/1 xterm-kitty\n",
       true,
       {{"/dev/pts/1", "/dev/pts/2"},
        std::nullopt,
        false,
        Glyphs::Native,
        Graphics::Direct,
        true,
        false,
        TerminalKind::Kitty}},
      {"kitty and another",
       "300 /dev/pts/1 xterm-kitty\n300 /dev/pts/2 xterm-256color\n",
       true,
       {{"/dev/pts/1", "/dev/pts/2"},
        R{R::Kind::OtherTerminal, "/dev/pts/2", "xterm-256color"},
        false,
        Glyphs::Font,
        Graphics::HalfblocksOnly,
        true,
        false,
        TerminalKind::Kitty}},
      {"a mosh client",
       "301 /dev/pts/3 xterm-256color\n",
       true,
       {{"/dev/pts/3"},
        R{R::Kind::MoshClient, "/dev/pts/3", {}},
        true,
        Glyphs::Font,
        Graphics::HalfblocksOnly,
        false,
        true,
        TerminalKind::Other}},
      {"first without a terminal name",
       "300 /dev/pts/4\nbad line\n\n300 /dev/pts/5 xterm\n",
       true,
       {{"/dev/pts/4", "/dev/pts/5"},
        R{R::Kind::OtherTerminal, "/dev/pts/4", ""},
        false,
        Glyphs::Font,
        Graphics::HalfblocksOnly,
        false,
        false,
        TerminalKind::Other}},
      {"no process tree: remote from SSH",
       "300 /dev/pts/1 xterm\n",
       false,
       {{"/dev/pts/1"}, std::nullopt, false, Glyphs::Font, Graphics::Direct, false, true, TerminalKind::Other}},
  };
  for (const auto& c : cases) {
    Commands commands{c.with_ps ? std::optional(ps) : std::nullopt, c.clients, {}};
    // TMUX counts as set even when empty. The pane goes to tmux as the -t target, which picks the
    // session whose clients are listed.
    const Env env{{"TMUX", ""}, {"TMUX_PANE", "%3"}, {"SSH_CLIENT", "1.2.3.4 5 22"}};
    EXPECT_EQ(terminal_env_compute(table(env), commands.capture(), 100), c.expected) << c.name;
    // Two calls are expected even when ps gave nothing: losing the process list doesn't stop tmux
    // from being asked.
    ASSERT_EQ(commands.calls.size(), 2u);
    EXPECT_EQ(commands.calls[1],
              (std::vector<std::string>{"tmux", "list-clients", "-F", "#{client_pid} #{client_tty} #{client_termname}",
                                        "-t", "%3"}));
  }
}

TEST(TerminalEnv, TheOwnAncestorsAreKnownOnlyWhenEachOneReads) {
  const ProcessTree under_mosh = process_tree_parse(tree_with("mosh-server"));
  EXPECT_EQ(ancestry_tree(lookup_in(under_mosh), 100), under_mosh);  // up to init, whose parent 0 isn't asked
  ProcessTree gap = under_mosh;
  gap.erase(50);
  // Process 100 still reads but its parent 50 doesn't, and the answer is nothing rather than a
  // partial tree, which could wrongly pass for one without mosh.
  EXPECT_EQ(ancestry_tree(lookup_in(gap), 100), std::nullopt);
  EXPECT_EQ(terminal_env_guess(table({}), lookup_in(gap), 100), TerminalEnv{}) << "not known: no mosh assumed";

  // A process that is its own parent must end the walk instead of repeating it.
  const ProcessTree own_parent{{9, {9, "self"}}};
  EXPECT_EQ(ancestry_tree(lookup_in(own_parent), 9), own_parent);
  ProcessTree chain;
  // Each process n has parent n + 1, and 71, the parent of the last one, is absent. Had the walk
  // gone that far it would have returned nothing; it stops after processes 1 to 64 instead.
  for (std::uint32_t pid = 1; pid <= 70; ++pid) chain[pid] = {pid + 1, pid == 70 ? "mosh-server" : "sh"};
  const auto walked = ancestry_tree(lookup_in(chain), 1);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->size(), 64u) << "as far as has_ancestor looks";

  // Inside tmux the attached clients decide, and only tmux lists them: the default record, remote
  // by the SSH variables.
  TerminalEnv ssh;
  // The lookup does show mosh above the shell, but only `remote` is expected to differ from the
  // default record.
  ssh.remote = true;
  EXPECT_EQ(
      terminal_env_guess(table({{"TMUX", "/tmp/tmux-0/default,1,0"}, {"SSH_TTY", ""}}), lookup_in(under_mosh), 100),
      ssh);
}

TEST(TerminalEnv, ProcReadsTheParentAndTheWholeCommandName) {
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc here";
  // A command name may hold brackets and spaces; this test runs on the main thread, whose name
  // /proc/<pid>/stat shows.
  char saved[16] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, saved), 0);
  // The stat line puts the name in brackets before the parent's number, so ending the name at its
  // first ")" would give a wrong name and a wrong parent.
  ASSERT_EQ(::prctl(PR_SET_NAME, "a) b (c"), 0);
  const ProcessLookup lookup = proc_process_lookup();
  const auto own = lookup(std::uint32_t(::getpid()));
  ::prctl(PR_SET_NAME, saved);
  // The old name is back before this point, so a failed assertion doesn't leave the test process
  // renamed.
  ASSERT_TRUE(own);
  EXPECT_EQ(own->first, std::uint32_t(::getppid()));
  EXPECT_EQ(own->second, "a) b (c");
  EXPECT_FALSE(lookup(0)) << "no process 0 to read";
}

TEST(TerminalEnv, ProcessTreeLinesAndAncestry) {
  // Only 7 and 9 survive: "x" isn't a number and "8" has no parent. A plus sign is accepted, runs
  // of spaces inside the command shrink to one, and the carriage return is dropped.
  const auto tree = process_tree_parse("   7    +3   two  words\r\nx 1 bad\n8\n9 9 self\n");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(tree.at(7), (std::pair<std::uint32_t, std::string>{3, "two words"}));
  EXPECT_FALSE(has_ancestor(tree, 9, "init"));  // its own parent: the walk stops
  EXPECT_TRUE(has_ancestor(tree, 7, "two"));    // the process itself is tested first
  ProcessTree chain;
  for (std::uint32_t pid = 1; pid <= 70; ++pid) chain[pid] = {pid + 1, pid == 70 ? "mosh-server" : "sh"};
  EXPECT_FALSE(has_ancestor(chain, 1, "mosh-server"));  // 70 steps away: past the limit
  // Counting the start itself, 70 is the 61st process seen from 10, within the limit of 64.
  EXPECT_TRUE(has_ancestor(chain, 10, "mosh-server"));
  // A start that isn't in the tree has no ancestors, so the answer is false rather than an error.
  EXPECT_FALSE(has_ancestor({}, 1, "sh"));
}

TEST(TerminalEnv, ReportForTheApp) {
  // The terminal kind is left at its default, yet the report still says kitty.
  TerminalEnv env;
  env.glyphs = Glyphs::Native;
  env.mosh = true;
  env.graphics = Graphics::HalfblocksOnly;
  env.halfblocks_reason = HalfblocksReason{HalfblocksReason::Kind::OtherTerminal, "/dev/pts/1", "xterm"};
  env.clients = {"/dev/pts/1", "/dev/pts/2"};
  const auto report = terminal_check_report(env);
  EXPECT_EQ(report.clients, env.clients);  // kept so that a change of clients asks about pictures again
  EXPECT_TRUE(report.kitty);
  EXPECT_TRUE(report.mosh);
  EXPECT_TRUE(report.graphics_ruled_out);
  EXPECT_EQ(report.graphics_obstacle, "another terminal is attached");
  EXPECT_EQ(report.obstacle_client, "/dev/pts/1");
  EXPECT_EQ(report.obstacle_terminal, "xterm");
  env.halfblocks_reason = HalfblocksReason{HalfblocksReason::Kind::MoshClient, "/dev/pts/2", ""};
  const auto mosh_client = terminal_check_report(env);
  EXPECT_EQ(mosh_client.graphics_obstacle, "a mosh client is attached");
  EXPECT_EQ(mosh_client.obstacle_client, "/dev/pts/2");
  // A default record must give a default report, with no obstacle named.
  EXPECT_EQ(terminal_check_report(TerminalEnv{}), app::TerminalCheckReport{});
}

// The Inline images hint once the terminal check of these facts has reached the app, along the
// way the running program goes: the start-up guess, the settings read (true colour, pictures on
// "auto"), then the check's report through the update step.
std::string inline_images_hint_after_check(const Env& env, const std::optional<std::string>& tmux_clients) {
  // Process 100 and client 301 both have the mosh-server 10 above them; client 300 hangs directly
  // from init.
  const std::string ps = "100 50 ovla\n50 10 bash\n10 1 mosh-server\n300 1 tmux: client\n301 10 tmux: client\n";
  loop::ConfigRecord config;
  loop::TerminalFacts facts;
  // The guess sees the same processes that the check gets from ps further down.
  facts.report = terminal_check_report(terminal_env_guess(table(env), lookup_in(process_tree_parse(ps)), 100));
  auto initial = loop::app_init({}, std::move(facts), config, [](const char*) { return std::optional<std::string>(); });
  // A reference into `initial`, which must live until the hint has been read.
  app::AppState& state = initial.state;
  // Changed on a copy and handed over in the ConfigRead event, so the state takes the new settings
  // through the update step.
  app::SettingsRecord settings = state.settings;
  settings.colours = app::ColourMode::Truecolor;
  (void)app::app_update(state, app::event::ConfigRead{settings, {}}, {});
  Commands commands{ps, tmux_clients, {}};
  const TerminalEnv checked = terminal_env_compute(table(env), commands.capture(), 100);
  (void)app::app_update(state, app::event::TerminalChecked{terminal_check_report(checked)}, {});
  const app::PaletteSection inline_images{app::PaletteSection::Kind::SettingValues, {}, 14, {}, {}};
  // A missing hint becomes "", which matches none of the expected texts and so fails the test.
  return app::views::hint_text(state, inline_images).value_or("");
}

TEST(TerminalEnv, TheInlineImagesHintNamesWhatTheCheckFound) {
  // Process 100 (ovla) runs under mosh when outside tmux; tmux client 301 is attached through mosh,
  // client 300 is not.
  const Env outside{{"TERM", "xterm-256color"}};
  const Env inside{{"TMUX", "/tmp/tmux-0/default,1,0"}};
  struct Case {
    const char* what;
    Env env;
    // nullopt means tmux gave no answer; "" means it answered and listed no client.
    std::optional<std::string> clients;
    std::string hint;
  };
  // Where two clients are attached, the hint must name the one that prevents images, in both the
  // explanation and the detach command: 301's device in the mosh case, and the one that isn't
  // kitty in the other.
  const Case cases[] = {
      {"ovla under mosh", outside, std::nullopt, "Auto: halfblocks — ovla runs under mosh, which can't carry images."},
      {"a tmux client through mosh", inside, "300 /dev/pts/1 xterm-256color\n301 /dev/pts/2 xterm-256color\n",
       "Auto: halfblocks — tmux client /dev/pts/2 is connected through mosh. For images, detach it: tmux "
       "detach-client -t /dev/pts/2"},
      {"a tmux client on another terminal", inside, "300 /dev/pts/1 xterm-kitty\n300 /dev/pts/3 xterm-256color\n",
       "Auto: halfblocks — tmux client /dev/pts/3 is another terminal (xterm-256color). For images, detach it: "
       "tmux detach-client -t /dev/pts/3"},
      {"no tmux client", inside, "", "Auto: halfblocks — no tmux client was attached when ovla last looked."},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_images_hint_after_check(c.env, c.clients), c.hint) << c.what;
}

}  // namespace
}  // namespace ovla::system
