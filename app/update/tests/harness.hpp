#pragma once
// A small harness for the update step's tests: a state with a few people and conversations, a
// manual clock, events fed one at a time and the effects printed one per line. Expected lines may
// name the fixture's ids by placeholder: {me}, {alice}, {bob} (service ids) and {A}, {B}, {G}
// (the conversations with Alice and Bob and the group).

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/events/print.hpp"
#include "app/state/conversation_open.hpp"
#include "app/update/update.hpp"

namespace ovla::app::testing {

using namespace std::chrono_literals;

inline ServiceId person_id(std::uint8_t first) {
  core::Uuid u{};
  u[0] = first;
  u[15] = 0x01;
  return ServiceId::aci(u);
}

struct Harness {
  const ServiceId me = person_id(0x11);
  const ServiceId alice = person_id(0xaa);
  const ServiceId bob = person_id(0xbb);
  const GroupId group_id = [] {
    GroupId g{};
    g[0] = 0x77;
    return g;
  }();
  const ConversationId A = ConversationId::direct(alice);
  const ConversationId B = ConversationId::direct(bob);
  const ConversationId G = ConversationId::group(group_id);

  AppState state;
  Now now{Instant{} + 1000s, 1'700'000'000'000};

  Harness() {
    state.own_id = me;
    state.recipients[alice] = {"Alice", std::nullopt, std::nullopt};
    state.recipients[bob] = {"Bob", std::nullopt, std::nullopt};
    state.groups[group_id] = {"Team", {me, alice, bob}};
    state.capabilities = core::BackendCapabilities::all();
  }

  // Rows for A (newest), B and G, applied as the store's snapshot.
  void load(std::vector<ConversationRow> rows = {}) {
    if (rows.empty()) {
      rows = {row(A, 3000), row(B, 2000), row(G, 1000)};
    }
    run(event::StoreLoaded{std::move(rows), {}, std::nullopt});
  }

  // Rows for A, with `unread` unread messages, and B, applied as the store's snapshot.
  void load_unread(std::uint32_t unread) {
    ConversationRow alices = row(A, 3000);
    alices.unread_count = unread;
    load({alices, row(B, 2000)});
  }

  ConversationRow row(const ConversationId& id, std::optional<std::uint64_t> activity) const {
    ConversationRow r;
    r.id = id;
    r.last_activity = activity;
    if (id == A) r.name = "Alice";
    if (id == B) r.name = "Bob";
    if (id == G) r.name = "Team";
    return r;
  }

  core::MessageRecord message(const ConversationId& conversation, const ServiceId& sender, std::uint64_t sent_at,
                              std::optional<std::string> body = "hello") const {
    core::MessageRecord m;
    m.conversation = conversation;
    m.sender = sender;
    m.sent_at = sent_at;
    m.body = std::move(body);
    if (sender == me) m.status = core::MessageStatus::Sent;
    return m;
  }

  // Opens a conversation and installs its first page; returns the effects of the page.
  std::vector<std::string> open_with(const ConversationId& id, std::vector<core::MessageRecord> page) {
    (void)conversation_open(state, id, now);
    return run(event::MessagesLoaded{id, std::move(page)});
  }

  std::vector<std::string> run(const AppEvent& event) { return effects_print(app_update(state, event, now)); }
  std::vector<std::string> key(Key k) { return run(event::Terminal{KeyEvent{k}}); }
  std::vector<std::string> chr(char32_t c) { return key(Key::character(c)); }
  std::vector<std::string> named(KeyKind kind, std::uint8_t modifiers = 0) { return key(Key::named(kind, modifiers)); }
  std::vector<std::string> backend(core::BackendEvent e) { return run(event::Backend{std::move(e)}); }
  std::vector<std::string> typed(std::string_view text) {
    std::vector<std::string> all;
    for (char c : text) {
      for (auto& line : chr(static_cast<unsigned char>(c))) all.push_back(std::move(line));
    }
    return all;
  }

  void advance(std::chrono::milliseconds d) {
    now.steady += d;
    now.unix_ms += d.count();
  }

  // The expected lines with the placeholders replaced.
  std::vector<std::string> lines(std::initializer_list<std::string_view> expected) const {
    std::vector<std::string> out;
    for (std::string_view line : expected) out.push_back(expand(line));
    return out;
  }

  std::string expand(std::string_view line) const {
    const std::pair<std::string_view, std::string> names[] = {
        {"{me}", core::service_id_display(me)},    {"{alice}", core::service_id_display(alice)},
        {"{bob}", core::service_id_display(bob)},  {"{A}", core::conversation_id_display(A)},
        {"{B}", core::conversation_id_display(B)}, {"{G}", core::conversation_id_display(G)},
    };
    std::string s(line);
    for (const auto& [name, value] : names) {
      for (std::size_t at = s.find(name); at != std::string::npos; at = s.find(name, at + value.size())) {
        s.replace(at, name.size(), value);
      }
    }
    return s;
  }

  std::string footer() const { return state.footer.text.value_or(""); }
};

}  // namespace ovla::app::testing
