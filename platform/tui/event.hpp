#pragma once
// Terminal input events: focus gained, focus lost, key, mouse, paste and resize.

#include <cstdint>
#include <string>
#include <variant>

namespace platform::tui {

enum class KeyModifiers : std::uint8_t {
  None = 0,
  Shift = 1 << 0,
  Alt = 1 << 1,
  Ctrl = 1 << 2,
  Super = 1 << 3,
  Hyper = 1 << 4,
  Meta = 1 << 5,
};
constexpr KeyModifiers operator|(KeyModifiers a, KeyModifiers b) {
  return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr KeyModifiers operator&(KeyModifiers a, KeyModifiers b) {
  return static_cast<KeyModifiers>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr KeyModifiers& operator|=(KeyModifiers& a, KeyModifiers b) { return a = a | b; }
constexpr bool contains(KeyModifiers set, KeyModifiers wanted) { return (set & wanted) == wanted; }

enum class KeyCode : std::uint8_t {
  Char,  // the character is in Key::character
  Enter,
  Tab,
  BackTab,
  Backspace,
  Esc,
  Left,
  Right,
  Up,
  Down,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  F,  // the number is in Key::function
};

// Press unless the terminal reports repeats and releases (kitty's keyboard protocol).
enum class KeyKind : std::uint8_t { Press, Repeat, Release };

// Lock keys in force, when the terminal reports them.
enum class KeyState : std::uint8_t { None = 0, CapsLock = 1 << 0, NumLock = 1 << 1 };
constexpr KeyState operator|(KeyState a, KeyState b) {
  return static_cast<KeyState>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t character = 0;     // for KeyCode::Char
  std::uint8_t function = 0;  // for KeyCode::F: 1 to 20
  KeyModifiers modifiers = KeyModifiers::None;
  KeyKind kind = KeyKind::Press;
  KeyState state = KeyState::None;

  static Key named(KeyCode code, KeyModifiers m = KeyModifiers::None) { return Key{code, 0, 0, m}; }
  static Key of(char32_t c, KeyModifiers m = KeyModifiers::None) { return Key{KeyCode::Char, c, 0, m}; }
  static Key function_key(std::uint8_t n, KeyModifiers m = KeyModifiers::None) { return Key{KeyCode::F, 0, n, m}; }
  friend bool operator==(const Key&, const Key&) = default;
};

enum class MouseButton : std::uint8_t { Left, Right, Middle };

enum class MouseKind : std::uint8_t { Down, Up, Drag, Moved, ScrollUp, ScrollDown, ScrollLeft, ScrollRight };

struct Mouse {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::Left;  // for Down, Up and Drag
  std::uint16_t column = 0;                // 0-based
  std::uint16_t row = 0;                   // 0-based
  KeyModifiers modifiers = KeyModifiers::None;
  friend bool operator==(const Mouse&, const Mouse&) = default;
};

struct FocusGained {
  friend bool operator==(const FocusGained&, const FocusGained&) = default;
};
struct FocusLost {
  friend bool operator==(const FocusLost&, const FocusLost&) = default;
};
// A paste as one event; the text is valid UTF-8 (ill-formed bytes become U+FFFD). A paste longer
// than one event holds comes as several, each but the last with `more` set. One the terminal didn't
// bracket (`bracketed` false) is text that came together in a shape typing rarely makes: it may
// still be keys typed fast or sent at once, which whoever knows where the keys go decides.
struct Paste {
  std::string text;
  bool more = false;
  bool bracketed = true;
  friend bool operator==(const Paste&, const Paste&) = default;
};
struct Resize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  friend bool operator==(const Resize&, const Resize&) = default;
};

using Event = std::variant<FocusGained, FocusLost, Key, Mouse, Paste, Resize>;

// A short description for tests: "key ctrl+a", "key alt+up", "key f5", "mouse down left 3,4",
// "mouse scroll-up 0,0", "paste \"hi\"", "burst \"a\rb\"" (a paste not bracketed),
// "focus-gained", "focus-lost", "resize 80x24". It holds what the user typed or pasted, so it
// never goes to the log.
std::string describe(const Event& event);

}  // namespace platform::tui
