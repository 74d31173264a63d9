/*
 * Draws the welcome pane as one centred block: the art and name on top, a blank row, then the
 * hints. `welcome_lines` picks the hints for the current state, `info_rows` wraps them to the
 * pane, `welcome_layout` chooses the largest size class that fits and how many rows stay, and
 * `welcome_screen` runs these in that order and paints. Wrapping comes before layout because the
 * layout counts rows, not lines. `hits.conversation_list_area` must already hold this frame's
 * value, since the hints depend on it. The size arithmetic stands in both `welcome_layout` and
 * `welcome_screen`, and the two must stay in step.
 */
#include "app/views/welcome.hpp"

#include <algorithm>
#include <cmath>

#include "app/actions/action.hpp"
#include "app/keys/bindings.hpp"
#include "app/state/lookups.hpp"
#include "app/versions/project.hpp"
#include "app/versions/version.hpp"
#include "app/views/art_grids.hpp"
#include "app/views/program_facts.hpp"
#include "platform/tui/block.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

constexpr std::string_view tagline = "unofficial Signal client for the terminal";
constexpr std::string_view wordmark = "ovla";
constexpr double still_phase = 0.35;

// Gives nullopt for default colours and for indices 0–15, whose RGB the terminal's own palette
// decides; the rest of the 256 colours have standard values.
std::optional<ArtRgb> background_rgb(const tui::Colour& colour) {
  if (colour.kind() == tui::Colour::Kind::Rgb) return ArtRgb{colour.red(), colour.green(), colour.blue()};
  if (colour.kind() != tui::Colour::Kind::Indexed || colour.index() < 16) return std::nullopt;
  const int index = colour.index();
  if (index >= 232) {
    // The grey ramp runs from 8 at index 232 to 238 at index 255.
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return ArtRgb{grey, grey, grey};
  }
  static constexpr std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
  // The 6 × 6 × 6 cube has red as its highest digit. Index 110 gives cube 94, digits 2, 3, 4, and
  // so RGB 135, 175, 215.
  const int cube = index - 16;
  return ArtRgb{levels[cube / 36], levels[(cube / 6) % 6], levels[cube % 6]};
}

