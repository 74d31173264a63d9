#pragma once
// The process entry: the command line, the runtime, the directories and the log, the
// configuration and the themes, the allowlist, then the chosen way of running.

#include <expected>

#include "platform/runtime/error_chain.hpp"

namespace ovla::startup {

// The program's version.
inline constexpr const char* program_version = "0.1.7";

// Runs the program; the error that ended it, if any (not written to the log).
std::expected<void, platform::runtime::ErrorChain> program_main(int argc, char** argv);

// The process's exit: status 0 on success; otherwise the "Error: " report on standard error (its
// control characters escaped) and status 1.
int program_exit(const std::expected<void, platform::runtime::ErrorChain>& outcome);

}  // namespace ovla::startup
