#pragma once
// Contacts sync: the account's phone sends its contact list as an encrypted blob; the blob is
// downloaded (time-outs retried, at most three attempts), decrypted, read record by record, and
// every contact saved.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>

#include "client-store/contents.hpp"
#include "client-store/ids.hpp"
#include "client/error.hpp"
#include "platform/runtime/task.hpp"
#include "service/http/cdn.hpp"
#include "service/proto/attachment_pointer.pb.hpp"

namespace quarnet {

using AttachmentFetch = std::function<platform::runtime::Task<std::expected<brenik::Download, brenik::ServiceError>>(
    const brenik::proto::AttachmentPointer&)>;

// The blob's plain bytes; errors are the service's (time-out "too many retries", invalid frame for
// a pointer without identifier, a key that isn't 64 bytes or bad padding, "MAC error").
platform::runtime::Task<std::expected<std::vector<std::uint8_t>, brenik::ServiceError>> contacts_blob_retrieve(
    const AttachmentFetch& fetch, const brenik::proto::AttachmentPointer& blob);

// Saves the contacts of a contacts sync message (no blob: none). Unreadable records are skipped,
// and so, with an allowlist (`listed`: the people it lists), is everyone it doesn't list; the first
// failed save stops. Returns how many contacts were saved, or why the sync failed (ServiceError for
// the retrieval, Store for a save), each logged at WARN.
platform::runtime::Task<std::expected<std::size_t, ClientManagerError>> contacts_sync_run(
    ClientStore store, AttachmentFetch fetch, std::optional<brenik::proto::AttachmentPointer> blob,
    std::optional<std::set<ServiceId>> listed = std::nullopt);

// The fetch of the service client: the pointer's CDN and path, no credentials.
AttachmentFetch attachment_fetch_of(brenik::ServiceClient client);

}  // namespace quarnet
