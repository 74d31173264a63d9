#include "client/receive.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/membership.hpp"
#include "client/sticker_packs.hpp"
#include "client/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "service/account/link.hpp"
#include "service/envelope/protocol_error.hpp"
#include "service/envelope/staged_stores.hpp"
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
// it names a master key.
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
  return context.master_key ? &context : nullptr;
}

// The sent time of the message that an edit or a deletion for everyone names.
std::optional<std::uint64_t> revised_target_of(const ReceivedContent& content) {
  if (const auto* edit = std::get_if<proto::EditMessage>(&content.body)) return edit->target_sent_timestamp;
  if (const auto* data = std::get_if<proto::DataMessage>(&content.body); data && data->delete_) {
    return data->delete_->target_sent_timestamp;
  }
  return std::nullopt;
}

// What an edit or a deletion for everyone finds of the message it names.
enum class RevisedTarget : std::uint8_t {
  Own,        // stored, and the sender's own
  Others,     // stored, and someone else's
  Missing,    // not stored (yet)
  Unreadable  // the store can't tell for now: left to the save
};

// Finds the message sent at `sent_at` in `thread` that an edit or deletion by `sender` names.
rt::Task<RevisedTarget> find_revised(ClientStore store, Thread thread, ServiceId sender, std::int64_t sent_at) {
  ContentStore contents{store};
  auto read_own = contents.thread_message(thread, sent_at, sender);
  auto own = co_await std::move(read_own);
  if (own && *own) co_return RevisedTarget::Own;
  auto read_any = contents.thread_message(thread, sent_at);
  auto any = co_await std::move(read_any);
  if (!own || !any) co_return RevisedTarget::Unreadable;
  co_return *any ? RevisedTarget::Others : RevisedTarget::Missing;
}

// The key a content's thread is kept under (empty: the content names no usable thread).
std::vector<std::uint8_t> kept_thread_key(const ReceivedContent& content) {
  auto thread = thread_of_content(content);
  return thread ? thread_key_bytes(*thread) : std::vector<std::uint8_t>{};
}

// Handled envelopes are remembered this long, so that a late redelivery is only acknowledged.
constexpr auto remember_handled = std::chrono::days(60);

// The most envelopes dealt with together. A catch-up's burst goes by in batches of this many, each
// with two or three waits on the disk instead of two or three per envelope. What an earlier run
// kept is read in pages of as many.
constexpr std::size_t batch_size = 64;

// When a kept content that isn't dealt with is given up. One whose handling fails while the store
// works (other contents are written meanwhile) after 5 such tries; one that waits for a check that
// can't be made for now (its group can't be fetched, the message it revises isn't there) after 5
// tries and a week of the account's time online since it began to wait. It is tried once on each
// connection until then. While the store itself fails, nothing is counted and nothing given up.
constexpr GiveUpRule give_up_rule{5, std::chrono::days(7)};

void acknowledge(brenik::MessagePipeEnvelope& delivered) {
  if (auto acked = delivered.ack.acknowledge(); !acked) {
    OVLA_WARN(target, "could not acknowledge a message; the service will deliver it again",
              {"error", acked.error().text()});
  }
}

// A plain message, whose save is nothing but its row and whose handling reads none of the messages
// saved before it (an edit's, a deletion's, a receipt's and a sync message's do): its save can be
// held back and written with the others.
bool holds_save(const ReceivedContent& content) {
  const auto* data = std::get_if<proto::DataMessage>(&content.body);
  return data && !data->delete_;
}

// The key an envelope is kept under: a digest of its encrypted content, the same for every
// delivery of the envelope and never shared by two (each encryption is fresh). The service's GUID
// would do as well where it is given, but not every delivery carries one.
std::optional<Uuid> envelope_key_of(const proto::Envelope& envelope) {
  if (!envelope.content) return std::nullopt;
  const auto digest = platform::signal::sha256(*envelope.content);
  Uuid key{};
  std::copy_n(digest.begin(), key.size(), key.begin());
  return key;
}

// Whether an opening's failure says that the envelope itself can never be opened: it does not
// decrypt, or it does not hold together. Only such an envelope is acknowledged unopened; any other
// failure (of the store, whatever SQLite's code, of this device, or one of a kind not known here)
// leaves it for the next connection.
bool refuses_envelope(const brenik::ServiceError& error) {
  if (error.local_failure()) return false;
  using Kind = brenik::ServiceErrorKind;
  switch (error.kind()) {
    case Kind::InvalidFrame:
    case Kind::InvalidDeviceId:
    case Kind::SignalProtocolError:
    case Kind::SealedSenderDecryptionError:
    case Kind::ProtobufDecodeError:
    case Kind::UnsupportedContent:
    case Kind::Padding:
    case Kind::PaddingVersion: return true;
    default: return false;
  }
}

// The sender that a sealed-sender failure names, when it is a service id.
std::optional<ServiceId> undecryptable_sender(const brenik::ServiceError& error) {
  if (error.kind() != brenik::ServiceErrorKind::SealedSenderDecryptionError) return std::nullopt;
  const auto* sealed = error.record<platform::signal::SealedSenderDecryptionError>();
  if (!sealed || !sealed->sender) return std::nullopt;
  return ServiceId::parse(sealed->sender->name());
}