// Undoes the sRGB gamma, so that the channels can be weighted and summed as light in
// `logo_colouring`.
double linear(std::uint8_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The key text for these actions as they act from `pane`. On nullopt `welcome_lines` leaves the
// whole hint out, so no label stands without its key.
std::optional<std::string> keys_of(const AppState& state, std::initializer_list<ActionKind> kinds, Pane pane) {
  std::vector<Action> actions;
  for (ActionKind kind : kinds) actions.push_back(Action::of(kind));
  return binding_labels(state.bindings, actions, pane);
}

// Every listed row is in one section or another, so this is whether any row is listed at all.
bool any_conversation_listed(const AppState& state) {
  return std::ranges::any_of(state.conversations, [&](const ConversationRow& row) {
    return row_listed(row, state.allowlist_mode, std::nullopt);
  });
}

// The largest k with m < k ≤ n and k + base ≤ height; else m when g + base − 1 ≤ height.
std::optional<std::size_t> lines_fitting(std::size_t n, std::int64_t height, std::int64_t base) {
  // Up to three rows are the least a size class must hold. With n = 6 and base 9, height 13 keeps
  // 4 rows, height 12 keeps 3, and height 11 gives nullopt, which sends `welcome_layout` on to a
  // smaller class.
  const std::size_t m = std::min<std::size_t>(n, 3);
  // `base` includes the blank row above the lines. Without lines that row isn't needed, so g = 0
  // makes the test below ask for one row less.
  const std::int64_t g = n == 0 ? 0 : std::int64_t(m) + 1;
  for (std::size_t k = n; k > m; --k) {
    if (std::int64_t(k) + base <= height) return k;
  }
  if (g + base - 1 <= height) return m;
  return std::nullopt;
}

// The text in rows of at most `width` cells, broken at spaces; a word wider than a row has a row
// of its own (cut where it is drawn).
std::vector<std::string> word_rows(std::string_view text, std::size_t width, std::uint8_t emoji_mode) {
  std::vector<std::string> rows;
  std::string row;
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    // Leading, trailing and doubled spaces make empty words, which are dropped, so a row never
    // starts or ends with a space.
    if (word.empty()) continue;
    if (!row.empty() && std::size_t{art_text_width(row, emoji_mode)} + 1 + art_text_width(word, emoji_mode) <= width) {
      row += ' ';
      row += word;
      continue;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    row = std::string(word);
  }
  // An empty text still gives one empty row; a key line with an empty label therefore keeps its
  // row in `info_rows`.
  if (!row.empty() || rows.empty()) rows.push_back(std::move(row));
  return rows;
}

std::size_t widest_word(std::string_view text, std::uint8_t emoji_mode) {
  std::size_t widest = 0;
  // At width 0 no two words can share a row, so each row is exactly one word.
  for (const std::string& word : word_rows(text, 0, emoji_mode)) {
    widest = std::max<std::size_t>(widest, art_text_width(word, emoji_mode));
  }
  return widest;
}

// One row of the info lines as drawn: a text's row, or a key line's keys and the row of its label
// beside them (keys empty on the label's later rows, or label empty when the label goes below).
struct InfoRow {
  WelcomeLine::Kind kind = WelcomeLine::Kind::Plain;
  std::string keys;
  std::string text;
  std::size_t line = 0;  // the info line it belongs to
};

// The key lines as a table: keys right-aligned in their column with the labels beside them, the
// labels wrapped at words in what the keys leave; when a label's word doesn't fit there, each
// line's label goes below its keys instead.
struct KeyTable {
  bool stacked = false;
  std::size_t key_width = 0;    // the keys' column
  std::size_t label_width = 0;  // the labels' column, its widest row (set once the rows are kept)
  // The 2 is the gap between the columns, or the indent of a label set below its keys.
  std::size_t width() const { return stacked ? std::max(key_width, 2 + label_width) : key_width + 2 + label_width; }
};

struct InfoRows {
  std::vector<InfoRow> rows;
  KeyTable table;
};

// The info lines laid into rows of a pane `width` cells wide, wrapped at words.
InfoRows info_rows(const std::vector<WelcomeLine>& lines, std::size_t width, std::uint8_t emoji_mode) {
  InfoRows out;
  KeyTable& table = out.table;
  std::size_t label_word = 0;
  for (const WelcomeLine& line : lines) {
    if (line.kind != WelcomeLine::Kind::Keys) continue;
    table.key_width = std::max<std::size_t>(table.key_width, art_text_width(line.text, emoji_mode));
    label_word = std::max(label_word, widest_word(line.label, emoji_mode));
  }
  // Example: in 20 cells with keys 10 wide, 8 cells are left beside them. "keybindings" needs 11,
  // so every key line is stacked and the labels get 18 cells. The comparison before the
  // subtraction keeps the unsigned value from wrapping in a narrow pane.
  const std::size_t beside = width > table.key_width + 2 ? width - table.key_width - 2 : 0;
  table.stacked = label_word > beside;
  const std::size_t label_room = table.stacked ? (width > 2 ? width - 2 : 0) : beside;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const WelcomeLine& line = lines[i];
    if (line.kind != WelcomeLine::Kind::Keys) {
      for (std::string& row : word_rows(line.text, width, emoji_mode)) out.rows.push_back({line.kind, "", row, i});
      continue;
    }
    std::vector<std::string> label = word_rows(line.label, label_room, emoji_mode);
    if (table.stacked) out.rows.push_back({line.kind, line.text, "", i});
    for (std::size_t r = 0; r < label.size(); ++r) {
      // The keys go only on the first row of the label. Each row carries the index `i`, by which
      // `welcome_screen` later finds the rows that belong together.
      out.rows.push_back({line.kind, r == 0 && !table.stacked ? line.text : "", std::move(label[r]), i});
    }
  }
  return out;
}

}  // namespace

std::optional<LogoColouring> logo_colouring(const AppState& state, const theme::Theme& theme) {
  const std::uint8_t depth = colour_mode_resolve(state);  // 0 truecolor, 1 256, 2 16
  if (depth >= 2 || theme.terminal_palette) return std::nullopt;
  const std::optional<ArtRgb> rgb = background_rgb(theme.background);
  if (!rgb) return std::nullopt;
  // Relative luminance from 0 to 1, with green weighing most. Grey 168 comes to about 0.39 and
  // counts as dark, grey 178 to about 0.45 and counts as light.
  const double luminance = 0.2126 * linear(rgb->r) + 0.7152 * linear(rgb->g) + 0.0722 * linear(rgb->b);
  LogoColouring colouring;
  colouring.light = luminance > 0.4;
  // An indexed background keeps the art in palette indices even at truecolor depth.
  colouring.palette_256 = theme.background.kind() == tui::Colour::Kind::Indexed || depth == 1;
  colouring.background = *rgb;
  return colouring;
}

