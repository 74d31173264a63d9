#include "main/loop/held_reads.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <variant>
#include <vector>

#include "app/update/backend_events.hpp"
#include "app/worker/store_worker.hpp"
#include "core/store/text_forms.hpp"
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
bool page_concerns(const PageRead& read, const std::optional<std::set<app::MessageKey>>& kept_out,
                   const core::BackendEvent& event) {
  using E = core::BackendEvent;
  return std::visit(platform::base::overloaded{
                        [&](const E::Message& e) {
                          const app::MessageKey key = app::message_key(e.message);
                          return e.message.conversation == read.conversation && (!read.before || key < *read.before) &&
                                 kept_out && !kept_out->contains(key);
                        },
                        [](const E::Receipt&) { return true; },
                        [&](const E::Reaction& e) { return e.conversation == read.conversation; },
                        [&](const E::Edit& e) { return e.conversation == read.conversation; },
                        [&](const E::RemoteDelete& e) { return e.conversation == read.conversation; },
                        // Its messages leave the page now, as they leave the screen, though the
                        // store removes them only with the expiry pass the deletion makes due.
                        [](const E::LocalDelete&) { return true; },
                        [&](const E::ChangeState& e) { return e.conversation == read.conversation; },
                        // What it reads is told by where it reaches (HeldWalk).
                        [](const E::ReadElsewhere&) { return false; },
                        // Nothing a page shows: what names no message.
                        [](const E::Connection&) { return false; },
                        [](const E::Typing&) { return false; },
                        [](const E::Contact&) { return false; },
                        [](const E::Group&) { return false; },
                        [](const E::Error&) { return false; },
                        // Told to the app, which takes the reaction back as a Reaction event.
                        [](const E::ReactionRefused&) { return false; },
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

// Where a held reading reaches, as the store will apply it: the conversations it reads, each up to
// the newest message it names there (none: all of it, a reading made here), from its time.
struct Reading {
  std::uint64_t at = 0;
  std::map<app::ConversationId, std::optional<std::pair<std::uint64_t, std::string>>> reaches;
  // A kept sync a catch-up applies again: a message the backend placed at or after it isn't read.
  std::optional<std::uint64_t> arrival;
  // A reading made here, kept and applied again: it reads the messages it names alone.
  std::optional<std::set<app::MessageKey>> named;
};

// The held effects walked oldest first, with what the store will know as it takes each: the
// conversations of the messages syncs name, and where the backend placed the messages held so far.
class HeldWalk {
 public:
  // `known`: the conversations of stored messages; `kept_out` (which outlives the walk): what the
  // store won't write (none: it couldn't say, and no held message counts).
  HeldWalk(ReadPlaces known, const std::optional<std::set<app::MessageKey>>& kept_out)
      : known_(std::move(known)), kept_out_(kept_out) {}

  // Notes a held effect; the reading it makes, if any.
  std::optional<Reading> step(const app::Effect& effect) {
    if (const auto* here = std::get_if<app::effect::MarkConversationRead>(&effect)) {
      return Reading{
          .at = here->at, .reaches = {{here->conversation, std::nullopt}}, .arrival = std::nullopt, .named = {}};
    }
    if (const auto* synced = std::get_if<app::effect::MarkMessagesRead>(&effect)) {
      return sync_reading(synced->messages, synced->at, std::nullopt);
    }
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (!stored) return std::nullopt;
    if (const auto* message = std::get_if<core::BackendEvent::Message>(&stored->event.kind)) {
      const app::MessageKey key = app::message_key(message->message);
      if (kept_out_ && !kept_out_->contains(key)) {
        known_.try_emplace(key, message->message.conversation);
        if (message->arrival) arrivals_[key] = *message->arrival;
      }
    } else if (const auto* sync = std::get_if<core::BackendEvent::ReadElsewhere>(&stored->event.kind)) {
      // One without its time is read at the time the store takes it, which no read can know.
      if (!sync->at) return std::nullopt;
      Reading reading = sync_reading(sync->messages, *sync->at, sync->arrival);
      if (sync->named_alone) reading.named.emplace(sync->messages.begin(), sync->messages.end());
      return reading;
    }
    return std::nullopt;
  }

  // Whether the reading reads the message of the conversation.
  bool reaches(const Reading& reading, const app::ConversationId& conversation, const app::MessageKey& key) const {
    const auto reach = reading.reaches.find(conversation);
    if (reach == reading.reaches.end()) return false;
    if (reading.named) return reading.named->contains(key);
    if (reach->second && *reach->second < read_order(key)) return false;
    if (!reading.arrival) return true;
    const auto placed = arrivals_.find(key);
    return placed == arrivals_.end() || placed->second < *reading.arrival;
  }

  // Whether the reading starts the message's timer.
  bool starts(const Reading& reading, const core::MessageRecord& message) const {
    return app::reading_starts_timer(message, message.conversation, std::nullopt) &&
           reaches(reading, message.conversation, app::message_key(message));
  }

  // Starts the timers the reading starts among the messages.
  template <class Messages, class Message>
  void start(const Reading& reading, Messages& messages, Message message_of) const {
    for (auto& entry : messages) {
      core::MessageRecord& message = message_of(entry);
      if (starts(reading, message)) message.expire_started_at = reading.at;
    }
  }

 private:
  // A sync reads, in each conversation where it names a message, up to the newest it names there.
  Reading sync_reading(const std::vector<app::MessageKey>& named, std::uint64_t at,
                       std::optional<std::uint64_t> arrival) const {
    Reading reading{.at = at, .reaches = {}, .arrival = arrival, .named = {}};
    for (const app::MessageKey& key : named) {
      const auto place = known_.find(key);
      if (place == known_.end()) continue;
      auto& upto = reading.reaches[place->second];
      if (!upto || *upto < read_order(key)) upto = read_order(key);
    }
    return reading;
  }

  ReadPlaces known_;
  const std::optional<std::set<app::MessageKey>>& kept_out_;
  std::map<app::MessageKey, std::uint64_t> arrivals_;
};

// What the store holds where: `places`, and the messages the store's answer holds.
ReadPlaces known_places(const ReadPlaces& places, const std::vector<core::MessageRecord>& messages) {
  ReadPlaces known = places;
  for (const core::MessageRecord& message : messages)
    known.try_emplace(app::message_key(message), message.conversation);
  return known;
}

// The page is kept to its size after each message: one that falls off stays off (what comes later
// only adds messages), and a long catch-up held at start never grows it past the size.
void page_apply(const PageRead& read, const std::deque<app::Effect>& held, const HeldReadKnown& known,
                std::vector<core::MessageRecord>& page) {
  HeldWalk walk(known_places(known.places, page), known.kept_out);
  for (const app::Effect& effect : held) {
    if (const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
        stored && page_concerns(read, known.kept_out, stored->event)) {
      app::loaded_messages_apply(page, stored->event);
      if (std::holds_alternative<core::BackendEvent::Message>(stored->event.kind)) page_keep(read, page);
    } else if (const auto* saved = std::get_if<app::effect::SaveAttachment>(&effect)) {
      attachment_apply(page, *saved);
    }
    if (const std::optional<Reading> reading = walk.step(effect)) {
      walk.start(*reading, page, [](core::MessageRecord& m) -> core::MessageRecord& { return m; });
    }
  }
}

// A message's receipts: its recipients' held deliveries and readings; a held deletion for everyone
// in the message's conversation leaves none (the store removes a message only from there).
void receipts_apply(app::event::MessageDetailLoaded& detail, const std::deque<app::Effect>& held) {
  for (const app::Effect& effect : held) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (!stored) continue;
    if (const auto* receipt = std::get_if<core::BackendEvent::Receipt>(&stored->event.kind)) {
      if (receipt->message == detail.message) app::receipt_entries_apply(detail.receipts, *receipt);
    } else if (const auto* deletion = std::get_if<core::BackendEvent::RemoteDelete>(&stored->event.kind)) {
      if (deletion->target == detail.message && deletion->conversation == detail.conversation) detail.receipts.clear();
    }
  }
}

// Whether the search finds the message, as the store finds it.
bool search_finds(const app::event::SearchResults& results, const std::vector<std::string>& words,
                  const core::MessageRecord& message) {
  return (!results.scope || message.conversation == *results.scope) && !message.deleted &&
         core::search_holds_words(message, words);
}

// The held message of the effect; none for another held change.
const core::MessageRecord* held_message(const app::Effect& effect) {
  const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
  const auto* message = stored ? std::get_if<core::BackendEvent::Message>(&stored->event.kind) : nullptr;
  return message ? &message->message : nullptr;
}

// The held messages a search may find once the held writes are taken: those it finds as they came,
// and those a held edit names (it may give them the words). Each once.
std::set<app::MessageKey> held_messages_findable(const std::deque<app::Effect>& held,
                                                 const app::event::SearchResults& results,
                                                 const std::vector<std::string>& words) {
  std::set<app::MessageKey> edited, findable;
  for (const app::Effect& effect : held) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (const auto* edit = stored ? std::get_if<core::BackendEvent::Edit>(&stored->event.kind) : nullptr)
      edited.insert(edit->target);
  }
  for (const app::Effect& effect : held) {
    const core::MessageRecord* message = held_message(effect);
    if (!message) continue;
    const app::MessageKey key = app::message_key(*message);
    const bool in_scope = !results.scope || message->conversation == *results.scope;
    if (in_scope && (edited.contains(key) || search_finds(results, words, *message))) findable.insert(key);
  }
  return findable;
}

// The hits of a search, as the store will answer it once it has taken the held writes: the held
// messages it finds join them (but a copy of one the store holds or keeps out), and what the held
// changes do to a hit shows on it (an edit, a reaction, a receipt, a saved transcript, the timers
// readings start); a hit they leave unfound goes (deleted for everyone or for the account alone,
// edited to other words), and a stored message a held edit gives the words (`known.edited`) joins
// them. The newest the store answers are kept.
void search_apply(app::event::SearchResults& results, const std::deque<app::Effect>& held, const HeldReadKnown& known) {
  const std::vector<std::string> words = core::query_words(results.query);
  if (words.empty()) return;
  std::vector<core::MessageRecord> found;
  for (const core::SearchHit& hit : results.hits) found.push_back(hit.message);
  // The stored messages a held edit may give the words: those it does are kept below.
  for (const core::MessageRecord& message : known.edited) {
    if (!app::loaded_message_find(found, app::message_key(message))) found.push_back(message);
  }
  std::ranges::sort(found, {}, [](const core::MessageRecord& m) { return app::message_key(m); });
  HeldWalk walk(known_places(known.places, found), known.kept_out);
  const std::set<app::MessageKey> findable = held_messages_findable(held, results, words);
  std::set<app::MessageKey> deleted;
  for (const app::Effect& effect : held) {
    if (const auto* saved = std::get_if<app::effect::SaveAttachment>(&effect)) attachment_apply(found, *saved);
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    if (const core::MessageRecord* message = held_message(effect)) {
      const app::MessageKey key = app::message_key(*message);
      const bool kept_out = !known.kept_out || known.kept_out->contains(key);
      if (findable.contains(key) && !kept_out && !known.places.contains(key))
        app::loaded_messages_apply(found, stored->event);
    } else if (const auto* here =
                   stored ? std::get_if<core::BackendEvent::LocalDelete>(&stored->event.kind) : nullptr) {
      deleted.insert(here->messages.begin(), here->messages.end());
    } else if (stored) {
      app::loaded_messages_apply(found, stored->event);
    }
    if (const std::optional<Reading> reading = walk.step(effect)) {
      walk.start(*reading, found, [](core::MessageRecord& m) -> core::MessageRecord& { return m; });
    }
  }
  std::erase_if(found, [&](const core::MessageRecord& m) {
    return deleted.contains(app::message_key(m)) || !search_finds(results, words, m);
  });
  // Newest first; equal times by the sender's text, as the store orders them.
  std::ranges::sort(found, [](const core::MessageRecord& a, const core::MessageRecord& b) {
    if (a.sent_at != b.sent_at) return a.sent_at > b.sent_at;
    return core::message_sender_text(core::message_ref(a)) < core::message_sender_text(core::message_ref(b));
  });
  if (found.size() > app::search_hits_limit) found.resize(app::search_hits_limit);
  results.hits.clear();
  for (core::MessageRecord& message : found) {
    std::optional<std::string> transcript = core::search_hit_transcript(message, words);
    const app::ConversationId in = message.conversation;
    results.hits.push_back(core::SearchHit{std::move(message), std::move(transcript), in});
  }
}

// Whether a reading of its conversation counts the held message, as the store counts unread ones:
// received, no notice, not deleted.
bool held_counts_unread(const core::MessageRecord& message) {
  return !message.status && !message.timer_change && !message.deleted;
}

// Marks read the messages leaving that a reading held among `held[from, to)` reaches.
void readings_unread(std::vector<core::ExpiredMessage>& leaving, const std::deque<app::Effect>& held, std::size_t from,
                     std::size_t to, const ReadPlaces& places) {
  const std::optional<std::set<app::MessageKey>> kept_out = std::set<app::MessageKey>{};
  HeldWalk walk(places, kept_out);
  for (std::size_t i = 0; i < to && i < held.size(); ++i) {
    const std::optional<Reading> reading = walk.step(held[i]);
    if (!reading || i < from) continue;
    for (core::ExpiredMessage& message : leaving) {
      if (walk.reaches(*reading, message.conversation, message.message)) message.unread = false;
    }
  }
}

// Of the messages asked about that the store doesn't hold, the held ones received that count as
// unread once written (in the conversation asked about): unread unless a reading held after one
// reaches it. Each the first time it is held.
void held_unread_leaving(const app::effect::FindUnreadLeaving& asked, const std::deque<app::Effect>& held,
                         const HeldReadKnown& known, std::vector<core::ExpiredMessage>& leaving) {
  std::set<app::MessageKey> told;
  for (const core::ExpiredMessage& message : leaving) told.insert(message.message);
  for (std::size_t i = 0; i < held.size(); ++i) {
    const core::MessageRecord* message = held_message(held[i]);
    if (!message) continue;
    const app::MessageKey key = app::message_key(*message);
    const bool kept_out = !known.kept_out || known.kept_out->contains(key);
    if (kept_out || known.places.contains(key) || told.contains(key) || !held_counts_unread(*message) ||
        std::ranges::find(asked.messages, key) == asked.messages.end() ||
        (asked.conversation && *asked.conversation != message->conversation))
      continue;
    told.insert(key);
    std::vector<core::ExpiredMessage> one{core::ExpiredMessage{message->conversation, key, {}, true}};
    readings_unread(one, held, i + 1, held.size(), known.places);
    leaving.push_back(std::move(one.front()));
  }
}

// Where a read sync reaches the conversation asked about: the held messages it names there too (but
// those the store keeps out).
void held_reach_apply(const app::effect::FindReadReach& asked, const std::deque<app::Effect>& held,
                      const HeldReadKnown& known, app::event::ReadReached& reached) {
  for (const app::Effect& effect : held) {
    const core::MessageRecord* message = held_message(effect);
    if (!message || message->conversation != asked.conversation) continue;
    const app::MessageKey key = app::message_key(*message);
    const bool kept_out = !known.kept_out || known.kept_out->contains(key);
    if (kept_out || std::ranges::find(asked.messages, key) == asked.messages.end() ||
        std::ranges::find(reached.messages, key) != reached.messages.end())
      continue;
    reached.messages.push_back(key);
  }
}

}  // namespace

