#include "app/views/wrapped_bodies.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "app/state/lookups.hpp"
#include "app/ui/bubbles/wrap.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

namespace tui = platform::tui;
using tui::Modifier;
using tui::Style;

// Kept bodies: beyond either bound the least recently used half goes.
constexpr std::size_t max_kept = 4096;
constexpr std::size_t max_kept_bytes = 64u << 20;

// The length of `text` without the trailing white space that is drawn as blank cells (a tab is
// drawn as a space; other control characters are drawn as U+FFFD and stay).
std::size_t shown_space_trimmed_len(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && !platform::text::is_char_boundary(text, start)) --start;
    const platform::text::Decoded d = platform::text::decode_at(text, start);
    const char32_t c = d.code_point;
    const bool control = (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F);
    if (!d.valid || start + d.length != end || control || !platform::text::is_white_space(c)) break;
    end = start;
  }
  return end;
}

// White space that ends a paragraph never shows (a closed line loses it), but when it overflows a
// full line the wrapper closes that line and then adds an empty one. Dropping it first keeps every
// message, and so every bubble, free of such an empty row; the measure and the drawing both see
// the same lines. `last` marks the piece that ends the body.
std::optional<std::string> paragraph_ends_trimmed(std::string_view text, bool last) {
  std::string out;
  bool changed = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view part =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    const bool ends_paragraph = feed != std::string_view::npos || last;
    const std::size_t keep = ends_paragraph ? shown_space_trimmed_len(part) : part.size();
    changed = changed || keep != part.size();
    out.append(part.substr(0, keep));
    if (feed == std::string_view::npos) break;
    out.push_back('\n');
    start = feed + 1;
  }
  if (!changed) return std::nullopt;
  return out;
}

// The words of `text` split at Unicode white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const platform::text::Decoded d = platform::text::decode_at(text, i);
    const std::size_t next = i + d.length;
    const bool space = platform::text::is_white_space(d.code_point);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i = next;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

// "@" and the person's name as shown.
std::string mention_text(const AppState& state, const ServiceId& person) {
  std::string text = "@";
  text += recipient_display_name(state, person);
  return text;
}

// Everything the lines of a body depend on besides its message and width.
struct Inputs {
  std::string body;
  std::vector<core::MentionRecord> mentions;
  std::vector<std::string> mention_names;  // "@" + name, in the order of `mentions`
  Style text;
  Style mention;
  Style own_mention;
  bool operator==(const Inputs&) const = default;
};

struct Kept {
  Inputs inputs;
  WrappedLines lines;
  std::uint64_t used = 0;
};

using Key = std::tuple<std::uint64_t, ServiceId, std::size_t, std::uint8_t>;  // sent_at, sender, width, emoji mode

struct Cache {
  std::map<Key, Kept> kept;
  std::size_t bytes = 0;
  std::uint64_t clock = 0;
  std::uint64_t made = 0;

  void trim() {
    if (kept.size() <= max_kept && bytes <= max_kept_bytes) return;
    std::vector<std::uint64_t> uses;
    uses.reserve(kept.size());
    for (const auto& [key, entry] : kept) uses.push_back(entry.used);
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 2), uses.end());
    const std::uint64_t cut = uses[uses.size() / 2];
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->second.used < cut) {
        bytes -= it->second.inputs.body.size();
        it = kept.erase(it);
      } else {
        ++it;
      }
    }
  }
};

Cache& cache() {
  static Cache instance;
  return instance;
}

Inputs inputs_of(const AppState& state, const core::MessageRecord& message, const theme::Theme& theme) {
  Inputs inputs{
      *message.body, message.mentions, {}, Style{}.fg(theme.text), Style{}.fg(theme.accent).add(Modifier::Bold),
      Style{}};
  inputs.own_mention = inputs.mention.add(Modifier::Reversed);
  inputs.mention_names.reserve(message.mentions.size());
  for (const core::MentionRecord& mention : message.mentions)
    inputs.mention_names.push_back(mention_text(state, mention.service_id));
  return inputs;
}

