/*
 * Turns one message into styled lines fitted to a width: the quote, then the body or the deleted
 * notice, then for each attachment its picture room, its file or voice line and any transcript.
 * message_lines drives this and collects the result in ContentLines, which keeps lines before the
 * body, the shared wrapped body and lines after it apart but numbers them as one sequence.
 * Pictures are not drawn here: blank lines hold their room, and an image slot records where it
 * begins. Lines must be pushed in display order, since a slot's position is the line count at that
 * moment.
 */
#include "app/views/content_lines.hpp"

#include "app/views/wrapped_bodies.hpp"

#include <algorithm>
#include <cstdio>

#include "app/state/lookups.hpp"
#include "app/ui/bubbles/wrap.hpp"
#include "app/ui/text/message_text.hpp"
#include "app/ui/text/sanitize.hpp"
#include "core/files/file_names.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Muted DIM: only with the terminal palette.
Style muted_dim(const theme::Theme& theme, Style s) { return theme.terminal_palette ? s.add(Modifier::Dim) : s; }

// Null unless the status is Downloaded. The pointer refers into the record, so it must not outlive
// it.
const std::string* downloaded_path(const core::AttachmentRecord& a) {
  const auto* d = std::get_if<core::AttachmentStatus::Downloaded>(&a.status.kind);
  return d ? &d->path : nullptr;
}

// The size and download state parts of a file line.
std::string size_part(const core::AttachmentRecord& a) { return a.size ? " · " + ui::size_text(*a.size) : ""; }

// The order of the tests matters: a finished download shows no state at all, and a running one
// hides an earlier failure, so a retry reads as downloading.
std::string state_part(const core::AttachmentRecord& a, bool downloading) {
  if (downloaded_path(a)) return "";
  if (downloading) return " · downloading…";
  if (std::holds_alternative<core::AttachmentStatus::Failed>(a.status.kind)) return " · download failed (d)";
  return " · not downloaded (d)";
}

// One cell per level. Level 0 gives the lowest block, U+2581, and 7 gives the last byte 0x88, the
// full block, which is also what larger levels draw; without that cap they would run on into
// unrelated characters.
std::string bar_text(std::span<const std::uint8_t> levels) {
  std::string out;
  for (std::uint8_t v : levels) {
    if (v >= 8) {
      out += "█";
    } else {
      // U+2581 + v: E2 96 81+v.
      out += "\xE2\x96";
      out += static_cast<char>(0x81 + v);
    }
  }
  return out;
}

void voice_line(ContentLines& lines, const AppState& state, const core::MessageRecord& message, std::size_t position,
                const core::AttachmentRecord& a, bool downloading, std::size_t width, const theme::Theme& theme) {
  const std::vector<std::uint8_t> levels = voice_levels(a);
  const std::size_t n = levels.size();
  const std::string d = a.duration_secs ? ui::duration_text(*a.duration_secs) : "0:00";
  const Style muted = muted_dim(theme, Style{}.fg(theme.text_muted));
  const auto& playing = state.now_playing;
  // The attachment's position is part of the match, so of two voice notes in one message only the
  // one playing shows progress.
  const bool is_playing = playing && playing->key.message.sent_at == message.sent_at &&
                          playing->key.message.sender == message.sender && playing->key.index == position;
  if (is_playing) {
    // A negative position is raised to 0 before the cast, which would otherwise turn it into a
    // huge unsigned number.
    const std::uint64_t e = static_cast<std::uint64_t>(std::max<std::int64_t>(playing->position.count(), 0) / 1000);
    const std::string prefix = "■ " + ui::duration_text(e) + " / " + d + " ";
    std::size_t played = 0;
    if (a.duration_secs && *a.duration_secs > 0) {
      const std::uint64_t s = *a.duration_secs;
      // The share of bars already played, rounded down: 16 bars of a 30 second note at 12 seconds
      // give 16 * 12 / 30 = 6. The min keeps a position past the stated duration at n.
      played = static_cast<std::size_t>(n * std::min(s, e) / s);
    } else {
      // Without a duration there is no share to show, so the bars fill by one each second and
      // start over: with 16 bars, second 16 shows all of them and second 17 none.
      played = static_cast<std::size_t>(e % (n + 1));
    }
    played = std::min(played, n);
    const std::string done = bar_text(std::span(levels).first(played));
    const std::string rest = bar_text(std::span(levels).subspan(played));
    const std::string full = prefix + done + rest + " · playing";
    // Truncation works on the plain text, so a line that is too wide loses its separate styles and
    // is drawn in one colour.
    if (tui::text_width(full) > width) {
      lines.emplace_back(ui::truncate_to_width(full, width).to_string(), Style{}.fg(theme.accent));
      return;
    }
    tui::Line line;
    line.push({prefix, Style{}.fg(theme.accent).add(Modifier::Bold)});
    if (!done.empty()) line.push({done, Style{}.fg(theme.accent)});
    if (!rest.empty()) line.push({rest, muted});
    line.push({" · playing", Style{}.fg(theme.accent)});
    lines.push_back(std::move(line));
    return;
  }
  const std::string prefix = "▶ " + d + " ";
  const std::string bars = bar_text(levels);
  const std::string tail = size_part(a) + state_part(a, downloading);
  const std::string full = prefix + bars + tail;
  if (tui::text_width(full) > width) {
    lines.emplace_back(ui::truncate_to_width(full, width).to_string(), Style{}.fg(theme.secondary));
    return;
  }
  tui::Line line;
  line.push({prefix, Style{}.fg(theme.secondary)});
  line.push({bars, downloaded_path(a) ? Style{}.fg(theme.accent) : muted});
  line.push({tail, muted});
  lines.push_back(std::move(line));
}