// Whether a contacts sync is over for good: it was carried out, or its blob is refused for itself
// (it does not decrypt, its pointer is unusable, or the CDN refuses it for good). A failed
// download or save is tried again with the next connection, as the kept envelope stays unhandled.
bool contacts_sync_over(const std::expected<std::size_t, ClientManagerError>& synced) {
  if (synced) return true;
  const auto& service = synced.error().service;
  if (!service) return false;
  switch (service->kind()) {
    case brenik::ServiceErrorKind::MacError:
    case brenik::ServiceErrorKind::InvalidFrame: return true;
    default: break;
  }
  const auto status = service->http_status();
  return status && *status >= 400 && *status < 500 && *status != 408 && *status != 429;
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
  content.metadata.sender = m.sender;
  content.metadata.sender_device = m.sender_device;
  content.metadata.destination = m.destination;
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
  auto [pipe_sender, pipe_receiver] = rt::bounded_channel<PipeItem>(executor, batch_size);
  auto [side_sender, side_receiver] = rt::unbounded_channel<ReceiveItem>(executor);
  // The pipe is read by a task of its own, so that the loop can also take what work running beside
  // it reports; the channel keeps the pipe's pace (a batch read ahead at most).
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

rt::Task<void> ReceiveStream::start_pending() {
  ReceivedEnvelopes kept{state_.save.store};
  auto forgetting = kept.forget_handled(state_.now() - remember_handled);
  if (auto forgot = co_await std::move(forgetting); !forgot) {
    OVLA_WARN(target, "could not forget old received envelopes", {"error", forgot.error().text()});
  }
  auto reading_online = kept.online_time();
  auto online = co_await std::move(reading_online);
  if (!online) {
    stop_for_storage(online.error().text(), true);
    co_return;
  }
  online_base_ = *online;
  online_since_ = state_.steady_now();
  auto starting = kept.pending_start();
  auto start = co_await std::move(starting);
  if (!start) {
    stop_for_storage(start.error().text(), true);
    co_return;
  }
  pending_ = start->cursor;
  kept_thread_last_ = std::move(start->thread_last);
  kept_unknown_last_ = start->unknown_last;
}

std::chrono::milliseconds ReceiveStream::online() const {
  return online_base_ + std::chrono::duration_cast<std::chrono::milliseconds>(state_.steady_now() - online_since_);
}

rt::Task<void> ReceiveStream::keep_online() {
  Settlement online_only;
  online_only.online = online();
  ReceivedEnvelopes kept{state_.save.store};  // (named: the task refers to it)
  auto keeping = kept.settle(std::move(online_only), give_up_rule);
  if (auto written = co_await std::move(keeping); !written) {
    OVLA_WARN(target, "could not keep the time online", {"error", written.error().text()});
  }
}

bool ReceiveStream::behind_kept(const std::vector<std::uint8_t>& thread_key) const {
  if (!pending_ || pending_->done) return false;
  if (kept_unknown_last_ > pending_->after) return true;
  auto last = kept_thread_last_.find(thread_key);
  return last != kept_thread_last_.end() && last->second > pending_->after;
}

rt::Task<void> ReceiveStream::release_deferred() {
  std::vector<KeptContent> released, still;
  for (auto& kept : deferred_) {
    (behind_kept(kept_thread_key(*kept.content)) ? still : released).push_back(std::move(kept));
  }
  deferred_ = std::move(still);
  if (released.empty()) co_return;
  auto handle = handle_contents(std::move(released));
  co_await std::move(handle);
}

rt::Task<void> ReceiveStream::handle_pending_page() {
  ReceivedEnvelopes kept{state_.save.store};
  auto reading = kept.pending(*pending_, batch_size);
  auto page = co_await std::move(reading);
  if (!page) {
    stop_for_storage(page.error().text(), true);
    co_return;
  }
  pending_ = page->next;
  std::vector<KeptContent> contents;
  contents.reserve(page->envelopes.size());
  for (auto& row : page->envelopes) {
    contents.push_back(KeptContent{row.envelope_key, std::move(row.content), nullptr, std::nullopt});
  }
  auto handle = handle_contents(std::move(contents));
  co_await std::move(handle);
  if (stopped_) co_return;
  auto releasing = release_deferred();
  co_await std::move(releasing);
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::next() {
  for (;;) {
    if (!ready_.empty()) {
      ReceiveItem item = std::move(ready_.front());
      ready_.pop_front();
      co_return item;
    }
    if (stopped_) co_return std::nullopt;
    if (!pending_) {
      auto starting = start_pending();
      co_await std::move(starting);
      continue;
    }
    // What earlier runs kept but did not deal with comes a page at a time, in the order it arrived.
    // Between two pages the pipe has a turn, for what has arrived by then (never waited for): a new
    // envelope waits behind one page at most.
    const bool pending_left = !pending_->done;
    // Caught up means everything is dealt with, what earlier runs kept included.
    if (!pending_left && std::exchange(caught_up_waits_, false)) {
      auto catching_up = caught_up();
      co_return co_await std::move(catching_up);
    }
    if (pending_left && !pipe_turn_) {
      pipe_turn_ = true;
      auto handle = handle_pending_page();
      co_await std::move(handle);
      continue;
    }
    pipe_turn_ = false;
    if (!carried_.empty()) {
      std::vector<brenik::MessagePipeEnvelope> batch;
      while (!carried_.empty() && batch.size() < batch_size) {
        batch.push_back(std::move(carried_.front()));
        carried_.pop_front();
      }
      auto handle = handle_batch(std::move(batch));
      co_await std::move(handle);
      continue;
    }
    std::optional<PipeItem> pipe_item;
    if (held_item_) {
      pipe_item = std::move(held_item_);
      held_item_.reset();
    } else if (pending_left) {
      if (auto side = side_items_->try_recv()) {
        pipe_turn_ = true;  // not the pipe's: its turn goes on
        co_return std::move(*side);
      }
      auto taken = pipe_items_->try_recv();
      if (!taken) {
        pipe_ended_ = pipe_ended_ || taken.error() == rt::TryRecvError::closed;
        continue;
      }
      pipe_item = std::move(*taken);
    } else {
      if (pipe_ended_) {
        auto left = side_items_->try_recv();
        if (left) co_return std::move(*left);
        if (!std::exchange(online_kept_at_end_, true)) {
          auto keeping = keep_online();
          co_await std::move(keeping);
        }
        co_return std::nullopt;
      }
      auto wait = rt::select(*side_items_, *pipe_items_);
      auto event = co_await std::move(wait);
      if (event.index() == 0) {
        auto& side = std::get<0>(event);
        if (side) co_return std::move(*side);
        continue;
      }
      auto& taken = std::get<1>(event);
      if (!taken) {
        pipe_ended_ = true;
        continue;
      }
      pipe_item = std::move(*taken);
    }
    // The pipe's turn goes on past what is not an envelope.
    if (!*pipe_item) {
      OVLA_ERROR(target, "unexpected error in message receiving loop", {"error", pipe_item->error().text()});
      pipe_turn_ = true;
      continue;
    }
    if (std::holds_alternative<brenik::MessagePipeQueueEmpty>(**pipe_item)) {
      OVLA_DEBUG(target, "got empty queue");
      if (pending_left) {
        caught_up_waits_ = true;
        pipe_turn_ = true;
        continue;
      }
      auto catching_up = caught_up();
      co_return co_await std::move(catching_up);
    }
    // Only what is durable (kept, saved, or deliberately dropped) is acknowledged; anything else is
    // delivered again on the next connection.
    std::vector<brenik::MessagePipeEnvelope> batch;
    batch.push_back(std::get<brenik::MessagePipeEnvelope>(std::move(**pipe_item)));
    auto gathering = gather(batch);
    co_await std::move(gathering);
    auto handle = handle_batch(std::move(batch));
    co_await std::move(handle);
  }
}

rt::Task<ReceiveItem> ReceiveStream::caught_up() {
  auto keeping = keep_online();
  co_await std::move(keeping);
  if (!state_.account_entropy_pool && state_.answers.request_keys) {
    OVLA_DEBUG(target, "device does not have the needed keys; requesting from primary device");
    auto executor = co_await boost::asio::this_coro::executor;
    spawn_answer(state_.save.tasks, state_.answers.request_keys(), executor,
                 "Error requesting keys from the primary device");
  }
  co_return ReceiveItem{receive_item::CaughtUp{}};
}

void ReceiveStream::stop_for_storage(std::string_view reason, bool kept) {
  if (kept) {
    OVLA_ERROR(target,
               fmt::format("couldn't save what arrived: {}; it is kept and saved on the next connection", reason));
  } else {
    OVLA_ERROR(target, fmt::format("couldn't save what arrived: {}; it stays on the server and arrives again", reason));
  }
  stopped_ = true;
}

bool ReceiveStream::stops_at(ReceiveStep step) {
  if (!state_.stop_at || !state_.stop_at(step)) return false;
  stopped_ = true;
  return true;
}

rt::Task<void> ReceiveStream::gather(std::vector<brenik::MessagePipeEnvelope>& batch) {
  auto executor = co_await boost::asio::this_coro::executor;
  // What the socket has already read comes in without waiting: a turn of the loop lets the pipe's
  // reader hand it over. Nothing more after two empty turns.
  for (int idle = 0; batch.size() < batch_size && idle < 2;) {
    auto taken = pipe_items_->try_recv();
    if (!taken) {
      if (taken.error() == rt::TryRecvError::closed) co_return;
      ++idle;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      continue;
    }
    idle = 0;
    if (*taken && std::holds_alternative<brenik::MessagePipeEnvelope>(**taken)) {
      batch.push_back(std::get<brenik::MessagePipeEnvelope>(std::move(**taken)));
      continue;
    }
    held_item_ = std::move(*taken);  // the end of the queue, or an error: after the batch
    co_return;
  }
}

namespace {

// Where an envelope of a batch stands once it has been looked up and opened.
struct BatchEntry {
  explicit BatchEntry(brenik::MessagePipeEnvelope delivered) : delivered(std::move(delivered)) {}

  brenik::MessagePipeEnvelope delivered;
  brenik::ServiceCipher* cipher = nullptr;  // none: dropped (acknowledged, nothing kept)
  StoreIdentity identity = StoreIdentity::Aci;
  std::optional<Uuid> key;
  bool opened = false;   // opened now: its changes and content go in with the batch
  bool pending = false;  // kept by an earlier delivery: only to be dealt with
  platform::signal::StoreChanges changes;
  std::optional<ReceivedContent> content;
  std::optional<ReceiveItem> item;  // what a failed opening reports
};

// With an allowlist, the contents of the opened entries before `end` that concern anyone not listed
// are dropped before anything is written: the envelope's key alone is kept (as handled), for a
// redelivery to be recognised, never its content or who sent it.
rt::Task<void> drop_unlisted(const ReceiveAllowlist& allowlist, ClientStore store, Uuid own_aci,
                             std::vector<BatchEntry>& entries, std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    BatchEntry& entry = entries[i];
    if (!entry.opened || !entry.content) continue;
    auto check = receive_allowed(allowlist, store, own_aci, *entry.content);
    if (co_await std::move(check)) continue;
    OVLA_DEBUG(target, "dropping a message that concerns someone not on the allowlist");
    entry.content.reset();
  }
}

// Whether an opening used a post-quantum pre-key that an earlier opening of the batch used.
bool uses_kyber_key_of(const platform::signal::StoreChanges& changes, const platform::signal::StoreChanges& earlier) {
  for (const auto& use : changes.kyber_uses) {
    for (const auto& earlier_use : earlier.kyber_uses) {
      if (std::get<0>(earlier_use) == std::get<0>(use)) return true;
    }
  }
  return false;
}

}  // namespace

rt::Task<void> ReceiveStream::handle_batch(std::vector<brenik::MessagePipeEnvelope> batch) {
  std::vector<BatchEntry> entries;
  entries.reserve(batch.size());
  for (auto& delivered : batch) entries.emplace_back(std::move(delivered));
  batch.clear();

  // 1. Each envelope looked up, and the new ones opened on top of what the batch's earlier ones
  // changed. Nothing is acknowledged before the batch is written.
  std::vector<Uuid> keys;
  std::set<Uuid> seen_keys;
  for (BatchEntry& entry : entries) {
    const proto::Envelope& envelope = entry.delivered.envelope;
    auto destination = brenik::service_id_parse_lenient(bytes_of(envelope.destination_service_id_binary),
                                                        text_of(envelope.destination_service_id));
    if (!destination) {
      OVLA_WARN(target, "Message has no destination service ID, dropping.");
      continue;
    }
    entry.cipher = &state_.aci_cipher;
    if (destination->kind == brenik::ServiceIdKind::Pni) {
      auto source = brenik::service_id_parse_lenient(bytes_of(envelope.source_service_id_binary),
                                                     text_of(envelope.source_service_id));
      if (destination->uuid == state_.own_pni && !source) {
        OVLA_WARN(target, "Got a sealed sender message to our PNI? Invalid message, ignoring.");
        entry.cipher = nullptr;
        continue;
      }
      entry.cipher = &state_.pni_cipher;
      entry.identity = StoreIdentity::Pni;
    }
    entry.key = envelope_key_of(envelope);
    if (entry.key && !seen_keys.insert(*entry.key).second) {
      OVLA_DEBUG(target, "a message came twice in one batch; acknowledged with its first copy");
      entry.cipher = nullptr;
      continue;
    }
    if (entry.key) keys.push_back(*entry.key);
  }
  // An envelope seen before is never opened again: its ratchet step is taken.
  ReceivedEnvelopes kept{state_.save.store};
  auto looking = kept.states(keys);
  auto states = co_await std::move(looking);
  if (!states) {
    stop_for_storage(states.error().text(), false);
    co_return;
  }
  // The sessions are read, advanced and written under the lock the senders take too.
  std::optional<rt::MutexGuard> sessions_held;
  if (state_.session_lock) {
    auto locking = state_.session_lock->lock();
    sessions_held.emplace(co_await std::move(locking));
  }
  platform::signal::StoreChanges staged_aci, staged_pni;
  std::size_t end = entries.size();  // entries from here on are left for the next batch
  for (std::size_t i = 0, next_state = 0; i < entries.size(); ++i) {
    BatchEntry& entry = entries[i];
    if (!entry.cipher) continue;
    if (entry.key) {
      ReceivedState& seen = (*states)[next_state++];
      if (std::holds_alternative<received::Handled>(seen)) {
        OVLA_DEBUG(target, "a message dealt with before came again; acknowledged");
        continue;
      }
      if (auto* pending = std::get_if<received::Pending>(&seen)) {
        entry.pending = true;
        entry.content = std::move(pending->content);
        continue;
      }
    }
    auto& staged = entry.identity == StoreIdentity::Pni ? staged_pni : staged_aci;
    auto open = entry.cipher->open_envelope_uncommitted(entry.delivered.envelope, &staged);
    auto opened = co_await std::move(open);
    if (!opened.result) {
      const auto& error = opened.result.error();
      if (!refuses_envelope(error)) {
        stop_for_storage(error.text(), false);
        co_return;
      }
      // A message that can't be opened now never will be: acknowledged, so that it isn't
      // redelivered forever. A sealed one is reported for the sender it names (a duplicate too).
      OVLA_ERROR(target, "error opening envelope, message will be skipped!", {"error", error.text()});
      if (auto sender = undecryptable_sender(error)) entry.item = ReceiveItem{receive_item::Undecryptable{*sender}};
      continue;
    }
    // A post-quantum pre-key used twice in a batch is checked against the store (a one-time key
    // is gone once used): the envelope opens again once the batch is written.
    if (uses_kyber_key_of(opened.changes, staged)) {
      end = i;
      break;
    }
    brenik::merge_store_changes(staged, opened.changes);
    entry.opened = true;
    entry.changes = std::move(opened.changes);
    if (*opened.result) entry.content = received_content_from(std::move(**opened.result));
  }
  if (state_.allowlist) {
    auto dropping = drop_unlisted(*state_.allowlist, state_.save.store, state_.own_aci, entries, end);
    co_await std::move(dropping);
  }
  if (stops_at(ReceiveStep::Opened)) co_return;

  // 2. The protocol changes and contents of the batch go in together: a crash after this loses
  // nothing, and before it changes nothing.
  std::vector<KeptEnvelope> written;
  std::vector<std::size_t> written_at;
  for (std::size_t i = 0; i < end; ++i) {
    const BatchEntry& entry = entries[i];
    if (!entry.opened) continue;
    written.push_back(KeptEnvelope{entry.identity, &entry.changes, entry.key, entry.content ? &*entry.content : nullptr,
                                   entry.content ? kept_thread_key(*entry.content) : std::vector<std::uint8_t>{}});
    written_at.push_back(i);
  }
  if (!written.empty()) {
    auto keeping = kept.keep(written, state_.now());
    auto keep = co_await std::move(keeping);
    if (!keep) {
      stop_for_storage(keep.error().text(), false);
      co_return;
    }
    if (keep->reused_base_key) {
      // A replay: skipped as one that can't be opened; those after it were opened on top of it and
      // open again.
      const std::size_t refused = written_at[keep->kept];
      const auto reason =
          brenik::signal_protocol_error(platform::signal::SignalError::invalid_message("PreKey", "reused base key"));
      OVLA_ERROR(target, "error opening envelope, message will be skipped!", {"error", reason.text()});
      entries[refused].opened = false;
      entries[refused].content.reset();
      end = refused + 1;
    }
  }
  sessions_held.reset();
  for (std::size_t i = entries.size(); i > end; --i) carried_.push_front(std::move(entries[i - 1].delivered));
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(end), entries.end());
  if (stops_at(ReceiveStep::Kept)) co_return;

  // 3. Acknowledged, each but a content that nothing keeps (no key): that one once dealt with. A kept
  // content of a thread whose contents kept by earlier runs are still to be read waits behind them.
  std::vector<KeptContent> contents;
  for (auto& entry : entries) {
    const bool unkept = entry.opened && !entry.key && entry.content;
    if (!unkept) acknowledge(entry.delivered);
    if (entry.item) contents.push_back(KeptContent{std::nullopt, std::nullopt, nullptr, std::move(entry.item)});
    if (!entry.content) continue;
    if (unkept) {
      contents.push_back(KeptContent{std::nullopt, std::move(entry.content), &entry.delivered, std::nullopt});
      continue;
    }
    // (What waits so is released as soon as the reading has passed its thread: the thread of
    // anything in `deferred_` is still behind.)
    KeptContent kept{entry.key, std::move(entry.content), nullptr, std::nullopt};
    (behind_kept(kept_thread_key(*kept.content)) ? deferred_ : contents).push_back(std::move(kept));
  }
  if (stops_at(ReceiveStep::Acknowledged)) co_return;

  // 4. The contents dealt with.
  auto handle = handle_contents(std::move(contents));
  co_await std::move(handle);
}

