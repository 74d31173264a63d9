#pragma once
// What a read of the history store sees while the effects worker holds writes the store has yet
// to take: the page (or receipts) the store returned, with the held writes applied to it in their
// order, as the store will answer once it has taken them. Held writes are this run's truth: a
// conversation opened while the disk is full shows what arrived for it meanwhile.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// A message's place in its conversation, as readings order them (the store: by sending time, then
// sender).
inline std::pair<std::uint64_t, std::string> read_order(const core::MessageRef& message) {
  return {message.sent_at, core::service_id_display(message.sender)};
}

// The conversation the history store holds each of some messages in (core::Store::read_places):
// where a held read sync reaches, as the store will find what it names once it takes it.
using ReadPlaces = std::map<app::MessageKey, app::ConversationId>;

// What the store holds that a read while writes are held needs besides its answer.
struct HeldReadKnown {
  // The messages the store keeps out however often they come (those that disappeared, until the
  // backend has forgotten them): a held copy of one stays out of a page or a search too. None: the
  // store couldn't say, and then no held message goes in, lest one that disappeared come back.
  std::optional<std::set<app::MessageKey>> kept_out = std::set<app::MessageKey>{};
  // Where the store holds the messages the held read syncs name, (for a search) the held messages
  // it finds, and (for which count as unread) the messages asked about: a held copy of a message
  // the store holds changes nothing.
  ReadPlaces places = {};
  // For a search: the stored messages a held edit may give its words (held_edits_found), as the
  // store holds them.
  std::vector<core::MessageRecord> edited = {};
};

// The held messages a search may find (in its scope, holding its words, or named by a held edit),
// which the store may hold already.
std::vector<app::MessageKey> held_messages_found(const std::deque<app::Effect>& held,
                                                 const app::event::SearchResults& results);

// The stored messages a held edit may give the search's words (the edit's text holds one of them):
// in its scope, neither among its hits nor held messages; by the conversation the edit names, each
// once. The store's answer can't hold them, as it searched their texts as stored.
std::vector<std::pair<app::ConversationId, app::MessageKey>> held_edits_found(const std::deque<app::Effect>& held,
                                                                              const app::event::SearchResults& results);

// The messages the held read syncs name (synced from another device, or kept ones a held catch-up
// applies again), each once.
std::vector<app::MessageKey> held_syncs_named(const std::deque<app::Effect>& held);

// Of the messages leaving the history (deleted, or due) as the store as it is counts them, those a
// reading held among the first `before` held effects reaches count as unread no more: the list's
// count loses them with the reading's lowering, once it is written. (`places`: where the store holds
// what the held read syncs name.)
void held_readings_unread(std::vector<core::ExpiredMessage>& leaving, const std::deque<app::Effect>& held,
                          std::size_t before, const ReadPlaces& places);

// Applies the held effects (`held`, oldest first) to the store's answer to a read (`asked`): to a page of
// messages (page_read_of), the backend's messages that belong to it, the edits,
// reactions, deletions (for everyone, and for the account alone: its messages leave) and receipts,
// the attachments saved (downloads, transcripts), and the timers readings start, the page then kept
// to its size; to a message's receipts, the receipts of its recipients; to a search, the same to
// its hits, the backend's messages it finds among them, and no hit that the held changes leave
// unfound (deleted, or edited to other words), the hits then kept to the newest the store answers.
// To which messages leaving the history count as unread (`asked`: FindUnreadLeaving), the held
// messages received (in the conversation asked about) that no reading held after them reaches, and
// the readings held (held_readings_unread). To where a read sync reaches (FindReadReach), the held
// messages it names in the conversation.
// A read sync reaches the conversations of the messages it names: those `known` places, those of
// the page or hits, and those held before it.
// Any other answer (a failure) is left as it is.
void held_read_apply(const app::Effect& asked, const std::deque<app::Effect>& held, const HeldReadKnown& known,
                     app::AppEvent& answer);

}  // namespace ovla::loop
