/*
 * Applies one event at a time to AppState: app_update picks a handler by the event's type, changes
 * the state in place and returns the effects for the caller to carry out, and outcomes such as
 * SendResult arrive as events of their own. Until the stored list is loaded, backend events wait
 * in queued_events; store_loaded_apply replays them over the loaded rows and then lets later ones
 * through. The time comes in as now, steady for intervals and wall time for message stamps.
 * Handlers report to the user through one shared footer, which app_update tracks around the
 * dispatch.
 */
#include "app/update/update.hpp"

#include <algorithm>
#include <utility>

#include "app/palette/lookup.hpp"
#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/state/paths.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "app/theme/sources.hpp"
#include "app/ui/emoji/reactions.hpp"
#include "app/ui/emoji/table.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/config_reload.hpp"
#include "app/update/disappearing.hpp"
#include "app/update/downloads.hpp"
#include "app/update/own_changes.hpp"
#include "app/update/sending.hpp"
#include "app/update/expiry.hpp"
#include "app/update/list_order.hpp"
#include "app/update/log_target.hpp"
#include "app/update/palette.hpp"
#include "app/update/step.hpp"
#include "app/update/store_results.hpp"
#include "app/update/terminal_input.hpp"
#include "app/update/update_check.hpp"
#include "core/model/backend_failure.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"

namespace ovla::app {
namespace {

using core::BackendEvent;
using PKind = PaletteSection::Kind;

// Caps the restored list; recent_reactions_restore cuts to it after its checks.
constexpr std::size_t recent_reactions_kept = 6;
constexpr std::chrono::seconds typing_shown_for{15};
// Counted from last_activity of the typing state that was sent, so renewed activity puts the stop
// off.
constexpr std::chrono::seconds typing_stopped_after{3};
// Counted from last_edit_at, so each edit that renews it postpones the save until there is a pause
// of a second.
constexpr std::chrono::seconds draft_saved_after{1};

// ---- Start-up snapshot ------------------------------------------------------------------------

bool reaction_valid(std::string_view text) {
  // Both sides of each comparison lose the variation selector U+FE0F, so an emoji saved with or
  // without it is found. A text that holds nothing else folds to empty and is refused.
  const std::string folded = ui::strip_vs16(text);
  if (folded.empty()) return false;
  for (const ui::EmojiAlias& alias : ui::EMOJI_ALIASES) {
    if (ui::strip_vs16(alias.emoji) == folded) return true;
  }
  for (const ui::EmojiRow& row : ui::EMOJI_TABLE) {
    if (ui::strip_vs16(row.emoji) == folded) return true;
  }
  return false;  // the six defaults are entries of the table
}

// Keeps the saved order and the first of any repeats. The cut comes last, so that refused texts
// use up no place: of eight saved, with one unknown and one repeated, six remain, where cutting to
// six first could leave four.
std::vector<std::string> recent_reactions_restore(const std::vector<std::string>& saved) {
  std::vector<std::string> kept;
  for (const std::string& text : saved) {
    if (!reaction_valid(text)) continue;
    const bool repeat =
        std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return k == text || ui::emoji_eq(k, text); });
    if (!repeat) kept.push_back(text);
  }
  if (kept.size() > recent_reactions_kept) kept.resize(recent_reactions_kept);
  return kept;
}

