/*
 * Runs the command-line parser on argument lists and a made-up environment, so the real
 * environment plays no part. A parse gives either a Cli to run with or a CliExit holding a status
 * and the texts to print. Help and version also come back as a CliExit, with status 0, which is
 * why their tests expect a false result.
 */
#include <map>

#include <gtest/gtest.h>

#include "main/startup/cli.hpp"

#include "app/versions/project.hpp"

namespace ovla::startup {
namespace {

struct Env {
  std::map<std::string, std::string> values;
  // The function holds a pointer to this Env, which must outlive it. The temporaries used as
  // arguments here last until the parse has returned.
  EnvLookup lookup() const {
    return [this](std::string_view name) -> std::optional<std::string> {
      auto it = values.find(std::string(name));
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  }
};

// Puts the program name in front, as in a real argument list, so the tests write only what the
// user types.
std::expected<Cli, CliExit> parse(std::vector<std::string> args, const Env& env = {}) {
  args.insert(args.begin(), "ovla");
  return cli_parse_args(args, env.lookup());
}

TEST(CliTest, NoArgumentsIsTheRealRun) {
  auto cli = parse({});
  ASSERT_TRUE(cli);
  EXPECT_EQ(*cli, Cli{});
}

TEST(CliTest, DemoDefaultsAndNumbers) {
  auto cli = parse({"demo"});
  ASSERT_TRUE(cli);
  ASSERT_TRUE(cli->command);
  EXPECT_EQ(std::get<DemoArgs>(*cli->command), DemoArgs{});

  // A leading plus is accepted, and 18446744073709551615 is the largest value 64 bits hold.
  cli = parse({"demo", "--seed", "+7", "--activity", "18446744073709551615", "--no-faults", "--fresh", "--dir", "/x"});
  ASSERT_TRUE(cli);
  const DemoArgs demo = std::get<DemoArgs>(*cli->command);
  EXPECT_EQ(demo.seed, 7u);
  EXPECT_EQ(demo.activity, 18446744073709551615ull);
  EXPECT_TRUE(demo.no_faults);
  EXPECT_TRUE(demo.fresh);
  EXPECT_EQ(demo.dir, "/x");
}

TEST(CliTest, UsageErrorsEndWithStatusTwo) {
  // The seed and activity cases cover a negative number, one past the 64-bit maximum, an empty
  // value and trailing letters. "Full" shows that mode names are case-sensitive, and a lone
  // --config lacks its value.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"demo", "--seed", "-1"},
           {"demo", "--activity", "18446744073709551616"},
           {"demo", "--seed", ""},
           {"demo", "--seed", "1x"},
           {"--emoji", "Full"},
           {"frobnicate"},
           {"--config"},
       }) {
    auto cli = parse(args);
    ASSERT_FALSE(cli) << args.front();
    EXPECT_EQ(cli.error().status, 2) << args.front();
    EXPECT_TRUE(cli.error().err.starts_with("error: ")) << cli.error().err;
    // Usage errors go to the error text alone, so output piped elsewhere stays empty.
    EXPECT_TRUE(cli.error().out.empty());
  }
}

TEST(CliTest, HelpShowsTheTextsAndEndsWithStatusZero) {
  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().status, 0);
  EXPECT_NE(short_help.error().out.find("Terminal client for Signal, built for people who live in tmux"),
            std::string::npos);
  // The short help leaves out the notice that the long help must show, so the two texts can't be
  // swapped unnoticed.
  EXPECT_EQ(short_help.error().out.find("ovla is unofficial"), std::string::npos);
  EXPECT_NE(short_help.error().out.find("[env: OVLA_CONFIG=]"), std::string::npos);
  EXPECT_NE(short_help.error().out.find("[possible values: auto, full, compatible]"), std::string::npos);

  auto long_help = parse({"--help"});
  ASSERT_FALSE(long_help);
  EXPECT_EQ(long_help.error().status, 0);
  EXPECT_NE(long_help.error().out.find("ovla is unofficial and not affiliated with Signal."), std::string::npos);
  for (const char* name : {"demo", "link", "ids", "help", "--no-allowlist", "--data-dir", "--allowlist"})
    EXPECT_NE(long_help.error().out.find(name), std::string::npos) << name;

  auto demo_help = parse({"demo", "--help"});
  ASSERT_FALSE(demo_help);
  EXPECT_EQ(demo_help.error().status, 0);
  for (const char* text : {"--seed", "[default: 4000]", "--fresh", "--config", "Never used by `ovla demo`"})
    EXPECT_NE(demo_help.error().out.find(text), std::string::npos) << text;

