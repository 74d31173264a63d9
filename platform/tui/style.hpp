#pragma once
// Colours, text modifiers and styles: plain value types with equality.

#include <bit>
#include <cstdint>
#include <optional>

namespace platform::tui {

// The 16 named terminal colours, by their ANSI numbers 0-15.
enum class NamedColour : std::uint8_t {
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

// A terminal colour: the terminal's default ("reset"), one of the 16 named colours, an index
// into the 256-colour palette, or RGB. Two colours are equal when they are of the same kind with
// the same value.
class Colour {
 public:
  enum class Kind : std::uint8_t { Reset, Named, Indexed, Rgb };

  constexpr Colour() = default;
  static constexpr Colour reset() { return Colour(); }
  static constexpr Colour named(NamedColour name) { return Colour(Kind::Named, static_cast<std::uint8_t>(name), 0, 0); }
  static constexpr Colour indexed(std::uint8_t index) { return Colour(Kind::Indexed, index, 0, 0); }
  static constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Colour(Kind::Rgb, r, g, b); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_reset() const { return kind_ == Kind::Reset; }
  // Valid for Kind::Named.
  constexpr NamedColour name() const { return static_cast<NamedColour>(a_); }
  // Valid for Kind::Indexed.
  constexpr std::uint8_t index() const { return a_; }
  // Valid for Kind::Rgb.
  constexpr std::uint8_t red() const { return a_; }
  constexpr std::uint8_t green() const { return b_; }
  constexpr std::uint8_t blue() const { return c_; }

  // The four bytes at once: frames compare colours of thousands of cells.
  friend constexpr bool operator==(const Colour& a, const Colour& b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  }

 private:
  constexpr Colour(Kind kind, std::uint8_t a, std::uint8_t b, std::uint8_t c) : kind_(kind), a_(a), b_(b), c_(c) {}
  Kind kind_ = Kind::Reset;
  std::uint8_t a_ = 0;
  std::uint8_t b_ = 0;
  std::uint8_t c_ = 0;
};
static_assert(sizeof(Colour) == 4);

// A set of text attributes (a bit mask).
enum class Modifier : std::uint16_t {
  None = 0,
  Bold = 1 << 0,
  Dim = 1 << 1,
  Italic = 1 << 2,
  Underlined = 1 << 3,
  SlowBlink = 1 << 4,
  RapidBlink = 1 << 5,
  Reversed = 1 << 6,
  Hidden = 1 << 7,
  CrossedOut = 1 << 8,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint16_t>(a) | static_cast<std::uint16_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint16_t>(a) & static_cast<std::uint16_t>(b));
}
constexpr Modifier operator~(Modifier a) { return static_cast<Modifier>(~static_cast<std::uint16_t>(a) & 0x1FF); }
constexpr Modifier& operator|=(Modifier& a, Modifier b) { return a = a | b; }
constexpr Modifier& operator&=(Modifier& a, Modifier b) { return a = a & b; }
// True when every modifier of `wanted` is in `set`.
constexpr bool contains(Modifier set, Modifier wanted) { return (set & wanted) == wanted; }

// A partial style: only what is set changes a cell. `add_modifier` switches attributes on,
// `sub_modifier` switches them off.
struct Style {
  std::optional<Colour> foreground;
  std::optional<Colour> background;
  std::optional<Colour> underline_colour;
  Modifier add_modifier = Modifier::None;
  Modifier sub_modifier = Modifier::None;

  constexpr Style fg(Colour c) const {
    Style s = *this;
    s.foreground = c;
    return s;
  }
  constexpr Style bg(Colour c) const {
    Style s = *this;
    s.background = c;
    return s;
  }
  constexpr Style underline(Colour c) const {
    Style s = *this;
    s.underline_colour = c;
    return s;
  }
  constexpr Style add(Modifier m) const {
    Style s = *this;
    s.add_modifier = (s.add_modifier | m);
    s.sub_modifier = (s.sub_modifier & ~m);
    return s;
  }
  constexpr Style remove(Modifier m) const {
    Style s = *this;
    s.add_modifier = (s.add_modifier & ~m);
    s.sub_modifier = (s.sub_modifier | m);
    return s;
  }

  // This style with `other` laid over it: the colours `other` sets replace these; its added
  // modifiers are added and its removed modifiers removed.
  constexpr Style patch(const Style& other) const {
    Style s = *this;
    if (other.foreground) s.foreground = other.foreground;
    if (other.background) s.background = other.background;
    if (other.underline_colour) s.underline_colour = other.underline_colour;
    s.add_modifier = (s.add_modifier & ~other.sub_modifier) | other.add_modifier;
    s.sub_modifier = (s.sub_modifier & ~other.add_modifier) | other.sub_modifier;
    return s;
  }

  friend constexpr bool operator==(const Style&, const Style&) = default;
};

}  // namespace platform::tui
