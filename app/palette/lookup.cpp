/*
 * Computes what the command palette shows from one PaletteState: which entries become rows, in
 * which order, which row is selected, how far the list is scrolled and what is previewed.
 * fuzzy_filter scores the entries into the matcher's scratch, and then one of three row builders
 * turns those scores into matches and picks a selection. Rows refer to entries by index, so the
 * filter has to run again after the entries change. The functions that change the selection finish
 * by recomputing the preview, which depends on it.
 */
#include "app/palette/lookup.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "platform/fuzzy/matcher.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {
namespace {

using Kind = PaletteSection::Kind;

bool is_header(const PaletteEntry& entry) { return std::holds_alternative<PalettePayload::Header>(entry.payload.kind); }

using platform::text::trim_white_space;

// Recent entries rank higher: 30 for the most recent, nothing from the eleventh on.
std::uint32_t recency_bonus(const std::optional<std::size_t>& rank) {
  // Rank 10 would give 3 * (10 - 10) = 0 anyway; the test is needed for larger ranks, where the
  // unsigned subtraction would wrap to a huge bonus.
  if (!rank || *rank > 10) return 0;
  return static_cast<std::uint32_t>(3 * (10 - *rank));
}

using Scored = PaletteMatcher::Scored;

// The positions the filtering found for one entry.
std::vector<std::uint32_t> positions_of(const PaletteMatcher& matcher, const Scored& scored) {
  // The range is held as offsets, not iterators, because the shared positions vector may
  // reallocate while later entries are matched.
  return {matcher.positions.begin() + scored.begin, matcher.positions.begin() + scored.end};
}

// Turns every entry into a row, so row and entry numbers coincide here; the search for the first
// message hit below relies on that when it indexes the entries by row.
void unfiltered_rows(PaletteState& state) {
  state.matches.clear();
  for (std::size_t i = 0; i < state.entries.size(); ++i) state.matches.push_back({{}, i});
  state.selected = 0;
  if (palette_current_section(state).kind == Kind::Search) {
    for (std::size_t row = 0; row < state.matches.size(); ++row) {
      if (std::holds_alternative<PalettePayload::JumpToMessage>(state.entries[row].payload.kind)) {
        state.selected = row;
        break;
      }
    }
  }
}

// Sorts indices instead of the scored records, since an index also names the entry its row refers
// to. Entries without a score are left out.
void ranked_rows(PaletteState& state) {
  const std::vector<Scored>& scored = state.matcher.scored;
  std::vector<std::size_t>& order = state.matcher.order;
  order.clear();
  for (std::size_t i = 0; i < scored.size(); ++i) {
    if (scored[i].score) order.push_back(i);
  }
  // The sort must be stable: equal scores keep builder order, and with an empty query every score
  // is 0, so the whole list stays as built.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return *scored[a].score > *scored[b].score; });
  state.matches.clear();
  for (std::size_t i : order) state.matches.push_back({positions_of(state.matcher, scored[i]), i});
  state.selected = 0;
}

// Keeps the entries in builder order and lets the score decide only the selection. A header is
// held back until an entry of its group qualifies, so a group with no rows shows no header either.
void grouped_rows(PaletteState& state) {
  const std::vector<Scored>& scored = state.matcher.scored;
  state.matches.clear();
  state.selected = 0;
  std::optional<std::size_t> header;
  bool header_emitted = false;
  std::optional<std::uint32_t> best;
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    if (is_header(state.entries[i])) {
      header = i;
      header_emitted = false;
      continue;
    }
    const std::optional<std::uint32_t> header_score = header ? scored[*header].score : std::nullopt;
    // Tests whether a score exists, not its value: an empty query scores 0 and must still list the
    // entry. A matching header brings in its whole group, and entries ahead of the first header
    // stand on their own score.
    if (!scored[i].score && !header_score) continue;
    const std::uint32_t effective = std::max(scored[i].score.value_or(0), header_score.value_or(0));
    if (header && !header_emitted) {
      state.matches.push_back({positions_of(state.matcher, scored[*header]), *header});
      header_emitted = true;
    }
    state.matches.push_back({positions_of(state.matcher, scored[i]), i});
    // The strict comparison leaves the first of several equal rows selected. With an empty query
    // that is the first entry not disabled; if all are disabled, the selection stays on row 0,
    // which cannot be chosen.
    if (!state.entries[i].disabled && (!best || effective > *best)) {
      best = effective;
      state.selected = state.matches.size() - 1;
    }
  }
}

}  // namespace

PaletteSection palette_current_section(const PaletteState& state) {
  return state.sections.empty() ? PaletteSection::of(Kind::Home) : state.sections.back();
}

