/*
 * Builds a ready-made AppState for tests, so that each test starts from the same known account,
 * people, group and conversation rows. The World constructor fills the state as if start-up had
 * finished; a test then opens a conversation with messages it makes here, runs the code under test
 * on the state, and reads the result back. The free functions look at the palette through its two
 * levels, entries and the matches that index them. References and pointers handed out point into
 * the state or the given vector, so they hold only until that storage is changed.
 */
#pragma once
// A small world for the palette, settings and message-action tests: the account, three people,
// a group, their conversations, and helpers to open one with messages.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/events/print.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app::testing {

// Ids differ in the first byte alone, so distinct n give distinct people. The fixed last byte
// keeps the id from being all zeros even for n = 0.
inline ServiceId someone(std::uint8_t n) {
  core::Uuid u{};
  u[0] = n;
  u[15] = 0x42;
  return ServiceId::aci(u);
}

struct World {
  AppState state;
  // The steady time starts ten hours past the clock's zero, so a test can take times before now
  // without going below zero.
  Now now{Instant{} + std::chrono::hours(10), 1'700'000'000'000};

  ServiceId me = someone(0x01);
  ServiceId anna = someone(0x10);
  ServiceId bob = someone(0x20);
  ServiceId carl = someone(0x30);
  GroupId team{};

  // Member initialisers run in order of declaration, so the people must stay declared above the
  // conversations built from them.
  ConversationId with_anna = ConversationId::direct(anna);
  ConversationId with_bob = ConversationId::direct(bob);
  ConversationId with_carl = ConversationId::direct(carl);
  ConversationId team_chat;

  // The team's byte is set before team_chat is made from it; the other way round the conversation
  // would carry the blank group id. Rows are listed from the latest activity, 5000, down to 2000,
  // and Carl is outside the group.
  World() {
    team[0] = 0x77;
    team_chat = ConversationId::group(team);
    state.own_id = me;
    state.recipients[anna] = RecipientRecord{"Anna", std::nullopt, std::nullopt};
    state.recipients[bob] = RecipientRecord{"Bob", std::nullopt, std::nullopt};
    state.recipients[carl] = RecipientRecord{"Carl", std::nullopt, std::nullopt};
    state.groups[team] = GroupInfo{"Team", {me, anna, bob}};
    state.conversations = {row(with_anna, 5000), row(with_bob, 4000), row(team_chat, 3000), row(with_carl, 2000)};
    // With the snapshot done, app_update applies backend events at once instead of queueing them.
    state.snapshot_pending = false;
    state.capabilities = core::BackendCapabilities::all();
  }

  static ConversationRow row(const ConversationId& id, std::uint64_t last) {
    ConversationRow r;
    r.id = id;
    r.last_activity = last;
    return r;
  }

  // The reference points into state.conversations, so take it again after an update that adds or
  // sorts rows. An unknown id throws, which ends the test there.
  ConversationRow& row_of(const ConversationId& id) {
    for (ConversationRow& r : state.conversations) {
      if (r.id == id) return r;
    }
    throw std::logic_error("no row");
  }

  // Opens a conversation directly (no effects) with the given messages, oldest first.
  OpenConversation& open(const ConversationId& id, std::vector<core::MessageRecord> messages = {}) {
    // Built as a local and moved in whole, so nothing from a conversation opened earlier remains.
    // The returned reference lasts until state.open is reset or replaced.
    OpenConversation open;
    open.id = id;
    open.first_page_pending = false;
    open.messages = std::move(messages);
    state.open = std::move(open);
    return *state.open;
  }

  // A message from the account itself is marked Sent; one from anybody else keeps the record's
  // default status.
  core::MessageRecord message(const ServiceId& sender, std::uint64_t sent_at, std::optional<std::string> body,
                              const ConversationId& conversation) const {
    core::MessageRecord m;
    m.conversation = conversation;
    m.sender = sender;
    m.sent_at = sent_at;
    m.body = std::move(body);
    if (sender == me) m.status = core::MessageStatus::Sent;
    return m;
  }

  // A path makes the attachment a downloaded one; without it the default status stays. The backend
  // id is the same for each file made here.
  static core::AttachmentRecord file(std::string content_type, std::optional<std::string> name,
                                     std::optional<std::string> path, std::optional<std::uint64_t> size = {}) {
    core::AttachmentRecord a;
    a.backend_id = "cdn-1";
    a.content_type = std::move(content_type);
    a.file_name = std::move(name);
    a.size = size;
    if (path) a.status = core::AttachmentStatus::downloaded(*path);
    return a;
  }

  std::string footer() const { return state.footer.text.value_or(""); }
};

// Sent time and sender together name a message, so give two messages of one sender different
// times.
inline MessageKey key_of(const core::MessageRecord& m) { return {m.sent_at, m.sender}; }

// Lists entries in the order they were built, whatever the query has filtered or reordered in
// matches.
inline std::vector<std::string> titles(const std::vector<PaletteEntry>& entries) {
  std::vector<std::string> out;
  for (const PaletteEntry& e : entries) out.push_back(e.title);
  return out;
}

inline std::vector<std::string> details(const std::vector<PaletteEntry>& entries) {
  std::vector<std::string> out;
  for (const PaletteEntry& e : entries) out.push_back(e.detail);
  return out;
}

// The first entry with the title wins. The pointer is into the caller's vector, so don't pass a
// temporary.
inline const PaletteEntry* entry_titled(const std::vector<PaletteEntry>& entries, std::string_view title) {
  for (const PaletteEntry& e : entries) {
    if (e.title == title) return &e;
  }
  return nullptr;
}

// The title of the selected palette entry, or "" when none.
inline std::string selected_title(const AppState& state) {
  // Two lookups: selected is a position in matches, and the match there holds the position in
  // entries. An empty match list fails the range check, since even selected = 0 is then out of
  // range.
  if (!state.palette || state.palette->selected >= state.palette->matches.size()) return "";
  return state.palette->entries[state.palette->matches[state.palette->selected].entry].title;
}

// Selects the palette row whose entry has this title; false when none.
inline bool select_titled(AppState& state, std::string_view title) {
  // The palette must be open. Rows are positions in matches, so an entry that the query filters
  // out can't be selected, and a failed search leaves the selection as it was.
  for (std::size_t row = 0; row < state.palette->matches.size(); ++row) {
    if (state.palette->entries[state.palette->matches[row].entry].title == title) {
      state.palette->selected = row;
      return true;
    }
  }
  return false;
}

inline effect::SaveSetting save(std::string key, SettingValue value) { return {std::move(key), std::move(value)}; }

}  // namespace ovla::app::testing
