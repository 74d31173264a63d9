#pragma once
// What drawing needs to know of a code point of the Basic Multilingual Plane, looked up once per
// code point: a frame writes, measures and compares thousands of cells, most of them the same few
// symbols.

#include <cstdint>

namespace platform::tui {

struct CodePointFacts {
  // The cells the code point takes alone.
  std::uint16_t width = 1;
  // Alone in a cell it is plain (see cell_plain): one cell wide, no control and no emoji character.
  bool plain = false;
  // Its grapheme cluster break property is Other: between two such code points (or one and an
  // ASCII character) lies a cluster boundary.
  bool alone = false;
};

// The facts of `c`, a code point below U+10000 that is no surrogate.
CodePointFacts bmp_code_point_facts(char32_t c);

}  // namespace platform::tui
