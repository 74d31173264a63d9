/*
 * Turns message bodies, byte counts and play lengths into text ready for display. The body helpers
 * walk the text once, copying or slicing the runs between separators or mentions. Pieces from
 * mention_split and borrowed results from single_line_text refer to the caller's text, which must
 * outlive them. The number helpers format into a fixed local buffer and return a string.
 */
#include "app/ui/text/message_text.hpp"

#include <algorithm>
#include <cstdio>

#include "app/ui/text/sanitize.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::ui {

std::vector<MentionPiece> mention_split(std::string_view body, std::span<const core::MentionRecord> mentions) {
  std::vector<const core::MentionRecord*> ordered;
  ordered.reserve(mentions.size());
  for (const auto& m : mentions) ordered.push_back(&m);
  // At the same start the shorter mention goes first and wins: of {2, 3} and {2, 1} the second is
  // taken, and the first then starts before the cursor. The stable sort lets the earlier of two
  // equal ranges win.
  std::ranges::stable_sort(ordered, [](const core::MentionRecord* a, const core::MentionRecord* b) {
    return a->start != b->start ? a->start < b->start : a->length < b->length;
  });

  std::vector<MentionPiece> pieces;
  std::uint64_t cursor = 0;
  for (const core::MentionRecord* m : ordered) {
    if (cursor >= body.size()) break;
    const std::uint64_t start = m->start;
    // The overflow test comes before the sum below, which could otherwise wrap to a small end and
    // pass the bounds check. A start before the cursor means an overlap with a mention already
    // taken.
    if (m->length == 0 || start > UINT64_MAX - m->length || start < cursor) continue;
    const std::uint64_t end = start + m->length;
    // The bounds are tested first, so the boundary checks get offsets within the body.
    if (end > body.size() || !platform::text::is_char_boundary(body, start) ||
        !platform::text::is_char_boundary(body, end))
      continue;
    if (start > cursor) pieces.emplace_back(body.substr(cursor, start - cursor));
    pieces.emplace_back(m->service_id);
    cursor = end;
  }
  if (cursor < body.size()) pieces.emplace_back(body.substr(cursor));
  return pieces;
}

std::string whitespace_collapse(std::string_view text) {
  std::string out;
  std::size_t word_start = 0;
  // Adds the word that ends here. Neighbouring white space leaves an empty word, which adds
  // nothing, and the space goes in front of later words, so the result neither starts nor ends
  // with one.
  auto flush = [&](std::size_t end) {
    if (end == word_start) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word_start, end - word_start));
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    if (platform::text::is_white_space(d.code_point)) {
      flush(i);
      word_start = i + d.length;
    }
    i += d.length;
  }
  flush(text.size());
  return out;
}

CowText single_line_text(std::string_view text, std::uint8_t emoji_mode) {
  if (text.find_first_of("\r\n") == std::string_view::npos) return sanitize_control(text, emoji_mode);
  std::string joined;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without another break the end is the text's size, and start then moves past it, which ends
    // the loop. Empty stretches between breaks are skipped, so a run of breaks gives one space.
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    if (end > start) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(text.substr(start, end - start));
    }
    start = end + 1;
  }
  CowText sanitised = sanitize_control(joined, emoji_mode);
  // A borrowed result would refer to joined, which ends with this call, so the string itself is
  // moved into the returned text.
  if (sanitised.is_owned()) return sanitised;
  return CowText::owned(std::move(joined));
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger counts stay in TB: 2 to the power of 51 bytes give "2048.0
  // TB".
  while (value >= 1024.0 && unit + 1 < std::size(units)) {
    value /= 1024.0;
    ++unit;
  }
  // printf rounds the exact binary value correctly, ties to even.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f %s", value, units[unit]);
  return buffer;
}

std::string duration_text(std::uint64_t seconds) {
  char buffer[64];
  // The leading number isn't padded, the ones after it are: 65 gives "1:05" and 3600 gives
  // "1:00:00".
  if (seconds < 3600) {
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu:%02llu:%02llu", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  }
  return buffer;
}

}  // namespace ovla::app::ui