rt::Task<void> ReceiveStream::handle_contents(std::vector<KeptContent> contents) {
  using Outcome = Dealt::Outcome;
  std::vector<Dealt> run;
  std::set<std::vector<std::uint8_t>> saved_threads;  // the threads of the contents dealt with
  for (auto& kept : contents) {
    if (!kept.content) {
      if (kept.item) run.push_back(Dealt{.item = std::move(kept.item)});
      continue;
    }
    // Only a plain message's save is held back: whatever else a content does may read the
    // messages saved before it, so those go in first.
    const bool holds = kept.key && holds_save(*kept.content);
    if (!holds && !run.empty()) {
      auto settling = settle(run);
      if (!co_await std::move(settling)) co_return;
    }
    Dealt dealt{.key = kept.key,
                .sender = kept.content->metadata.sender,
                .sent_at = timestamp_millis(kept.content->metadata.timestamp)};
    auto thread_key = kept_thread_key(*kept.content);
    bool done = false;
    kept_guid_ = kept.key;
    auto handle = handle_content(std::move(*kept.content), done, holds ? &dealt.saves : nullptr);
    auto item = co_await std::move(handle);
    kept_guid_.reset();
    const bool waits = std::exchange(content_waits_, false);
    auto failure = std::exchange(content_failure_, std::nullopt);
    if (stopped_) co_return;
    if (failure) {
      // Not dealt with: it stays kept (or unacknowledged), and comes again with the next connection.
      // What was dealt with before it is written first, and with it a try of this one.
      if (!kept.key) {
        auto settling = settle(run);
        if (co_await std::move(settling)) stop_for_storage(*failure, false);
        co_return;
      }
      dealt.outcome = Outcome::Failed;
      dealt.failure = std::move(*failure);
      run.push_back(std::move(dealt));
      auto settling = settle(run);
      if (!co_await std::move(settling)) co_return;
      continue;  // given up: on with the others
    }
    if (!kept.key) {
      if (done) acknowledge(*kept.unkept);
      if (item) ready_.push_back(std::move(*item));
      continue;
    }
    if (done) {
      dealt.outcome = Outcome::Handled;
      saved_threads.insert(std::move(thread_key));
    } else if (waits) {
      dealt.outcome = Outcome::Waited;
    }
    dealt.item = std::move(item);
    run.push_back(std::move(dealt));
  }
  if (stops_at(ReceiveStep::Saved)) co_return;
  auto settling = settle(run);
  if (!co_await std::move(settling)) co_return;
  auto retrying = retry_revisions(saved_threads);
  co_await std::move(retrying);
}

