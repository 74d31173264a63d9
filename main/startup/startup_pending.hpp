#pragma once
// TEMPORARY: what start-up needs of parts still being built elsewhere (the terminal check of the
// system executors) and the real account's branch, which waits for the Signal backend (until then
// every real run ends as on a computer that isn't linked). Each goes once the real one lands.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/types.hpp"
#include "core/allowlist/allowlist.hpp"
#include "core/backend/backend.hpp"
#include "core/store/store.hpp"
#include "main/startup/run.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::startup {

// What the terminal check found (under mosh, kitty, graphics), with the glyph source and whether
// only half-block images can be drawn.
struct TerminalFindings {
  app::TerminalCheckReport report;
  bool native_glyphs = false;
  bool halfblocks_only = false;
};
platform::runtime::Task<TerminalFindings> terminal_env_detect();

// The real account's branch: the client store, the registered manager and the Signal backend.
struct RegisteredManager {};
platform::runtime::Task<std::expected<RegisteredManager, ErrorChain>> open_registered_manager(
    std::filesystem::path data_dir);
platform::runtime::Task<RunResult> signal_branch(RegisteredManager manager, std::optional<core::Allowlist> allowlist,
                                                 core::Store store, LaunchOptions launch,
                                                 const date::time_zone* time_zone);

}  // namespace ovla::startup
