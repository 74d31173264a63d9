#pragma once
// What the command runner knows of the account's sends it runs in turn, so that a deletion for
// everyone or an edit made meanwhile takes the right course: withdraws a send the backend hasn't
// got, or waits behind it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "app/state/types.hpp"

namespace ovla::loop {

// Where a deletion for everyone goes: a send of its message that hasn't reached the backend (still
// waiting for its turn, or copying its files) is withdrawn instead (nothing goes out, and the
// deletion with it: answered at once); any other deletion goes to the backend at once, which keeps
// it, and sends it after the message when that one's send is under way.
enum class DeletionCourse : std::uint8_t { Withdraws, Kept };

// The sends of the queue: those waiting for their turn, the one under way (and whether it has
// reached the backend yet, past its files' copies), and those a deletion for everyone withdrew
// before they reached the backend; and the edits (and reactions to the account's messages, which
// take the same course) queued behind their message's send or its earlier edits.
struct SendsInTurn {
  std::set<app::MessageKey> waiting;
  std::optional<app::MessageKey> under_way;
  bool handed = false;
  std::set<app::MessageKey> withdrawn;
  // What becomes of the queued edits of a message when their turn comes: they go to the backend;
  // or the message was deleted for everyone meanwhile (they have nothing left to change: kept after
  // the deletion, one would replace it); or its send failed before it reached the backend, the
  // first, so that nothing of the message went out (Unsent: sent again, it carries them); or its
  // send failed where some recipients may have got the message, past the backend or made again
  // by Retry (MessageFailed: handed on, an edit would reach the others ahead of the message).
  enum class EditFate : std::uint8_t { Goes, Deleted, Unsent, MessageFailed };
  // By message, only while an edit of it waits in the queue: how many, and their fate. A deletion
  // with no edit queued leaves nothing here.
  struct QueuedEdits {
    std::size_t count = 0;
    EditFate fate = EditFate::Goes;
  };
  std::map<app::MessageKey, QueuedEdits> edits_queued;

  // Not yet with the backend: waiting for its turn, or copying its files.
  bool unhanded(const app::MessageKey& key) const;

  // Whether an edit of `key` must join the queue: to follow its send, not yet with the backend, or
  // an earlier edit of it still queued (handed on at once, it would be replaced by that one).
  bool edit_waits(const app::MessageKey& key) const;
  // An edit of `key` joins the queue.
  void edit_queued(const app::MessageKey& key);
  // The queue hands on an edit of `key`: whether it goes to the backend.
  EditFate edit_taken(const app::MessageKey& key);
  // The send of `key` failed: whether nothing of the message can have gone out (the first send,
  // failed before it reached the backend).
  void failed(const app::MessageKey& key, bool nothing_went_out);
  // The message is deleted for everyone: which course the deletion takes.
  DeletionCourse deletion(const app::MessageKey& key);
};

}  // namespace ovla::loop