rt::Task<bool> ReceiveStream::settle(std::vector<Dealt>& run) {
  std::vector<Dealt> taken = std::exchange(run, {});
  auto writing = write_run(taken);
  auto written = co_await std::move(writing);
  if (written) co_return finish_run(taken, *written);
  if (std::ranges::none_of(taken, [](const Dealt& dealt) { return !dealt.saves.empty(); })) {
    // The store itself fails: nothing is counted, and everything not written comes again.
    stop_for_storage(written.error().text(), true);
    co_return false;
  }
  // Which of the held-back saves fails (if one does rather than the store) only a content at a
  // time tells.
  for (auto& dealt : taken) {
    std::vector<Dealt> one;
    one.push_back(std::move(dealt));
    auto writing_one = write_run(one);
    auto written_one = co_await std::move(writing_one);
    if (!written_one && !one.front().saves.empty()) {
      OVLA_ERROR(target, "error saving message to store", {"error", written_one.error().text()});
      one.front().saves.clear();
      if (written_one.error().is_storage_failure()) {
        one.front().outcome = Dealt::Outcome::Failed;
        one.front().failure = written_one.error().text();
        one.front().item.reset();
      }  // else never savable: dealt with as such
      auto writing_again = write_run(one);
      written_one = co_await std::move(writing_again);
    }
    if (!written_one) {
      stop_for_storage(written_one.error().text(), true);
      co_return false;
    }
    if (!finish_run(one, *written_one)) co_return false;
  }
  co_return true;
}

