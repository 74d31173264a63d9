#include "client/receive.hpp"

#include <algorithm>
#include <climits>

#include <boost/asio/this_coro.hpp>

#include "client/membership.hpp"
#include "client/service_ids.hpp"
#include "client/sticker_packs.hpp"
#include "client/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/account/link.hpp"
#include "service/ids/ids.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
namespace rt = platform::runtime;
constexpr std::string_view target = "quarnet::manager::registered";

std::optional<std::span<const std::uint8_t>> bytes_of(const std::optional<platform::proto::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

std::optional<std::string_view> text_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

const proto::SyncMessage* sync_of(const ReceivedContent& content) {
  return std::get_if<proto::SyncMessage>(&content.body);
}

template <class Part>
const Part* sync_part(const proto::SyncMessage& sync) {
  if (!sync.content) return nullptr;
  return std::get_if<Part>(&*sync.content);
}

// The group context of a data message, an edit's new message or a sent transcript's message, when
// it names a master key and a revision.
const proto::GroupContextV2* group_context_of(const ReceivedContent& content) {
  const proto::DataMessage* message = std::get_if<proto::DataMessage>(&content.body);
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body); edit && edit->data_message) {
    message = &*edit->data_message;
  }
  if (!message) {
    if (const auto* sync = sync_of(content)) {
      if (const auto* sent = sync_part<proto::SyncMessage::Sent>(*sync); sent && sent->value.message) {
        message = &*sent->value.message;
      }
    }
  }
  if (!message || !message->group_v2) return nullptr;
  const auto& context = *message->group_v2;
  return context.master_key && context.revision ? &context : nullptr;
}

// The sent time of the message that an edit or a deletion for everyone names.
std::optional<std::uint64_t> revised_target_of(const ReceivedContent& content) {
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) return edit->target_sent_timestamp;
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body); data && data->delete_) {
    return data->delete_->target_sent_timestamp;
  }
  return std::nullopt;
}

// False when a message sent at `sent_at` in `thread` is stored and none of that time is the
// sender's own. A message that isn't stored (or a time the store can't hold) is left to the save.
rt::Task<bool> written_by(ClientStore store, Thread thread, ServiceId sender, std::uint64_t sent_at) {
  if (sent_at > static_cast<std::uint64_t>(INT64_MAX)) co_return true;
  const auto ts = static_cast<std::int64_t>(sent_at);
  ContentStore contents{store};
  auto read_own = contents.thread_message(thread, ts, sender);
  auto own = co_await std::move(read_own);
  if (own && *own) co_return true;
  auto read_any = contents.thread_message(thread, ts);
  auto any = co_await std::move(read_any);
  co_return !any || !*any;
}

// Starts `task` beside the loop, in the manager's tasks; its failure is logged as `warning`.
void spawn_answer(const platform::runtime::TaskGroup& tasks, SyncAnswers::Result task, const rt::Executor& executor,
                  std::string_view warning) {
  auto run = [task = std::move(task), warning]() mutable -> rt::Task<void> {
    auto done = co_await std::move(task);
    if (!done) OVLA_WARN(target, warning, {"error", done.error()});
  };
  if (!tasks.spawn(executor, std::move(run)))
    OVLA_DEBUG(target, "the client is stopping; a sync request goes unanswered");
}

}  // namespace

ReceivedContent received_content_from(brenik::ReceivedContent opened) {
  ReceivedContent content;
  const auto& m = opened.metadata;
  content.metadata.sender = service_id_from(m.sender);
  content.metadata.sender_device = m.sender_device;
  content.metadata.destination = service_id_from(m.destination);
  content.metadata.timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(m.timestamp);
  content.metadata.server_timestamp = std::chrono::time_point_cast<std::chrono::nanoseconds>(m.server_timestamp);
  content.metadata.server_guid = m.server_guid;
  if (m.pni_verified) content.metadata.pni_verified = ServiceId::pni(*m.pni_verified);
  content.metadata.needs_receipt = m.needs_receipt;
  content.metadata.unidentified_sender = m.unidentified_sender;
  content.metadata.was_plaintext = m.was_plaintext;
  content.body = std::move(opened.body);
  return content;
}

