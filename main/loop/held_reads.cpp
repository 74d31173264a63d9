#include "main/loop/held_reads.hpp"

#include <algorithm>
#include <set>
#include <variant>
#include <vector>

#include "app/update/backend_events.hpp"
#include "app/worker/store_worker.hpp"
#include "platform/base/overloaded.hpp"

namespace ovla::loop {
namespace {

// The messages of the store's answer to a page read; null for any other answer.
std::vector<core::MessageRecord>* page_messages(app::AppEvent& answer) {
  if (auto* newest = std::get_if<app::event::MessagesLoaded>(&answer)) return &newest->messages;
  if (auto* older = std::get_if<app::event::OlderMessagesLoaded>(&answer)) return &older->messages;
  if (auto* around = std::get_if<app::event::MessagesAroundLoaded>(&answer)) return &around->messages;
  return nullptr;
}

// Whether a held event can change the page: a message where the read looks (its conversation,
// older than the cursor) that the store doesn't keep out, or what names a message, of that
// conversation when it says. One handler per event kind: a new kind does not compile until someone
// decides.
bool page_concerns(const PageRead& read, const core::BackendEvent& event) {
  using E = core::BackendEvent;
  return std::visit(platform::base::overloaded{
                        [&](const E::Message& e) {
                          const app::MessageKey key = app::message_key(e.message);
                          return e.message.conversation == read.conversation && (!read.before || key < *read.before) &&
                                 read.kept_out && !read.kept_out->contains(key);
                        },
                        [](const E::Receipt&) { return true; },
                        [&](const E::Reaction& e) { return e.conversation == read.conversation; },
                        [&](const E::Edit& e) { return e.conversation == read.conversation; },
                        [&](const E::RemoteDelete& e) { return e.conversation == read.conversation; },
                        // Its messages leave the page now, as they leave the screen, though the
                        // store removes them only with the expiry pass the deletion makes due.
                        [](const E::LocalDelete&) { return true; },
                        [&](const E::ChangeState& e) { return e.conversation == read.conversation; },
                        // Nothing a page shows: read markers, and what names no message.
                        [](const E::ReadElsewhere&) { return false; },
                        [](const E::Connection&) { return false; },
                        [](const E::Typing&) { return false; },
                        [](const E::Contact&) { return false; },
                        [](const E::Group&) { return false; },
                        [](const E::Error&) { return false; },
                    },
                    event.kind);
}

// Keeps the page to what the store answers: the newest `limit` (of those at or before the anchor),
// and the oldest `limit` after the anchor.
void page_keep(const PageRead& read, std::vector<core::MessageRecord>& page) {
  const auto limit = static_cast<std::ptrdiff_t>(read.limit);
  auto after = page.end();
  if (read.anchor) {
    after = std::partition_point(page.begin(), page.end(),
                                 [&](const core::MessageRecord& m) { return m.sent_at <= *read.anchor; });
    if (page.end() - after > limit) page.erase(after + limit, page.end());
  }
  if (after - page.begin() > limit) page.erase(page.begin(), after - limit);
}

void attachment_apply(std::vector<core::MessageRecord>& page, const app::effect::SaveAttachment& saved) {
  core::MessageRecord* message = app::loaded_message_find(page, saved.key.message);
  if (!message || saved.key.index >= message->attachments.size()) return;
  message->attachments[saved.key.index] = saved.attachment;
}

// A held reading starts the timers of the page's messages it reaches, as the store will: one made
// here all of the conversation's, one made on another device those up to the newest it names (of
// those the page holds).
void reading_apply(const PageRead& read, const app::Effect& effect, std::vector<core::MessageRecord>& page) {
  if (const auto* here = std::get_if<app::effect::MarkConversationRead>(&effect)) {
    if (here->conversation == read.conversation) app::reading_timers_start(page, read.conversation, here->at);
  } else if (const auto* elsewhere = std::get_if<app::effect::MarkMessagesRead>(&effect)) {
    std::optional<app::MessageKey> newest;
    for (const app::MessageKey& key : elsewhere->messages) {
      if (app::loaded_message_find(page, key) && (!newest || *newest < key)) newest = key;
    }
    if (newest) app::reading_timers_start(page, read.conversation, elsewhere->at, newest);
  }
}

// The page is kept to its size after each message: one that falls off stays off (what comes later
// only adds messages), and a long catch-up held at start never grows it past the size.
void page_apply(const PageRead& read, const std::deque<app::Effect>& held, std::vector<core::MessageRecord>& page) {
  for (const app::Effect& effect : held) {
    if (const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect)) {
      if (!page_concerns(read, stored->event)) continue;
      app::loaded_messages_apply(page, stored->event);
      if (std::holds_alternative<core::BackendEvent::Message>(stored->event.kind)) page_keep(read, page);
    } else if (const auto* saved = std::get_if<app::effect::SaveAttachment>(&effect)) {
      attachment_apply(page, *saved);
    } else {
      reading_apply(read, effect, page);
    }
  }
}

// A message's receipts: its recipients' held deliveries and readings; a held deletion leaves none.
void receipts_apply(app::event::MessageDetailLoaded& detail, const std::deque<app::Effect>& held) {
  for (const app::Effect& effect : held) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (!stored) continue;
    if (const auto* receipt = std::get_if<core::BackendEvent::Receipt>(&stored->event.kind)) {
      if (receipt->message == detail.message) app::receipt_entries_apply(detail.receipts, *receipt);
    } else if (const auto* deletion = std::get_if<core::BackendEvent::RemoteDelete>(&stored->event.kind)) {
      if (deletion->target == detail.message) detail.receipts.clear();
    }
  }
}