rt::Task<StoreResult<std::vector<Uuid>>> ReceiveStream::write_run(const std::vector<Dealt>& run) {
  using Outcome = Dealt::Outcome;
  Settlement settlement;
  for (const Dealt& dealt : run) {
    settlement.saves.insert(settlement.saves.end(), dealt.saves.begin(), dealt.saves.end());
    if (!dealt.key) continue;
    switch (dealt.outcome) {
      case Outcome::Handled: settlement.handled.push_back(*dealt.key); break;
      case Outcome::Waited: settlement.waited.push_back(*dealt.key); break;
      case Outcome::Failed: settlement.failed = *dealt.key; break;
      case Outcome::Left: break;
    }
  }
  if (settlement.empty()) co_return std::vector<Uuid>{};
  settlement.online = online();
  ReceivedEnvelopes kept{state_.save.store};  // (named: the task refers to it)
  auto settling = kept.settle(std::move(settlement), give_up_rule);
  co_return co_await std::move(settling);
}

bool ReceiveStream::finish_run(std::vector<Dealt>& run, const std::vector<Uuid>& given_up) {
  using Outcome = Dealt::Outcome;
  const Dealt* failed = nullptr;
  for (Dealt& dealt : run) {
    if (dealt.item) ready_.push_back(std::move(*dealt.item));
    if (!dealt.key || std::ranges::find(given_up, *dealt.key) == given_up.end()) {
      if (dealt.outcome == Outcome::Failed) failed = &dealt;
      continue;
    }
    std::erase_if(revisions_, [&](const WaitingRevision& revision) { return revision.key == *dealt.key; });
    if (dealt.outcome == Outcome::Failed) {
      OVLA_WARN(target, "gave up on a message that failed to be dealt with on each of its tries; it is dropped",
                {"sender", dealt.sender.text()}, {"ts", dealt.sent_at}, {"error", dealt.failure});
    } else {
      OVLA_WARN(target, "gave up on a message that waited through its tries and a week online; it is dropped",
                {"sender", dealt.sender.text()}, {"ts", dealt.sent_at});
    }
  }
  if (!failed) return true;
  stop_for_storage(failed->failure, true);
  return false;
}