void held_readings_unread(std::vector<core::ExpiredMessage>& leaving, const std::deque<app::Effect>& held,
                          std::size_t before, const ReadPlaces& places) {
  readings_unread(leaving, held, 0, before, places);
}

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

std::vector<app::MessageKey> held_syncs_named(const std::deque<app::Effect>& held) {
  std::set<app::MessageKey> named;
  for (const app::Effect& effect : held) {
    if (const auto* synced = std::get_if<app::effect::MarkMessagesRead>(&effect)) {
      named.insert(synced->messages.begin(), synced->messages.end());
    } else if (const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect)) {
      if (const auto* sync = std::get_if<core::BackendEvent::ReadElsewhere>(&stored->event.kind))
        named.insert(sync->messages.begin(), sync->messages.end());
    }
  }
  return {named.begin(), named.end()};
}

std::vector<std::pair<app::ConversationId, app::MessageKey>> held_edits_found(
    const std::deque<app::Effect>& held, const app::event::SearchResults& results) {
  const std::vector<std::string> words = core::query_words(results.query);
  if (words.empty()) return {};
  std::set<app::MessageKey> passed;  // among the hits, or held
  for (const core::SearchHit& hit : results.hits) passed.insert(app::message_key(hit.message));
  for (const app::Effect& effect : held) {
    if (const core::MessageRecord* message = held_message(effect)) passed.insert(app::message_key(*message));
  }
  std::set<std::pair<app::ConversationId, app::MessageKey>> found;
  for (const app::Effect& effect : held) {
    const auto* stored = std::get_if<app::effect::StoreBackendEvent>(&effect);
    const auto* edit = stored ? std::get_if<core::BackendEvent::Edit>(&stored->event.kind) : nullptr;
    if (!edit || passed.contains(edit->target) || (results.scope && edit->conversation != *results.scope)) continue;
    // The other words may be held by the message's transcripts, which no edit changes.
    core::MessageRecord text;
    text.body = edit->body;
    const bool gives = std::ranges::any_of(
        words, [&](const std::string& word) { return core::search_holds_words(text, std::vector{word}); });
    if (gives) found.emplace(edit->conversation, edit->target);
  }
  return {found.begin(), found.end()};
}

