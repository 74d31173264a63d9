// TEMPORARY definitions; see startup_pending.hpp.
#include "main/startup/startup_pending.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;
namespace fs = std::filesystem;

// Neither argument is looked at, so no store is opened; the caller gets the failure as the
// expected's error, not as an exception.
rt::Task<std::expected<RegisteredManager, ErrorChain>> open_registered_manager(fs::path, brenik::ServiceConfiguration) {
  co_return std::unexpected(ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
}

// Gives the same text as open_registered_manager, so the user reads one message whichever of the
// two ends the run.
rt::Task<RunResult> signal_branch(RegisteredManager, std::optional<core::Allowlist>, core::Store, LaunchOptions,
                                  const date::time_zone*) {
  co_return std::unexpected(ErrorChain("this computer isn't linked to a Signal account yet: run `ovla link`"));
}

}  // namespace ovla::startup