rt::Task<void> ReceiveStream::retry_revisions(const std::set<std::vector<std::uint8_t>>& threads) {
  std::vector<KeptContent> ready;
  ContentStore contents{state_.save.store};
  for (auto revision = revisions_.begin(); revision != revisions_.end();) {
    if (!threads.contains(revision->thread_key)) {
      ++revision;
      continue;
    }
    auto finding = contents.thread_message(revision->thread, revision->target);
    auto found = co_await std::move(finding);
    if (!found || !*found) {
      ++revision;
      continue;
    }
    ready.push_back(KeptContent{revision->key, std::move(revision->content), nullptr, std::nullopt});
    revision = revisions_.erase(revision);
  }
  if (ready.empty()) co_return;
  auto handle = handle_contents(std::move(ready));
  co_await std::move(handle);
}

rt::Task<std::optional<ReceiveItem>> ReceiveStream::handle_content(ReceivedContent content, bool& acknowledge,
                                                                   std::vector<ThreadMessageRow>* held) {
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
      // With an allowlist, only the people it lists are saved.
      std::optional<std::set<ServiceId>> listed;
      if (state_.allowlist) listed = state_.allowlist->people;
      // The kept envelope is marked handled once the contacts are saved (or can never be): until
      // then the next connection syncs them again.
      auto run = [store = state_.save.store, fetch = state_.attachment_fetch, blob = contacts->value.blob,
                  listed = std::move(listed), report = *side_sender_, guid = kept_guid_]() mutable -> rt::Task<void> {
        auto sync_task = contacts_sync_run(store, std::move(fetch), std::move(blob), std::move(listed));
        auto synced = co_await std::move(sync_task);
        const bool over = contacts_sync_over(synced);
        if (!synced) {
          OVLA_WARN(target, over ? "a contacts sync can never be carried out; given up"
                                 : "a contacts sync failed; it runs again with the next connection");
        }
        if (guid && over) {
          ReceivedEnvelopes kept{store};  // (named: the task refers to it)
          auto marking = kept.mark_handled(*guid);
          if (auto marked = co_await std::move(marking); !marked) {
            OVLA_WARN(target, "a contacts sync is done but not marked so; it runs again next time",
                      {"error", marked.error().text()});
          }
        }
        if (synced) {
          (void)report.send(ReceiveItem{receive_item::ContactsSynced{*synced}});
        } else {
          (void)report.send(ReceiveItem{receive_item::ContactsSyncFailed{synced.error()}});
        }
      };
      // Not started once the client is stopping: left unacknowledged (or kept), it comes again next
      // time. A kept one is marked handled by the sync itself.
      const bool started = state_.save.tasks.spawn(executor, std::move(run));
      acknowledge = started && !kept_guid_;
      co_return std::nullopt;
    }
    auto packs = handle_sticker_packs(*sync);
    co_await std::move(packs);
    auto keys = handle_keys(*sync);
    co_await std::move(keys);
    if (content_failure_) co_return std::nullopt;
  }

  auto check_sender = group_sender_check(content);
  if (!passes(co_await std::move(check_sender), content, acknowledge)) co_return std::nullopt;
  auto check_receipt = receipt_from_recipient(content);
  if (!passes(co_await std::move(check_receipt), content, acknowledge)) co_return std::nullopt;

  // An edit or a deletion for everyone counts only from the author of the message it names, and
  // waits for that message while it isn't stored (it may come later, or wait behind this one). A
  // time the store can't hold is left to the save.
  if (auto named = revised_target_of(content); named && *named <= static_cast<std::uint64_t>(INT64_MAX)) {
    if (auto thread = thread_of_content(content)) {
      const auto sent_at = static_cast<std::int64_t>(*named);
      auto finding = find_revised(state_.save.store, *thread, content.metadata.sender, sent_at);
      switch (co_await std::move(finding)) {
        case RevisedTarget::Own:
        case RevisedTarget::Unreadable: break;
        case RevisedTarget::Others:
          OVLA_WARN(target, "dropping an edit or deletion from someone who did not write the message",
                    {"sender", content.metadata.sender.text()});
          acknowledge = true;
          co_return std::nullopt;
        case RevisedTarget::Missing:
          OVLA_DEBUG(target, "an edit or deletion waits for the message it names",
                     {"sender", content.metadata.sender.text()}, {"ts", sent_at});
          content_waits_ = true;
          if (kept_guid_) {
            revisions_.push_back(
                WaitingRevision{thread_key_bytes(*thread), *thread, sent_at, *kept_guid_, std::move(content)});
          }
          co_return std::nullopt;
      }
    }
  }

  SaveContext context = state_.save;
  context.held_rows = held;
  auto save = manager_save_message(context, content);
  auto saved = co_await std::move(save);
  if (!saved) {
    OVLA_ERROR(target, "error saving message to store", {"error", saved.error().text()});
    if (saved.error().is_storage_failure()) {
      // Left for the next connection (kept, or on the server), and handed on then.
      content_failure_ = saved.error().text();
      co_return std::nullopt;
    }
  }
  // Saved, or never savable (a content naming an invalid thread).
  acknowledge = true;
  co_return ReceiveItem{receive_item::Content{std::make_unique<ReceivedContent>(std::move(content))}};
}