void fuzzy_filter(PaletteState& state) {
  const Kind section = palette_current_section(state).kind;
  state.scroll = 0;
  if (section == Kind::Search || section == Kind::Nickname || section == Kind::CustomValue) {
    unfiltered_rows(state);
    palette_preview_update(state);
    return;
  }
  std::string_view filter = state.query.text;
  if (section == Kind::SendFile) {
    // "~/docs/pho" filters by "pho"; "~/docs/" leaves nothing to filter by and lists every entry.
    const std::size_t slash = filter.rfind('/');
    if (slash != std::string_view::npos) filter.remove_prefix(slash + 1);
  }
  const platform::fuzzy::Pattern pattern = platform::fuzzy::Pattern::parse(trim_white_space(filter));

  // Titles are prepared once per list: a keystroke only compares them. Scores and positions go to
  // the matcher's scratch, whose memory serves keystroke after keystroke; a title's positions are
  // kept only when it matches (most that match one atom fail another).
  PaletteMatcher& m = state.matcher;
  m.titles.resize(state.entries.size());
  m.scored.assign(state.entries.size(), Scored{});
  m.positions.clear();
  for (std::size_t i = 0; i < state.entries.size(); ++i) {
    const PaletteEntry& entry = state.entries[i];
    Scored& scored = m.scored[i];
    // Leaving here also skips the recency bonus, so an empty query does not move recent entries to
    // the top.
    if (pattern.empty()) {
      scored.score = 0;
      continue;
    }
    // Prepared titles are kept by position, so the text is compared to notice an entry that was
    // replaced or edited in place since the last run.
    if (m.titles[i].text() != entry.title) m.titles[i].assign(entry.title);
    scored.begin = static_cast<std::uint32_t>(m.positions.size());
    scored.score = m.matcher.match(pattern, m.titles[i], &m.positions);
    // A key is listed under the name of where it acts ("Sidebar › Next conversation"): that name
    // finds it too, alone or before words of its title (no letter of the title is marked then).
    if (!scored.score && section == Kind::Keys && entry.group) {
      // Cutting the buffer back to this entry's start leaves its range empty. The second match
      // gets no buffer because its positions would count from the start of the group name, not of
      // the title.
      m.positions.resize(scored.begin);
      scored.score = m.matcher.match(pattern, *entry.group + " " + entry.title);
    }
    scored.end = static_cast<std::uint32_t>(m.positions.size());
    if (scored.score) *scored.score += recency_bonus(entry.recent);
  }
  if (std::any_of(state.entries.begin(), state.entries.end(), is_header)) {
    grouped_rows(state);
  } else {
    ranked_rows(state);
  }
  palette_preview_update(state);
}

// `query` must not view the state's own query text, nor `keep` refer to a payload inside its
// entries: both are read after those have been replaced.
void palette_refilter(PaletteState& state, std::vector<PaletteSection> sections, std::vector<PaletteEntry> entries,
                      std::string_view query, const std::optional<PalettePayload>& keep) {
  state.sections = std::move(sections);
  if (state.sections.empty()) state.sections.push_back(PaletteSection::of(Kind::Home));
  state.entries = std::move(entries);
  state.query = InputLine{};
  input_insert_text(state.query, query);
  fuzzy_filter(state);
  // Comes after the filter because the filter resets the selection. The preview is then computed
  // again for the row chosen here.
  if (keep) {
    for (std::size_t row = 0; row < state.matches.size(); ++row) {
      const std::size_t entry = state.matches[row].entry;
      if (entry < state.entries.size() && palette_entry_eq(state.entries[entry].payload, *keep)) {
        state.selected = row;
        break;
      }
    }
    palette_preview_update(state);
  }
}

bool palette_row_selectable(const PaletteState& state, std::size_t row) {
  if (row >= state.matches.size()) return false;
  const std::size_t entry = state.matches[row].entry;
  if (entry >= state.entries.size()) return false;
  return !is_header(state.entries[entry]) && !state.entries[entry].disabled;
}

// The pointer leads into state.entries and holds only until those entries are replaced or resized.
const PaletteEntry* palette_selected_entry(const PaletteState& state) {
  if (!palette_row_selectable(state, state.selected)) return nullptr;
  return &state.entries[state.matches[state.selected].entry];
}

