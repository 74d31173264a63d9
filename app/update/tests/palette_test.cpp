/*
 * Exercises the palette from building a section's entries to acting on the chosen one. The state
 * holds a stack of sections, a query, the entries, and the matches that filtering picks from those
 * entries; the selection is an index into the matches. Tests that change the query or entries by
 * hand must therefore filter again before they activate. Activating an entry either changes the
 * palette, by opening a section or filling the query, or closes it and acts through state changes
 * and returned effects. Building tests compare titles and details, while flow tests follow the
 * stack, the selection and the effects.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/palette/lookup.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/palette.hpp"
#include "app/update/tests/upd_b_fixture.hpp"
#include "app/update/update.hpp"

namespace ovla::app {
namespace {

using namespace testing;
using Kind = PaletteSection::Kind;

// An empty scope means every conversation. The result serves both as a section to open and as the
// value that payloads and the section stack are compared with.
PaletteSection search(std::optional<ConversationId> scope) {
  PaletteSection s = PaletteSection::of(Kind::Search);
  s.scope = std::move(scope);
  return s;
}

// Edits the query directly, so the matches must be refreshed here or the selection would still
// refer to the old ones. It bypasses key handling, and the palette must already be open.
void type(AppState& state, std::string_view text) {
  input_insert_text(state.palette->query, text);
  fuzzy_filter(*state.palette);
}

TEST(PaletteHome, SixSectionsWithTheThemeInEffect) {
  World w;
  // The setting keeps the unknown name, but the Themes row must show the theme really used,
  // `ovla-dark`.
  w.state.settings.theme = "no-such-theme";
  const auto entries = palette_build(w.state, PaletteSection::of(Kind::Home), w.now);
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"Chats", "Themes", "Settings", "Commands", "Keys", "Search"}));
  EXPECT_EQ(details(entries), (std::vector<std::string>{"@", "ovla-dark", ":", ">", "?", "/"}));
  // No conversation open: the Home search covers every conversation.
  EXPECT_EQ(entries[5].payload, (PalettePayload{PalettePayload::OpenSection{search(std::nullopt)}}));

  w.state.settings.theme = "nord";
  // With a conversation open, the Search entry is narrowed to it, so its payload now carries Bob's
  // id instead of an empty scope.
  w.open(w.with_bob);
  const auto again = palette_build(w.state, PaletteSection::of(Kind::Home), w.now);
  EXPECT_EQ(again[1].detail, "nord");
  EXPECT_EQ(again[5].payload, (PalettePayload{PalettePayload::OpenSection{search(w.with_bob)}}));
}

TEST(PaletteChats, TagsInOrder) {
  World w;
  ConversationRow& anna = w.row_of(w.with_anna);
  anna.unread_count = 3;
  anna.state.muted_until = w.now.unix_ms + 1000;
  anna.state.notify = NotifyMode::Mentions;
  w.row_of(w.with_bob).state.archived = true;
  // The pin adds no tag: the expected detail for Bob is just "archived".
  w.row_of(w.with_bob).state.pinned = 0;
  w.row_of(w.with_carl).state.muted_until = w.now.unix_ms - 1;  // expired
  w.row_of(w.team_chat).state.hidden = true;
  w.open(w.with_anna);
  const auto entries = palette_chats(w.state, w.now);
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"Anna", "Bob", "Team", "Carl"}));
  // Anna has all four conditions at once, which fixes the order of the tags and the separator
  // between them. Carl's mute ended 1 ms ago, so his detail is empty.
  EXPECT_EQ(details(entries),
            (std::vector<std::string>{"3 unread · muted · mentions only · open", "archived", "hidden", ""}));

  w.state.allowlist_mode = true;
  EXPECT_EQ(palette_chats(w.state, w.now)[3].detail, "not on the allowlist");
}

TEST(PaletteSearch, ScopeEntryAndHits) {
  World w;
  // With no conversation open there is nothing to narrow the search to, so even the entry that
  // switches the scope is missing.
  EXPECT_TRUE(palette_build(w.state, search(std::nullopt), w.now).empty());

  w.open(w.with_anna);
  palette_open_at(w.state, search(std::nullopt), w.now);
  // A row is one line, so runs of line breaks and spaces are collapsed: this text becomes "line
  // one line two".
  core::MessageRecord mine = w.message(w.me, 10, "line one\n\nline   two", w.with_anna);
  core::MessageRecord hers = w.message(w.anna, 11, std::nullopt, w.with_anna);
  core::MessageRecord in_team = w.message(w.anna, 12, "in the group", w.team_chat);
  // The second value of a hit is an optional snippet. It becomes the title when present, as for
  // the message without text; the other two hits fall back to the message text.
  w.state.palette->search_hits = {
      {mine, std::nullopt, w.with_anna}, {hers, "the snippet", w.with_anna}, {in_team, std::nullopt, w.team_chat}};
  auto entries = palette_build(w.state, search(std::nullopt), w.now);
  // The scope entry comes before the hits, so the first hit is at index 1.
  EXPECT_EQ(titles(entries),
            (std::vector<std::string>{"Search only in Anna…", "line one line two", "the snippet", "in the group"}));
  // A one-to-one conversation is named once: by its sender.
  EXPECT_EQ(details(entries), (std::vector<std::string>{"", "Anna · You", "Anna", "Team · Anna"}));
  EXPECT_EQ(entries[1].payload, (PalettePayload{PalettePayload::JumpToMessage{w.with_anna, key_of(mine)}}));

  // The same hits are reused under a narrower scope. The conversation name is now redundant, so
  // the detail shrinks from "Anna · You" to "You".
  entries = palette_build(w.state, search(w.with_anna), w.now);
  EXPECT_EQ(entries[0].title, "Search all conversations…");
  EXPECT_EQ(entries[1].detail, "You");

  // With allowlist mode on, an all-conversations search leaves out rows neither allowed nor pinned.
  w.state.allowlist_mode = true;
  // No row is allowed or pinned yet, so the three hits are left out and just the scope entry
  // remains.
  EXPECT_EQ(palette_build(w.state, search(std::nullopt), w.now).size(), 1u);
  w.row_of(w.with_anna).state.allowed = true;
  // Allowing Anna brings back her conversation's two hits: 1 + 2 = 3. The group's hit stays out.
  EXPECT_EQ(palette_build(w.state, search(std::nullopt), w.now).size(), 3u);
}

TEST(PaletteThemes, UserFilesFirstAndCurrentMark) {
  World w;
  // One name is also that of a built-in theme and the other is new, so both the clash and the
  // plain case are covered.
  for (const char* name : {"nord", "mine"}) {
    theme::Theme user = theme::theme_default_dark();
    user.name = name;
    w.state.user_themes.themes.push_back(std::move(user));
  }
  w.state.settings.theme = "mine";
  const auto entries = palette_build(w.state, PaletteSection::of(Kind::Themes), w.now);
  ASSERT_GE(entries.size(), 6u);
  // User themes keep the order in which they were loaded; they are not sorted by name.
  EXPECT_EQ(entries[0].title, "nord");
  EXPECT_EQ(entries[0].detail, "your file");
  EXPECT_EQ(entries[1].title, "mine");
  EXPECT_EQ(entries[1].current, CurrentMark::Yes);
  EXPECT_EQ(entries[2].title, "ovla-dark");
  EXPECT_EQ(entries[2].detail, "");
  EXPECT_EQ(entries[2].current, CurrentMark::No);
  // The user's file takes the place of the built-in theme with the same name, so the name is
  // listed once and a choice by name stays unambiguous.
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const PaletteEntry& e) { return e.title == "nord"; }), 1);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const PaletteEntry& e) { return e.title == "system"; }),
            1);
  const PaletteEntry* stock = entry_titled(entries, "dracula");
  ASSERT_NE(stock, nullptr);
  // Unlike `ovla-dark`, whose detail is empty, this built-in theme has a detail of its own.
  EXPECT_EQ(stock->detail, "OpenCode");

  // A configured theme that exists nowhere marks nothing but ovla-dark.
  w.state.settings.theme = "gone";
  const auto fallback = palette_build(w.state, PaletteSection::of(Kind::Themes), w.now);
  EXPECT_EQ(entry_titled(fallback, "ovla-dark")->current, CurrentMark::Yes);
  EXPECT_EQ(entry_titled(fallback, "mine")->current, CurrentMark::No);
}

TEST(PaletteFlow, OpenTypeFilterMoveAndRun) {
  World w;
  palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
  ASSERT_TRUE(w.state.palette);
  EXPECT_EQ(w.state.palette->sections.size(), 1u);
  EXPECT_EQ(selected_title(w.state), "Chats");

  // The text matches a single one of the six sections, so the selection has to follow the filter
  // from "Chats" to "Themes".
  type(w.state, "them");
  EXPECT_EQ(selected_title(w.state), "Themes");
  EXPECT_EQ(w.state.palette->matches.size(), 1u);

  // Enter opens the themes with the theme in effect selected and previewed.
  Effects out;
  palette_activate(w.state, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::Themes);
  // The query belongs to the section just left. Kept, "them" would filter the list of themes.
  EXPECT_EQ(w.state.palette->query.text, "");
  EXPECT_EQ(selected_title(w.state), "ovla-dark");
  EXPECT_EQ(w.state.palette->preview, (std::optional<PalettePreview>{std::string("ovla-dark")}));

  // Moving previews the next theme; choosing it saves it and keeps the palette open on it.
  palette_move_selection(*w.state.palette, 1, 10);
  // The name is read from the state because it depends on the order of the built-in themes. The
  // preview must agree with whatever is selected.
  const std::string next = selected_title(w.state);
  EXPECT_EQ(w.state.palette->preview, (std::optional<PalettePreview>{next}));
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(w.state.settings.theme, next);
  // The setting changes in memory at once, and storing it is left to the returned effect. Opening
  // the section and moving the selection added no effects, so this is the only one.
  EXPECT_EQ(out, (Effects{save("theme", SettingValue::text(next))}));
  EXPECT_EQ(w.footer(), "Theme: " + next);
  EXPECT_EQ(selected_title(w.state), next);

  // Back pops to Home with the entry that opened the section selected.
  palette_back(w.state, w.now);
  EXPECT_EQ(w.state.palette->sections.size(), 1u);
  EXPECT_EQ(selected_title(w.state), "Themes");
  // Home is the last section on the stack, so going back from it neither pops it nor closes the
  // palette.
  palette_back(w.state, w.now);
  EXPECT_EQ(w.state.palette->sections.size(), 1u);

  // A chat entry closes the palette and opens the conversation.
  palette_open_at(w.state, PaletteSection::of(Kind::Chats), w.now);
  // Chats is opened on top of Home even though Home wasn't visited, so that going back has
  // somewhere to lead.
  EXPECT_EQ(w.state.palette->sections.size(), 2u);
  type(w.state, "bob");
  out.clear();
  palette_activate(w.state, w.now, out);
  EXPECT_FALSE(w.state.palette);
  ASSERT_TRUE(w.state.open);
  EXPECT_EQ(w.state.open->id, w.with_bob);
  // Just the first effect is compared, since opening a conversation may return more than one.
  EXPECT_EQ(out.front(), (Effect{effect::LoadMessages{w.with_bob}}));
}

TEST(PaletteFlow, ActivateDoesNothingOnHeadersDisabledOrNothing) {
  World w;
  Effects out;
  palette_activate(w.state, w.now, out);  // closed
  palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
  // No entry matches this text, so the matches are empty and the selection points at nothing.
  // Activation has to cope with that and leave the palette open.
  type(w.state, "zzzz");
  palette_activate(w.state, w.now, out);  // no match
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(w.state.palette);

  palette_open_at(w.state, PaletteSection::of(Kind::Settings), w.now);
  // The index is written directly to put the selection on a heading, which has no action to run.
  w.state.palette->selected = 0;  // the "Appearance" heading
  palette_activate(w.state, w.now, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(w.state.palette->sections.back().kind, Kind::Settings);
}

TEST(PaletteFlow, RebuildKeepsQueryAndSelection) {
  World w;
  palette_rebuild(w.state, std::nullopt, w.now);  // closed: nothing
  EXPECT_FALSE(w.state.palette);
  palette_open_at(w.state, PaletteSection::of(Kind::Chats), w.now);
  type(w.state, "a");
  select_titled(w.state, "Carl");
  // Changing the row doesn't touch the entries already built; the new count shows after the
  // rebuild.
  w.row_of(w.with_carl).unread_count = 2;
  // The payload tells the rebuild which entry to select again. An index could point at another
  // chat if the rows had moved, and the detail text has just changed.
  palette_rebuild(w.state, PalettePayload{PalettePayload::GoToConversation{w.with_carl}}, w.now);
  EXPECT_EQ(w.state.palette->query.text, "a");
  EXPECT_EQ(selected_title(w.state), "Carl");
  // Two steps lead to the chosen entry: `selected` picks a match, and the match holds an index
  // into the entries.
  EXPECT_EQ(w.state.palette->entries[w.state.palette->matches[w.state.palette->selected].entry].detail, "2 unread");
}

// The chats shown follow what the backend learns while the palette is open (the phone's contacts
// arriving after start-up); the selection stays on its chat.
TEST(PaletteFlow, ShownChatsFollowContactsAndGroupsFromTheBackend) {
  World w;
  palette_open_at(w.state, PaletteSection::of(Kind::Chats), w.now);
  ASSERT_TRUE(select_titled(w.state, "Carl"));
  Effects out;
  // The test doesn't rebuild the palette itself: applying the event must refresh the chats on
  // show.
  backend_event_apply(
      w.state, core::BackendEvent{core::BackendEvent::Contact{{someone(0x40), "Dora", std::nullopt, std::nullopt}}},
      w.now, out);
  // The id is zero-filled and then given one distinct byte, so the event brings a new group and
  // doesn't update an existing one.
  GroupId club{};
  club[0] = 0x88;
  backend_event_apply(w.state, core::BackendEvent{core::BackendEvent::Group{{club, "Club", {w.me}}}}, w.now, out);
  EXPECT_EQ(titles(w.state.palette->entries),
            (std::vector<std::string>{"Anna", "Bob", "Team", "Carl", "Dora", "Club"}));
  // Nothing is typed, so each entry is a match: the four starting chats plus Dora and Club.
  EXPECT_EQ(w.state.palette->matches.size(), 6u);
  EXPECT_EQ(selected_title(w.state), "Carl");

  // Another section is left as it is.
  palette_open_at(w.state, PaletteSection::of(Kind::Themes), w.now);
  // Taken before the event, so that the comparison afterwards shows that a new contact leaves the
  // themes alone.
  const auto themes = titles(w.state.palette->entries);
  backend_event_apply(
      w.state, core::BackendEvent{core::BackendEvent::Contact{{someone(0x50), "Emil", std::nullopt, std::nullopt}}},
      w.now, out);
  EXPECT_EQ(titles(w.state.palette->entries), themes);
}

TEST(PaletteFlow, SearchAgainWithTheCurrentQuery) {
  World w;
  w.open(w.with_anna);
  palette_open_at(w.state, search(w.with_anna), w.now);
  // Unlike `type`, this doesn't filter, so the selection stays on the entry that switches the
  // scope.
  input_insert_text(w.state.palette->query, " hello ");
  Effects out;
  ASSERT_EQ(selected_title(w.state), "Search all conversations…");
  palette_activate(w.state, w.now, out);
  // The query goes out exactly as typed, spaces included. The empty scope comes from the entry,
  // not from the section in which it was activated.
  EXPECT_EQ(out, (Effects{effect::SearchMessages{std::nullopt, " hello "}}));
  // Switching the scope replaces the search section. If it were pushed on top, there would be
  // three, and going back would step through old scopes.
  EXPECT_EQ(w.state.palette->sections.size(), 2u);
  EXPECT_EQ(w.state.palette->sections.back(), search(std::nullopt));
  EXPECT_EQ(selected_title(w.state), "Search only in Anna…");
}

TEST(PaletteFlow, SendFileStartsAtHome) {
  World w;
  w.open(w.with_anna);
  palette_open_at(w.state, PaletteSection::of(Kind::Commands), w.now);
  ASSERT_TRUE(select_titled(w.state, "Send a file…"));
  Effects out;
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(out, (Effects{effect::ListFolder{"~/"}}));
  // The query now serves as the path to browse. The entries stay empty because the folder's
  // contents have been requested but haven't arrived.
  EXPECT_EQ(w.state.palette->query.text, "~/");
  EXPECT_TRUE(w.state.palette->entries.empty());

  // A folder entry fills the query and lists that folder; a file entry attaches it.
  w.state.palette->entries = {PaletteEntry{std::nullopt,
                                           "docs/",
                                           "folder",
                                           std::nullopt,
                                           {PalettePayload::FillQuery{"~/docs/"}},
                                           false,
                                           false,
                                           CurrentMark::NotApplicable}};
  // The entry was put in by hand in place of a real listing, and activation goes through the
  // matches, so they must be rebuilt first.
  fuzzy_filter(*w.state.palette);
  out.clear();
  palette_activate(w.state, w.now, out);
  EXPECT_EQ(out, (Effects{effect::ListFolder{"~/docs/"}}));
  EXPECT_EQ(w.state.palette->query.text, "~/docs/");
  w.state.palette->entries = {PaletteEntry{std::nullopt,
                                           "a.txt",
                                           "3 B",
                                           std::nullopt,
                                           {PalettePayload::PickFile{"/home/u/docs/a.txt"}},
                                           false,
                                           false,
                                           CurrentMark::NotApplicable}};
  fuzzy_filter(*w.state.palette);
  out.clear();
  palette_activate(w.state, w.now, out);
  // The payload's full path is attached, whatever the query holds, and the palette closes, unlike
  // for a folder.
  EXPECT_EQ(out, (Effects{effect::AttachFile{"/home/u/docs/a.txt"}}));
  EXPECT_FALSE(w.state.palette);
}

TEST(PaletteFlow, ClosingEntriesAct) {
  World w;
  core::MessageRecord m = w.message(w.anna, 10, "https://ex.am/x", w.with_anna);
  m.attachments = {World::file("application/pdf", "a.pdf", "/att/a.pdf")};
  w.open(w.with_anna, {m});
  // Each call opens the palette again, because activating one of these entries closes it. The
  // entry list is replaced by a single entry with the given payload, so it is the one selected. A
  // section that isn't filtered goes on top, or a query such as "  Annie " would hide the row
  // titled "entry".
  const auto activate = [&](PalettePayload payload, std::string query = "") {
    palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
    w.state.palette->entries = {PaletteEntry{std::nullopt, "entry", "", std::nullopt, std::move(payload), false, false,
                                             CurrentMark::NotApplicable}};
    w.state.palette->sections.push_back(PaletteSection::of(Kind::Nickname));  // unfiltered
    w.state.palette->query = {query, query.size()};
    fuzzy_filter(*w.state.palette);
    Effects out;
    palette_activate(w.state, w.now, out);
    EXPECT_FALSE(w.state.palette);
    return out;
  };
  EXPECT_EQ(activate({PalettePayload::OpenLink{key_of(m), "https://ex.am/x"}}),
            (Effects{effect::OpenLink{"https://ex.am/x"}}));
  // Besides returning the link, activation selects the message it came from.
  EXPECT_EQ(w.state.open->selection->message, key_of(m));
  // Focus is moved away first, so that finding it on the messages afterwards proves the activation
  // did it.
  w.state.focus = Pane::Input;
  // The payload names the attachment by its position in the message, and the path is looked up
  // from there.
  EXPECT_EQ(activate({PalettePayload::OpenAttachment{key_of(m), 0}}), (Effects{effect::OpenFile{"/att/a.pdf"}}));
  EXPECT_EQ(w.state.focus, Pane::Messages);
  // The nickname is read from the query and its outer spaces are trimmed, unlike the search text,
  // which is passed on untouched.
  EXPECT_EQ(activate({PalettePayload::SaveNickname{w.anna}}, "  Annie "),
            (Effects{effect::StoreNickname{w.anna, "Annie"}}));
  // Removing a nickname uses the same effect as saving one, with no value in place of the name.
  EXPECT_EQ(activate({PalettePayload::RemoveNickname{w.anna}}), (Effects{effect::StoreNickname{w.anna, std::nullopt}}));
  EXPECT_TRUE(activate({PalettePayload::Info{}}).empty());
  // No loaded message has this key, so jumping can't just select it and must ask for the messages
  // around it.
  EXPECT_EQ(activate({PalettePayload::JumpToMessage{w.with_anna, MessageKey{5, w.anna}}}),
            (Effects{effect::LoadMessagesAround{w.with_anna, MessageKey{5, w.anna}}}));
  const Effects forwarded = activate({PalettePayload::ForwardTo{w.with_bob, key_of(m)}});
  EXPECT_EQ(w.state.open->id, w.with_bob);
  // Forwarding also opens Bob's conversation, which can return effects of its own, so the list is
  // searched for the send and not compared as a whole.
  EXPECT_TRUE(std::any_of(forwarded.begin(), forwarded.end(),
                          [](const Effect& e) { return std::holds_alternative<effect::ListSend>(e); }));
}

// A name typed on the palette's first page finds its chat, without "@" before it; with nothing
// typed the page lists its sections alone.
TEST(PaletteHome, ANameTypedFindsItsChat) {
  World w;
  palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
  ASSERT_TRUE(w.state.palette);
  EXPECT_EQ(w.state.palette->matches.size(), 6u);
  // Real key events go through the whole update here, since the chats have to be added to the page
  // as the query changes. `type` would just filter the six sections already there.
  for (const char32_t c : std::u32string(U"bob")) {
    (void)app_update(w.state, event::Terminal{KeyEvent{Key::character(c)}}, w.now);
  }
  ASSERT_TRUE(w.state.palette);
  const PaletteEntry* chosen = palette_selected_entry(*w.state.palette);
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->title, "Bob");
  (void)app_update(w.state, event::Terminal{KeyEvent{Key::named(KeyKind::Enter)}}, w.now);
  ASSERT_TRUE(w.state.open);
  EXPECT_EQ(w.state.open->id, w.with_bob);
  // Typed away again, the page is its sections.
  palette_open_at(w.state, PaletteSection::of(Kind::Home), w.now);
  (void)app_update(w.state, event::Terminal{KeyEvent{Key::character(U'b')}}, w.now);
  (void)app_update(w.state, event::Terminal{KeyEvent{Key::named(KeyKind::Backspace)}}, w.now);
  // The entries are compared, not the matches: the chats must be gone from the list and not merely
  // filtered out.
  EXPECT_EQ(titles(w.state.palette->entries),
            (std::vector<std::string>{"Chats", "Themes", "Settings", "Commands", "Keys", "Search"}));
}

// The key list is found by the names of where keys act as well as by what they do: a name alone
// lists that place's keys, a name and words of a title the keys there that match them.
TEST(PaletteKeys, TheKeyListIsFoundByTheNamesOfWhereKeysAct) {
  struct Case {
    std::string query;
    std::string group, title;  // a row the query finds
    std::string not_title;     // a row of that group the query doesn't find; empty: none looked for
  };
  // The row that must stay hidden is what shows that both words count. For "input delete", "Line
  // start" is in the right group but lacks the second word, so finding it would mean the group
  // name alone was enough.
  const Case cases[] = {
      {"sidebar", "Sidebar", "Next conversation", ""},
      {"messages", "Messages", "Reply", ""},
      {"input delete", "Input", "Delete word before", "Line start"},
      {"sidebar next", "Sidebar", "Next conversation", "Previous conversation"},
      // A title's own words find it, wherever it acts.
      {"reply", "Messages", "Reply", "Message info"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // A fresh world for each case keeps one query from leaking into the next.
    World w;
    palette_open_at(w.state, PaletteSection::of(Kind::Keys), w.now);
    ASSERT_TRUE(w.state.palette);
    type(w.state, c.query);
    const PaletteState& palette = *w.state.palette;
    // Group and title are checked together, since a title can occur in more than one group. Going
    // through the matches rather than the entries limits the search to rows that survived the
    // filter.
    const auto found = [&](const std::string& title) {
      return std::any_of(palette.matches.begin(), palette.matches.end(), [&](const PaletteMatch& match) {
        const PaletteEntry& entry = palette.entries[match.entry];
        return entry.group == c.group && entry.title == title;
      });
    };
    EXPECT_TRUE(found(c.title));
    if (!c.not_title.empty()) {
      EXPECT_FALSE(found(c.not_title));
    }
  }
}

TEST(PaletteSanitising, PeerTextsReachRowsSafe) {
  World w;
  // Two kinds of control text in one name: an escape sequence that clears a terminal screen, and a
  // character that reverses the direction of the text after it.
  w.state.recipients[w.anna].contact_name = "An\x1b[2Jna\u202e";
  const auto entries = palette_chats(w.state, w.now);
  const auto built = palette_build(w.state, PaletteSection::of(Kind::Chats), w.now);
  EXPECT_NE(entries[0].title.find('\x1b'), std::string::npos);  // raw before the section is built
  EXPECT_EQ(built[0].title.find('\x1b'), std::string::npos);
  EXPECT_EQ(built[0].title.find("\u202e"), std::string::npos);
  // At least one of the removed characters leaves a replacement character, so the name visibly had
  // something taken out.
  EXPECT_NE(built[0].title.find("\uFFFD"), std::string::npos);
}

}  // namespace
}  // namespace ovla::app
