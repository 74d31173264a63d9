/*
 * Turns styled pieces into lines in stages. wrap_pieces gathers the sanitised text of one
 * paragraph together with the byte ranges of its styles, and wrap_paragraph cuts that text into
 * runs and, through word_tokens, into tokens. LineFiller then picks the line breaks, knowing
 * nothing of styles, and returns byte ranges. Last, the style ranges are clipped to each line to
 * make its spans. All offsets count bytes in the paragraph string, and the tokens are views into
 * it, so it must stay unchanged until its lines are built.
 */
#include "app/ui/bubbles/wrap.hpp"

#include <algorithm>

#include "app/ui/text/links.hpp"
#include "app/ui/text/sanitize.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

namespace ovla::app::ui {

namespace {

using platform::tui::Line;
using platform::tui::Span;

bool starts_with_white_space(std::string_view text) {
  return !text.empty() && platform::text::is_white_space(platform::text::decode_at(text, 0).code_point);
}

bool all_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    if (!platform::text::is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

std::size_t graphemes_width(std::string_view text) {
  std::size_t width = 0;
  for (std::string_view g : platform::text::Graphemes(text)) width += platform::text::grapheme_width(g);
  return width;
}

// The greedy line filler of one paragraph.
class LineFiller {
 public:
  LineFiller(std::string_view text, std::size_t width) : text_(text), width_(width) {}

  // A word that doesn't fit in the rest of the line starts a new one, even when it is too wide for
  // that one too. With width 5 and 3 cells used, a word of 7 one-cell letters closes the line,
  // fills the next with 5 letters and leaves 2 on a third, where the next token may follow.
  void add_word(const WordToken& token, std::size_t token_width) {
    if (used_ > 0 && used_ + token_width > width_) close();
    if (used_ + token_width <= width_) {
      extend(token.offset, token.offset + token.text.size(), token_width);
      return;
    }
    // Wider than a whole line: grapheme by grapheme.
    const platform::text::Graphemes graphemes(token.text);
    for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
      const std::size_t w = platform::text::grapheme_width(*it);
      // An empty line is not closed here: a grapheme wider than the line is placed on it anyway,
      // where closing would only add blank lines.
      if (used_ > 0 && used_ + w > width_) close();
      const std::size_t offset = token.offset + it.offset();
      extend(offset, offset + (*it).size(), w);
    }
  }

  // White space that doesn't fit ends the line and is dropped, so the next line doesn't begin with
  // it. At the start of a line it is kept only if no line of the paragraph has been closed yet,
  // which preserves a first-line indent.
  void add_white_space(const WordToken& token, std::size_t token_width) {
    if (used_ + token_width > width_) {
      close();
    } else if (used_ > 0 || paragraph_start_) {
      extend(token.offset, token.offset + token.text.size(), token_width);
    } else {
      paragraph_start_ = false;
    }
  }

  // With nothing placed, the range is empty and sits at end_, so closing still gives a line; that
  // is how an empty paragraph gets its one line. Trailing white space is cut from the range: "abc
  // " is stored as [0, 3).
  void close() {
    const std::size_t s = started_ ? start_ : end_;
    const std::size_t e = s + trim_end_len(text_.substr(s, end_ - s));
    lines_.push_back({s, e});
    used_ = 0;
    started_ = false;
    paragraph_start_ = false;
  }

  struct Range {
    std::size_t start;
    std::size_t end;
  };
  const std::vector<Range>& lines() const { return lines_; }

 private:
  // Only the first part placed on a line sets start_; later ones move end_. A line is therefore
  // one unbroken byte range, from which wrap_paragraph can cut its spans.
  void extend(std::size_t start, std::size_t end, std::size_t width) {
    if (!started_) start_ = start;
    end_ = end;
    used_ += width;
    started_ = true;
  }

  std::string_view text_;
  std::size_t width_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t used_ = 0;
  // Kept apart from used_ because text of zero width starts a line without using a cell.
  bool started_ = false;
  bool paragraph_start_ = true;
  std::vector<Range> lines_;
};

}  // namespace

// Steps back one character at a time, first finding the boundary where the last one starts.
std::size_t trim_end_len(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && !platform::text::is_char_boundary(text, start)) --start;
    const auto d = platform::text::decode_at(text, start);
    // Trimming also stops at bytes that don't decode to a character ending exactly at `end`.
    if (start + d.length != end || !platform::text::is_white_space(d.code_point)) break;
    end = start;
  }
  return end;
}