// Puts the stored list in place, replays what the backend sent meanwhile, and then chooses the
// selection. The order matters: a replayed event must find the stored rows, and the last open
// conversation is looked up after the replay, which may have changed them.
void store_loaded_apply(AppState& state, const event::StoreLoaded& loaded, const Now& now, Effects& out) {
  state.recent_reactions = recent_reactions_restore(loaded.recent_reactions);
  state.conversations = loaded.conversations;
  // The list as first read is the baseline that conversations_reloaded_apply subtracts, so it is
  // copied before the replay alters any row. A baseline already held is kept.
  if (state.held_catch_up && !state.held_catch_up->loaded) state.held_catch_up->loaded = loaded.conversations;
  std::stable_sort(state.conversations.begin(), state.conversations.end(), conversation_row_less);
  shared_names_refresh(state);
  // Moved to a local so the loop doesn't walk a vector that a handler could reach through state.
  // The clear is needed because a moved-from vector has no promised contents.
  std::vector<BackendEvent> queued = std::move(state.queued_events);
  state.queued_events.clear();
  for (BackendEvent& event : queued) backend_event_apply(state, std::move(event), now, out);
  // Stays true through the replay, so code called there can tell that start-up isn't over. From
  // the next event on, app_update applies backend events directly.
  state.snapshot_pending = false;
  // Restores the list's cursor without opening the conversation. The view must follow the row's
  // section, or the selected row would lie in the view not shown: Archived, Hidden and Waiting
  // belong to Archive, the rest to Chats. An id no longer in the list clears the selection.
  if (loaded.last_open) {
    if (const ConversationRow* row = conversation_by_id(state.conversations, *loaded.last_open)) {
      state.list_selection = row->id;
      const ListSection section = row_section(*row, state.allowlist_mode);
      const bool archive =
          section == ListSection::Archived || section == ListSection::Hidden || section == ListSection::Waiting;
      state.list_view = archive ? ListView::Archive : ListView::Chats;
    } else {
      state.list_selection.reset();
    }
  } else {
    state.list_selection.reset();
  }
  state.list_reveal = true;
  // Leaves the focus alone if a conversation is already open or the list is hidden.
  if (!state.open && state.show_list) state.focus = Pane::ConversationList;
}

// What the held catch-up changed in each conversation, as the list read before it and the list
// read once it is written tell, goes on top of what the run changed since: new conversations, the
// latest activity, and the unread count moved by as much as the store's moved (but for those the
// run has read, which its own readings decide).
void conversations_reloaded_apply(AppState& state, const event::ConversationsReloaded& reloaded, const Now& now) {
  // Without the first list there is no baseline to compare with, so the reloaded one can't be
  // merged and the state stays as it is.
  if (!state.held_catch_up || !state.held_catch_up->loaded) return;
  // Taking the held record out makes the merge happen once: a second ConversationsReloaded finds
  // nothing held and returns above, instead of adding the same difference again.
  const AppState::HeldCatchUp before = std::move(*state.held_catch_up);
  state.held_catch_up.reset();
  for (const ConversationRow& stored : reloaded.conversations) {
    ConversationRow* row = conversation_by_id(state.conversations, stored.id);
    const ConversationRow* loaded = conversation_by_id(*before.loaded, stored.id);
    if (!row) {
      // The push can move the vector's storage, so row is taken again from the back. A new row
      // needs no difference: it brings the store's own count, or zero if the run has already read
      // the conversation.
      state.conversations.push_back(stored);
      row = &state.conversations.back();
      if (before.read.contains(stored.id)) row->unread_count = 0;
      continue;
    }
    // Activity moves forward only. With 5000 in the row and 4000 in the store, the row keeps 5000;
    // a row with no time takes whatever the store has.
    if (stored.last_activity && (!row->last_activity || *row->last_activity < *stored.last_activity))
      row->last_activity = stored.last_activity;
    if (!row->name) row->name = stored.name;
    if (before.read.contains(stored.id)) continue;
    // What the start's pass removed is in the list read again as in the row already: counted once.
    const auto lowered = before.lowered.find(stored.id);
    // For example, 4 unread were loaded, the start's pass removed 1, so the row shows 3, and the
    // store now says 7. Moved is 7 - 4 + 1 = 4 and the row becomes 7; without the 1 it would end
    // at 6. The sums are signed and 64 bits wide because the difference can be negative, which
    // unsigned counts would wrap. A conversation missing from the first list counts as 0 there.
    const std::int64_t moved = std::int64_t{stored.unread_count} -
                               std::int64_t{loaded ? loaded->unread_count : std::uint32_t{0}} +
                               (lowered != before.lowered.end() ? std::int64_t{lowered->second} : 0);
    // The clamp comes before the cast back to unsigned: a row at 2 with moved at -5 becomes 0, not
    // a huge count.
    row->unread_count =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(row->unread_count + moved, 0, std::int64_t{UINT32_MAX}));
  }
  // Sorting waits until the loop is over, since new rows and later activity both change the order.
  // The palette follows last, once names and order are settled.
  std::stable_sort(state.conversations.begin(), state.conversations.end(), conversation_row_less);
  shared_names_refresh(state);
  palette_follow_conversations(state, now);
}

// ---- Search results and file outcomes ----------------------------------------------------------