// Cheap check before the full comparison: the body is the one thing that can be large.
bool same_inputs(const Inputs& kept, const core::MessageRecord& message, const AppState& state,
                 const theme::Theme& theme) {
  if (kept.body.size() != message.body->size() || kept.mentions != message.mentions) return false;
  if (kept.text != Style{}.fg(theme.text) || kept.mention != Style{}.fg(theme.accent).add(Modifier::Bold)) return false;
  for (std::size_t i = 0; i < message.mentions.size(); ++i) {
    if (kept.mention_names[i] != mention_text(state, message.mentions[i].service_id)) return false;
  }
  return kept.body == *message.body;
}

std::vector<tui::Line> wrap(const Inputs& inputs, const AppState& state, std::size_t width, std::uint8_t emoji_mode) {
  std::vector<std::string> names;  // kept alive for the pieces
  const std::vector<ui::MentionPiece> split = ui::mention_split(inputs.body, inputs.mentions);
  names.reserve(split.size());
  std::vector<ui::StyledPiece> pieces;
  for (std::size_t k = 0; k < split.size(); ++k) {
    const ui::MentionPiece& piece = split[k];
    if (const auto* person = std::get_if<ServiceId>(&piece)) {
      names.push_back(mention_text(state, *person));
      pieces.push_back({names.back(), *person == state.own_id ? inputs.own_mention : inputs.mention});
    } else {
      std::string_view text = std::get<std::string_view>(piece);
      if (std::optional<std::string> trimmed = paragraph_ends_trimmed(text, k + 1 == split.size())) {
        names.push_back(std::move(*trimmed));
        text = names.back();
      }
      pieces.push_back({text, inputs.text});
    }
  }
  return ui::wrap_pieces(pieces, width, emoji_mode);
}

}  // namespace

WrappedLines wrapped_body(const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme) {
  Cache& c = cache();
  const std::uint8_t emoji_mode = emoji_mode_of(state);
  const Key key{message.sent_at, message.sender, width, emoji_mode};
  ++c.clock;
  if (auto found = c.kept.find(key); found != c.kept.end()) {
    if (same_inputs(found->second.inputs, message, state, theme)) {
      found->second.used = c.clock;
      return found->second.lines;
    }
    c.bytes -= found->second.inputs.body.size();
    c.kept.erase(found);
  }
  Inputs inputs = inputs_of(state, message, theme);
  WrappedBody body{wrap(inputs, state, width, emoji_mode)};
  for (const tui::Line& line : body.lines) body.widest = std::max(body.widest, line.width());
  auto lines = std::make_shared<const WrappedBody>(std::move(body));
  ++c.made;
  c.bytes += inputs.body.size();
  c.kept.emplace(key, Kept{std::move(inputs), lines, c.clock});
  c.trim();
  return lines;
}

namespace {

struct Widest {
  std::string body;
  std::size_t width = 0;
};

struct WidestLinks {
  std::map<Key, Widest> kept;
  std::size_t bytes = 0;
};

WidestLinks& widest_links() {
  static WidestLinks instance;
  return instance;
}

}  // namespace

std::size_t widest_link_width(const core::MessageRecord& message, std::uint8_t emoji_mode) {
  auto& [kept, bytes] = widest_links();
  const Key key{message.sent_at, message.sender, 0, emoji_mode};
  const std::string& body = *message.body;
  if (auto found = kept.find(key); found != kept.end() && found->second.body == body) return found->second.width;
  std::size_t widest = 0;
  for (std::string_view word : words(body)) {
    if (word.find("://") == std::string_view::npos) continue;  // no link without it
    if (ui::link_find(word).empty()) continue;
    widest = std::max(widest, tui::text_width(ui::sanitize_control(word, emoji_mode)));
  }
  if (kept.size() >= max_kept || bytes + body.size() > max_kept_bytes) {
    kept.clear();
    bytes = 0;
  }
  Widest& slot = kept[key];
  bytes = bytes - slot.body.size() + body.size();
  slot = Widest{body, widest};
  return widest;
}

std::size_t wrapped_bodies_kept() { return cache().kept.size(); }
std::uint64_t wrapped_bodies_made() { return cache().made; }

void wrapped_bodies_forget() {
  cache().kept.clear();
  cache().bytes = 0;
  widest_links() = WidestLinks{};
}

}  // namespace ovla::app::views
