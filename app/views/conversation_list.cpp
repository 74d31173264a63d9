/*
 * Draws the conversation list pane and records what each visible line points at, for later hit
 * tests. The sorted sections become a flat list of light entries, the scroll offset is settled on
 * that list, and only the entries inside the window are turned into styled lines. The entries
 * point into the ListedSections passed in, so it has to outlive the drawing. Lines and targets are
 * appended in step, which is what ties a screen row to its conversation.
 */
#include "app/views/conversation_list.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/overlay_frame.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

std::string_view section_header(ListSection section) {
  switch (section) {
    case ListSection::Pinned: return " ▾ Pinned";
    case ListSection::Chats: return " ▾ Recent";
    case ListSection::Archived: return " ▾ Archived";
    case ListSection::Hidden: return " ▾ Hidden until a message";
    case ListSection::Waiting: return " ▾ Not on the allowlist";
  }
  return "";
}

// Lays a row out as marker, kind, name, typing mark, padding, timer, unread count, state mark and
// a closing blank. All but the name and padding have a fixed width, and the name gets the rest.
// For a group with 5 unread, mentions only, in 40 cells, the fixed part is 3 + 2 + 2 + 2 + 1 = 10,
// so the name may take 30; a name of 12 cells is followed by 18 blanks.
ListLine row_line(const AppState& state, const ConversationRow& row, const ViewContext& context, std::size_t width,
                  const std::optional<ConversationId>& focused) {
  const theme::Theme& theme = context.theme;
  const Style muted = muted_style(theme);
  const std::int64_t now = context.now_ms();
  const bool is_muted = core::conversation_muted(row.state, now);
  // Muted and mentions-only conversations are toned down alike: dot, name and count all use the
  // muted style. They differ in the mark, where muted wins if both apply.
  const bool marked = is_muted || (row.state.notify == NotifyMode::Mentions);
  const std::vector<Typist>* typists = typing_entry_get(state.typing, row.id);
  const bool typing = typists && !typists->empty();
  const bool open = state.open && state.open->id == row.id;
  const bool unread = row.unread_count > 0;

  const std::string_view kind = row.id.is_group() ? "# " : "  ";
  const std::string count = unread ? " " + std::to_string(row.unread_count) : std::string();
  const std::string_view state_mark = is_muted ? " ⊘" : ((row.state.notify == NotifyMode::Mentions) ? " @" : "");
  const std::string_view typing_mark = typing ? " …" : "";
  const std::string timer_mark = row.expire_timer != 0 ? " " + ui::expire_timer_mark(row.expire_timer) : "";
  const std::string_view trailing = (!count.empty() || !state_mark.empty() || !timer_mark.empty()) ? " " : "";
  const std::size_t fixed = 3 + tui::text_width(kind) + tui::text_width(count) + tui::text_width(state_mark) +
                            tui::text_width(typing_mark) + tui::text_width(timer_mark) + trailing.size();
  // The guard stops the unsigned subtraction from wrapping in a pane narrower than the fixed
  // parts; the name then gets no room.
  const std::size_t name_width = width > fixed ? width - fixed : 0;
  const std::string full_name = conversation_display_name(state, row.id);
  const ui::CowText clean = ui::sanitize_control(full_name, emoji_mode_of(state));
  std::string name = ui::truncate_to_width(clean, name_width).to_string();
  const std::size_t drawn = tui::text_width(name);

  // Being open outranks being muted, which outranks being unread, so an unread muted conversation
  // gets no bold name.
  Style name_style;
  if (open) {
    name_style = Style{}.fg(theme.primary).add(Modifier::Bold).remove(Modifier::Dim);
  } else if (marked) {
    name_style = muted;
  } else {
    name_style = Style{}.fg(theme.text);
    if (unread) name_style = name_style.add(Modifier::Bold);
  }

  ListLine out;
  tui::Line& line = out.line;
  if (unread) {
    line.push({" ● ", marked ? muted : Style{}.fg(theme.info)});
  } else {
    line.push(tui::Span("   "));
  }
  line.push({std::string(kind), muted});
  line.push({std::move(name), name_style});
  line.push({std::string(typing_mark), Style{}.fg(theme.accent)});
  // Measured from the width really drawn, since truncation may leave a cell over before a wide
  // character. This pushes the marks after it to the right edge.
  line.push(tui::Span(std::string(name_width > drawn ? name_width - drawn : 0, ' ')));
  line.push({timer_mark, muted});
  line.push({count, marked ? muted : Style{}.fg(theme.info).add(Modifier::Bold)});
  line.push({std::string(state_mark), muted});
  line.push(tui::Span(std::string(trailing)));
  if (focused && *focused == row.id) {
    out.highlighted = true;
    line.style = theme.terminal_palette ? Style{}.add(Modifier::Reversed) : Style{}.bg(theme.background_element);
  }
  out.target = {ListTarget::Kind::Conversation, row.id};
  return out;
}

