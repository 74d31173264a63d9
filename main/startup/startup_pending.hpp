#pragma once
// TEMPORARY: the real account's branch, which waits for the Signal backend: until it lands every
// real run ends as on a computer that isn't linked, before the terminal is touched.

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
#include "service/config/configuration.hpp"

namespace ovla::startup {

// The real account's branch: the client store, the registered manager and the Signal backend.
struct RegisteredManager {};
platform::runtime::Task<std::expected<RegisteredManager, ErrorChain>> open_registered_manager(
    std::filesystem::path data_dir, brenik::ServiceConfiguration service);
platform::runtime::Task<RunResult> signal_branch(RegisteredManager manager, std::optional<core::Allowlist> allowlist,
                                                 core::Store store, LaunchOptions launch,
                                                 const date::time_zone* time_zone);

}  // namespace ovla::startup
