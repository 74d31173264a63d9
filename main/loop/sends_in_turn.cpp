/*
 * Keeps the fate of edits queued behind a message's send: all queued edits of one message share
 * one entry, whose fate a deletion or a failed send changes and edit_taken reads as each edit's
 * turn comes.
 */
#include "main/loop/sends_in_turn.hpp"

namespace ovla::loop {

bool SendsInTurn::unhanded(const app::MessageKey& key) const {
  return waiting.contains(key) || (under_way == key && !handed);
}

bool SendsInTurn::edit_waits(const app::MessageKey& key) const { return unhanded(key) || edits_queued.contains(key); }

void SendsInTurn::edit_queued(const app::MessageKey& key) {
  QueuedEdits& queued = edits_queued[key];
  ++queued.count;
  // Deleted already: its send, withdrawn while it copies its files, is still under way.
  if (withdrawn.contains(key)) queued.fate = EditFate::Deleted;
}

SendsInTurn::EditFate SendsInTurn::edit_taken(const app::MessageKey& key) {
  const auto queued = edits_queued.find(key);
  if (queued == edits_queued.end()) return EditFate::Goes;
  const EditFate fate = queued->second.fate;
  // The fate is copied out first, as the last edit erases the entry; a later edit then starts
  // afresh.
  if (--queued->second.count == 0) edits_queued.erase(queued);
  return fate;
}

void SendsInTurn::failed(const app::MessageKey& key, bool nothing_went_out) {
  const auto queued = edits_queued.find(key);
  // Only Goes is replaced, so an earlier deletion or failure keeps its say.
  if (queued != edits_queued.end() && queued->second.fate == EditFate::Goes)
    queued->second.fate = nothing_went_out ? EditFate::Unsent : EditFate::MessageFailed;
}

DeletionCourse SendsInTurn::deletion(const app::MessageKey& key) {
  if (const auto queued = edits_queued.find(key); queued != edits_queued.end()) queued->second.fate = EditFate::Deleted;
  if (unhanded(key)) {
    waiting.erase(key);
    withdrawn.insert(key);
    return DeletionCourse::Withdraws;
  }
  return DeletionCourse::Kept;
}

}  // namespace ovla::loop
