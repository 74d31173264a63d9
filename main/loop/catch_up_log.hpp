#pragma once
// The log reports of the runs' catch-up with the backend before the event loop starts.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/model/backend_failure.hpp"
#include "core/model/ids.hpp"

namespace ovla::loop {

// "Capabilities(7)": the capability byte (edit 1, delete for everyone 2, attachments 4).
std::string capabilities_debug(core::BackendCapabilities capabilities);

// INFO "backend ready" {account, contacts, groups, capabilities}.
void backend_ready_log(const core::ServiceId& account, std::size_t contacts, std::size_t groups,
                       core::BackendCapabilities capabilities);
// INFO "caught up with what the backend kept" {events}.
void catch_up_done_log(std::size_t events);
// WARN "reading what the backend kept failed" {error}.
void catch_up_failed_log(std::string_view error);
// WARN "skipped a kept event the history store refused" {error}.
void catch_up_skipped_log(std::string_view error);
// WARN "the history store could not take what the backend kept; the run writes it once it can"
// {error, events}.
void catch_up_held_log(std::string_view error, std::size_t events);
// WARN "forgetting the read syncs the history took failed; the next start applies them again" {error}.
void read_syncs_unforgotten_log(std::string_view error);

}  // namespace ovla::loop