void palette_move_selection(PaletteState& state, std::int64_t step, std::size_t visible_rows) {
  const std::size_t rows = state.matches.size();
  if (rows == 0) return;
  if (step == 1 || step == -1) {
    const auto advance = [&](std::size_t row) {
      if (step == 1) return row + 1 >= rows ? 0 : row + 1;
      return row == 0 ? rows - 1 : row - 1;
    };
    const std::size_t start = std::min(state.selected, rows - 1);
    std::size_t candidate = advance(start);
    // The count of tries ends the walk when no row can be selected. The selection then simply
    // moves one row from where it started.
    for (std::size_t tries = 0; tries < rows && !palette_row_selectable(state, candidate); ++tries) {
      candidate = advance(candidate);
    }
    if (!palette_row_selectable(state, candidate)) candidate = advance(start);
    state.selected = candidate;
  } else {
    const std::int64_t last = static_cast<std::int64_t>(rows - 1);
    const std::int64_t here = static_cast<std::int64_t>(std::min(state.selected, rows - 1));
    // Comparing the step with the distance left, before adding, keeps a large forward step from
    // overflowing. In 20 rows, 12 from row 0 gives row 12, and 10 from row 15 stops at row 19.
    const std::int64_t target = step > 0 ? (step > last - here ? last : here + step) : (-step > here ? 0 : here + step);
    std::optional<std::size_t> chosen;
    // Looks from the target downwards first and only then above it, so a jump that lands on a
    // header prefers the entry below. With no selectable row the selection stays put.
    for (std::int64_t row = target; row <= last && !chosen; ++row) {
      if (palette_row_selectable(state, static_cast<std::size_t>(row))) chosen = static_cast<std::size_t>(row);
    }
    for (std::int64_t row = target - 1; row >= 0 && !chosen; --row) {
      if (palette_row_selectable(state, static_cast<std::size_t>(row))) chosen = static_cast<std::size_t>(row);
    }
    if (chosen) state.selected = *chosen;
  }
  // At least one visible row is assumed, since with 0 the scroll would end up one past the
  // selection. With 10 visible rows, selecting row 12 from scroll 0 gives 12 - 10 + 1 = 3, which
  // shows rows 3 to 12.
  const std::size_t visible = std::max<std::size_t>(visible_rows, 1);
  if (state.selected < state.scroll) {
    state.scroll = state.selected;
  } else if (state.selected >= state.scroll + visible) {
    state.scroll = state.selected - visible + 1;
  }
  palette_preview_update(state);
}

void palette_preview_update(PaletteState& state) {
  // Clearing first means that every early exit and every section without a preview leaves none
  // behind.
  state.preview.reset();
  const PaletteEntry* entry = palette_selected_entry(state);
  if (!entry || state.sections.empty()) return;
  const PaletteSection section = palette_current_section(state);
  if (section.kind == Kind::SettingValues) {
    // Colours, message layout, bubble style, message density and timestamps preview live.
    constexpr std::uint8_t previewed[] = {0, 2, 3, 6, 7};
    const auto* value = std::get_if<PalettePayload::SetValue>(&entry->payload.kind);
    // The setting's row number decides, not the type of the value, so the same choice under
    // another row is not previewed.
    if (value && std::find(std::begin(previewed), std::end(previewed), section.row) != std::end(previewed)) {
      state.preview = value->choice;
    }
  } else if (section.kind == Kind::Themes) {
    if (const auto* theme = std::get_if<PalettePayload::SetTheme>(&entry->payload.kind)) {
      state.preview = theme->theme;
    }
  }
}

bool palette_entry_eq(const PalettePayload& a, const PalettePayload& b) {
  const auto* file_a = std::get_if<PalettePayload::PickFile>(&a.kind);
  const auto* file_b = std::get_if<PalettePayload::PickFile>(&b.kind);
  if (file_a && file_b) return path_eq(file_a->path, file_b->path);
  const auto* section_a = std::get_if<PalettePayload::OpenSection>(&a.kind);
  const auto* section_b = std::get_if<PalettePayload::OpenSection>(&b.kind);
  if (section_a && section_b) return palette_section_eq(section_a->section, section_b->section);
  return a == b;
}

// Fields that the kind does not carry are ignored even when they differ, which plain equality
// would not do.
bool palette_section_eq(const PaletteSection& a, const PaletteSection& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Search: return a.scope == b.scope;
    case Kind::SettingValues:
    case Kind::CustomValue: return a.row == b.row;
    case Kind::Nickname: return a.person == b.person;
    case Kind::ForwardTo: return a.message == b.message;
    default: return true;
  }
}

namespace {

// The components of a path with empty ones and "." after the first dropped; whether it is
// absolute is kept as a leading empty component.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back({});
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    // "./a" keeps its "." and so differs from "a", while in "/./a" the first piece is the empty
    // one before the slash and the "." is dropped. ".." is kept as an ordinary component.
    if (!part.empty() && (part != "." || (start == 0))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool path_eq(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

}  // namespace ovla::app