rt::Task<GroupFetch> ReceiveStream::upsert_group(const proto::GroupContextV2& context) {
  const auto& key = *context.master_key;
  const std::uint32_t revision = context.revision.value_or(0);
  std::optional<GroupMasterKey> master_key;
  if (key.size() == std::tuple_size_v<GroupMasterKey>) {
    master_key.emplace();
    std::copy(key.begin(), key.end(), master_key->begin());
    // Refused at this revision, refused again: the group server isn't asked twice. The group
    // reaches a newer revision when it changes (the account joins it, say), and that one is asked.
    if (auto refused = refused_groups_.find(*master_key);
        refused != refused_groups_.end() && revision <= refused->second)
      co_return GroupFetch::Refused;
  }
  auto upsert = manager_upsert_group(state_.save.store, state_.groups, key, revision);
  auto upserted = co_await std::move(upsert);
  // The fetched state didn't decrypt, or the store couldn't read the group back: the group isn't
  // brought up to date, for now.
  if (!upserted) co_return GroupFetch::Failed;
  if (master_key) {
    if (upserted->fetch == GroupFetch::Refused) refused_groups_.insert_or_assign(*master_key, revision);
    if (upserted->fetch == GroupFetch::Fetched) refused_groups_.erase(*master_key);
  }
  if (upserted->group) {
    OVLA_TRACE(target, "upserted group",
               {"group", platform::log::display(fmt::format("<elided {} bytes>", upserted->group->title.size()))});
  }
  co_return upserted->fetch;
}