  // Naming a subcommand after `help` gives that subcommand's own options, and like the flag it
  // ends with status 0.
  auto help_command = parse({"help", "ids"});
  ASSERT_FALSE(help_command);
  EXPECT_EQ(help_command.error().status, 0);
  EXPECT_NE(help_command.error().out.find("--username"), std::string::npos);
}

TEST(CliTest, HelpSpeaksToTheUser) {
  const std::string help = parse({"--help"}).error().out;
  // No internal tags, and the climber keeps its joiner: one symbol, not two.
  EXPECT_EQ(help.find("(D"), std::string::npos) << help;
  // The sequence is a person climbing, a zero-width joiner, the female sign and a variation
  // selector. Without the joiner a terminal would draw two symbols.
  EXPECT_NE(help.find("\U0001F9D7\u200D\u2640\uFE0F"), std::string::npos) << help;

  // `ovla help` is the program's help, listing the commands; `ovla help demo` the demo's.
  auto bare = parse({"help"});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().status, 0);
  EXPECT_EQ(bare.error().out, help);
  auto demo = parse({"help", "demo"});
  ASSERT_FALSE(demo);
  EXPECT_EQ(demo.error().out, parse({"demo", "--help"}).error().out);
}

TEST(CliTest, VersionIsPrintedLikeTheAboutBoxShowsIt) {
  for (const char* flag : {"--version", "-V"}) {
    auto version = parse({flag});
    ASSERT_FALSE(version) << flag;
    EXPECT_EQ(version.error().status, 0);
    EXPECT_EQ(version.error().out, "ovla " + std::string(app::program_version()) + "\n");
    EXPECT_TRUE(version.error().err.empty());
  }
}

TEST(CliTest, EnvironmentFallBacksAndWhereValuesCameFrom) {
  // Every variable read here is set, so the values below can come from nowhere else.
  Env env{{{"OVLA_CONFIG", "/env/config.toml"},
           {"OVLA_DATA_DIR", "/env/data"},
           {"OVLA_EMOJI", "full"},
           {"OVLA_ALLOWLIST", "/env/allow.toml"}}};
  auto cli = parse({"demo"}, env);
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->config, "/env/config.toml");
  EXPECT_EQ(cli->data_dir, "/env/data");
  // The value is filled in either way; only this flag tells a typed path from one taken from the
  // environment.
  EXPECT_FALSE(cli->data_dir_from_command_line);
  EXPECT_EQ(cli->allowlist, "/env/allow.toml");
  EXPECT_FALSE(cli->allowlist_from_command_line);
  EXPECT_EQ(cli->emoji, EmojiMode::Full);

  // Typed values win, before or after the subcommand.
  cli =
      parse({"--data-dir", "/typed", "demo", "--emoji", "auto", "--allowlist", "/a.toml", "--config", "/c.toml"}, env);
  // The data directory was typed before `demo` and the rest after it, so both positions are
  // covered while the environment still holds other values.
  ASSERT_TRUE(cli);
  EXPECT_EQ(cli->data_dir, "/typed");
  EXPECT_TRUE(cli->data_dir_from_command_line);
  EXPECT_EQ(cli->allowlist, "/a.toml");
  EXPECT_TRUE(cli->allowlist_from_command_line);
  EXPECT_EQ(cli->emoji, EmojiMode::Auto);
  EXPECT_EQ(cli->config, "/c.toml");

  // A bad value from the environment is refused with the same status as a typed one, not passed
  // over.
  auto bad = parse({}, Env{{{"OVLA_EMOJI", "Full"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 2);
}

TEST(CliTest, SubcommandOptions) {
  auto ids = parse({"ids"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::get<IdsArgs>(*ids->command).usernames, std::vector<std::string>{});
  // A repeated option adds to the list in the order typed, rather than replacing the earlier name.
  ids = parse({"ids", "--username", "a", "--username", "b"});
  ASSERT_TRUE(ids);
  EXPECT_EQ(std::get<IdsArgs>(*ids->command).usernames, (std::vector<std::string>{"a", "b"}));

  auto link = parse({"link", "--device-name", "laptop"});
  ASSERT_TRUE(link);
  EXPECT_EQ(std::get<LinkArgs>(*link->command).device_name, "laptop");
  // The byte 0xFF can't occur in UTF-8, so the name is refused.
  auto bad_name = parse({"link", "--device-name", std::string("\xff")});
  EXPECT_FALSE(bad_name);

  auto quiet = parse({"--no-allowlist"});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->no_allowlist);
}

}  // namespace
}  // namespace ovla::startup
