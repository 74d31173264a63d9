/*
 * Picks the thread for one content by trying its sources in a fixed order. Each group helper
 * answers in one of three ways: nothing, which lets the caller go on to its next source; a group
 * thread; or an error, which ends the search. When no source names a thread, the sender's contact
 * thread is the answer.
 */
#include "client/thread.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "service/ids/ids.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;

using GroupResult = std::optional<std::expected<Thread, ThreadParseError>>;

// The group a data message's context names: none without a master key.
GroupResult group_of(const proto::DataMessage& message) {
  if (!message.group_v2 || !message.group_v2->master_key) return std::nullopt;
  const auto& key = *message.group_v2->master_key;
  // A key of 31 or 33 bytes is an error and not nullopt, so a message with a malformed group
  // context is not filed under its sender.
  if (key.size() != 32) return std::unexpected(ThreadParseError::InvalidGroupMasterKey);
  GroupMasterKey master_key{};
  std::copy(key.begin(), key.end(), master_key.begin());
  return Thread::group(master_key);
}

GroupResult group_of_edit(const proto::EditMessage& edit) {
  if (!edit.data_message) return std::nullopt;
  return group_of(*edit.data_message);
}

std::expected<Thread, ThreadParseError> of_sent(const proto::SyncMessage_Sent& sent, const ServiceId& sender) {
  // A destination in either form settles the thread before the message is looked at, and one that
  // does not parse is an error, with no falling back to the group.
  if (sent.destination_service_id_binary || sent.destination_service_id) {
    std::optional<std::span<const std::uint8_t>> bytes;
    if (sent.destination_service_id_binary) bytes = std::span<const std::uint8_t>(*sent.destination_service_id_binary);
    std::optional<std::string_view> text;
    if (sent.destination_service_id) text = *sent.destination_service_id;
    auto parsed = brenik::service_id_parse_lenient(bytes, text);
    if (!parsed) return std::unexpected(ThreadParseError::InvalidServiceId);
    return Thread::contact(*parsed);
  }
  if (sent.message) {
    if (auto group = group_of(*sent.message)) return *group;
  }
  if (sent.edit_message) {
    if (auto group = group_of_edit(*sent.edit_message)) return *group;
  }
  return Thread::contact(sender);
}

}  // namespace

std::expected<Thread, ThreadParseError> thread_of_content(const ReceivedContent& content) {
  const auto& sender = content.metadata.sender;
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) {
    if (auto group = group_of(*data)) return *group;
  } else if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) {
    if (auto group = group_of_edit(*edit)) return *group;
  } else if (const auto* sync = std::get_if<proto::SyncMessage>(&content.body)) {
    // A sync message without content, or with content other than Sent, ends at the sender's
    // thread.
    if (sync->content) {
      if (const auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->content))
        return of_sent(sent->value, sender);
    }
  }
  return Thread::contact(sender);
}

}  // namespace quarnet