void search_results_apply(AppState& state, const event::SearchResults& results, const Now& now) {
  // An answer can arrive after the user has closed the palette, left the search, changed its scope
  // or typed on. Each of these drops it, so hits never appear under a query they don't belong to.
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  const PaletteSection section = palette_current_section(palette);
  if (section.kind != PKind::Search || section.scope != results.scope) return;
  // Compared without the white space around them, so a space typed after the search went out
  // doesn't throw its answer away.
  if (platform::text::trim_white_space(palette.query.text) != platform::text::trim_white_space(results.query)) return;
  palette.search_hits = results.hits;
  // A message may have gone between the search and its answer; its hit is taken out before entries
  // are built from the rest.
  std::erase_if(palette.search_hits, [&](const SearchHit& hit) { return message_left(state, hit.message, now); });
  // Hits must be stored first, as palette_build gets them only through state. The filter runs
  // after it because matches hold positions in entries, and old ones would point at the wrong
  // rows.
  palette.entries = palette_build(state, section, now);
  fuzzy_filter(palette);
}

void transcriber_probed_apply(AppState& state, const event::TranscriberProbed& probed, const Now& now) {
  // Kept even with the palette closed, so the answer is there when the settings are next opened.
  // The command is stored with it, which ties the answer to the command that was probed.
  state.palette_value_text = AppState::ProbedCommand{probed.command, probed.found};
  if (!state.palette) return;
  const PKind kind = palette_current_section(*state.palette).kind;
  if (kind != PKind::Settings && kind != PKind::SettingValues) return;
  const PaletteEntry* entry = palette_selected_entry(*state.palette);
  if (!entry) return;
  // A copy, not a reference: entry points into the palette, whose entries the rebuild replaces.
  const PalettePayload keep = entry->payload;
  palette_rebuild(state, keep, now);
}

