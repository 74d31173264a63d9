/*
 * Turns store errors into the log lines and failure values the worker's coroutines hand back, and
 * merges leftover expiry marks into a pass's outcome. A helper that returns a failure logs the
 * error's text first and then moves that same text into the result, so the two agree. Nothing here
 * calls the store or keeps state between calls.
 */
#include "app/worker/store_worker.hpp"

#include <set>

#include "platform/log/log.hpp"

namespace ovla::app {

namespace {
constexpr std::string_view log_target = "ovla_app::app::storage";
}

void log_stray_store_effect() { OVLA_ERROR(log_target, "a non-store effect reached the store worker; dropped"); }

AppEvent storage_failed(const core::StoreError& error) {
  std::string text = error.text();
  // Logged before the move below, which leaves `text` unspecified.
  OVLA_WARN(log_target, "store operation failed", {"error", platform::log::display(text)});
  return event::StorageFailed{AppError(std::move(text))};
}

AppError expiry_failed(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target, "expiry pass failed; it is tried again later", {"error", platform::log::display(text)});
  return AppError(std::move(text));
}

event::ReadMarked written_with_next_expiry(event::ReadMarked marked,
                                           const std::expected<std::optional<std::uint64_t>, core::StoreError>& next) {
  // An empty optional inside `next` is still a success: it is stored as it is, and `next_failed`
  // stays untouched.
  if (next) {
    marked.next_expiry = *next;
  } else {
    marked.next_failed = expiry_failed(next.error());
  }
  return marked;
}

core::BackendFailure files_unlisted(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target, "couldn't list files about to be written; none written",
            {"error", platform::log::display(text)});
  return core::BackendFailure{core::BackendFailure::Storage{std::move(text)}};
}

void unforgotten_add(event::MessagesExpired& outcome, std::vector<core::ExpiredMessage> marks) {
  std::set<core::MessageRef> listed;
  for (const core::ExpiredMessage& expired : outcome.expired) listed.insert(expired.message);
  for (core::ExpiredMessage& mark : marks) {
    // The insert succeeds once per message, so repeats within `marks` are dropped too: with A and
    // B expired, marks B, C, C add one C. The set holds copies, so moving the mark out afterwards
    // is harmless.
    if (listed.insert(mark.message).second) outcome.expired.push_back(std::move(mark));
  }
}

void due_unread_log(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target,
            "couldn't read what the failed expiry pass would remove; it stays shown until a pass is written",
            {"error", platform::log::display(text)});
}

void unforgotten_failed_log(const core::StoreError& error) {
  std::string text = error.text();
  OVLA_WARN(log_target, "couldn't read the expired messages the backend has yet to forget; a later start does",
            {"error", platform::log::display(text)});
}

}  // namespace ovla::app
