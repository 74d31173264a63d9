#pragma once
// The check for a new release: one HTTPS request for the project's latest release on GitHub's REST
// interface, its answer read strictly, and the outcome sent to the app.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/state/types.hpp"
#include "platform/base/quoted.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::system {

inline constexpr std::size_t update_answer_limit = 1'048'576;

// Where the check asks; the defaults are GitHub's, with the system's trusted certificates.
struct UpdateEndpoint {
  std::string host = "api.github.com";
  std::string port = "443";
  std::string target;                 // "/repos/{owner}/{name}/releases/latest"
  std::optional<std::string> ca_pem;  // trust only this CA instead of the system store (tests)
  std::chrono::steady_clock::duration limit = std::chrono::seconds(20);
};
UpdateEndpoint update_endpoint_default();

// Seconds since the epoch of an RFC 3339 time with its offset; the fraction dropped.
std::expected<std::int64_t, std::string> rfc3339_seconds(std::string_view text);
// Debug quoting: the text in double quotes, '"' and '\' escaped, control characters as escapes.
using platform::base::debug_quoted;
// "published_at {:?}: {}".
std::string update_published_at_error(std::string_view text, std::string_view error);

// The release in an answer body (the status already checked).
std::expected<app::Release, std::string> update_answer_read(std::string_view body);

// The whole exchange: the release, or one line of failure text.
platform::runtime::Task<std::expected<app::Release, std::string>> update_check(UpdateEndpoint endpoint);

// Runs the check as a task and sends its outcome as an UpdateState event.
void update_check_task_start(const platform::runtime::Executor& executor,
                             platform::runtime::UnboundedSender<app::AppEvent> events,
                             UpdateEndpoint endpoint = update_endpoint_default());

}  // namespace ovla::system