// An empty name counts as not hidden, so a query that ends right after the folder matches a
// listing of plain names.
bool name_hidden(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Turns a folder's listing into palette entries if it still fits the query. The folder must be the
// same and both names hidden or both not: a listing asked for at "docs/r" still serves "docs/re",
// as the filter narrows it, but not "docs/.r", since the dot changes which names are wanted.
void folder_listed_apply(AppState& state, const event::FolderListed& listed) {
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  if (palette_current_section(palette).kind != PKind::SendFile) return;
  const auto [folder_now, name_now] = path_split_last(palette.query.text);
  const auto [folder_listed, name_listed] = path_split_last(listed.query);
  if (folder_now != folder_listed || name_hidden(name_now) != name_hidden(name_listed)) return;
  std::vector<PaletteEntry> entries;
  entries.reserve(listed.entries.size());
  for (const FolderEntry& item : listed.entries) {
    PaletteEntry entry;
    if (item.folder) {
      entry.title = item.name + "/";
      entry.detail = "folder";
      // Choosing a folder refills the query with the path to go down into, while choosing a file
      // picks it.
      entry.payload = PalettePayload{PalettePayload::FillQuery{item.descend}};
    } else {
      entry.title = item.name;
      entry.detail = ui::size_text(item.size);
      entry.payload = PalettePayload{PalettePayload::PickFile{item.path}};
    }
    entries.push_back(std::move(entry));
  }
  palette.entries = std::move(entries);
  fuzzy_filter(palette);
  if (listed.truncated) {
    footer_notice(state,
                  "This folder holds too many entries: only " + std::to_string(listed.entries.size()) + " are listed");
  }
}

// Holds one attachment at a time: a new one replaces the one staged before. With no conversation
// open there is nowhere to put it, and the focus stays where it was.
void staged_take(AppState& state, StagedAttachment staged) {
  if (!state.open) return;
  state.open->staged_attachment = std::move(staged);
  state.focus = Pane::Input;
}

// ---- Clipboard ---------------------------------------------------------------------------------

void clipboard_error_show(AppState& state, const ClipboardError& error, const Now& now) {
  using K = ClipboardError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a message. Detail is read for OtherStatus and Failed, limit for TooLarge alone; the
  // other kinds need neither field.
  switch (error.kind) {
    case K::OverSsh: return footer_notice(state, "Pasting images over SSH needs kitty or a newer Ghostty");
    case K::TerminalCannotPaste:
      return footer_notice(state,
                           "This terminal can't paste images (Settings › Paste from the system clipboard is off)");
    case K::NoClipboardTool: return footer_notice(state, "Install wl-clipboard (or xclip) to paste images");
    case K::NoDesktopClipboard: return footer_notice(state, "No desktop clipboard to paste images from");
    case K::UnderMosh: return footer_notice(state, "Pasting images doesn't work over mosh");
    case K::NoImage: return footer_confirm(state, "No image on the clipboard", now);
    case K::NoAnswer: return footer_notice(state, "No answer from the terminal");
    case K::PromptUnanswered: return footer_notice(state, "No answer: the clipboard prompt wasn't answered");
    case K::AccessDenied: return footer_confirm(state, "Clipboard access denied", now);
    case K::Busy: return footer_notice(state, "The clipboard is busy; try again");
    case K::Unavailable: return footer_notice(state, "The terminal can't share its clipboard here");
    case K::OtherStatus: return footer_notice(state, "Couldn't paste the image: " + error.detail);
    case K::TooLarge: return footer_notice(state, "Image too large (over " + ui::size_text(error.limit) + ")");
    case K::Malformed: return footer_notice(state, "The image didn't arrive intact; try again");
    case K::Failed: return footer_error_notice(state, "Couldn't paste the image: " + error.detail);
  }
}

void image_pasted_apply(AppState& state, const event::ImagePasted& pasted, const Now& now) {
  // Cleared before any return, since success, error and drop all end the paste. A ClipboardWaiting
  // event that arrives afterwards then shows nothing.
  state.paste_pending.reset();
  if (!pasted.result) return clipboard_error_show(state, pasted.result.error(), now);
  // The image belongs to the conversation it was pasted in. If another one is open by now, it is
  // dropped rather than staged there, where Enter would send it to the wrong people.
  if (!state.open || state.open->id != pasted.conversation) {
    footer_notice(state, "The pasted image was dropped: the conversation changed");
    return;
  }
  staged_take(state, *pasted.result);
  std::string hint;
  const Action view = Action::of(ActionKind::AttachmentViewStaged);
  // The key labels come from the user's bindings, as they apply in the input pane. With the action
  // unbound the hint stays empty and the text reads "Image pasted: Enter sends it, Esc removes
  // it".
  if (const std::optional<std::string> keys = binding_labels(state.bindings, std::span(&view, 1), Pane::Input)) {
    hint = *keys + " shows it, ";
  }
  footer_confirm(state, "Image pasted: " + hint + "Enter sends it, Esc removes it", now);
}

// ---- Terminal check ----------------------------------------------------------------------------

void terminal_checked_apply(AppState& state, const event::TerminalChecked& checked, const Now& now) {
  // Read and cleared in one step, ahead of the early return below, so that just the first answer
  // counts as first even when it changes nothing.
  const bool first = std::exchange(state.terminal_check.first_answer_pending, false);
  // Must be read before the new report overwrites the old one, or the comparison below would find
  // no difference.
  const bool ruled_out_before = state.terminal_check.report.graphics_ruled_out;
  state.terminal_check.report = checked.report;
  if (checked.report.graphics_ruled_out != ruled_out_before) state.redraw_requested = true;
  state.under_mosh = checked.report.mosh;
  const bool full = !checked.report.mosh;
  // The emoji mode changes only where it follows the terminal. An answer equal to the current mode
  // stops here, so a repeated check causes neither a redraw nor a message.
  if (!emoji_follows_terminal(state) || state.emoji_mode.full == full) return;
  state.emoji_mode.full = full;
  state.redraw_requested = true;
  // The first answer settles the mode at start, so it redraws without telling the user of a
  // change.
  if (first) return;
  OVLA_INFO(update_log_target, "emoji mode changed", {"mode", platform::log::display(full ? "Full" : "Compatible")});
  footer_confirm(state, full ? "No mosh: drawing emoji in full" : "mosh detected: drawing emoji in compatible form",
                 now);
}

// ---- File changes ------------------------------------------------------------------------------

void config_changed_apply(AppState& state, const event::ConfigFileChanged& changed, const Now& now, Effects& out) {
  // Applies when the text was read but there is no reader for it. A failed read goes on to the
  // next check, with or without a reader, so the user sees the read's own error.
  if (changed.text && !state.config_reader) {
    // Without the reader nothing can be applied; say so as a read failure would.
    const std::string error = "the configuration reader is not available";
    OVLA_WARN(update_log_target, "reading the config file failed", {"error", error});
    footer_error_notice(state, "Config: " + error);
    return;
  }
  if (!changed.text) {
    OVLA_WARN(update_log_target, "reading the config file failed", {"error", changed.text.error().text()});
    footer_error_notice(state, "Config: " + changed.text.error().text());
    return;
  }
  // The reader gets the current settings along with the text. Its problems travel with the new
  // settings into settings_reload, where false marks this as a later change and not the first
  // read.
  ConfigReadOutcome read = state.config_reader(*changed.text, state.settings);
  settings_reload(state, std::move(read.config), std::move(read.problems), false, now, out);
}

// Returns what follows the last slash. A path with no slash comes back whole, and one that ends in
// a slash gives an empty name.
std::string file_stem(std::string_view path) {
  const std::size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void themes_changed_apply(AppState& state, const event::ThemesChanged& changed, const Now& now) {
  std::vector<theme::ThemeFileEntry> files;
  files.reserve(changed.documents.size());
  for (const ThemeDocument& document : changed.documents) {
    files.push_back(theme::ThemeFileEntry{file_stem(document.path), document.text});
  }
  // Loading comes before the lookup below, because the configured theme may be one of the user's
  // own, just added or just removed.
  std::vector<std::string> problems = theme::user_themes_load(files, state.user_themes);
  for (const std::string& problem : problems) OVLA_WARN(update_log_target, "theme file", {"problem", problem});
  if (!theme::theme_lookup(state.settings.theme, state.user_themes)) {
    std::string problem =
        "theme: there's no theme called \"" + state.settings.theme + "\"; using ovla-dark (Ctrl+P › Themes lists them)";
    // Logged as well, so that "more in the log" counts only what the log holds.
    OVLA_WARN(update_log_target, "configured theme not found", {"problem", problem});
    problems.push_back(std::move(problem));
  }
  // The footer has room for one problem, so it shows the first and counts the rest: with three
  // problems it ends in "(and 2 more in the log)".
  if (problems.empty()) return footer_confirm(state, "Themes reloaded", now);
  if (problems.size() == 1) return footer_notice(state, "Themes: " + problems.front());
  footer_notice(state,
                "Themes: " + problems.front() + " (and " + std::to_string(problems.size() - 1) + " more in the log)");
}

// ---- Frame layout and tick ---------------------------------------------------------------------

void drawn_apply(AppState& state, const event::Drawn& drawn, const Now& now, Effects& out) {
  // A frame that didn't clear the screen leaves the request standing, so it is met by a later
  // frame that does.
  if (drawn.screen_cleared) state.redraw_requested = false;
  const DrawnLayout& layout = drawn.layout;
  LayoutMemory& memory = state.layout_memory;
  memory.palette = layout.palette;
  memory.palette_rows = layout.palette_rows;
  // Falls back to 10 when the frame drew no palette, so a palette opened next has a nonzero row
  // count before its own first frame.
  memory.palette_rows_visible = layout.palette ? layout.palette_rows.size() : 10;
  memory.list = layout.list;
  memory.messages = layout.messages;
  memory.input = layout.input;
  memory.list_rows = layout.list_rows;
  memory.message_rows = layout.message_rows;
  memory.at_top = layout.oldest_visible;
  memory.screen_width = layout.screen_width;
  // The frame's scroll position is written back, so the next one starts from what is on screen.
  // The reveal request is used up by being drawn; left set, it would keep pulling the list back to
  // the selection.
  state.list_scroll = layout.list_scroll;
  state.list_reveal = false;
  const bool list_drawn = layout.list && layout.list->width != 0;
  // The focus can't stay on a list that isn't on screen, or keys would go to something unseen. A
  // list of width 0 counts as not drawn.
  if (!list_drawn && state.focus == Pane::ConversationList) state.focus = Pane::Input;
  if (state.palette && layout.palette) state.palette->scroll = layout.palette_scroll;
  if (state.open) {
    OpenConversation& open = *state.open;
    open.scroll_anchor = layout.scroll_anchor;
    open.scroll_offset = layout.scroll_offset;
    if (open.selection) open.selection->reveal = false;
    // An anchor means the view is held at some message; without one it follows the newest, so
    // nothing new is left below and the counter starts over.
    if (open.scroll_anchor) {
      // Asks for the next older page once the oldest loaded message is in view. Frames keep coming
      // while the page loads, and older_page_pending stops each of them from asking again. The
      // check for messages must precede front(), which is undefined on an empty list; the front
      // message tells the store where the older page ends.
      if (layout.oldest_visible && open.has_older && !open.first_page_pending && !open.older_page_pending &&
          !open.messages.empty()) {
        open.older_page_pending = true;
        out.emplace_back(effect::LoadOlderMessages{open.id, message_key(open.messages.front())});
      }
    } else {
      open.new_below = 0;
    }
  }
  // Comes last, so receipts are judged by the focus and scroll position this frame has just
  // settled.
  read_receipts_flush(state, now, out);
}

void tick_apply(AppState& state, const Now& now, Effects& out) {
  // Erasing returns the next position, so the loop steps on by itself only when it keeps an entry.
  // Conversations left with no typist are removed, so an entry in the map means that somebody is
  // typing.
  for (auto it = state.typing.begin(); it != state.typing.end();) {
    // The limit is inclusive: a typist noted at second 100 is gone at the tick of second 115.
    std::erase_if(it->second, [&](const Typist& t) { return now.steady >= t.since + typing_shown_for; });
    it = it->second.empty() ? state.typing.erase(it) : std::next(it);
  }
  if (state.now_playing) {
    NowPlaying& playing = *state.now_playing;
    std::int64_t secs = 0;
    // A start later than now counts as 0 seconds, so the position can't be negative.
    if (now.steady >= playing.started) {
      secs = std::chrono::duration_cast<std::chrono::seconds>(now.steady - playing.started).count();
    }
    // Ticks may go on a little after the sound ends, so the position stops at the length: 14
    // seconds into a note of 12 shows 12. With an unknown or zero length there is nothing to stop
    // at, and the elapsed time is shown.
    if (playing.duration_secs && *playing.duration_secs != 0) {
      secs = std::min<std::int64_t>(secs, *playing.duration_secs);
    }
    playing.position = std::chrono::seconds(secs);
  }
  // A footer text without a deadline isn't cleared by time.
  if (state.footer.text && state.footer.deadline && now.steady >= *state.footer.deadline) footer_clear(state);
  if (state.open) {
    OpenConversation& open = *state.open;
    // Resetting the mark together with the request makes the stop go out once, not at each tick
    // that follows.
    if (open.typing_sent && now.steady >= open.typing_sent->last_activity + typing_stopped_after) {
      open.typing_sent.reset();
      out.emplace_back(BackendRequest{request::SendTyping{open.id, true}});
    }
    if (open.last_edit_at && now.steady >= *open.last_edit_at + draft_saved_after) {
      effects_append(out, draft_stash(state));
    }
  }
  update_check_due(state, now, out);
  expiry_tick(state, now, out);
}

// ---- Outcomes of effects -----------------------------------------------------------------------

void send_result_apply(AppState& state, const event::SendResult& result, const Now& now, Effects& out) {
  // One deleted while it went out is no send to try again: its deletion, kept by the backend, goes
  // out after whatever of it did, and its mark is the deletion's (as at the next start).
  const bool deleted = state.sends_deleted.erase(result.sent_at) > 0;
  // The deletion mark above is taken before this call, so it is used up even when send_done
  // settles the result and nothing more is to be done here.
  if (send_done(state, result.sent_at, now, out)) return;
  // An error on a deleted message doesn't count as a failure: no footer appears and the status
  // below is Sent, so it isn't offered as a message that failed.
  const bool failed = result.error && !deleted;
  if (failed) footer_backend_error(state, "Message not sent", *result.error, MessageKey{result.sent_at, state.own_id});
  // The time of its sending, when its timer starts.
  BackendEvent receipt{BackendEvent::Receipt{now.wall_ms(), MessageKey{result.sent_at, state.own_id}, std::nullopt,
                                             failed ? core::MessageStatus::Failed : core::MessageStatus::Sent}};
  // The result is turned into a receipt like those from the backend, so the message's status
  // changes in one place, whichever way the news came.
  backend_event_apply(state, std::move(receipt), now, out);
}

void reaction_result_apply(AppState& state, const event::ReactionResult& result, const Now& now, Effects& out) {
  // Success needs no work. On failure the account's previous reaction is applied again as if the
  // backend had reported it, which replaces the one that wasn't sent.
  if (!result.error) return;
  footer_backend_error(state, "Reaction not sent", *result.error);
  BackendEvent restore{BackendEvent::Reaction{result.conversation, state.own_id, result.target, result.previous}};
  backend_event_apply(state, std::move(restore), now, out);
}

void notice_apply(AppState& state, const event::Notice& notice) {
  // Closes the palette if it is picking a file and leaves its other sections open. A pending paste
  // ends too, so a late ClipboardWaiting can't write over the notice.
  if (state.palette && palette_current_section(*state.palette).kind == PKind::SendFile) state.palette.reset();
  state.paste_pending.reset();
  footer_notice(state, notice.text);
}

void pasted_path_resolved_apply(AppState& state, const event::PastedPathResolved& resolved, const Now& now,
                                Effects& out) {
  // The outcome is one of two things: a staged attachment, or the text to paste as it is. Since
  // the first returns here, the std::get below finds the string.
  if (const auto* staged = std::get_if<StagedAttachment>(&resolved.outcome)) return staged_take(state, *staged);
  state.focus = Pane::Input;
  if (!state.open) return;
  // A paste that changed nothing stops here, so it neither starts the draft timer nor reports
  // typing. One that did counts as an edit: last_edit_at starts the wait that tick_apply checks
  // before saving the draft.
  if (!input_paste(state, state.open->input, std::get<std::string>(resolved.outcome), now)) return;
  completions_dismiss_at_cursor(*state.open);
  state.open->last_edit_at = now.steady;
  typing_indicator_update(state, now, out);
}

}  // namespace

// The state is changed in place and the effects are returned in the order handlers added them.
// Nothing is carried out here, so the caller must not drop the result.
Effects app_update(AppState& state, const AppEvent& event, const Now& now) {
  Effects out;
  // Taken before the handler runs, because the handler may open or close the palette or an
  // overlay. footer_layer_track needs the footer as it stood before that.
  const std::optional<FooterNotice> before_layer = footer_kept_by(state, !state.palette && !state.overlay);
  // One handler per event kind: a kind without one does not compile.
  std::visit(platform::base::overloaded{
                 [&](const event::Terminal& e) {
                   terminal_input_apply(state, e.input, now, out);
                   // Away from the list, its cursor rests on the open conversation.
                   if (state.open && state.focus != Pane::ConversationList) state.list_selection = state.open->id;
                 },
                 [&](const event::Backend& e) {
                   // Events wait in the order they came, and store_loaded_apply replays them in
                   // that order. Applied now, their changes would be lost when the stored list
                   // replaces the conversations.
                   if (state.snapshot_pending) {
                     state.queued_events.push_back(e.event);
                   } else {
                     backend_event_apply(state, e.event, now, out);
                   }
                 },
                 [&](const event::StoreLoaded& e) { store_loaded_apply(state, e, now, out); },
                 [&](const event::MessagesLoaded& e) { messages_loaded_apply(state, e, now, out); },
                 [&](const event::OlderMessagesLoaded& e) { older_messages_loaded_apply(state, e, now, out); },
                 [&](const event::MessagesAroundLoaded& e) { messages_around_loaded_apply(state, e, now, out); },
                 [&](const event::SearchResults& e) { search_results_apply(state, e, now); },
                 [&](const event::MessageDetailLoaded& e) { message_detail_loaded_apply(state, e); },
                 [&](const event::SendResult& e) { send_result_apply(state, e, now, out); },
                 [&](const event::ReactionResult& e) { reaction_result_apply(state, e, now, out); },
                 [&](const event::EditResult& e) { edit_result_apply(state, e, now, out); },
                 [&](const event::DeleteResult& e) { delete_result_apply(state, e, now, out); },
                 [&](const event::DownloadResult& e) { download_result_apply(state, e, now, out); },
                 [&](const event::TranscriptionResult& e) { transcription_result_apply(state, e, out); },
                 [&](const event::SaveResult& e) {
                   if (e.result) {
                     footer_confirm(state, "Saved to " + *e.result, now);
                   } else {
                     footer_error_notice(state, "Couldn't save attachment: " + e.result.error().text());
                   }
                 },
                 [&](const event::TranscriberProbed& e) { transcriber_probed_apply(state, e, now); },
                 [&](const event::FolderListed& e) { folder_listed_apply(state, e); },
                 [&](const event::AttachReady& e) {
                   if (!e.result) {
                     footer_error_notice(state, "Couldn't attach file: " + e.result.error().text());
                   } else {
                     staged_take(state, *e.result);
                   }
                 },
                 [&](const event::PastedPathResolved& e) { pasted_path_resolved_apply(state, e, now, out); },
                 [&](const event::ImagePasted& e) { image_pasted_apply(state, e, now); },
                 [&](const event::ClipboardWaiting& e) {
                   // A late event, after the paste has ended, must not cover the message that told
                   // how it ended.
                   if (state.paste_pending) {
                     const char* terminal = e.terminal == ClipboardTerminal::Kitty     ? "kitty"
                                            : e.terminal == ClipboardTerminal::Ghostty ? "Ghostty"
                                                                                       : "the terminal";
                     footer_notice(state, std::string("Waiting for ") + terminal + "… allow the clipboard prompt");
                   }
                 },
                 [&](const event::ClipboardReplyDrained&) {
                   // The frame drawn after it is the point.
                 },
                 [&](const event::PlaybackEnded& e) {
                   // The key is compared because another voice note may have started since; the
                   // end of the old one must not clear the new one. An error is shown in either
                   // case.
                   if (state.now_playing && state.now_playing->key == e.key) state.now_playing.reset();
                   if (e.error) footer_notice(state, "Couldn't play voice note: " + e.error->text());
                 },
                 [&](const event::OpenResult& e) { footer_error(state, "Couldn't open", e.error); },
                 [&](const event::Notice& e) { notice_apply(state, e); },
                 [&](const event::TerminalChecked& e) { terminal_checked_apply(state, e, now); },
                 [&](const event::GraphicsAnswered& e) { state.graphics = e.graphics; },
                 [&](const event::ConfigRead& e) { settings_reload(state, e.settings, e.problems, true, now, out); },
                 [&](const event::ConfigFileChanged& e) { config_changed_apply(state, e, now, out); },
                 [&](const event::SettingSaveResult& e) { footer_error(state, "Couldn't save the setting", e.error); },
                 [&](const event::ThemesChanged& e) { themes_changed_apply(state, e, now); },
                 [&](const event::Drawn& e) { drawn_apply(state, e, now, out); },
                 [&](const event::StorageFailed& e) { footer_error(state, "Storage problem", e.error); },
                 [&](const event::ReadMarked& e) {
                   // The read marks are applied even if finding the next expiry failed, as the two
                   // outcomes are separate.
                   read_marked_apply(state, e, out);
                   // After a failure the next expiry time is marked unknown, not left at its old
                   // value, which the newly read messages may have made too late.
                   if (e.next_failed) {
                     expiry_next_unknown(state, now);
                     footer_error(state, "Storage problem", e.next_failed);
                   } else {
                     state.expiry.next = e.next_expiry;
                   }
                 },
                 [&](const event::NextExpiry& e) { state.expiry.next = e.at; },
                 [&](const event::MessagesExpired& e) { messages_expired_apply(state, e, now, out); },
                 [&](const event::MessagesDue& e) { messages_due_apply(state, e, now, out); },
                 [&](const event::UnreadLeaving& e) { unread_leaving_count(state, e.messages); },
                 [&](const event::ReadReached& e) { read_reached_apply(state, e); },
                 [&](const event::ConversationsReloaded& e) { conversations_reloaded_apply(state, e, now); },
                 [&](const event::MessagesForgotten& e) { messages_forgotten_apply(e, out); },
                 [&](const event::ExpireTimerSet& e) { expire_timer_set_apply(state, e, now); },
                 [&](const event::UpdateState& e) { update_state_apply(state, e, now, out); },
                 [&](const event::Tick&) { tick_apply(state, now, out); },
                 [&](const event::Quit&) { quit(state, out); },
                 [&](const event::FilesToRemove& e) { files_to_remove_apply(state, e, out); },
                 [&](const event::FilesRemoved& e) { files_removed_apply(e, out); },
                 [&](const event::DownloadListed& e) { download_listed_apply(state, e, out); },
                 [&](const event::SendListed& e) { send_listed_apply(state, e, out); },
                 [&](const event::SendStarted& e) { send_started_apply(state, e); }},
             event);
  // Runs after whichever handler was chosen, so it can compare the layers now open with the footer
  // noted before.
  footer_layer_track(state, before_layer);
  return out;
}

}  // namespace ovla::app