void word_tokens(std::string_view text, std::size_t run_start, std::size_t run_end, std::vector<WordToken>& out) {
  if (run_start >= run_end) return;
  const std::string_view run = text.substr(run_start, run_end - run_start);
  // A link is kept as one token because word segmentation would split it at its punctuation, and
  // lines could then break inside it.
  if (!starts_with_white_space(run) && !link_find(run).empty()) {
    out.push_back({run_start, run});
    return;
  }
  // Punctuation is joined only to tokens of this run. In "a )" the ")" begins a run of its own and
  // must not be glued to the white space before it.
  const std::size_t first = out.size();
  for (const auto& segment : platform::text::word_segments(run)) {
    // Closing punctuation goes with the word before it, so that no line starts with ":" or ")".
    if (out.size() > first &&
        platform::text::never_starts_line(platform::text::decode_at(segment.text, 0).code_point)) {
      WordToken& before = out.back();
      // The token is widened as a view over `text` from its old start to the end of this segment:
      // "word", ")" and ":" become "word):".
      before.text = text.substr(before.offset, run_start + segment.offset + segment.text.size() - before.offset);
      continue;
    }
    out.push_back({run_start + segment.offset, segment.text});
  }
}

void wrap_paragraph(std::size_t width, std::string& text, std::vector<StyleRange>& ranges, std::vector<Line>& out) {
  std::vector<WordToken> tokens;
  std::size_t run_start = 0;
  bool run_is_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    const bool space = platform::text::is_white_space(d.code_point);
    // A run ends where white space and other characters meet: "ab  cd" gives [0, 2), [2, 4) and
    // [4, 6). The first character has no run before it and only sets the kind.
    if (i > run_start && space != run_is_space) {
      word_tokens(text, run_start, i, tokens);
      run_start = i;
    }
    run_is_space = space;
    i += d.length;
  }
  word_tokens(text, run_start, text.size(), tokens);

  LineFiller filler(text, width);
  for (const WordToken& token : tokens) {
    const std::size_t w = graphemes_width(token.text);
    if (all_white_space(token.text))
      filler.add_white_space(token, w);
    else
      filler.add_word(token, w);
  }
  filler.close();

  for (const auto& line : filler.lines()) {
    std::vector<Span> spans;
    for (const StyleRange& range : ranges) {
      // The part of the style that lies on this line: styles [0, 5) and [5, 9) on a line [3, 8)
      // give spans [3, 5) and [5, 8). A range with no overlap has s >= e and is skipped.
      const std::size_t s = std::max(range.start, line.start);
      const std::size_t e = std::min(range.end, line.end);
      if (s >= e || !platform::text::is_char_boundary(text, s) || !platform::text::is_char_boundary(text, e)) continue;
      spans.emplace_back(std::string(text.substr(s, e - s)), range.style);
    }
    // A line without spans is added too, so blank lines keep their place.
    out.emplace_back(std::move(spans));
  }
  // wrap_pieces uses both again for the next paragraph, whose ranges count from 0.
  text.clear();
  ranges.clear();
}

std::vector<Line> wrap_pieces(std::span<const StyledPiece> pieces, std::size_t width, std::uint8_t emoji_mode) {
  const std::size_t w = std::max<std::size_t>(width, 1);
  std::vector<Line> lines;
  std::string paragraph;
  std::vector<StyleRange> ranges;
  for (const StyledPiece& piece : pieces) {
    std::size_t start = 0;
    // A line feed ends the paragraph, but the end of a piece does not: with "a\nb" followed by
    // "c", the second paragraph is "bc" in two style ranges.
    for (;;) {
      const std::size_t lf = piece.text.find('\n', start);
      const std::string_view part =
          piece.text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
      const CowText clean = sanitize_control(part, emoji_mode);
      if (!clean.view().empty()) {
        // Measured on the sanitised text, whose length may differ from the input, and before the
        // append moves the paragraph's end.
        ranges.push_back({paragraph.size(), paragraph.size() + clean.view().size(), piece.style});
        paragraph.append(clean.view());
      }
      if (lf == std::string_view::npos) break;
      wrap_paragraph(w, paragraph, ranges, lines);
      start = lf + 1;
    }
  }
  // Runs even when nothing is left, so text that ends in a line feed gets a final empty line, and
  // no pieces at all give one empty line.
  wrap_paragraph(w, paragraph, ranges, lines);
  return lines;
}

}  // namespace ovla::app::ui
