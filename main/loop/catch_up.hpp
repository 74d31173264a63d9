#pragma once
// The start-up catch-up: what the backend kept, written into the history store before the event
// loop starts.
//
// It writes the contacts and groups the backend knows, then what the client store keeps for every
// conversation: the groups', the contacts', and every one-to-one conversation it holds contents
// of, the account's own included (SignalBackend::kept_events, backend_read_kept_messages; a kept
// null message is turned back into the deletion for everyone that left it, kept_content_to_events).
// The history's writes converge (a message is stored once, a late edit or delivery report never
// undoes a newer one, a deletion or a read marker only moves forward), so what it already has is
// never applied twice; and nothing it writes brings a message back: an edit, a reaction, a
// receipt, a deletion or a read marker only changes a message the history holds, named by its
// sender and time alone. So a message removed from both stores stays removed; no other store of
// held events or read state exists.
//
// A kept read sync is applied once: as soon as the history has taken it (live, answered by
// ReadMarked::kept_sync; or by this catch-up's committed write, CatchUp::read_syncs_taken; or, when
// the catch-up was held, once the run writes it, the effects worker answering with
// ReadMarked::kept_syncs), the backend removes it from the client store (forget_read_syncs), so
// that no later start marks read, by its position, a message that arrived after it. Applied here,
// it reads only the messages that had arrived before it: the client store numbers its contents in
// the order it took them (thread_messages.arrival, from a counter in kv that never gives a number
// twice, whatever rows are deleted; a content written again keeps its number), the catch-up tells
// each message's number and each read sync's (BackendEvent::Message::arrival,
// ReadElsewhere::arrival), the history keeps it on the message (messages.arrival; NULL for one
// written before, sent here, or written live until a start tells it), and the recount and the
// timers it starts pass over a message numbered after the sync. Live readings read by position
// alone: the effects worker applies them in their turn.
//
// What the history can't take because it fails itself (a full disk) doesn't stop the start: it is
// handed to the effects worker ahead of everything else (LoopParams::unwritten), held as during a
// run; the start's expiry pass and the conversation list read again wait right behind it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/model/backend_event.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::loop {

// What the catch-up leaves for the run: how many events the store took, the times of the read
// syncs among them (the backend forgets those once taken), and those it could not take because it
// failed itself (full, I/O, ...), all of them, in order, for the run to write once the store takes
// writes again, as it does with what the backend reports live.
struct CatchUp {
  std::size_t applied = 0;
  std::vector<std::uint64_t> read_syncs_taken;
  std::vector<core::BackendEvent> held;
};

// Writes `events` in one transaction. An event the store refuses for its own values (it leaves
// nothing of itself) is skipped with a WARN: one bad stored message must not stop every later
// start. A failure of the store itself writes nothing and holds every event, with a WARN; any
// other failure of the whole is the error.
platform::runtime::Task<core::StoreResult<CatchUp>> catch_up_apply(core::Store store,
                                                                   std::vector<core::BackendEvent> events);

}  // namespace ovla::loop