rt::Task<ReceiveStream::SenderCheck> ReceiveStream::group_sender_check(const ReceivedContent& content) {
  // The group is brought up to date first, whoever sent the content (the account's own sent
  // transcripts too).
  GroupFetch fetched = GroupFetch::NotNeeded;
  if (const auto* context = group_context_of(content)) {
    auto upsert = upsert_group(*context);
    fetched = co_await std::move(upsert);
  }
  const ServiceId& sender = content.metadata.sender;
  if (sender == ServiceId::aci(state_.own_aci)) co_return SenderCheck::Allowed;
  const bool typing = std::holds_alternative<proto::TypingMessage>(content.body);
  Membership membership = Membership::Member;
  if (const auto* message = std::get_if<proto::TypingMessage>(&content.body)) {
    GroupId group_id{};
    if (!message->group_id || message->group_id->size() != group_id.size()) co_return SenderCheck::Allowed;
    std::copy(message->group_id->begin(), message->group_id->end(), group_id.begin());
    auto check = group_membership_by_id(state_.save.store, group_id, sender);
    membership = co_await std::move(check);
  } else if (std::holds_alternative<proto::DataMessage>(content.body) ||
             std::holds_alternative<proto::EditMessage>(content.body)) {
    auto thread = thread_of_content(content);
    if (!thread || !thread->group_key()) co_return SenderCheck::Allowed;  // a direct conversation: its two people
    auto check = group_membership(state_.save.store, *thread->group_key(), sender);
    membership = co_await std::move(check);
    if (membership == Membership::Unknown && fetched == GroupFetch::Refused) {
      OVLA_WARN(target, "dropping a message in a group the group server refuses the account",
                {"sender", sender.text()});
      co_return SenderCheck::Refused;
    }
    // The stored group is older than the message and couldn't be fetched: someone it doesn't list
    // may have joined since, and is judged once the group comes.
    if (membership == Membership::NotMember && fetched == GroupFetch::Failed) {
      OVLA_WARN(target,
                "a group message from someone the stored group doesn't list waits until the group can be fetched",
                {"sender", sender.text()});
      co_return SenderCheck::Unchecked;
    }
  }
  switch (membership) {
    case Membership::Member: co_return SenderCheck::Allowed;
    case Membership::NotMember:
      OVLA_WARN(target, "dropping a group message from someone who isn't a member of the group",
                {"sender", sender.text()});
      co_return SenderCheck::Refused;
    case Membership::Unknown:
    case Membership::Unreadable: break;
  }
  // Typing is gone by the time the group can be read; a message waits for its group.
  if (typing) co_return SenderCheck::Refused;
  OVLA_WARN(target, "a group message waits until its group can be read", {"sender", sender.text()});
  co_return SenderCheck::Unchecked;
}

rt::Task<ReceiveStream::SenderCheck> ReceiveStream::receipt_from_recipient(const ReceivedContent& content) {
  const auto* receipt = std::get_if<proto::ReceiptMessage>(&content.body);
  if (!receipt) co_return SenderCheck::Allowed;
  const ServiceId& sender = content.metadata.sender;
  const ServiceId own = ServiceId::aci(state_.own_aci);
  ContentStore contents{state_.save.store};
  for (std::uint64_t sent_at : receipt->timestamp) {
    if (sent_at > static_cast<std::uint64_t>(INT64_MAX)) continue;  // names nothing stored
    auto find = contents.thread_of_message(own, static_cast<std::int64_t>(sent_at));
    auto thread = co_await std::move(find);
    if (!thread) {
      // Whom the message went to can't be told for now: the receipt waits rather than pass unchecked.
      OVLA_WARN(target, "a receipt waits until its message can be read", {"sender", sender.text()},
                {"error", thread.error().text()});
      co_return SenderCheck::Unchecked;
    }
    if (!*thread) continue;  // not stored: nothing to mark
    bool went_to_sender = true;
    if (const auto* key = (*thread)->group_key()) {
      auto check = group_membership(state_.save.store, *key, sender);
      const Membership membership = co_await std::move(check);
      if (membership == Membership::Unreadable) {
        OVLA_WARN(target, "a receipt waits until its group can be read", {"sender", sender.text()});
        co_return SenderCheck::Unchecked;
      }
      went_to_sender = membership == Membership::Member;
    } else {
      went_to_sender = (*thread)->contact_id()->uuid == sender.uuid;
    }
    if (!went_to_sender) {
      OVLA_DEBUG(target, "refused a receipt from someone the message didn't go to", {"sender", sender.text()});
      co_return SenderCheck::Refused;
    }
  }
  co_return SenderCheck::Allowed;
}

bool ReceiveStream::passes(SenderCheck check, const ReceivedContent& content, bool& acknowledge) {
  (void)content;
  switch (check) {
    case SenderCheck::Allowed: return true;
    case SenderCheck::Refused: acknowledge = true; return false;
    case SenderCheck::Unchecked: break;
  }
  // Not done: it comes again (kept or redelivered), and the check with it. A kept one's tries are
  // counted, and it is given up once they are spent (give_up_rule).
  content_waits_ = true;
  return false;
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
    // Left for the next connection rather than lost, whatever the store's failure: the keys come
    // only once (and are given up only once their tries are spent).
    content_failure_ = kept.error().text();
    co_return;
  }
  state_.account_entropy_pool = pool;
}

}  // namespace quarnet