// A line of fixed text in the list, with what it points at.
struct FixedLine {
  tui::Line line;
  ListTarget target;
};

// One line of the list before it is drawn: a conversation row, or one of the fixed lines. Only
// the lines that end up on screen are made into styled lines, so a long list costs little per
// frame.
struct ListEntry {
  // Borrowed from the listed sections, not owned; null marks a fixed line.
  const ConversationRow* row = nullptr;
  std::size_t fixed = 0;  // when row is null
};

// `entries` is in display order, and a fixed entry names its line by index, which stays valid
// while `fixed` grows.
struct ListEntries {
  std::vector<ListEntry> entries;
  std::vector<FixedLine> fixed;
};

// Builds the whole list, visible or not, because scrolling and revealing need the total and the
// position of every row. Empty sections leave no trace, not even a header.
ListEntries conversation_list_entries(const AppState& state, const ViewContext& context,
                                      const ListedSections& sections_listed) {
  const theme::Theme& theme = context.theme;
  const Style muted = muted_style(theme);
  const bool archive = state.list_view == ListView::Archive;
  ListEntries out;
  std::vector<ListEntry>& entries = out.entries;
  const auto fixed = [&](tui::Line line, ListTarget target) {
    // The index must be read before the line is added, as it is the place the line is about to
    // take.
    entries.push_back({nullptr, out.fixed.size()});
    out.fixed.push_back({std::move(line), std::move(target)});
  };
  const auto plain = [&](std::string text, Style style) { fixed(tui::Line(std::move(text), style), {}); };

  if (archive) fixed(tui::Line(" ◂ Chats", Style{}.fg(theme.accent)), {ListTarget::Kind::ArchiveToggle, {}});
  const std::vector<ListSection> sections = view_sections(state.list_view);
  std::vector<const std::vector<const ConversationRow*>*> listed;
  // Kept in the order of `sections`, so both can be indexed together, and the header test below
  // reads the first section through listed[0].
  for (ListSection section : sections) listed.push_back(&sections_listed[section]);
  // The main list draws no headers at all while nothing is pinned.
  const bool headers = archive || !listed[0]->empty();
  bool any = false;
  for (std::size_t s = 0; s < sections.size(); ++s) {
    if (listed[s]->empty()) continue;
    any = true;
    if (headers) plain(std::string(section_header(sections[s])), muted);
    for (const ConversationRow* row : *listed[s]) entries.push_back({row, 0});
  }
  if (!any) {
    if (archive) {
      plain(" Nothing archived or hidden", muted);
    } else if (state.allowlist_mode) {
      plain(" Allowlist is empty", muted);
    } else {
      plain(" No conversations yet", muted);
    }
  }
  // The main list ends with a way into the archive, shown only when the archive's sections hold
  // something. It appears even below the notice for an empty list.
  if (!archive) {
    std::size_t archived = 0;
    for (ListSection section : view_sections(ListView::Archive)) archived += sections_listed[section].size();
    if (archived > 0) {
      fixed(tui::Line(), {});
      tui::Line line;
      line.push({" ▸ Archive", Style{}.fg(theme.accent)});
      line.push({" (" + std::to_string(archived) + ")", muted});
      fixed(std::move(line), {ListTarget::Kind::ArchiveToggle, {}});
    }
  }
  return out;
}

}  // namespace

