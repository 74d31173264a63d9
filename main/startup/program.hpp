#pragma once
// The process entry: the command line, the runtime, the directories and the log, the
// configuration and the themes, the allowlist, then the chosen way of running.

#include <expected>
#include <filesystem>
#include <vector>

#include "app/theme/sources.hpp"
#include "main/startup/config.hpp"

#include "platform/runtime/error_chain.hpp"
#include "service/config/configuration.hpp"

namespace ovla::startup {

// Start-up's reading of the configuration file: the settings and problems read, or the defaults
// with the template written when the file is missing (directory 0700, file 0600), or the defaults
// and a problem when it can't be read.
void config_load(const std::filesystem::path& path, Config& config, std::vector<ConfigProblem>& problems);

// The "themes" directory beside the configuration file, created when missing: its *.json files.
// A directory that can't be read gives none and a problem.
std::vector<app::theme::ThemeFileEntry> themes_load(const std::filesystem::path& config_path,
                                                    std::vector<ConfigProblem>& problems);

// Runs the program against `service` (the shipped program passes the production service; only a
// test program passes another); the error that ended it, if any (not written to the log).
std::expected<void, platform::runtime::ErrorChain> program_main(int argc, char** argv,
                                                                const brenik::ServiceConfiguration& service);

// The process's exit: status 0 on success; otherwise the "Error: " report on standard error (its
// control characters escaped) and status 1.
int program_exit(const std::expected<void, platform::runtime::ErrorChain>& outcome);

}  // namespace ovla::startup
