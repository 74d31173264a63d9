#pragma once
// Attachment files of the command runner: the private, atomic file write, the copy of an
// outgoing attachment into the attachments directory, and the staging of a message's attachments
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
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// Writes `content` to `path` whole or not at all: the missing parent directories are created with
// mode 0700, the bytes go into a temporary file of mode 0600 beside the target, which then takes
// the target's place by a rename. On failure the temporary file is removed and the target is
// untouched. Blocking.
std::expected<void, std::error_code> private_file_write(const std::filesystem::path& path,
                                                        std::span<const std::uint8_t> content);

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

// The operating system's text for an error code.
std::string os_error_text(const std::error_code& error);

}  // namespace ovla::loop
