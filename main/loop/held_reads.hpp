#pragma once
// What a read of the history store sees while the effects worker holds writes the store has yet
// to take: the page the store returned, with the held writes applied to it in their order, as the
// store will answer once it has taken them. Held writes are this run's truth: a conversation
// opened while the disk is full shows what arrived for it meanwhile.

#include <cstdint>
#include <deque>
#include <optional>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"

namespace ovla::loop {

// The messages a page read asks the store for: its conversation, and either the newest `limit`
// older than `before` (none: the newest page) or, around `anchor`, the newest `limit` sent at or
// before it and the oldest `limit` sent after it.
struct PageRead {
  app::ConversationId conversation;
  std::optional<app::MessageKey> before = std::nullopt;
  std::optional<std::uint64_t> anchor = std::nullopt;
  std::uint32_t limit = 0;
};

// The page the effect reads; none for any other effect.
std::optional<PageRead> page_read_of(const app::Effect& effect);

// Applies the held effects (`held`, oldest first) to the page in the store's answer to `read`:
// the backend's messages that belong to the page, the edits, reactions, deletions and receipts,
// and the attachments saved (downloads, transcripts); then keeps the page to its size. Any other
// answer (a failure) is left as it is.
void held_page_apply(const PageRead& read, const std::deque<app::Effect>& held, app::AppEvent& answer);

}  // namespace ovla::loop
