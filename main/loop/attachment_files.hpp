#pragma once
// Attachment files of the command runner: the copy of an outgoing attachment into the attachments directory, and the staging of a message's attachments
// before it is sent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/model/backend_failure.hpp"
#include "core/model/outgoing.hpp"
#include "core/model/records.hpp"
#include "main/seam/private_file.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// Copies one file to its canonical place in the attachments directory; with `remove_source` (a
// pasted image) the source is removed afterwards. Failures are Storage errors "reading {}: {}" and
// "writing {}: {}". Blocking.
std::expected<void, core::BackendFailure> attachment_copy_job(const std::filesystem::path& source,
                                                              const std::filesystem::path& destination,
                                                              bool remove_source);

// Brings every attachment that is not yet at its canonical path into the attachments directory
// (one copy job after another on the blocking pool) and points it there. The first failure ends
// the staging.
platform::runtime::Task<std::expected<void, core::BackendFailure>> stage_outgoing_attachments(
    std::vector<core::OutgoingAttachment>& attachments, std::string attachments_dir, core::MessageRef key);

}  // namespace ovla::loop
