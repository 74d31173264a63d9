#pragma once
// Every received content to the BackendEvent values the app applies: messages, receipts,
// reactions, edits, deletions, typing and messages read on another device of the account.
// Pure apart from a WARN for a sync message that isn't from the account or a time out of range.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "backend/convert/data_message.hpp"
#include "core/model/backend_event.hpp"
#include "core/model/ids.hpp"
#include "service/proto/content_payload.hpp"

namespace ovla::backend {

// A content's time as its envelope gave it: milliseconds since the Unix epoch, either side of it.
using ContentTime = std::chrono::sys_time<std::chrono::milliseconds>;

// What the conversion reads of a content's metadata.
struct ContentMeta {
  core::ServiceId sender;
  ContentTime timestamp{};
};

// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t millis_since_epoch(ContentTime time);

// The events of one content, in the order the app applies them. `own` is the account's ACI. An
// event naming a time the stores can't hold is refused with a WARN (peer_times.hpp). A quote's
// mentions are written with the names in `known` (data_message.hpp).
std::vector<core::BackendEvent> content_to_events(const brenik::proto::ContentPayload& content, const ContentMeta& meta,
                                                  const core::ServiceId& own, const KnownNames& known = {});

// The events of a sync message from one of the account's own devices: one ReadElsewhere when it
// lists read messages (read `at`, the sync's time), else those of its sent-message transcript (the
// timers of its messages started at its expiration start, else at their sending).
std::vector<core::BackendEvent> sync_sent_to_event(const brenik::proto::SyncMessage& sync, const core::ServiceId& own,
                                                   std::uint64_t at, const KnownNames& known = {});

// The Edit of an edit message from `sender`, who is the author of the edited message by
// construction: the target is (target time, sender). Nothing when a timestamp or the new data
// message is missing.
std::optional<core::BackendEvent> edit_message_to_event(const brenik::proto::EditMessage& edit,
                                                        const core::ServiceId& sender,
                                                        const core::ConversationId& conversation);

// The group a received content names: the master key and revision (0 when absent) of the group
// context on its data message, or on the data message of its sent-message transcript (failing
// that, of the transcript's edit). Nothing without a context or with a key of another length.
// `change`: the context carries a group change (the message is a member's group update).
struct NamedGroup {
  std::array<std::uint8_t, 32> master_key{};
  std::uint32_t revision = 0;
  bool change = false;
};
std::optional<NamedGroup> group_named_by(const brenik::proto::ContentPayload& content);

// The people a content's quote mentions (on its data message, or on the data message of its
// sent-message transcript), each once: whose names the conversion wants.
std::vector<core::ServiceId> quote_mentioned_people(const brenik::proto::ContentPayload& content);

}  // namespace ovla::backend
