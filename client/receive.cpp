#include "client/receive.hpp"

#include <algorithm>
#include <climits>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/receive_local.hpp"
#include "client/thread.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "service/envelope/protocol_error.hpp"
#include "service/envelope/staged_stores.hpp"
#include "service/ids/ids.hpp"

namespace quarnet {

using namespace receive_local;

namespace {

std::optional<std::span<const std::uint8_t>> bytes_of(const std::optional<platform::proto::Bytes>& bytes) {
  if (!bytes) return std::nullopt;
  return std::span<const std::uint8_t>(*bytes);
}

std::optional<std::string_view> text_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Handled envelopes are remembered this long, so that a late redelivery is only acknowledged.
constexpr auto remember_handled = std::chrono::days(60);

// The most envelopes dealt with together. A catch-up's burst goes by in batches of this many, each
// with two or three waits on the disk instead of two or three per envelope. What an earlier run
// kept is read in pages of as many.
constexpr std::size_t batch_size = 64;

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

}  // namespace

ReceivedContent received_content_from(brenik::ReceivedContent opened) {
  ReceivedContent content;
  const auto& m = opened.metadata;
  content.metadata.sender = m.sender;
  content.metadata.sender_device = m.sender_device;
  content.metadata.destination = m.destination;
  content.metadata.timestamp = m.timestamp;
  content.metadata.server_timestamp = m.server_timestamp;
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
  caught_up_once_ = true;
  tell_waiting();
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
// redelivery to be recognised, never its content or who sent it. When the store fails to tell,
// its error: nothing of the batch may then be written or acknowledged.
rt::Task<std::expected<void, ClientStoreError>> drop_unlisted(const ReceiveAllowlist& allowlist, ClientStore store,
                                                              Uuid own_aci, std::vector<BatchEntry>& entries,
                                                              std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    BatchEntry& entry = entries[i];
    if (!entry.opened || !entry.content) continue;
    auto check = receive_allowed(allowlist, store, own_aci, *entry.content);
    auto allowed = co_await std::move(check);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (*allowed) continue;
    OVLA_DEBUG(target, "dropping a message that concerns someone not on the allowlist");
    entry.content.reset();
  }
  co_return std::expected<void, ClientStoreError>{};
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
    if (auto dropped = co_await std::move(dropping); !dropped) {
      stop_for_storage(dropped.error().text(), false);
      co_return;
    }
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

}  // namespace quarnet