// A transcript that is there wins over a running transcription; with neither, no line is added.
// The text and its source are wrapped together as two pieces, so the source follows the last word
// but keeps its own style.
void transcript_lines(ContentLines& lines, const core::AttachmentRecord& a, bool transcribing, std::size_t width,
                      const theme::Theme& theme, std::uint8_t emoji_mode) {
  if (a.transcript && !a.transcript->empty()) {
    const std::string collapsed = ui::whitespace_collapse(*a.transcript);
    const std::string text = "❝" + ui::sanitize_control(collapsed, emoji_mode).to_string() + "❞";
    std::string source;
    if (a.transcript_source) source = " [" + std::string(core::transcript_source_text(*a.transcript_source)) + "]";
    std::vector<ui::StyledPiece> pieces{{text, Style{}.fg(theme.text).add(Modifier::Italic)}};
    if (!source.empty()) pieces.push_back({source, muted_dim(theme, Style{}.fg(theme.text_muted))});
    for (tui::Line& line : ui::wrap_pieces(pieces, width, emoji_mode)) lines.push_back(std::move(line));
    return;
  }
  if (transcribing) {
    lines.emplace_back(ui::truncate_to_width("❝transcribing…", width).to_string(),
                       muted_dim(theme, Style{}.fg(theme.text_muted).add(Modifier::Italic)));
  }
}

// Cells of a picture of w × h pixels that fits C columns and R rows of cw × ch pixel cells.
// Products are taken in 128 bits so that no stored size can overflow them.
std::pair<std::uint16_t, std::uint16_t> image_cells(std::uint64_t w, std::uint64_t h, std::uint64_t cw,
                                                    std::uint64_t ch, std::uint64_t columns, std::uint64_t rows) {
  using u128 = unsigned __int128;
  u128 px_w = 0;
  u128 px_h = 0;
  // Compares the picture's aspect ratio with that of the room, cross-multiplied to stay in whole
  // numbers. With 40 columns and 14 rows of 10 × 20 pixels the room is 400 × 280: a picture of
  // 1600 × 400 is bound by the width and becomes 400 × 100, or 40 × 5 cells; one of 800 × 600 is
  // bound by the height and becomes 373 × 280, or 38 × 14 cells. Small pictures are scaled up the
  // same way. Both w and h must be nonzero, as either may be the divisor.
  if (u128{w} * rows * ch >= u128{h} * cw * columns) {
    px_w = u128{cw} * columns;
    px_h = (u128{h} * cw * columns + w / 2) / w;
  } else {
    px_h = u128{rows} * ch;
    px_w = (u128{w} * rows * ch + h / 2) / h;
  }
  // Rounds up, so a partly covered cell is counted. A very flat or narrow picture can round to 0
  // pixels on its short side and still gets one cell.
  u128 c = (px_w + cw - 1) / cw;
  u128 r = (px_h + ch - 1) / ch;
  c = std::min<u128>(c, columns);
  r = std::min<u128>(r, rows);
  if (c == 0) c = 1;
  if (r == 0) r = 1;
  return {static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(r)};
}

}  // namespace