// The hits of a search: none of a message a held deletion names (for everyone, whose text the
// store's index still holds, or for the account alone); a held reading made here starts the timers
// of those of its conversation, as the store will, so that one whose time ran out shows no more.
void search_apply(app::event::SearchResults& results, const std::deque<app::Effect>& held) {
  std::set<app::MessageKey> deleted;
  for (const app::Effect& effect : held) {
    if (const auto* reading = std::get_if<app::effect::MarkConversationRead>(&effect)) {
      for (core::SearchHit& hit : results.hits) {
        if (app::reading_starts_timer(hit.message, reading->conversation, std::nullopt))
          hit.message.expire_started_at = reading->at;
      }
    }
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (!stored) continue;
    if (const auto* everyone = std::get_if<core::BackendEvent::RemoteDelete>(&stored->event.kind)) {
      deleted.insert(everyone->target);
    } else if (const auto* here = std::get_if<core::BackendEvent::LocalDelete>(&stored->event.kind)) {
      deleted.insert(here->messages.begin(), here->messages.end());
    }
  }
  std::erase_if(results.hits,
                [&](const core::SearchHit& hit) { return deleted.contains(app::message_key(hit.message)); });
}

}  // namespace

std::optional<PageRead> page_read_of(const app::Effect& effect) {
  return std::visit(
      platform::base::overloaded{
          [](const app::effect::LoadMessages& e) -> std::optional<PageRead> {
            return PageRead{.conversation = e.conversation, .limit = app::messages_page_limit};
          },
          [](const app::effect::LoadOlderMessages& e) -> std::optional<PageRead> {
            return PageRead{.conversation = e.conversation, .before = e.before, .limit = app::messages_page_limit};
          },
          [](const app::effect::LoadMessagesAround& e) -> std::optional<PageRead> {
            return PageRead{
                .conversation = e.conversation, .anchor = e.target.sent_at, .limit = app::messages_around_limit};
          },
          [](const auto&) -> std::optional<PageRead> { return std::nullopt; },
      },
      effect);
}

void held_read_apply(const std::optional<PageRead>& page, const std::deque<app::Effect>& held, app::AppEvent& answer) {
  if (auto* detail = std::get_if<app::event::MessageDetailLoaded>(&answer)) return receipts_apply(*detail, held);
  if (auto* results = std::get_if<app::event::SearchResults>(&answer)) return search_apply(*results, held);
  std::vector<core::MessageRecord>* messages = page_messages(answer);
  if (page && messages) page_apply(*page, held, *messages);
}

}  // namespace ovla::loop
