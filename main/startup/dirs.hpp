#pragma once
// Where ovla keeps its things: the configuration file and the data directory, the check that keeps a
// real run out of a demo directory, and the directory tree start-up creates.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/base/path.hpp"
#include "main/startup/cli.hpp"
#include "platform/runtime/error_chain.hpp"

namespace ovla::startup {

using platform::runtime::ErrorChain;

struct ResolvedDirs {
  std::filesystem::path config_file;
  std::filesystem::path data_dir;
  bool operator==(const ResolvedDirs&) const = default;
};

// The home directory ($HOME when set and not empty, else the password entry of the real user).
std::optional<std::filesystem::path> home_dir(const EnvLookup& env);

// Both locations; none when no home directory can be found (even with both overrides given).
std::optional<ResolvedDirs> data_dirs_resolve(const std::optional<std::filesystem::path>& config_override,
                                              const std::optional<std::filesystem::path>& data_override,
                                              const EnvLookup& env = &env_get);

// The path made absolute, with the symbolic links of its deepest existing ancestor resolved and the
// names below it kept. Only for comparing directories.
using platform::base::path_resolve;

// Refuses a data directory that lies inside a demo directory (a ".ovla-demo" entry in it or in any
// ancestor, looked up on the path as written and on its resolved form).
std::expected<void, ErrorChain> real_data_dir_guard(const std::filesystem::path& data_dir);

// Creates the data directory, "logs" and "attachments" (0700 for every directory created) and
// makes each private (private_dir_secure).
std::expected<void, ErrorChain> data_dir_prepare(const std::filesystem::path& data_dir);

// Makes an existing directory private: one owned by another user is refused (the text says so),
// one of ours with any other mode gets mode 0700.
std::expected<void, std::string> private_dir_secure(const std::filesystem::path& dir);

// Creates `dir` and its missing parents with mode 0700; existing directories keep their mode.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace ovla::startup
