#pragma once
// Plain-text views of a buffer: for the frame log and for tests.

#include "platform/tui/buffer.hpp"
#include "platform/tui/style.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::tui {

// The buffer as text: one line per row, each ending in "\n" (the last one too). Each cell writes
// its symbol (a space when it has none, and for a picture cell) and the cells its symbol's
// display width covers are left out. An empty buffer gives an empty text.
std::string frame_text(const Buffer& buffer);

// One row of frame_text, without the line feed; empty when `y` lies outside.
std::string row_text(const Buffer& buffer, std::uint16_t y);

// Every row of frame_text, without line feeds.
std::vector<std::string> rows_text(const Buffer& buffer);

// A colour as short text: "reset", a named colour in lower case ("light-red"), "#rrggbb" or
// "idx:N".
std::string colour_text(const Colour& colour);

// The styles of one row as runs of equal style: "0-4 fg=red bg=reset +bold,dim | 5-9 default"
// (columns relative to the buffer's left edge, both ends included).
std::string style_runs(const Buffer& buffer, std::uint16_t y);

// Compares the rows of the buffer with `expected`. Returns nothing when they are equal, else a
// side-by-side report of both, marking the rows that differ with "!".
std::optional<std::string> rows_mismatch(const Buffer& buffer, std::span<const std::string> expected);

}  // namespace platform::tui
