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
// Widths a body keeps lines for (the message area and the measures at other widths); a resize
// through many widths starts again.
constexpr std::size_t max_widths = 4;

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

// Everything the lines of a body depend on besides its text, its mentions and the width: small,
// checked on every use.
struct Dress {
  std::vector<std::string> mention_names;  // "@" + name, in the order of the mentions
  Style text;
  Style mention;
  Style own_mention;
  ServiceId own;  // whose mentions take own_mention
  bool operator==(const Dress&) const = default;
};

Dress dress_of(const AppState& state, const core::MessageRecord& message, const theme::Theme& theme) {
  Dress dress{{}, Style{}.fg(theme.text), Style{}.fg(theme.accent).add(Modifier::Bold), Style{}, state.own_id};
  dress.own_mention = dress.mention.add(Modifier::Reversed);
  dress.mention_names.reserve(message.mentions.size());
  for (const core::MentionRecord& mention : message.mentions)
    dress.mention_names.push_back(mention_text(state, mention.service_id));
  return dress;
}

struct Wrapped {
  Dress dress;
  WrappedLines lines;
};

using Key = std::tuple<std::uint64_t, ServiceId, std::uint8_t>;  // sent_at, sender, emoji mode

}  // namespace

class KeptBody {
 public:
  KeptBody(std::string body, std::vector<core::MentionRecord> mentions, std::uint8_t emoji_mode)
      : body(std::move(body)), mentions(std::move(mentions)), emoji_mode(emoji_mode) {}

  const std::string body;
  const std::vector<core::MentionRecord> mentions;
  const std::uint8_t emoji_mode;
  std::optional<std::size_t> widest_link;  // measured when first asked
  std::map<std::size_t, Wrapped> by_width;
  std::uint64_t used = 0;
};

namespace {

struct Cache {
  std::map<Key, KeptBodyRef> kept;
  std::size_t bytes = 0;
  std::uint64_t clock = 0;
  std::uint64_t made = 0;

  void trim() {
    if (kept.size() <= max_kept && bytes <= max_kept_bytes) return;
    std::vector<std::uint64_t> uses;
    uses.reserve(kept.size());
    for (const auto& [key, entry] : kept) uses.push_back(entry->used);
    std::nth_element(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(uses.size() / 2), uses.end());
    const std::uint64_t cut = uses[uses.size() / 2];
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->second->used < cut) {
        bytes -= it->second->body.size();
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

std::vector<tui::Line> wrap(const KeptBody& kept, const Dress& dress, const AppState& state, std::size_t width) {
  std::vector<std::string> names;  // kept alive for the pieces
  const std::vector<ui::MentionPiece> split = ui::mention_split(kept.body, kept.mentions);
  names.reserve(split.size());
  std::vector<ui::StyledPiece> pieces;
  for (std::size_t k = 0; k < split.size(); ++k) {
    const ui::MentionPiece& piece = split[k];
    if (const auto* person = std::get_if<ServiceId>(&piece)) {
      names.push_back(mention_text(state, *person));
      pieces.push_back({names.back(), *person == dress.own ? dress.own_mention : dress.mention});
    } else {
      std::string_view text = std::get<std::string_view>(piece);
      if (std::optional<std::string> trimmed = paragraph_ends_trimmed(text, k + 1 == split.size())) {
        names.push_back(std::move(*trimmed));
        text = names.back();
      }
      pieces.push_back({text, dress.text});
    }
  }
  return ui::wrap_pieces(pieces, width, kept.emoji_mode);
}

}  // namespace

KeptBodyRef kept_body(const core::MessageRecord& message, std::uint8_t emoji_mode) {
  Cache& c = cache();
  const Key key{message.sent_at, message.sender, emoji_mode};
  ++c.clock;
  const std::string& body = *message.body;
  if (auto found = c.kept.find(key); found != c.kept.end()) {
    KeptBody& kept = *found->second;
    if (kept.body.size() == body.size() && kept.mentions == message.mentions && kept.body == body) {
      kept.used = c.clock;
      return found->second;
    }
    c.bytes -= kept.body.size();
    c.kept.erase(found);
  }
  auto kept = std::make_shared<KeptBody>(body, message.mentions, emoji_mode);
  kept->used = c.clock;
  c.bytes += body.size();
  c.kept.emplace(key, kept);
  c.trim();
  return kept;
}

WrappedLines wrapped_body(KeptBody& kept, const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme) {
  Dress dress = dress_of(state, message, theme);
  if (auto found = kept.by_width.find(width); found != kept.by_width.end()) {
    if (found->second.dress == dress) return found->second.lines;
    kept.by_width.erase(found);
  }
  if (kept.by_width.size() >= max_widths) kept.by_width.clear();
  WrappedBody body{wrap(kept, dress, state, width)};
  for (const tui::Line& line : body.lines) body.widest = std::max(body.widest, line.width());
  auto lines = std::make_shared<const WrappedBody>(std::move(body));
  ++cache().made;
  kept.by_width.emplace(width, Wrapped{std::move(dress), lines});
  return lines;
}

WrappedLines wrapped_body(const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme) {
  return wrapped_body(*kept_body(message, emoji_mode_of(state)), state, message, width, theme);
}

std::size_t widest_link_width(KeptBody& kept) {
  if (kept.widest_link) return *kept.widest_link;
  std::size_t widest = 0;
  for (std::string_view word : words(kept.body)) {
    if (word.find("://") == std::string_view::npos) continue;  // no link without it
    if (ui::link_find(word).empty()) continue;
    widest = std::max(widest, tui::text_width(ui::sanitize_control(word, kept.emoji_mode)));
  }
  kept.widest_link = widest;
  return widest;
}

std::size_t widest_link_width(const core::MessageRecord& message, std::uint8_t emoji_mode) {
  return widest_link_width(*kept_body(message, emoji_mode));
}

std::size_t wrapped_bodies_kept() { return cache().kept.size(); }
std::uint64_t wrapped_bodies_made() { return cache().made; }

void wrapped_bodies_forget() {
  cache().kept.clear();
  cache().bytes = 0;
}

}  // namespace ovla::app::views