ReceiveStream::ReceiveStream(ReceiveState state) : state_(std::move(state)) {}

ReceiveStream::~ReceiveStream() = default;

rt::Task<std::unique_ptr<ReceiveStream>> ReceiveStream::open(ReceiveState state) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [pipe_sender, pipe_receiver] = rt::bounded_channel<PipeItem>(executor, 1);
  auto [side_sender, side_receiver] = rt::unbounded_channel<ReceiveItem>(executor);
  // The pipe is read by a task of its own, so that the loop can also take what work running beside
  // it reports; the channel of one keeps the pipe's pace (one request read ahead at most).
  auto reader = [pipe = std::move(state.pipe), sender = std::move(pipe_sender)]() mutable -> rt::Task<void> {
    for (;;) {
      auto read = pipe.next();
      auto item = co_await std::move(read);
      if (!item) co_return;
      auto send = sender.send(std::move(*item));
      auto sent = co_await std::move(send);
      if (!sent) co_return;  // the stream is gone
    }
  };
  std::unique_ptr<ReceiveStream> stream(new ReceiveStream(std::move(state)));
  // The reader holds the socket's pipe: it ends with the stream rather than at its next item.
  stream->reader_.spawn(executor, std::move(reader));
  stream->pipe_items_.emplace(std::move(pipe_receiver));
  stream->side_items_.emplace(std::move(side_receiver));
  stream->side_sender_.emplace(std::move(side_sender));
  OVLA_DEBUG(target, "starting to consume incoming message stream");
  co_return stream;
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::next() {
  for (;;) {
    if (pipe_ended_) {
      auto left = side_items_->try_recv();
      if (left) co_return std::move(*left);
      co_return std::nullopt;
    }
    auto wait = rt::select(*side_items_, *pipe_items_);
    auto event = co_await std::move(wait);
    if (event.index() == 0) {
      auto& side = std::get<0>(event);
      if (side) co_return std::move(*side);
      continue;
    }
    auto& pipe_item = std::get<1>(event);
    if (!pipe_item) {
      pipe_ended_ = true;
      continue;
    }
    if (!*pipe_item) {
      OVLA_ERROR(target, "unexpected error in message receiving loop", {"error", pipe_item->error().text()});
      continue;
    }
    if (std::holds_alternative<brenik::MessagePipeQueueEmpty>(**pipe_item)) {
      OVLA_DEBUG(target, "got empty queue");
      if (!state_.account_entropy_pool && state_.answers.request_keys) {
        OVLA_DEBUG(target, "device does not have the needed keys; requesting from primary device");
        auto executor = co_await boost::asio::this_coro::executor;
        spawn_answer(state_.save.tasks, state_.answers.request_keys(), executor,
                     "Error requesting keys from the primary device");
      }
      co_return ReceiveItem{receive_item::CaughtUp{}};
    }
    auto& delivered = std::get<brenik::MessagePipeEnvelope>(**pipe_item);
    bool acknowledge = false;
    auto handle = handle_envelope(std::move(delivered.envelope), acknowledge);
    auto item = co_await std::move(handle);
    // Only what has been dealt with (saved, or deliberately dropped) is acknowledged; anything else
    // is delivered again on the next connection.
    if (acknowledge) {
      if (auto acked = delivered.ack.acknowledge(); !acked) {
        OVLA_WARN(target, "could not acknowledge a message; the service will deliver it again",
                  {"error", acked.error().text()});
      }
    }
    if (item) co_return std::move(*item);
  }
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::handle_envelope(proto::Envelope envelope, bool& acknowledge) {
  auto destination = brenik::service_id_parse_lenient(bytes_of(envelope.destination_service_id_binary),
                                                      text_of(envelope.destination_service_id));
  if (!destination) {
    OVLA_WARN(target, "Message has no destination service ID, dropping.");
    acknowledge = true;
    co_return std::nullopt;
  }
  brenik::ServiceCipher* cipher = &state_.aci_cipher;
  if (destination->kind == brenik::ServiceIdKind::Pni) {
    auto source = brenik::service_id_parse_lenient(bytes_of(envelope.source_service_id_binary),
                                                   text_of(envelope.source_service_id));
    if (destination->uuid == state_.own_pni && !source) {
      OVLA_WARN(target, "Got a sealed sender message to our PNI? Invalid message, ignoring.");
      acknowledge = true;
      co_return std::nullopt;
    }
    cipher = &state_.pni_cipher;
  }
  auto open = cipher->open_envelope(std::move(envelope));
  auto opened = co_await std::move(open);
  if (!opened) {
    // A message that can't be opened now never will be: acknowledged, so that it isn't redelivered
    // forever.
    OVLA_ERROR(target, "error opening envelope, message will be skipped!", {"error", opened.error().text()});
    acknowledge = true;
    co_return std::nullopt;
  }
  if (!*opened) {
    OVLA_DEBUG(target, "empty envelope, message will be skipped!");
    acknowledge = true;
    co_return std::nullopt;
  }
  auto content = received_content_from(std::move(**opened));
  auto handle = handle_content(std::move(content), acknowledge);
  co_return co_await std::move(handle);
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::handle_content(ReceivedContent content, bool& acknowledge) {
  const ServiceId own_aci = ServiceId::aci(state_.own_aci);
  if (const auto* error = std::get_if<proto::DecryptionErrorMessage>(&content.body)) {
    OVLA_ERROR(target, "got error decrypting a message", {"error", platform::proto::debug_log_safe(*error)});
    acknowledge = true;
    co_return ReceiveItem{receive_item::Undecryptable{content.metadata.sender}};
  }
  if (state_.allowlist) {
    auto check = receive_allowed(*state_.allowlist, state_.save.store, state_.own_aci, content);
    if (!co_await std::move(check)) {
      OVLA_DEBUG(target, "dropping a message that concerns someone not on the allowlist");
      acknowledge = true;
      co_return std::nullopt;
    }
  }
  if (const auto* sync = sync_of(content)) {
    // Only the account's own devices speak for the account.
    if (content.metadata.sender != own_aci) {
      OVLA_WARN(target, "dropping a sync message that does not come from this account",
                {"sender", content.metadata.sender.text()});
      acknowledge = true;
      co_return std::nullopt;
    }
    auto request = handle_sync_request(*sync);
    co_await std::move(request);
    if (const auto* contacts = sync_part<proto::SyncMessage::Contacts>(*sync)) {
      // Synced beside the loop; its outcome comes back as an item of its own.
      auto executor = co_await boost::asio::this_coro::executor;
      auto run = [store = state_.save.store, fetch = state_.attachment_fetch, blob = contacts->value.blob,
                  report = *side_sender_]() mutable -> rt::Task<void> {
        auto sync_task = contacts_sync_run(std::move(store), std::move(fetch), std::move(blob));
        auto synced = co_await std::move(sync_task);
        if (synced) {
          (void)report.send(ReceiveItem{receive_item::ContactsSynced{*synced}});
        } else {
          (void)report.send(ReceiveItem{receive_item::ContactsSyncFailed{synced.error()}});
        }
      };
      // Not started once the client is stopping: left unacknowledged, it comes again next time.
      acknowledge = state_.save.tasks.spawn(executor, std::move(run));
      co_return std::nullopt;
    }
    auto packs = handle_sticker_packs(*sync);
    co_await std::move(packs);
    auto keys = handle_keys(*sync);
    co_await std::move(keys);
  }

  if (const auto* context = group_context_of(content)) {
    auto upsert = manager_upsert_group(state_.save.store, state_.groups, *context->master_key, *context->revision);
    auto group = co_await std::move(upsert);
    if (group && *group)
      OVLA_TRACE(target, "upserted group",
                 {"group", platform::log::display(fmt::format("<elided {} bytes>", (*group)->title.size()))});
  }

  auto check_sender = group_sender_check(content);
  switch (co_await std::move(check_sender)) {
    case GroupSender::Allowed: break;
    case GroupSender::Refused: acknowledge = true; co_return std::nullopt;
    case GroupSender::Unchecked: co_return std::nullopt;  // not acknowledged: it comes again, and the check with it
  }

  auto check_receipt = receipt_from_recipient(content);
  if (!co_await std::move(check_receipt)) {
    OVLA_DEBUG(target, "refused a receipt from someone the message didn't go to",
               {"sender", content.metadata.sender.text()});
    acknowledge = true;
    co_return std::nullopt;
  }

  // An edit or a deletion for everyone counts only from the author of the message it names.
  if (auto named = revised_target_of(content)) {
    if (auto thread = thread_of_content(content)) {
      auto check = written_by(state_.save.store, *thread, content.metadata.sender, *named);
      if (!co_await std::move(check)) {
        OVLA_WARN(target, "dropping an edit or deletion from someone who did not write the message",
                  {"sender", content.metadata.sender.text()});
        acknowledge = true;
        co_return std::nullopt;
      }
    }
  }

  auto save = manager_save_message(state_.save, content);
  auto saved = co_await std::move(save);
  if (!saved) {
    // Not acknowledged: the service delivers it again and the save is tried once more.
    OVLA_ERROR(target, "error saving message to store", {"error", saved.error().text()});
  } else {
    acknowledge = true;
  }
  co_return ReceiveItem{receive_item::Content{std::make_unique<ReceivedContent>(std::move(content))}};
}

rt::Task<ReceiveStream::GroupSender> ReceiveStream::group_sender_check(const ReceivedContent& content) {
  const ServiceId& sender = content.metadata.sender;
  if (sender == ServiceId::aci(state_.own_aci)) co_return GroupSender::Allowed;
  const bool typing = std::holds_alternative<proto::TypingMessage>(content.body);
  Membership membership = Membership::Member;
  if (const auto* message = std::get_if<proto::TypingMessage>(&content.body)) {
    if (!message->group_id || message->group_id->size() != 32) co_return GroupSender::Allowed;
    std::array<std::uint8_t, 32> group_id{};
    std::copy(message->group_id->begin(), message->group_id->end(), group_id.begin());
    auto check = group_membership_by_id(state_.save.store, group_id, sender);
    membership = co_await std::move(check);
  } else if (std::holds_alternative<proto::DataMessage>(content.body) ||
             std::holds_alternative<proto::EditMessage>(content.body)) {
    auto thread = thread_of_content(content);
    if (!thread || !thread->group_key()) co_return GroupSender::Allowed;  // a direct conversation: its two people
    auto check = group_membership(state_.save.store, *thread->group_key(), sender);
    membership = co_await std::move(check);
  }
  switch (membership) {
    case Membership::Member: co_return GroupSender::Allowed;
    case Membership::NotMember:
      OVLA_WARN(target, "dropping a group message from someone who isn't a member of the group",
                {"sender", sender.text()});
      co_return GroupSender::Refused;
    case Membership::Unknown: break;
  }
  // Typing is gone by the time the group can be read; a message waits for its group.
  if (typing) co_return GroupSender::Refused;
  OVLA_WARN(target, "a group message waits until its group can be read", {"sender", sender.text()});
  co_return GroupSender::Unchecked;
}

rt::Task<bool> ReceiveStream::receipt_from_recipient(const ReceivedContent& content) {
  const auto* receipt = std::get_if<proto::ReceiptMessage>(&content.body);
  if (!receipt) co_return true;
  const ServiceId& sender = content.metadata.sender;
  const ServiceId own = ServiceId::aci(state_.own_aci);
  ContentStore contents{state_.save.store};
  for (std::uint64_t sent_at : receipt->timestamp) {
    if (sent_at > static_cast<std::uint64_t>(INT64_MAX)) continue;  // names nothing stored
    auto find = contents.thread_of_message(own, static_cast<std::int64_t>(sent_at));
    auto thread = co_await std::move(find);
    if (!thread || !*thread) continue;  // not stored (or unreadable): nothing to mark
    if (const auto* key = (*thread)->group_key()) {
      auto check = group_membership(state_.save.store, *key, sender);
      if (co_await std::move(check) != Membership::Member) co_return false;
    } else if ((*thread)->contact_id()->uuid != sender.uuid) {
      co_return false;
    }
  }
  co_return true;
}

rt::Task<void> ReceiveStream::handle_sync_request(const proto::SyncMessage& sync) {
  const auto* request = sync_part<proto::SyncMessage::Request>(sync);
  if (!request) co_return;
  using Type = proto::SyncMessage_Request_Type;
  const std::int32_t type = request->value.type.value_or(Type::Unknown);
  auto executor = co_await boost::asio::this_coro::executor;
  if (type == Type::Contacts) {
    std::vector<ContactRecord> contacts;
    ContentStore store{state_.save.store};
    auto read = store.contacts();
    auto all = co_await std::move(read);
    if (all) {
      while (auto next = all->next()) {
        if (!*next) {
          contacts.clear();
          break;
        }
        contacts.push_back(std::move(**next));
      }
    }
    if (state_.answers.contacts) {
      spawn_answer(state_.save.tasks, state_.answers.contacts(std::move(contacts)), executor,
                   "Error sending contact details to other devices");
    }
  } else if (type == Type::Blocked) {
    OVLA_WARN(target,
              "storing blocked user is not implemented yet! we will not report blocked users to the device requesting "
              "the sync.");
    if (state_.answers.blocked) {
      spawn_answer(state_.save.tasks, state_.answers.blocked(), executor,
                   "Error sending blocked contacts to other devices");
    }
  } else if (type == Type::Keys) {
    if (state_.answers.keys) {
      spawn_answer(state_.save.tasks, state_.answers.keys(state_.account_entropy_pool), executor,
                   "Error sending keys to other devices");
    }
  } else {
    auto name = Type::name(type);
    OVLA_INFO(target, "Got sync request of currently unhandled type",
              {"type", std::string(type == Type::Configuration && name ? *name : "Unknown")});
  }
}

rt::Task<void> ReceiveStream::handle_sticker_packs(const proto::SyncMessage& sync) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& operation : sync.sticker_pack_operation) {
    std::vector<std::uint8_t> id = operation.pack_id.value_or(platform::proto::Bytes{});
    if (operation.type == proto::SyncMessage_StickerPackOperation_Type::Remove) {
      ContentStore store{state_.save.store};
      auto remove = store.remove_sticker_pack(id);
      auto removed = co_await std::move(remove);
      if (removed) {
        OVLA_DEBUG(target, "removed stick pack");
      } else {
        OVLA_ERROR(target, "failed to remove sticker pack",
                   {"error", ClientManagerError::store(removed.error()).text()});
      }
      continue;
    }
    std::vector<std::uint8_t> key = operation.pack_key.value_or(platform::proto::Bytes{});
    auto download = [store = state_.save.store, client = state_.service, id = std::move(id),
                     key = std::move(key)]() mutable -> rt::Task<void> {
      auto task = manager_sticker_pack_task(std::move(store), std::move(client), std::move(id), std::move(key));
      co_await std::move(task);
    };
    if (!state_.save.tasks.spawn(executor, std::move(download))) {
      OVLA_DEBUG(target, "the client is stopping; a sticker pack is not downloaded");
    }
  }
}

rt::Task<void> ReceiveStream::handle_keys(const proto::SyncMessage& sync) {
  const auto* keys = sync_part<proto::SyncMessage::Keys>(sync);
  if (!keys) co_return;
  OVLA_DEBUG(target, "received key sync message");
  if (!state_.is_linked_device) {
    OVLA_WARN(target, "received a key sync message as a primary device; ignoring");
    co_return;
  }
  if (!keys->value.account_entropy_pool) co_return;
  auto parsed = brenik::account_entropy_pool_parse(*keys->value.account_entropy_pool);
  if (!parsed) {
    OVLA_WARN(target, "cannot convert account entropy pool from string", {"error", parsed.error()});
    co_return;
  }
  const std::string& pool = *parsed;
  auto store = state_.save.store;
  auto keep = store.account_entropy_pool_store(platform::log::Secret<std::string>(pool));
  auto kept = co_await std::move(keep);
  if (!kept) {
    OVLA_ERROR(target, "failed to store account entropy pool",
               {"error", ClientManagerError::store(kept.error()).text()});
    co_return;
  }
  state_.account_entropy_pool = pool;
}

}  // namespace quarnet