std::vector<WelcomeLine> welcome_lines(const AppState& state, bool list_drawn) {
  using K = WelcomeLine::Kind;
  // The order is also the priority: the layout keeps rows from the top, so the hints at the end
  // are the first to go in a low pane.
  std::vector<WelcomeLine> lines;
  if (!state.signal_backend) lines.push_back({K::Plain, "demo · fake contacts, nothing is sent", ""});
  const bool loading = state.snapshot_pending;
  // An empty list says nothing while the snapshot is pending, so "No conversations yet" waits
  // until loading is over.
  const bool none = !loading && !any_conversation_listed(state);
  if (loading) {
    lines.push_back({K::Plain, "Loading…", ""});
  } else if (none) {
    lines.push_back({K::Plain, "No conversations yet", ""});
  }
  if (const auto latest = update_notice_version(state)) {
    lines.push_back({K::Notice, "ovla " + version_fmt(*latest) + " is available", ""});
  }
  if (!loading && !none) {
    // These keys are looked up for the input pane whatever has the focus; the two general hints at
    // the end use the pane that really has it.
    if (auto keys = keys_of(state, {ActionKind::ConversationNext, ActionKind::ConversationPrevious}, Pane::Input)) {
      lines.push_back({K::Keys, std::move(*keys), "choose a chat"});
    }
    if (list_drawn) {
      if (auto keys = keys_of(state, {ActionKind::FocusInput}, Pane::ConversationList)) {
        lines.push_back({K::Keys, std::move(*keys), state.settings.mouse ? "open it, or click one" : "open it"});
      }
    }
  }
  // The keys reach the pane the focus acts from: the list's focus falls back to the input once a
  // frame is drawn without the list, and that frame's report asks for no frame of its own.
  const Pane focus = state.focus == Pane::ConversationList && !list_drawn ? Pane::Input : state.focus;
  if (auto keys = keys_of(state, {ActionKind::PaletteOpen}, focus)) {
    lines.push_back({K::Keys, std::move(*keys), "command palette"});
  }
  if (auto keys = keys_of(state, {ActionKind::PaletteKeys}, focus)) {
    lines.push_back({K::Keys, std::move(*keys), "keybindings"});
  }
  return lines;
}

WelcomeLayout welcome_layout(std::uint16_t width, std::uint16_t height, std::size_t lines, bool coloured) {
  const std::int64_t W = width;
  const std::int64_t H = height;
  const std::int64_t T = static_cast<std::int64_t>(tagline.size());  // 41 cells
  // Rows the stacked logo takes besides the name: 13 of scene and a blank one, plus a blank, the
  // tagline and the version when the 41-cell tagline fits.
  const std::int64_t K = T <= W ? 17 : 14;
  const std::int64_t wo = static_cast<std::int64_t>(wordmark.size());
  struct Candidate {
    WelcomeClass size;
    bool allowed;
    std::int64_t base;
  };
  const bool narrow = wo + 12 > W;
  // Width of the small logo's block: 53 cells with the tagline beside it, 16 with just the word,
  // or 9 when the word has to go below.
  const std::int64_t q = narrow ? 9 : (T + 12 <= W ? T : wo) + 12;
  // Each base is the art's height plus one blank row, that is `hc` + 1 in `welcome_screen`. The
  // order is the preference, as the first class that fits wins. The large classes need `coloured`,
  // which lets `welcome_screen` dereference its colouring there.
  const Candidate candidates[] = {
      {WelcomeClass::LogoBeside, coloured && W >= std::max<std::int64_t>(T, 46) + 44, 14},
      {WelcomeClass::LogoAboveScale2, coloured && W >= 46, K + 8},
      {WelcomeClass::LogoAboveScale1, coloured && W >= 40, K + 5},
      {WelcomeClass::SmallLogo, W >= q, narrow ? 11 : 9},
      {WelcomeClass::WordOnly, W >= wo, 2},
  };
  for (const Candidate& candidate : candidates) {
    if (!candidate.allowed) continue;
    // Example: 60 × 30 cells, coloured, 6 rows. The logo beside the name needs 90 columns; above
    // it at scale 2 the base is 25, so 5 rows stay. At height 27 not even 3 would fit, and scale 1
    // with base 22 keeps 5.
    if (const auto kept = lines_fitting(lines, H, candidate.base)) return {candidate.size, *kept};
  }
  // The last resort for a pane too small for every class: the word, a blank row and what is left.
  // Height 4 with 6 rows keeps 2, and heights below 2 clamp to none.
  return {WelcomeClass::WordOnly, static_cast<std::size_t>(std::clamp<std::int64_t>(H - 2, 0, std::int64_t(lines)))};
}

