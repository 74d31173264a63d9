/*
 * Checks how start-up turns environment variables, a snapshot and the configuration into the first
 * app state. Tests pass in a lookup function built from a map, so each case states the variables
 * it sets. Colour depth and SSH detection are tried alone first; app_init then runs once on a full
 * set of inputs to show that the state carries their results beside the recipients and paths.
 */
#include <gtest/gtest.h>

#include <map>

#include "main/loop/app_init.hpp"

namespace ovla::loop {
namespace {

using app::theme::ColourDepth;

// The lambda holds its own copy of the map, so the lookup stays valid after the argument is gone.
// A missing name gives nullopt, while a name set to an empty string gives that empty string; the
// TMUX and SSH_TTY cases depend on the difference.
Environment env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ColourDepth, RulesInOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    ColourDepth depth;
  };
  // Rows that set two variables pin which rule wins: COLORTERM=truecolor beats TERM=linux, and
  // TMUX, even empty, beats TERM=dumb. COLORTERM must match exactly, so TrueColor and a value with
  // one extra byte at the end both fall through to TERM, giving Indexed256 and Ansi16.
  const Case cases[] = {
      {{{"COLORTERM", "truecolor"}, {"TERM", "linux"}}, ColourDepth::Truecolor},
      {{{"COLORTERM", "24bit"}}, ColourDepth::Truecolor},
      {{{"COLORTERM", "TrueColor"}, {"TERM", "xterm-256color"}}, ColourDepth::Indexed256},
      {{{"TMUX", ""}, {"TERM", "dumb"}}, ColourDepth::Truecolor},
      {{{"TERM", "xterm-256color"}}, ColourDepth::Indexed256},
      {{{"TERM", "screen"}}, ColourDepth::Indexed256},
      {{}, ColourDepth::Indexed256},
      {{{"TERM", "xterm-direct"}}, ColourDepth::Truecolor},
      {{{"TERM", "-direct"}}, ColourDepth::Truecolor},
      {{{"TERM", "foot"}}, ColourDepth::Truecolor},
      {{{"TERM", "xterm-16color"}}, ColourDepth::Ansi16},
      {{{"TERM", "rxvt-8color"}}, ColourDepth::Ansi16},
      {{{"TERM_PROGRAM", "iTerm.app"}, {"TERM", "vt100"}}, ColourDepth::Truecolor},
      {{{"TERM_PROGRAM", "Apple_Terminal"}, {"TERM", "xterm-256color"}}, ColourDepth::Indexed256},
      {{{"TERM", "dumb"}}, ColourDepth::Ansi16},
      {{{"TERM", "ansi"}}, ColourDepth::Ansi16},
      {{{"COLORTERM", "truecolor\xff"}, {"TERM", "linux"}}, ColourDepth::Ansi16},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(colour_depth_detect(env_of(c.env)), c.depth) << shown;
  }
}

// Presence counts, not content: an empty SSH_TTY is enough.
TEST(OverSsh, AnyOfTheThreeVariablesEvenEmpty) {
  EXPECT_TRUE(over_ssh_detect(env_of({{"SSH_TTY", ""}})));
  EXPECT_TRUE(over_ssh_detect(env_of({{"SSH_CLIENT", "1.2.3.4 5 6"}})));
  EXPECT_FALSE(over_ssh_detect(env_of({{"TERM", "xterm"}})));
}

TEST(AppInit, BuildsTheStateFromTheSnapshotAndTheConfiguration) {
  core::Uuid a{};
  a[0] = 1;
  core::Uuid b{};
  b[0] = 2;
  StartupSnapshot snapshot;
  // Two records share the id made from a, so three entries become two. Ann and ann differ only in
  // case but have separate ids, so both stay.
  snapshot.recipients = {{core::ServiceId::aci(a), "Ann", std::nullopt, std::nullopt},
                         {core::ServiceId::aci(a), "Ann Later", std::nullopt, std::nullopt},
                         {core::ServiceId::aci(b), "ann", std::nullopt, std::nullopt}};
  snapshot.own_id = core::ServiceId::aci(b);
  snapshot.allowlist = true;
  ConfigRecord config;
  config.config_path = "/cfg/config.toml";
  config.attachments_dir = "/data/attachments";
  config.live = false;
  // app_init changes the config it is given: the theme files are moved out of it, and this
  // reserved file name comes back as a line in notes.
  config.theme_files.push_back({"system.json", std::string("{}")});
  auto built = app_init(snapshot, TerminalFacts{}, config, env_of({{"TERM", "linux"}, {"SSH_TTY", ""}}));
  const auto& state = built.state;
  ASSERT_EQ(state.recipients.size(), 2u);
  EXPECT_EQ(state.recipients.at(core::ServiceId::aci(a)).contact_name, "Ann Later") << "the later record wins";
  EXPECT_EQ(state.own_id, core::ServiceId::aci(b));
  EXPECT_TRUE(state.allowlist_in_force);
  EXPECT_FALSE(state.signal_backend);
  EXPECT_EQ(state.attachments_dir, "/data/attachments");
  EXPECT_EQ(state.config_path, "/cfg/config.toml");
  EXPECT_TRUE(state.over_ssh);
  EXPECT_EQ(state.colour_depth, ColourDepth::Ansi16);
  EXPECT_TRUE(state.terminal_focused);
  EXPECT_TRUE(config.theme_files.empty()) << "the theme files are taken out";
  ASSERT_EQ(config.notes.size(), 1u);
  EXPECT_EQ(config.notes[0], "themes/system.json: the system theme can't be replaced; rename the file");
}

}  // namespace
}  // namespace ovla::loop
