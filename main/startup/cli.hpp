#pragma once
// The command line: `ovla [options] [demo|link|ids|help]`, parsed into one Cli record.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/settings/settings.hpp"

namespace ovla::startup {

using EmojiMode = app::EmojiMode;

struct DemoArgs {
  std::uint64_t seed = 0;
  std::uint64_t activity = 4000;  // milliseconds
  bool no_faults = false;
  bool fresh = false;
  std::optional<std::string> dir;
  bool operator==(const DemoArgs&) const = default;
};

struct LinkArgs {
  std::optional<std::string> device_name;
  bool operator==(const LinkArgs&) const = default;
};

struct IdsArgs {
  std::vector<std::string> usernames;
  bool operator==(const IdsArgs&) const = default;
};

using CliCommand = std::variant<DemoArgs, LinkArgs, IdsArgs>;

struct Cli {
  std::optional<std::string> config;
  std::optional<std::string> data_dir;
  std::optional<EmojiMode> emoji;
  std::optional<std::string> allowlist;
  bool no_allowlist = false;
  std::optional<CliCommand> command;
  bool data_dir_from_command_line = false;
  bool allowlist_from_command_line = false;
  bool operator==(const Cli&) const = default;
};

// What the parser does instead of returning a Cli: print help (status 0) or a usage error
// (status 2), then the process ends.
struct CliExit {
  int status = 0;
  std::string out;  // for standard output (help)
  std::string err;  // for standard error (usage errors)
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> env_get(std::string_view name);

// Parses `args` (args[0] names the program) with `env` for the environment fall-backs.
std::expected<Cli, CliExit> cli_parse_args(const std::vector<std::string>& args, const EnvLookup& env);

// Parses the process's arguments; on help or a usage error prints and ends the process.
Cli cli_parse(int argc, char** argv);

}  // namespace ovla::startup
