#pragma once
// Styled text: spans and lines.

#include "platform/tui/style.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::tui {

enum class Alignment : std::uint8_t { Left, Right };

// Cells taken by `text` when it is drawn grapheme by grapheme: the sum of the display widths of
// its graphemes (what a buffer write advances by, before clipping).
std::size_t text_width(std::string_view text);

// A run of text in one style.
struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
  Span(std::string_view text, Style s = {}) : content(text), style(s) {}
  Span(const char* text, Style s = {}) : content(text), style(s) {}

  std::size_t width() const { return text_width(content); }
  friend bool operator==(const Span&, const Span&) = default;
};

// One row of spans. `style` lies under every span's own style; `alignment`, when set, overrides
// the alignment of the paragraph that draws the line.
struct Line {
  std::vector<Span> spans;
  Style style;
  std::optional<Alignment> alignment;

  Line() = default;
  Line(std::vector<Span> s, Style line_style = {}) : spans(std::move(s)), style(line_style) {}
  Line(Span span) { spans.push_back(std::move(span)); }
  Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
  Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }

  Line& push(Span span) {
    spans.push_back(std::move(span));
    return *this;
  }
  Line aligned(Alignment a) const {
    Line l = *this;
    l.alignment = a;
    return l;
  }

  // Sum of the spans' widths.
  std::size_t width() const;
  friend bool operator==(const Line&, const Line&) = default;
};

}  // namespace platform::tui
