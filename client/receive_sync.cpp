// What the account's other devices say in sync messages: requests answered, sticker packs
// installed or removed, the account's keys kept.
#include "client/receive.hpp"

#include <boost/asio/this_coro.hpp>

#include "client/receive_local.hpp"
#include "client/sticker_packs.hpp"
#include "platform/proto/message.hpp"
#include "service/account/link.hpp"

namespace quarnet {

using namespace receive_local;

// Handles sync messages from the account's other devices through three coroutines of the receive
// stream. Requests are answered by callbacks held in `state_.answers`, run as tasks of their own
// so that the loop doesn't wait for a send. Sticker pack operations and received keys change the
// client store. The last two handlers meet in `state_.account_entropy_pool`: what a key sync puts
// there is what a later request for keys is answered with.
rt::Task<void> ReceiveStream::handle_sync_request(const proto::SyncMessage& sync) {
  const auto* request = sync_part<proto::SyncMessage::Request>(sync);
  if (!request) co_return;
  using Type = proto::SyncMessage_Request_Type;
  // A request without a type counts as Unknown and ends in the last branch, where it is logged and
  // gets no answer.
  const std::int32_t type = request->value.type.value_or(Type::Unknown);
  auto executor = co_await boost::asio::this_coro::executor;
  if (type == Type::Contacts) {
    std::vector<ContactRecord> contacts;
    ContentStore store{state_.save.store};
    auto read = store.contacts();
    auto all = co_await std::move(read);
    if (all) {
      while (auto next = all->next()) {
        // A record that can't be read discards those gathered before it, so a partial list is
        // never sent. With ten contacts and a failure at the fourth, the answer carries none. It
        // is still sent, as it is when the read itself fails.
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
    // Configuration is the one type logged by name; the others reaching this branch show as
    // "Unknown".
    OVLA_INFO(target, "Got sync request of currently unhandled type",
              {"type", std::string(type == Type::Configuration && name ? *name : "Unknown")});
  }
}

// Takes the operations in the order they came. A removal is awaited before the next operation is
// looked at, and its failure is only logged; a download is merely started here.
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
    // The download can outlast this call and the message, so the closure holds its own store,
    // client, id and key.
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

// Checks the pool, stores it, and only then takes it into use. A message without a pool, or with
// one that doesn't parse, changes nothing.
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
    // The keys come only once: while the store fails they are left for the next connection rather
    // than lost. Keys the store refuses for their own values never go in; they are passed over.
    if (kept.error().is_storage_failure()) content_failure_ = kept.error().text();
    co_return;
  }
  // Reached only once the store has the pool, so a failed save leaves the earlier one in use.
  state_.account_entropy_pool = pool;
}

}  // namespace quarnet