void welcome_screen(tui::Buffer& buffer, const tui::Rect& pane, const AppState& state, const ViewContext& context,
                    Pane effective_focus, HitAreas& hits) {
  const theme::Theme& theme = context.theme;
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(effective_focus == Pane::Messages ? theme.border_active : theme.border);
  block.render(pane, buffer);
  const tui::Rect inner = block.inner(pane);
  const int x = inner.x;
  const int y = inner.y;
  const int W = inner.width;
  const int H = inner.height;

  const std::optional<LogoColouring> colouring = logo_colouring(state, theme);
  const std::uint8_t emoji_mode = emoji_mode_of(state);
  // The lines wrap at words; the rows they take are what the layout counts, and only whole lines
  // are kept (a line cut after its first row would say half of what it says).
  InfoRows info = info_rows(welcome_lines(state, hits.conversation_list_area.has_value()), inner.width, emoji_mode);
  std::vector<InfoRow>& lines = info.rows;
  const WelcomeLayout layout = welcome_layout(inner.width, inner.height, lines.size(), colouring.has_value());
  std::size_t kept = std::min(lines.size(), layout.kept_lines);
  while (kept > 0 && kept < lines.size() && lines[kept].line == lines[kept - 1].line) --kept;
  lines.resize(kept);

  const int T = static_cast<int>(tagline.size());
  const int K = T <= W ? 17 : 14;
  const int wo = static_cast<int>(wordmark.size());
  const bool narrow = wo + 12 > W;
  const int q = narrow ? 9 : (T + 12 <= W ? T : wo) + 12;
  int wc = wo;
  int hc = 1;
  // `wc` and `hc` are the block's width and height without the info rows. A change here needs the
  // matching change to the candidates in `welcome_layout`, or the rows counted there no longer
  // fit.
  switch (layout.size) {
    case WelcomeClass::LogoBeside:
      wc = std::max(T, 46) + 44;
      hc = 13;
      break;
    case WelcomeClass::LogoAboveScale2:
      wc = std::max(46, 40);
      hc = K + 7;
      break;
    case WelcomeClass::LogoAboveScale1:
      wc = std::max(23, 40);
      hc = K + 4;
      break;
    case WelcomeClass::SmallLogo:
      wc = q;
      hc = narrow ? 10 : 8;
      break;
    case WelcomeClass::WordOnly:
      wc = wo;
      hc = 1;
      break;
  }
  const int r = lines.empty() ? 0 : static_cast<int>(lines.size()) + 1;
  // The art and the rows are centred as one block; the clamp to 0 pins an oversized block to the
  // top left instead of moving it over the border.
  const int y0 = y + std::max(H - hc - r, 0) / 2;
  const int x0 = x + std::max(W - wc, 0) / 2;

  Style muted = Style{}.fg(theme.text_muted);
  if (theme.terminal_palette) muted = muted.add(Modifier::Dim);
  const Style name_style = Style{}.fg(theme.primary).add(Modifier::Bold);
  const std::string version = "v" + std::string(program_version());
  const int version_width = art_text_width(version, emoji_mode_of(state));
  const int right = x + W;
  auto centred = [&](int width) { return x + std::max(W - width, 0) / 2; };
  const double phase = context.animation_phase.value_or(still_phase);

  switch (layout.size) {
    case WelcomeClass::LogoBeside: {
      art_blit(buffer, inner, x0, y0, welcome_scene(*colouring, phase), theme.background);
      // The scene is 40 columns wide and 4 stay free, hence 44. The name fills 7 rows from the
      // second one, which leaves a blank row above the tagline.
      art_blit(buffer, inner, x0 + 44, y0 + 1, name_banner(*colouring, 2), theme.background);
      art_text_at(buffer, inner, x0 + 44, y0 + 9, tagline, muted, emoji_mode_of(state));
      if (x0 + 44 + version_width <= right)
        art_text_at(buffer, inner, x0 + 44, y0 + 10, version, muted, emoji_mode_of(state));
      break;
    }
    case WelcomeClass::LogoAboveScale2:
    case WelcomeClass::LogoAboveScale1: {
      const std::uint16_t scale = layout.size == WelcomeClass::LogoAboveScale2 ? 2 : 1;
      art_blit(buffer, inner, centred(40), y0, welcome_scene(*colouring, phase), theme.background);
      const ArtGrid banner = name_banner(*colouring, scale);
      art_blit(buffer, inner, centred(banner.width), y0 + 14, banner, theme.background);
      // The same condition that chose K = 17: without room for the tagline no rows were reserved,
      // so the version is left out as well.
      if (T <= W) {
        const int row = y0 + 14 + banner.height + 1;
        art_text_at(buffer, inner, centred(T), row, tagline, muted, emoji_mode_of(state));
        const int vx = centred(version_width);
        if (vx + version_width <= right) art_text_at(buffer, inner, vx, row + 1, version, muted, emoji_mode_of(state));
      }
      break;
    }
    case WelcomeClass::SmallLogo: {
      art_blit(buffer, inner, x0, y0, logo_art(theme), theme.background);
      if (!narrow) {
        art_text_at(buffer, inner, x0 + 12, y0 + 3, wordmark, name_style, emoji_mode_of(state));
        // Below 53 columns the block was measured for the word alone, so the tagline and the
        // version are both dropped.
        if (x0 + 12 + T <= right) {
          art_text_at(buffer, inner, x0 + 12, y0 + 4, tagline, muted, emoji_mode_of(state));
          if (x0 + 12 + version_width <= right)
            art_text_at(buffer, inner, x0 + 12, y0 + 5, version, muted, emoji_mode_of(state));
        }
      } else {
        art_text_at(buffer, inner, centred(wo), y0 + 9, wordmark, name_style, emoji_mode_of(state));
      }
      break;
    }
    case WelcomeClass::WordOnly: art_text_at(buffer, inner, x0, y0, wordmark, name_style, emoji_mode_of(state)); break;
  }

  // The table is as wide as the key lines kept.
  KeyTable& table = info.table;
  // Measured again over the kept rows, since a dropped line may have had the widest keys or label
  // and would push the table off centre. `stacked` stays as it was, because the rows were built
  // for it.
  table.key_width = 0;
  table.label_width = 0;
  for (const InfoRow& line : lines) {
    if (line.kind != WelcomeLine::Kind::Keys) continue;
    table.key_width = std::max<std::size_t>(table.key_width, art_text_width(line.keys, emoji_mode));
    table.label_width = std::max<std::size_t>(table.label_width, art_text_width(line.text, emoji_mode));
  }
  const int table_x = x + static_cast<int>(std::max<std::int64_t>(W - std::int64_t(table.width()), 0) / 2);
  const int label_x = table_x + static_cast<int>(table.stacked ? 2 : table.key_width + 2);
  int row = y0 + hc + 1;
  for (const InfoRow& line : lines) {
    if (row >= y + H) break;
    switch (line.kind) {
      case WelcomeLine::Kind::Plain:
        art_text_at(buffer, inner, centred(art_text_width(line.text, emoji_mode)), row, line.text, muted, emoji_mode);
        break;
      case WelcomeLine::Kind::Notice:
        art_text_at(buffer, inner, centred(art_text_width(line.text, emoji_mode)), row, line.text,
                    Style{}.fg(theme.accent), emoji_mode);
        break;
      case WelcomeLine::Kind::Keys: {
        if (!line.keys.empty()) {
          const std::size_t w = art_text_width(line.keys, emoji_mode);
          // Padding on the left aligns the keys to the right edge of their column; stacked keys
          // start flush at the left.
          std::string keys(!table.stacked && table.key_width > w ? table.key_width - w : 0, ' ');
          keys += line.keys;
          art_text_at(buffer, inner, table_x, row, keys, Style{}.fg(theme.text), emoji_mode);
        }
        if (!line.text.empty()) art_text_at(buffer, inner, label_x, row, line.text, muted, emoji_mode);
        break;
      }
    }
    ++row;
  }

  // True only when a scene that moves with the phase was drawn and a phase was given. The small
  // logo and the word don't depend on time.
  hits.welcome_animating = (layout.size == WelcomeClass::LogoBeside || layout.size == WelcomeClass::LogoAboveScale2 ||
                            layout.size == WelcomeClass::LogoAboveScale1) &&
                           colouring && context.animation_phase.has_value();
}

}  // namespace ovla::app::views
