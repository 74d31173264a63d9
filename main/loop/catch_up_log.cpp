/*
 * Keeps the wording, level and fields of the catch-up's reports in one place, so callers pass only
 * values. Normal progress is logged as INFO, and what was refused, held or failed as WARN. The
 * functions keep no state and return nothing to act on, apart from the capability text, which the
 * ready report uses.
 */
#include "main/loop/catch_up_log.hpp"

#include "platform/log/log.hpp"

namespace ovla::loop {

std::string capabilities_debug(core::BackendCapabilities capabilities) {
  // Each capability sets its own bit, so sums are unambiguous: edit and attachments without delete
  // for everyone give 1 | 4, "Capabilities(5)".
  unsigned byte = 0;
  if (capabilities.contains(core::BackendCapability::Edit)) byte |= 1;
  if (capabilities.contains(core::BackendCapability::DeleteForEveryone)) byte |= 2;
  if (capabilities.contains(core::BackendCapability::Attachments)) byte |= 4;
  return "Capabilities(" + std::to_string(byte) + ")";
}

void backend_ready_log(const core::ServiceId& account, std::size_t contacts, std::size_t groups,
                       core::BackendCapabilities capabilities) {
  OVLA_INFO("ovla::app", "backend ready", {"account", platform::log::display(core::service_id_display(account))},
            {"contacts", contacts}, {"groups", groups},
            {"capabilities", platform::log::display(capabilities_debug(capabilities))});
}

void catch_up_done_log(std::size_t events) {
  OVLA_INFO("ovla::app", "caught up with what the backend kept", {"events", events});
}

void catch_up_failed_log(std::string_view error) {
  OVLA_WARN("ovla::app", "reading what the backend kept failed", {"error", platform::log::display(std::string(error))});
}

// Written once for each refused event, so one catch-up can log it several times.
void catch_up_skipped_log(std::string_view error) {
  OVLA_WARN("ovla::app", "skipped a kept event the history store refused",
            {"error", platform::log::display(std::string(error))});
}

// Written once for the whole batch; `events` is the full number handed to the store, since none of
// them was written.
void catch_up_held_log(std::string_view error, std::size_t events) {
  OVLA_WARN("ovla::app", "the history store could not take what the backend kept; the run writes it once it can",
            {"error", platform::log::display(std::string(error))}, {"events", events});
}

void read_syncs_unforgotten_log(std::string_view error) {
  OVLA_WARN("ovla::app", "forgetting the read syncs the history took failed; the next start applies them again",
            {"error", platform::log::display(std::string(error))});
}

}  // namespace ovla::loop
