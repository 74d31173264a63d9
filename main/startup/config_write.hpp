#pragma once
// Saving one setting into config.toml without disturbing what the user wrote there: comments,
// blank lines, key order and the commented template lines stay; only the one setting changes.
// Saves arrive on a queue and are written one at a time by the "config writer" task.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/settings/settings.hpp"
#include "main/loop/event_loop.hpp"
#include "main/seam/system_effect.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::startup {

using SettingSave = loop::SettingSave;

// The commented template line of `name` in `section` ("" for the top level) made an assignment of
// `value_text`; none when the text has no such line.
std::optional<std::string> template_line_uncomment(std::string_view text, std::string_view section,
                                                   std::string_view name, std::string_view value_text);

// The text with the setting saved; the error text when the document can't take it. Pure: no file
// is touched. `text` is the file's content (the template for a file that does not exist yet).
std::expected<std::string, std::string> config_text_with(std::string_view text, const SettingSave& save);

// Reads the file (the template when it is missing), saves the setting into the text and writes it
// back through a temporary file renamed over the old one (creating the directory 0700 and the
// file 0600 when missing); nothing is written when the text does not change. Blocking: run it on
// the blocking pool.
std::expected<void, std::string> config_write_blocking(const std::filesystem::path& path, const SettingSave& save);

// config_write_blocking on the blocking pool.
platform::runtime::Task<std::expected<void, std::string>> config_write(std::filesystem::path path, SettingSave save);

// Starts the "config writer" task: it takes saves from the returned queue one at a time, in order;
// a failed save logs WARN "saving a setting failed" and sends the app a SettingSaveResult with the
// error. Ends once the queue is closed and empty.
loop::ConfigWriterHandle config_writer_spawn(const platform::runtime::Executor& executor, std::filesystem::path path,
                                             platform::runtime::UnboundedSender<app::AppEvent> events);

}  // namespace ovla::startup