// A stored waveform gives its first 16 levels, or fewer if it is shorter. Without one the bars are
// made up from the attachment's id, so they say nothing about the sound but stay the same from
// frame to frame. The result is never empty.
std::vector<std::uint8_t> voice_levels(const core::AttachmentRecord& a) {
  if (a.waveform && !a.waveform->empty()) {
    const std::size_t n = std::min<std::size_t>(a.waveform->size(), 16);
    return std::vector<std::uint8_t>(a.waveform->begin(), a.waveform->begin() + static_cast<std::ptrdiff_t>(n));
  }
  std::uint64_t seed = 0xcbf29ce484222325ULL;
  // Folds every byte of the id into the seed; the unsigned products wrap around, which is intended
  // in this kind of mixing.
  for (unsigned char c : a.backend_id) {
    seed ^= c;
    seed *= 0x100000001b3ULL;
  }
  std::vector<std::uint8_t> levels;
  std::uint64_t state = seed;
  for (int i = 0; i < 16; ++i) {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    // Made-up levels lie between 1 and 7, and the two ends are then held to 3 at most, so the
    // shape starts and ends low.
    levels.push_back(static_cast<std::uint8_t>(z % 7 + 1));
  }
  levels.front() = std::min<std::uint8_t>(levels.front(), 3);
  levels.back() = std::min<std::uint8_t>(levels.back(), 3);
  return levels;
}

std::size_t ContentLines::size() const { return head_.size() + (body_ ? body_->lines.size() : 0) + tail_.size(); }

// Takes off the length of each part in turn. With 1 line before the body, 3 in it and 2 after, k =
// 3 becomes 2, the body's last line, and is served from the changed copy if there is one; k = 4
// becomes 3, then 0, the first line after the body. There is no range check: k must be below
// size().
const tui::Line& ContentLines::operator[](std::size_t k) const {
  if (k < head_.size()) return head_[k];
  k -= head_.size();
  if (body_) {
    const std::size_t n = body_->lines.size();
    if (k + 1 == n && body_last_) return *body_last_;
    if (k < n) return body_->lines[k];
    k -= n;
  }
  return tail_[k];
}

// The wrapped body is shared, so its last line is copied on the first call and later calls return
// that same copy. Writing into the body itself would change what other holders of it see.
tui::Line& ContentLines::back() {
  if (!tail_.empty()) return tail_.back();
  if (body_ && !body_->lines.empty()) {
    if (!body_last_) body_last_ = body_->lines.back();
    return *body_last_;
  }
  return head_.back();
}

// Whether a body has been appended decides the side, so pushing keeps display order without the
// caller saying where a line belongs.
void ContentLines::push_back(tui::Line line) { (body_ ? tail_ : head_).push_back(std::move(line)); }

void ContentLines::append_body(WrappedLines body) {
  if (body_) {
    // A second body: this one's lines become the content's own.
    for (std::size_t k = 0; k < body->lines.size(); ++k) tail_.push_back(body->lines[k]);
    return;
  }
  body_ = std::move(body);
}

std::size_t ContentLines::widest() const {
  std::size_t widest = 0;
  for (const tui::Line& line : head_) widest = std::max(widest, line.width());
  // The body's stored width holds only while its last line is untouched. Once that line has a
  // changed copy the old one may have been the widest, so the body is measured again with the copy
  // in its place.
  if (body_ && !body_last_) {
    widest = std::max(widest, body_->widest);
  } else if (body_) {
    for (std::size_t k = 0; k + 1 < body_->lines.size(); ++k) widest = std::max(widest, body_->lines[k].width());
    widest = std::max(widest, body_last_->width());
  }
  for (const tui::Line& line : tail_) widest = std::max(widest, line.width());
  return widest;
}

