#pragma once
// A key as bindings and the interface name it: its kind, the function-key number or character
// it carries, and its modifiers. Key texts ("ctrl+p", "alt+up", "G") parse into this form and
// pressed keys are brought into the same normal form, so the two compare directly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovla::app {

enum class KeyKind : std::uint8_t {
  Backspace,
  Enter,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Tab,
  BackTab,
  Delete,
  Insert,
  F,     // carries the function-key number
  Char,  // carries one Unicode scalar value
  Esc,
  Other,  // a terminal key with no place above; no key text produces it
};

// Modifier bits. Key texts only ever set shift, ctrl and alt; pressed keys may carry the others.
namespace modifier {
inline constexpr std::uint8_t shift = 1;
inline constexpr std::uint8_t ctrl = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t super = 8;
inline constexpr std::uint8_t hyper = 16;
inline constexpr std::uint8_t meta = 32;
}  // namespace modifier

struct Key {
  KeyKind kind = KeyKind::Other;
  char32_t code = 0;  // the F number or the character; 0 for every other kind
  std::uint8_t modifiers = 0;

  static Key named(KeyKind kind, std::uint8_t modifiers = 0) { return {kind, 0, modifiers}; }
  static Key character(char32_t c, std::uint8_t modifiers = 0) { return {KeyKind::Char, c, modifiers}; }
  static Key function(std::uint8_t n, std::uint8_t modifiers = 0) { return {KeyKind::F, n, modifiers}; }

  bool operator==(const Key&) const = default;
};

// A key pressed, repeated or released in the terminal.
enum class KeyEventKind : std::uint8_t { Press, Repeat, Release };

struct KeyEvent {
  Key key;
  KeyEventKind kind = KeyEventKind::Press;
  bool operator==(const KeyEvent&) const = default;
};

// The normal form shared by parsed and pressed keys: tab with shift becomes back tab without
// shift; back tab and characters drop shift, a shifted "a" to "z" becoming its capital.
Key key_normalise(Key key);

// Parses a key text; nothing when the text does not follow the key grammar.
std::optional<Key> key_parse(std::string_view text);

// Appends the display form ("ctrl+alt+↑", "shift+tab", "space", "G") to `out`.
void key_display(const Key& key, std::string& out);
std::string key_display(const Key& key);

}  // namespace ovla::app
