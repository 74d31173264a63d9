/*
 * Turns key actions and pasted text into changes of the open command palette. A key action is
 * first tried as a palette operation such as moving or confirming; otherwise it is read as an edit
 * of the query, where Left, Right and Backspace mean something else in certain positions. Typed
 * and pasted edits then share one path, which lists a folder, starts a message search or filters
 * the entries, depending on the current section. Folder listings and message searches aren't done
 * here but requested by appending effects to out.
 */
#include "app/update/palette_keys.hpp"

#include "app/palette/lookup.hpp"
#include "app/state/paths.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/settings_apply.hpp"

namespace ovla::app {
namespace {

using Kind = PaletteSection::Kind;

// A toggle carries its row itself, while a row with a value list is recognised by the section it
// would open. Outside the Settings section there is no row, so within a value list Left and Right
// don't step the setting and Reset does nothing.
std::optional<std::uint8_t> selected_settings_row(const PaletteState& palette) {
  if (palette_current_section(palette).kind != Kind::Settings) return std::nullopt;
  const PaletteEntry* entry = palette_selected_entry(palette);
  if (!entry) return std::nullopt;
  if (const auto* toggle = std::get_if<PalettePayload::ToggleSetting>(&entry->payload.kind)) return toggle->row;
  if (const auto* open = std::get_if<PalettePayload::OpenSection>(&entry->payload.kind);
      open && open->section.kind == Kind::SettingValues) {
    return open->section.row;
  }
  return std::nullopt;
}

// Right stands in for Confirm only where the cursor can't move further, and only on entries that
// open a section or fill the query. Value lists are excluded: with a filter typed, Right on such a
// settings row stays a plain cursor edit.
bool right_activates(const PaletteState& palette) {
  if (palette_current_section(palette).kind == Kind::Search) return false;
  if (palette.query.cursor != palette.query.text.size()) return false;
  const PaletteEntry* entry = palette_selected_entry(palette);
  if (!entry) return false;
  if (const auto* open = std::get_if<PalettePayload::OpenSection>(&entry->payload.kind)) {
    return open->section.kind != Kind::SettingValues;
  }
  return std::holds_alternative<PalettePayload::FillQuery>(entry->payload.kind);
}

struct FolderState {
  std::string folder;
  bool hidden = false;
  bool operator==(const FolderState&) const = default;
};

// Two queries with an equal state can share one listing. Growing a name from "a" to "ab" keeps the
// state, while starting the name with "." flips hidden.
FolderState folder_state(std::string_view query) {
  auto [folder, name] = path_split_last(query);
  return {std::move(folder), !name.empty() && name.front() == '.'};
}

std::optional<ConversationId> search_scope(const PaletteState& palette) {
  return palette_current_section(palette).scope;
}

void palette_after_query_change(AppState& state, const FolderState& before, const Now& now, Effects& out);

}  // namespace

std::size_t palette_visible_rows(const AppState& state) {
  if (!state.layout_memory.palette) return 10;
  return state.layout_memory.palette_rows_visible;
}

void palette_section_for_prefix(AppState& state, const Now& now, Effects& out) {
  if (!state.palette || palette_current_section(*state.palette).kind != Kind::Home) return;
  const std::string& query = state.palette->query.text;
  // front() is undefined on an empty string, so an empty query must leave here.
  if (query.empty()) return;
  PaletteSection section;
  switch (query.front()) {
    case '@': section = PaletteSection::of(Kind::Chats); break;
    case ':': section = PaletteSection::of(Kind::Settings); break;
    case '>': section = PaletteSection::of(Kind::Commands); break;
    case '?': section = PaletteSection::of(Kind::Keys); break;
    case '/':
      section = PaletteSection::of(Kind::Search);
      if (state.open) section.scope = state.open->id;
      break;
    default: return;
  }
  // Copied before the section opens, since query refers into the palette that palette_open_section
  // may change. For "@ann" the new section gets "ann".
  const std::string rest = query.substr(1);
  palette_open_section(state, section, rest, now);
  // palette_open_section has no out to request a search with, so text already typed after the
  // slash starts its search here. A lone "/" or blanks after it request none.
  if (section.kind == Kind::Search && !platform::text::trim_white_space(rest).empty()) {
    out.emplace_back(effect::SearchMessages{section.scope, rest});
  }
}

void message_search_start(AppState& state, const std::optional<ConversationId>& scope, const Now& now, Effects& out) {
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  if (!platform::text::trim_white_space(palette.query.text).empty()) {
    fuzzy_filter(palette);
    out.emplace_back(effect::SearchMessages{scope, palette.query.text});
    return;
  }
  // Cleared before the rebuild, so that the entries for a blank query aren't built from old hits.
  palette.search_hits.clear();
  PaletteSection section = PaletteSection::of(Kind::Search);
  section.scope = scope;
  palette.entries = palette_build(state, section, now);
  fuzzy_filter(palette);
}

void palette_key_apply(AppState& state, const Action& key, const Now& now, Effects& out) {
  if (!state.palette) return;
  const std::size_t rows = palette_visible_rows(state);
  // One row less than the view, so that a row of the old page stays in sight: 10 rows give steps
  // of 9. Signed before the subtraction, as 0 rows would wrap around; the minimum of 1 keeps
  // paging alive in a tiny list.
  const std::int64_t page = std::max<std::int64_t>(static_cast<std::int64_t>(rows) - 1, 1);
  if (const std::optional<PaletteOp> op = key.palette_operation()) {
    switch (*op) {
      case PaletteOp::Previous: return palette_move_selection(*state.palette, -1, rows);
      case PaletteOp::Next: return palette_move_selection(*state.palette, 1, rows);
      case PaletteOp::PageUp: return palette_move_selection(*state.palette, -page, rows);
      case PaletteOp::PageDown: return palette_move_selection(*state.palette, page, rows);
      case PaletteOp::Confirm: return palette_activate(state, now, out);
      case PaletteOp::Close: state.palette.reset(); return;
      case PaletteOp::Reset:
        if (const std::optional<std::uint8_t> row = selected_settings_row(*state.palette)) {
          setting_reset(state, *row, now, out);
        }
        return;
    }
    return;
  }
  const InputEdit edit = key.edit();
  PaletteState& palette = *state.palette;
  const std::optional<InputOp> op = edit.operation();
  if (op == InputOp::DeleteBackward && palette.query.text.empty()) return palette_back(state, now);
  if (op == InputOp::Left) {
    // Must come before the cursor test below: an empty query also has its cursor at 0, and Left
    // would leave the section instead of stepping the selected setting.
    if (palette.query.text.empty()) {
      if (const std::optional<std::uint8_t> row = selected_settings_row(palette)) {
        return settings_row_cycle(state, *row, false, now, out);
      }
    }
    if (palette.query.cursor == 0) return palette_back(state, now);
  }
  if (op == InputOp::Right) {
    if (palette.query.text.empty()) {
      if (const std::optional<std::uint8_t> row = selected_settings_row(palette)) {
        return settings_row_cycle(state, *row, true, now, out);
      }
    }
    if (right_activates(palette)) return palette_activate(state, now, out);
  }
  // Taken before the edit, as the old query text is gone afterwards.
  const FolderState before = folder_state(palette.query.text);
  if (!input_edit_apply(palette.query, edit)) return;
  palette_after_query_change(state, before, now, out);
}

namespace {

// After the query changed (typed or pasted): re-list the folder of "Send a file", search, or
// filter and follow a section prefix.
void palette_after_query_change(AppState& state, const FolderState& before, const Now& now, Effects& out) {
  PaletteState& palette = *state.palette;
  const PaletteSection section = palette_current_section(palette);
  if (section.kind == Kind::SendFile) {
    // Typing within a name only filters the listing at hand. A new folder or a change of hidden
    // drops the entries at once, so that none of the old listing can be chosen while the new one
    // is on its way.
    if (folder_state(palette.query.text) != before) {
      palette.entries.clear();
      fuzzy_filter(palette);
      out.emplace_back(effect::ListFolder{palette.query.text});
    } else {
      fuzzy_filter(palette);
    }
    return;
  }
  if (section.kind == Kind::Search) return message_search_start(state, search_scope(palette), now, out);
  // The first page lists the chats while something is typed.
  if (section.kind == Kind::Home) palette.entries = palette_build(state, section, now);
  fuzzy_filter(palette);
  // Comes last because it may open another section, after which the section copied above is out of
  // date.
  palette_section_for_prefix(state, now, out);
}

}  // namespace

void palette_paste(AppState& state, std::string_view text, const Now& now, Effects& out) {
  if (!state.palette) return;
  PaletteState& palette = *state.palette;
  std::string cleaned;
  cleaned.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const platform::text::Decoded d = platform::text::decode_at(text, i);
    // Each control character gives its own space, so "a\nb" becomes "a b" and a CRLF leaves two
    // spaces. The ranges are C0, then DEL with C1.
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) {
      cleaned += ' ';
    } else {
      cleaned.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  const FolderState before = folder_state(palette.query.text);
  if (!input_paste(state, palette.query, cleaned, now)) return;
  palette_after_query_change(state, before, now, out);
}

}  // namespace ovla::app
