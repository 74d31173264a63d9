#pragma once
// The Backend operations that build a content and send it through the backend's one send road
// (`SendContent`: a content to a conversation with its timestamp; it routes to a person or a
// group, logs a failure once and converts it). The send road and the clock are held by each
// operation; the group map is read only before the first wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/convert/outgoing.hpp"
#include "core/model/backend.hpp"
#include "service/proto/data_message.pb.hpp"
#include "service/proto/small_messages.pb.hpp"
#include "service/proto/sync_message.pb.hpp"

namespace ovla::backend {

// One content body the backend sends.
using OutgoingContent =
    std::variant<brenik::proto::DataMessage, brenik::proto::ReceiptMessage, brenik::proto::SyncMessage,
                 brenik::proto::TypingMessage, brenik::proto::EditMessage>;

using SendContent = std::function<boost::asio::awaitable<core::BackendResult<void>>(
    core::ConversationId conversation, OutgoingContent content, std::uint64_t timestamp)>;

// The wall clock, in milliseconds since the Unix epoch (0 before it), read anew for each send.
using WallClock = std::function<std::uint64_t()>;
WallClock system_wall_clock();

boost::asio::awaitable<core::BackendResult<void>> send_typing_through(SendContent send, WallClock clock,
                                                                      core::ConversationId conversation,
                                                                      core::TypingAction action);

// One read receipt per sender other than the account (strictly one after another, in order of
// first appearance), then the read sync to the account's own devices when any entry is an ACI
// other than the account's. Every send is attempted; the first failure is returned.
boost::asio::awaitable<core::BackendResult<void>> send_read_receipts_through(SendContent send, WallClock clock,
                                                                             std::vector<core::MessageRef> messages,
                                                                             core::ServiceId own);

// A message whose attachments have been uploaded (`pointers`, in the message's order), under
// the message's own sent time.
boost::asio::awaitable<core::BackendResult<void>> send_data_message_through(
    SendContent send, core::ConversationId conversation, const core::OutgoingMessage& message,
    std::vector<brenik::proto::AttachmentPointer> pointers, std::optional<brenik::proto::GroupContextV2> group);

}  // namespace ovla::backend
