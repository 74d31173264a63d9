#include "client/outbox.hpp"

#include "client-store/contents.hpp"
#include "client-store/outbox.hpp"
#include "client-store/thread_message_rows.hpp"
#include "client/forget.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
using boost::asio::awaitable;

// The account's content `body` in `thread`, sent at `ts` from this device.
ReceivedContent own_content(const ServiceId& own, std::uint8_t device, const Thread& thread, std::int64_t ts,
                            proto::ContentPayload body) {
  ReceivedContent content;
  content.metadata.sender = own;
  content.metadata.sender_device = device;
  content.metadata.destination = thread.contact_id() ? *thread.contact_id() : own;
  content.metadata.timestamp = timestamp_from_millis(ts);
  content.metadata.server_timestamp = content.metadata.timestamp;
  content.body = std::move(body);
  return content;
}

// What the change makes of its thread: the edit as the account's own content (as a sent one is
// saved), or the deleted message's row without its body. A message the store doesn't keep yet
// (its send still under way) gets that row too: the send's save then leaves it be, and every
// catch-up tells the deletion.
awaitable<std::expected<ThreadMessageRow, ClientManagerError>> change_applied(ClientStore store, const ServiceId& own,
                                                                              std::uint8_t device, const Thread& thread,
                                                                              std::int64_t target_ts, std::int64_t ts,
                                                                              const brenik::OutgoingContent& body) {
  if (!outgoing_is_deletion(body)) co_return thread_message_row(thread, own_content(own, device, thread, ts, body));
  ContentStore contents{std::move(store)};
  auto reading = contents.thread_message(thread, target_ts, own);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(ClientManagerError::store(stored.error()));
  ReceivedContent tombstone =
      *stored ? std::move(**stored) : own_content(own, device, thread, target_ts, proto::NullMessage{});
  tombstone.body = proto::NullMessage{};
  co_return thread_message_row(thread, tombstone);
}

void stamp_change(brenik::OutgoingContent& body, std::int64_t ts) {
  if (auto* data = std::get_if<proto::DataMessage>(&body)) {
    data->timestamp = static_cast<std::uint64_t>(ts);
  } else if (auto* edit = std::get_if<proto::EditMessage>(&body); edit && edit->data_message) {
    edit->data_message->timestamp = static_cast<std::uint64_t>(ts);
  }
}

}  // namespace

bool outgoing_is_deletion(const brenik::OutgoingContent& body) {
  const auto* data = std::get_if<proto::DataMessage>(&body);
  return data && data->delete_ && data->delete_->target_sent_timestamp;
}

std::optional<ServiceId> outgoing_reaction_author(const brenik::OutgoingContent& body) {
  const auto* data = std::get_if<proto::DataMessage>(&body);
  if (!data || !data->reaction || !data->reaction->target_author_aci) return std::nullopt;
  return ServiceId::parse(*data->reaction->target_author_aci);
}

awaitable<std::expected<std::int64_t, ClientManagerError>> manager_outbox_keep(ClientStore store, ServiceId own,
                                                                               std::uint8_t device, Thread thread,
                                                                               std::int64_t target_ts, std::int64_t ts,
                                                                               brenik::OutgoingContent body,
                                                                               bool message_sending) {
  stamp_change(body, ts);
  auto applying = change_applied(store, own, device, thread, target_ts, ts, body);
  auto applied = co_await std::move(applying);
  if (!applied) co_return std::unexpected(applied.error());
  const bool deletion = outgoing_is_deletion(body);
  Outbox outbox{store};
  // A deletion of a message nobody has harms nothing: it goes out after the send whatever its end.
  auto keeping = outbox.keep(thread, target_ts, ts, deletion, message_sending && !deletion, body, std::move(*applied),
                             outgoing_reaction_author(body));
  auto kept = co_await std::move(keeping);
  if (!kept) co_return std::unexpected(ClientManagerError::store(kept.error()));
  if (deletion) {
    // What named the message goes (its edits, reactions, the quotes' text), the emptied row stays.
    auto forgetting = manager_forget_messages(store, {ForgottenMessage{own, static_cast<std::uint64_t>(target_ts)}},
                                              Forgetting::KeepDeletions);
    if (auto forgot = co_await std::move(forgetting); !forgot) co_return std::unexpected(forgot.error());
  }
  co_return *kept;
}

awaitable<std::expected<bool, ClientManagerError>> manager_outbox_message_went_out(ClientStore store, ServiceId own,
                                                                                   Thread thread,
                                                                                   std::int64_t target_ts) {
  ContentStore contents{std::move(store)};
  auto reading = contents.thread_message(thread, target_ts, own);
  auto stored = co_await std::move(reading);
  if (!stored) co_return std::unexpected(ClientManagerError::store(stored.error()));
  co_return stored->has_value();
}

}  // namespace quarnet