std::vector<app::MessageKey> held_messages_found(const std::deque<app::Effect>& held,
                                                 const app::event::SearchResults& results) {
  const std::vector<std::string> words = core::query_words(results.query);
  if (words.empty()) return {};
  const std::set<app::MessageKey> findable = held_messages_findable(held, results, words);
  return {findable.begin(), findable.end()};
}

void held_read_apply(const app::Effect& asked, const std::deque<app::Effect>& held, const HeldReadKnown& known,
                     app::AppEvent& answer) {
  if (auto* detail = std::get_if<app::event::MessageDetailLoaded>(&answer)) return receipts_apply(*detail, held);
  if (auto* results = std::get_if<app::event::SearchResults>(&answer)) return search_apply(*results, held, known);
  if (auto* leaving = std::get_if<app::event::UnreadLeaving>(&answer)) {
    held_readings_unread(leaving->messages, held, held.size(), known.places);
    if (const auto* find = std::get_if<app::effect::FindUnreadLeaving>(&asked))
      held_unread_leaving(*find, held, known, leaving->messages);
    return;
  }
  if (auto* reached = std::get_if<app::event::ReadReached>(&answer)) {
    if (const auto* find = std::get_if<app::effect::FindReadReach>(&asked))
      held_reach_apply(*find, held, known, *reached);
    return;
  }
  const std::optional<PageRead> page = page_read_of(asked);
  std::vector<core::MessageRecord>* messages = page_messages(answer);
  if (page && messages) page_apply(*page, held, known, *messages);
}

}  // namespace ovla::loop
