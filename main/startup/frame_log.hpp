#pragma once
// The frame log: with OVLA_DEBUG_FRAMES naming a file, every drawn frame is written to it as text.

#include <filesystem>
#include <optional>
#include <string>

#include "main/loop/event_loop.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::startup {

// Nothing when `path_value` (the value of OVLA_DEBUG_FRAMES) is unset or empty; otherwise logs
// INFO "logging drawn frames" and starts the writer task.
std::optional<loop::FrameLogHandle> frame_log_start(const platform::runtime::Executor& executor,
                                                    std::optional<std::string> path_value);
// The same with the process environment.
std::optional<loop::FrameLogHandle> frame_log_start(const platform::runtime::Executor& executor);

// The writer task: creates the file (0600, truncated, never through a symbolic link) and appends
// each batch of records, flushing after each batch. Stops on the first failure.
platform::runtime::Task<void> frame_log_writer(std::filesystem::path path,
                                               platform::runtime::Receiver<std::string> records);

}  // namespace ovla::startup
