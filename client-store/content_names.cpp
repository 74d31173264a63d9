#include "client-store/content_names.hpp"

#include <algorithm>
#include <optional>

#include "platform/base/peer_time.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;

// An author given as text (a service id) or as 16 bytes (an ACI).
std::optional<ServiceId> author(const std::optional<std::string>& text,
                                const std::optional<platform::proto::Bytes>& binary) {
  if (text) {
    if (auto id = ServiceId::parse(*text)) return id;
  }
  if (binary && binary->size() == 16) {
    Uuid uuid{};
    std::copy(binary->begin(), binary->end(), uuid.begin());
    return ServiceId::aci(uuid);
  }
  return std::nullopt;
}

// A sender and a time a peer gave, as a key: none when either is missing or the time is beyond
// what the store holds (no stored message has it).
std::optional<MessageKey> key_of(const std::optional<ServiceId>& sender, const std::optional<std::uint64_t>& ts) {
  if (!sender || !ts || !platform::base::peer_time_fits(*ts)) return std::nullopt;
  return MessageKey{*sender, static_cast<std::int64_t>(*ts)};
}

bool names(const NamedMessages& messages, const std::optional<MessageKey>& key) {
  return key && messages.contains(*key);
}

std::optional<MessageKey> reaction_target(const proto::DataMessage& message) {
  if (!message.reaction) return std::nullopt;
  return key_of(author(message.reaction->target_author_aci, message.reaction->target_author_aci_binary),
                message.reaction->target_sent_timestamp);
}

std::optional<MessageKey> quote_target(const proto::DataMessage& message) {
  if (!message.quote) return std::nullopt;
  return key_of(author(message.quote->author_aci, message.quote->author_aci_binary), message.quote->id);
}

// A deletion for everyone names a message of its own sender.
std::optional<MessageKey> deletion_target(const proto::DataMessage& message, const ServiceId& sender) {
  if (!message.delete_) return std::nullopt;
  return key_of(sender, message.delete_->target_sent_timestamp);
}

// A data message reacting to one of them, or deleting one, revises it; one quoting one of them
// quotes it (and loses the quote's text when `strip`).
Naming data_naming(proto::DataMessage& message, const ServiceId& sender, const NamedMessages& messages, bool strip) {
  if (names(messages, reaction_target(message)) || names(messages, deletion_target(message, sender))) {
    return Naming::Revises;
  }
  if (names(messages, quote_target(message))) {
    if (strip) {
      message.quote->text.reset();
      message.quote->attachments.clear();
      message.quote->body_ranges.clear();
    }
    return Naming::Quotes;
  }
  return Naming::Nothing;
}

Naming edit_naming(proto::EditMessage& edit, const ServiceId& editor, const NamedMessages& messages, bool strip) {
  if (names(messages, key_of(editor, edit.target_sent_timestamp))) return Naming::Revises;
  if (edit.data_message) return data_naming(*edit.data_message, editor, messages, strip);
  return Naming::Nothing;
}

// A receipt reports on messages of the account it went to: its destination. Every time it gives
// is kept; the store holds no message at one beyond its integers.
std::vector<MessageKey> receipt_targets(const proto::ReceiptMessage& receipt, const ServiceId& recipient) {
  std::vector<MessageKey> keys;
  for (const std::uint64_t ts : receipt.timestamp) {
    if (auto key = key_of(recipient, ts)) keys.push_back(*key);
  }
  return keys;
}

// A receipt of none of them names nothing; one of them alone revises them (it reports on nothing
// else); one of them among others reports on them, and loses their times when `strip`.
Naming receipt_naming(proto::ReceiptMessage& receipt, const ServiceId& recipient, const NamedMessages& messages,
                      bool strip) {
  const auto named = [&](std::uint64_t ts) { return names(messages, key_of(recipient, ts)); };
  const auto count = std::count_if(receipt.timestamp.begin(), receipt.timestamp.end(), named);
  if (count == 0) return Naming::Nothing;
  if (static_cast<std::size_t>(count) == receipt.timestamp.size()) return Naming::Revises;
  if (strip) std::erase_if(receipt.timestamp, named);
  return Naming::Reports;
}

// The transcript of what the account sent, when the content is one (const or not, as the content).
template <class Content>
auto* sent_of(Content& content) {
  auto* sync = std::get_if<proto::SyncMessage>(&content.body);
  decltype(std::get_if<proto::SyncMessage::Sent>(&*sync->content)) none = nullptr;
  if (!sync || !sync->content) return none;
  return std::get_if<proto::SyncMessage::Sent>(&*sync->content);
}

// The keys the content is itself: its sender with its envelope's time and with the time its data
// message (or transcript) gives, which may differ.
std::vector<MessageKey> own_keys(const ReceivedContent& content) {
  const ServiceId& sender = content.metadata.sender;
  std::vector<MessageKey> keys;
  const std::int64_t envelope_ts = timestamp_millis(content.metadata.timestamp);
  if (envelope_ts >= 0) keys.emplace_back(sender, envelope_ts);
  std::optional<std::uint64_t> own;
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) own = data->timestamp;
  if (const auto* sent = sent_of(content)) {
    own = sent->value.timestamp;
    if (!own && sent->value.message) own = sent->value.message->timestamp;
  }
  if (auto key = key_of(sender, own); key && key->second != envelope_ts) keys.push_back(*key);
  return keys;
}

}  // namespace

Naming content_naming(ReceivedContent& content, const NamedMessages& messages, bool strip) {
  const ServiceId& sender = content.metadata.sender;
  if (!std::holds_alternative<proto::EditMessage>(content.body)) {
    for (const MessageKey& key : own_keys(content)) {
      if (messages.contains(key)) return Naming::Revises;
    }
  }
  if (auto* data = std::get_if<proto::DataMessage>(&content.body)) return data_naming(*data, sender, messages, strip);
  if (auto* edit = std::get_if<proto::EditMessage>(&content.body)) return edit_naming(*edit, sender, messages, strip);
  if (auto* receipt = std::get_if<proto::ReceiptMessage>(&content.body)) {
    return receipt_naming(*receipt, content.metadata.destination, messages, strip);
  }
  if (auto* sent = sent_of(content)) {
    if (sent->value.message) return data_naming(*sent->value.message, sender, messages, strip);
    if (sent->value.edit_message) return edit_naming(*sent->value.edit_message, sender, messages, strip);
  }
  return Naming::Nothing;
}

std::vector<MessageKey> content_named_keys(const ReceivedContent& content) {
  const ServiceId& sender = content.metadata.sender;
  std::vector<MessageKey> keys;
  const auto add = [&keys](const std::optional<MessageKey>& key) {
    if (key) keys.push_back(*key);
  };
  const auto add_data = [&](const proto::DataMessage& message) {
    add(reaction_target(message));
    add(deletion_target(message, sender));
    add(quote_target(message));
  };
  const auto add_edit = [&](const proto::EditMessage& edit) {
    add(key_of(sender, edit.target_sent_timestamp));
    if (edit.data_message) add_data(*edit.data_message);
  };
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body)) add_data(*data);
  if (const auto* receipt = std::get_if<proto::ReceiptMessage>(&content.body)) {
    for (const MessageKey& key : receipt_targets(*receipt, content.metadata.destination)) keys.push_back(key);
  }
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) {
    add_edit(*edit);
  } else {
    for (const MessageKey& key : own_keys(content)) keys.push_back(key);
  }
  if (const auto* sent = sent_of(content)) {
    if (sent->value.message) add_data(*sent->value.message);
    if (sent->value.edit_message) add_edit(*sent->value.edit_message);
  }
  return keys;
}

}  // namespace quarnet
