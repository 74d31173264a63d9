/*
 * Builds the rows of each palette page from the application state and moves between pages. The
 * pages form a stack whose last section is the one shown: opening a page pushes, going back pops,
 * and a rebuild keeps the stack as it is. Each move builds rows with palette_build, which picks a
 * builder by section kind and cleans the text, then passes them with the stack and a query to
 * palette_refilter. Some builders read the query and the search hits from state.palette, so those
 * must be up to date before the build, not after it.
 */
#include "app/update/palette.hpp"

#include <algorithm>

#include "app/palette/lookup.hpp"
#include "app/state/lookups.hpp"
#include "app/theme/sources.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/update/palette_commands.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/pickers.hpp"
#include "app/update/settings_rows.hpp"

namespace ovla::app {
namespace {

using Kind = PaletteSection::Kind;

PaletteEntry entry(std::string title, std::string detail, PalettePayload payload) {
  PaletteEntry e;
  e.title = std::move(title);
  e.detail = std::move(detail);
  e.payload = std::move(payload);
  return e;
}

PalettePayload open_section(const PaletteSection& section) { return {PalettePayload::OpenSection{section}}; }

// No scope means a search across all conversations; an id limits it to that one.
PaletteSection search_section(std::optional<ConversationId> scope) {
  PaletteSection s = PaletteSection::of(Kind::Search);
  s.scope = std::move(scope);
  return s;
}

std::optional<ConversationId> open_id(const AppState& state) {
  if (!state.open) return std::nullopt;
  return state.open->id;
}

// The first page: its sections, and once something is typed the chats too, so that a name finds
// its chat without "@" before it.
std::vector<PaletteEntry> home_entries(const AppState& state, const Now& now) {
  // The Search row starts scoped to the open conversation, and covers all conversations when none
  // is open. palette_back relies on this when it looks for the row to return to.
  std::vector<PaletteEntry> entries{
      entry("Chats", "@", open_section(PaletteSection::of(Kind::Chats))),
      entry("Themes", theme_in_effect(state), open_section(PaletteSection::of(Kind::Themes))),
      entry("Settings", ":", open_section(PaletteSection::of(Kind::Settings))),
      entry("Commands", ">", open_section(PaletteSection::of(Kind::Commands))),
      entry("Keys", "?", open_section(PaletteSection::of(Kind::Keys))),
      entry("Search", "/", open_section(search_section(open_id(state)))),
  };
  // The rows of this page depend on the query held in the state, so it has to be built again when
  // the query goes from empty to typed.
  if (state.palette && !state.palette->query.text.empty()) {
    for (PaletteEntry& chat : palette_chats(state, now)) entries.push_back(std::move(chat));
  }
  return entries;
}

// Either sign is enough: a message that carries a sending status counts as the user's own whatever
// its sender.
bool own_message(const AppState& state, const core::MessageRecord& message) {
  return message.status.has_value() || message.sender == state.own_id;
}

// Only turns hits already stored in the palette into rows; it runs no search itself. The first row
// switches the scope.
std::vector<PaletteEntry> search_entries(const AppState& state, const PaletteSection& section) {
  std::vector<PaletteEntry> entries;
  // A scoped search offers to widen; an unscoped one offers to narrow to the open conversation,
  // and has no such row when none is open.
  if (section.scope) {
    entries.push_back(entry("Search all conversations…", "", open_section(search_section(std::nullopt))));
  } else if (state.open) {
    entries.push_back(entry("Search only in " + conversation_display_name(state, state.open->id) + "…", "",
                            open_section(search_section(state.open->id))));
  }
  if (!state.palette) return entries;
  for (const SearchHit& hit : state.palette->search_hits) {
    const core::MessageRecord& message = hit.message;
    // In allowlist mode a search across everything drops hits whose conversation has no row, or is
    // neither allowed nor pinned. A pinned conversation off the allowlist still shows its hits,
    // and a scoped search shows them regardless, since its conversation was chosen outright.
    if (!section.scope && state.allowlist_mode) {
      const ConversationRow* row = conversation_by_id(state.conversations, message.conversation);
      if (!row || (!row->state.allowed && !row->state.pinned)) continue;
    }
    // Without a body, the transcript that matched.
    std::string title = message_text(state, message).value_or(hit.transcript.value_or(""));
    title = ui::whitespace_collapse(title);
    std::string sender = own_message(state, message) ? "You" : recipient_display_name(state, message.sender);
    // Across conversations a hit names its conversation too, but a one-to-one one only once.
    const bool named_by_sender = message.conversation.direct_peer() && !own_message(state, message);
    // Across conversations, the user's own message in a chat called Team reads "Team · You", while
    // a message from the other person of a one-to-one chat shows just the sender. In a scoped
    // search the sender alone is enough.
    std::string detail = section.scope || named_by_sender
                             ? std::move(sender)
                             : conversation_display_name(state, message.conversation) + " · " + sender;
    entries.push_back(entry(std::move(title), std::move(detail),
                            {PalettePayload::JumpToMessage{message.conversation, {message.sent_at, message.sender}}}));
  }
  return entries;
}

// The user's themes come first and hide shipped ones of the same name: a user theme called
// "ovla-dark" gives one row, marked "your file", and the built-in one is left out.
std::vector<PaletteEntry> theme_entries(const AppState& state) {
  const std::string in_effect = theme_in_effect(state);
  std::vector<PaletteEntry> entries;
  const auto add = [&](const std::string& name, std::string_view detail) {
    PaletteEntry e = entry(name, std::string(detail), {PalettePayload::SetTheme{name}});
    e.current = name == in_effect ? CurrentMark::Yes : CurrentMark::No;
    entries.push_back(std::move(e));
  };
  // Has to agree with the loop below, which skips a user theme called "system". Were that name
  // reported as taken here, a shipped theme of that name would be hidden with nothing listed in
  // its place.
  const auto user_named = [&](std::string_view name) {
    if (name == "system") return false;
    return std::any_of(state.user_themes.themes.begin(), state.user_themes.themes.end(),
                       [&](const theme::Theme& t) { return t.name == name; });
  };
  for (const theme::Theme& t : state.user_themes.themes) {
    if (t.name != "system") add(t.name, "your file");
  }
  for (const theme::Theme& t : theme::builtin_themes()) {
    if (!user_named(t.name)) add(t.name, "");
  }
  for (const theme::Theme& t : theme::stock_themes()) {
    if (!user_named(t.name)) add(t.name, "OpenCode");
  }
  return entries;
}

}  // namespace

// Changes only the text shown, never the payload, so a theme whose name had to be altered for
// display is still set by its real name. A string is replaced only when sanitize_control had to
// produce new text.
void palette_entries_sanitise(std::vector<PaletteEntry>& entries, std::uint8_t emoji_mode) {
  const auto clean = [emoji_mode](std::string& text) {
    ui::CowText safe = ui::sanitize_control(text, emoji_mode);
    if (safe.is_owned()) text = safe.to_string();
  };
  for (PaletteEntry& e : entries) {
    clean(e.title);
    clean(e.detail);
    if (e.group) clean(*e.group);
  }
}

namespace {

// The selection counts rows of the filtered matches, not entries: with matches pointing at entries
// 4 and 2, and entry 2 current, row 1 is selected. The preview is updated because the selection
// moved after the filtering. With no current entry among the matches, the selection stays where it
// was.
void select_current(PaletteState& palette) {
  for (std::size_t row = 0; row < palette.matches.size(); ++row) {
    const std::size_t index = palette.matches[row].entry;
    if (index < palette.entries.size() && palette.entries[index].current == CurrentMark::Yes) {
      palette.selected = row;
      palette_preview_update(palette);
      return;
    }
  }
}

}  // namespace

bool theme_known(const AppState& state, std::string_view name) {
  return theme::theme_lookup(name, state.user_themes) != nullptr;
}

// The setting may name a theme that can't be found. The fallback is only returned, not written to
// the settings, so the chosen theme counts again once it is known.
std::string theme_in_effect(const AppState& state) {
  return theme_known(state, state.settings.theme) ? state.settings.theme : "ovla-dark";
}

// The switch has no default, so that a compiler can warn when a new kind lacks a title. A page of
// setting values takes the label of its settings row, or "Settings" when there is no such row.
std::string_view palette_section_title(const PaletteSection& section) {
  switch (section.kind) {
    case Kind::Home: return "Command palette";
    case Kind::Chats: return "Chats";
    case Kind::Search: return "Search";
    case Kind::Themes: return "Themes";
    case Kind::Settings: return "Settings";
    case Kind::SettingValues: {
      const SettingsRowInfo* row = settings_row(section.row);
      return row ? row->label : "Settings";
    }
    case Kind::Commands: return "Commands";
    case Kind::Keys: return "Keys";
    case Kind::Nicknames: return "Nicknames";
    case Kind::Nickname: return "Nickname";
    case Kind::CustomValue: return "Custom";
    case Kind::SendFile: return "Send a file";
    case Kind::LinksAndFiles: return "Links & files";
    case Kind::ForwardTo: return "Forward to";
  }
  return "";
}

std::vector<PaletteEntry> palette_chats(const AppState& state, const Now& now) {
  std::vector<PaletteEntry> entries;
  for (const ConversationRow& row : state.conversations) {
    std::vector<std::string> tags;
    if (row.unread_count != 0) tags.push_back(std::to_string(row.unread_count) + " unread");
    // Muting is judged at the time passed in, so rows built earlier can carry an outdated tag.
    if (core::conversation_muted(row.state, now.unix_ms)) tags.push_back("muted");
    if (row.state.notify == NotifyMode::Mentions) tags.push_back("mentions only");
    // At most one of these four tags appears, the first that applies. An archived and pinned chat
    // with 3 unread messages that is also open reads "3 unread · archived · open".
    if (row.state.archived) {
      tags.push_back("archived");
    } else if (row.state.hidden) {
      tags.push_back("hidden");
    } else if (row.state.pinned) {
      tags.push_back("pinned");
    } else if (state.allowlist_mode && !row.state.allowed) {
      tags.push_back("not on the allowlist");
    }
    if (state.open && state.open->id == row.id) tags.push_back("open");
    std::string detail;
    for (const std::string& tag : tags) {
      if (!detail.empty()) detail += " · ";
      detail += tag;
    }
    entries.push_back(
        entry(conversation_display_name(state, row.id), std::move(detail), {PalettePayload::GoToConversation{row.id}}));
  }
  return entries;
}

// The recent commands are a parameter so that a caller can pass a list other than the state's;
// only the Commands page uses them.
std::vector<PaletteEntry> palette_build(const AppState& state, const PaletteSection& section,
                                        const std::vector<PaletteCommand>& recent, const Now& now) {
  std::vector<PaletteEntry> entries;
  switch (section.kind) {
    case Kind::Home: entries = home_entries(state, now); break;
    case Kind::Chats: entries = palette_chats(state, now); break;
    case Kind::Search: entries = search_entries(state, section); break;
    case Kind::Themes: entries = theme_entries(state); break;
    case Kind::Settings: entries = settings_entries(state); break;
    case Kind::SettingValues: entries = setting_value_entries(state, section.row); break;
    case Kind::Commands: entries = command_entries(state, recent, now); break;
    case Kind::Keys: entries = key_list_entries(state); break;
    case Kind::Nicknames: entries = nickname_people_entries(state); break;
    case Kind::Nickname: entries = nickname_entries(state, section.person); break;
    case Kind::CustomValue: entries = custom_value_entries(state, section.row); break;
    // This page gets no rows from here.
    case Kind::SendFile: break;
    case Kind::LinksAndFiles: entries = links_and_files_entries(state); break;
    case Kind::ForwardTo: entries = forward_target_entries(state, section.message, now); break;
  }
  // Done once after the switch, so that a new kind of page gets its names and message texts
  // cleaned without its builder having to do it.
  palette_entries_sanitise(entries, emoji_mode_of(state));
  return entries;
}

std::vector<PaletteEntry> palette_build(const AppState& state, const PaletteSection& section, const Now& now) {
  return palette_build(state, section, state.recent_commands, now);
}

// Refreshes the page in place, with the same stack and query. These are copied first because
// palette_refilter receives the palette by reference along with them, and the scroll is put back
// afterwards so that a refresh doesn't move the list.
void palette_rebuild(AppState& state, const std::optional<PalettePayload>& keep, const Now& now) {
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  const PaletteSection section = palette_current_section(palette);
  std::vector<PaletteEntry> entries = palette_build(state, section, state.recent_commands, now);
  const std::size_t scroll = palette.scroll;
  const std::string query = palette.query.text;
  std::vector<PaletteSection> sections = palette.sections;
  palette_refilter(palette, std::move(sections), std::move(entries), query, keep);
  palette.scroll = scroll;
}

// The section must not be a reference into the present palette, which is destroyed before the
// section is read. Home is put at the bottom of the stack, so going back from a page opened
// directly leads there.
void palette_open_at(AppState& state, const PaletteSection& section, const Now& now) {
  state.overlay.reset();
  state.palette.reset();
  PaletteState palette;
  palette.sections = {PaletteSection::of(Kind::Home)};
  if (section.kind != Kind::Home) palette.sections.push_back(section);
  // Stored before the build because the Home and Search builders look at state.palette.
  state.palette = std::move(palette);
  std::vector<PaletteEntry> entries = palette_build(state, section, state.recent_commands, now);
  std::vector<PaletteSection> sections = state.palette->sections;
  palette_refilter(*state.palette, std::move(sections), std::move(entries), "", std::nullopt);
  select_current(*state.palette);
}

void palette_open_section(AppState& state, const PaletteSection& section, std::string_view initial_query,
                          const Now& now) {
  if (!state.palette) return;
  // Cleared before the build, or a Search page opened from another would list the hits of the
  // earlier scope.
  state.palette->search_hits.clear();
  std::vector<PaletteSection> sections = state.palette->sections;
  sections.push_back(section);
  state.palette->sections = sections;
  std::vector<PaletteEntry> entries = palette_build(state, section, state.recent_commands, now);
  palette_refilter(*state.palette, std::move(sections), std::move(entries), initial_query, std::nullopt);
  // Needs the matches that palette_refilter has just made; an initial query can filter the current
  // row out.
  select_current(*state.palette);
}

// Does nothing on the last remaining page; closing the palette there is left to the caller.
void palette_back(AppState& state, const Now& now) {
  if (!state.palette || state.palette->sections.size() <= 1) return;
  PaletteState& palette = *state.palette;
  // Forwarding is a message's action, not a page of the palette: going back from it goes back to
  // the message, not to the palette's first page, which nobody asked for.
  if (palette.sections.back().kind == Kind::ForwardTo) {
    state.palette.reset();
    return;
  }
  // A copy, since pop_back destroys the element and the page left is still needed to find its row
  // below.
  PaletteSection popped = palette.sections.back();
  palette.sections.pop_back();
  // What the page left showed goes with it: the rows gone back to are judged by what is in force.
  palette.preview.reset();
  // The scope may have been switched while searching, but Home's Search row carries the open
  // conversation. Without this, leaving a search of all conversations while a chat is open would
  // look for a row Home doesn't have.
  if (popped.kind == Kind::Search) popped = search_section(open_id(state));
  const PaletteSection top = palette.sections.back();
  std::vector<PaletteEntry> entries = palette_build(state, top, state.recent_commands, now);
  std::vector<PaletteSection> sections = palette.sections;
  palette_refilter(palette, std::move(sections), std::move(entries), "", open_section(popped));
}

// Keeps the newest first, without duplicates and at most 10: running the third command again moves
// it to the front and the length stays the same. The command must not be a reference into this
// list, as erasing shifts its elements before the insert reads it.
void recent_command_remember(AppState& state, const PaletteCommand& command) {
  auto& recent = state.recent_commands;
  std::erase_if(recent, [&](const PaletteCommand& c) { return palette_command_eq(c, command); });
  recent.insert(recent.begin(), command);
  if (recent.size() > 10) recent.resize(10);
}

}  // namespace ovla::app