// The open conversation, if there is one, is handed to the sorting along with the state.
ListedSections frame_sections(const AppState& state) {
  return listed_sections(state, state.open ? std::optional(state.open->id) : std::nullopt);
}

void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits) {
  conversation_list_view(buffer, area, state, context, hits, frame_sections(state));
}

void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits, const ListedSections& listed) {
  const theme::Theme& theme = context.theme;
  const bool focused = state.focus == Pane::ConversationList;
  const bool archive = state.list_view == ListView::Archive;
  std::string title =
      archive ? " Archive " : (state.allowlist_mode ? " Conversations · allowlist " : " Conversations ");
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(focused ? theme.border_active : theme.border);
  block.title =
      tui::Line(std::move(title), focused ? Style{}.fg(theme.primary).add(Modifier::Bold) : muted_style(theme));
  block.render(area, buffer);
  const tui::Rect inner = block.inner(area);
  // The hit data is reset before the early return for loading, so no targets from the previous
  // frame remain while the pane has no rows.
  hits.conversation_list_area = inner;
  hits.conversation_list_targets.clear();
  hits.conversation_list_offset = 0;

  if (state.snapshot_pending) {
    tui::Paragraph(tui::Line(" Loading…", muted_style(theme))).render(inner, buffer);
    return;
  }
  ListEntries list = conversation_list_entries(state, context, listed);
  const std::vector<ListEntry>& entries = list.entries;
  const std::optional<ConversationId> focused_id = focused_conversation(state, listed);
  const std::uint64_t total = entries.size();
  const std::uint64_t height = inner.height;
  // Limits the stored scroll to the last full window: 50 entries in 20 rows allow at most 30, and
  // a list that fits is held at 0.
  std::uint64_t offset = std::min<std::uint64_t>(state.list_scroll, total > height ? total - height : 0);
  // Moves the window only as far as needed to show the focused row. With offset 0 and 20 rows, a
  // row at entry 25 gives 25 - 20 + 1 = 6, which makes it the bottom line; a row above the window
  // becomes the top line.
  if (state.list_reveal && focused_id) {
    for (std::uint64_t i = 0; i < total; ++i) {
      if (!entries[i].row || entries[i].row->id != *focused_id) continue;
      if (i < offset) {
        offset = i;
      } else if (i >= offset + height) {
        offset = i - height + 1;
      }
      break;
    }
  }
  // Stored after clamping and revealing, since it may differ from state.list_scroll, which is not
  // changed here.
  hits.conversation_list_offset = offset;
  std::vector<tui::Line> shown;
  // Target k belongs to the entry at offset + k, so each branch must push exactly one line and one
  // target.
  for (std::uint64_t i = offset; i < total && i < offset + height; ++i) {
    const ListEntry& entry = entries[i];
    if (entry.row) {
      ListLine line = row_line(state, *entry.row, context, inner.width, focused_id);
      shown.push_back(std::move(line.line));
      hits.conversation_list_targets.push_back(std::move(line.target));
    } else {
      // Moving out of the list is fine because it is local and each fixed line is referred to by
      // one entry.
      FixedLine& line = list.fixed[entry.fixed];
      shown.push_back(std::move(line.line));
      hits.conversation_list_targets.push_back(std::move(line.target));
    }
  }
  tui::Paragraph(std::move(shown)).render(inner, buffer);
}

}  // namespace ovla::app::views