std::vector<tui::Line> ContentLines::to_vector() const {
  std::vector<tui::Line> out;
  out.reserve(size());
  for (std::size_t k = 0; k < size(); ++k) out.push_back((*this)[k]);
  return out;
}

// Copying keeps the order of the lines, so each slot's first_line still points at the right one.
MessageContent message_content_lines(const AppState& state, const core::MessageRecord& message, std::size_t width,
                                     const ViewContext& context) {
  MessageLines content = message_lines(state, message, width, context);
  return MessageContent{content.lines.to_vector(), std::move(content.image_slots)};
}

MessageLines message_lines(const AppState& state, const core::MessageRecord& message, std::size_t width,
                           const ViewContext& context, KeptBody* body) {
  const theme::Theme& theme = context.theme;
  MessageLines out;
  ContentLines& lines = out.lines;
  const Style quiet = muted_dim(theme, Style{}.fg(theme.text_muted).add(Modifier::Italic));

  if (message.quote) {
    const std::string author =
        ui::sanitize_control(recipient_display_name(state, message.quote->author), emoji_mode_of(state)).to_string();
    const std::string preview = message.quote->preview
                                    ? ui::single_line_text(*message.quote->preview, emoji_mode_of(state)).to_string()
                                    : std::string("…");
    lines.emplace_back(ui::truncate_to_width("▎ " + author + ": " + preview, width).to_string(), quiet);
  }
  if (message.deleted) {
    lines.emplace_back("This message was deleted", quiet);
  } else if (message.body) {
    lines.append_body(body ? wrapped_body(*body, state, message, width, theme)
                           : wrapped_body(state, message, width, theme));
  }

  // Without an image service or a protocol no room is reserved, and pictures appear only as file
  // lines.
  const std::optional<std::uint8_t> protocol =
      context.images ? context.images->inline_image_protocol() : std::optional<std::uint8_t>();
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    const core::AttachmentRecord& a = message.attachments[i];
    const AttachmentKey key{{message.sent_at, message.sender}, i};
    const bool downloading = download_busy(state, key);
    const std::string* path = downloaded_path(a);
    // Room is also kept while the download runs, with no path in the slot yet. Sizes that are
    // absent or zero are turned away because image_cells divides by them.
    if (protocol && core::content_type_is_inline_image(a.content_type) && (path || downloading) && a.width &&
        a.height && *a.width != 0 && *a.height != 0) {
      std::uint64_t max_rows = 14;
      const bool sticker =
          a.content_type == "image/webp" || (message.body && std::string_view(*message.body).starts_with("[sticker]"));
      // Stickers get 8 rows instead of 14, but only without a file name: a named webp file is
      // sized like any other picture.
      if (!a.file_name && sticker) max_rows = 8;
      const std::uint64_t max_columns = std::clamp<std::size_t>(width, 1, 40);
      const tui::Size cell = context.images->cell_pixel_size();
      const auto [columns, rows] = image_cells(*a.width, *a.height, std::max<std::uint16_t>(cell.width, 1),
                                               std::max<std::uint16_t>(cell.height, 1), max_columns, max_rows);
      // The slot must be added before the blank lines, while lines.size() is still the index of
      // the first of them. The blanks are as wide as the picture, so widest() takes it into
      // account.
      out.image_slots.push_back({path ? std::optional<std::string>(*path) : std::nullopt, lines.size(), columns, rows});
      for (std::uint16_t r = 0; r < rows; ++r) lines.emplace_back(std::string(columns, ' '));
    }
    if (!core::attachment_is_voice_note(a)) {
      const std::string name = ui::sanitize_control(attachment_name(a), emoji_mode_of(state)).to_string();
      const std::string text = "📎 " + name + size_part(a) + state_part(a, downloading);
      lines.emplace_back(ui::truncate_to_width(text, width).to_string(), Style{}.fg(theme.secondary));
    } else {
      voice_line(lines, state, message, i, a, downloading, width, theme);
      transcript_lines(lines, a, transcription_busy(state, key), width, theme, emoji_mode_of(state));
    }
  }
  // Reached when nothing above produced a line, so callers can rely on back() having one to
  // return.
  if (lines.empty()) lines.emplace_back("(empty message)", muted_dim(theme, Style{}.fg(theme.text_muted)));
  return out;
}

}  // namespace ovla::app::views
