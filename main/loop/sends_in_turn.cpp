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
  if (withdrawn.contains(key)) queued.deleted = true;
}

bool SendsInTurn::edit_taken(const app::MessageKey& key) {
  const auto queued = edits_queued.find(key);
  if (queued == edits_queued.end()) return true;
  const bool deleted = queued->second.deleted;
  if (--queued->second.count == 0) edits_queued.erase(queued);
  return !deleted;
}

DeletionCourse SendsInTurn::deletion(const app::MessageKey& key) {
  if (const auto queued = edits_queued.find(key); queued != edits_queued.end()) queued->second.deleted = true;
  if (unhanded(key)) {
    waiting.erase(key);
    withdrawn.insert(key);
    return DeletionCourse::Withdraws;
  }
  return DeletionCourse::Kept;
}

}  // namespace ovla::loop
