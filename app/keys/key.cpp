/*
 * Turns key texts into Key values and Key values back into text. A text passes through key_parse,
 * which peels off the modifier words, hands what is left to key_part_parse and finishes with
 * key_normalise, so that its result can be compared directly with a pressed key put through the
 * same normalisation. Display goes the other way and shares the key_names table with parsing,
 * which makes the row order in that table matter.
 */
#include "app/keys/key.hpp"

#include <array>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {
namespace {

struct KeyName {
  std::string_view name;
  Key key;
};

// The first 15 names are the display names; the last 5 are aliases accepted when parsing.
const std::array<KeyName, 20> key_names{{
    {"enter", Key::named(KeyKind::Enter)},   {"esc", Key::named(KeyKind::Esc)},
    {"tab", Key::named(KeyKind::Tab)},       {"backspace", Key::named(KeyKind::Backspace)},
    {"delete", Key::named(KeyKind::Delete)}, {"insert", Key::named(KeyKind::Insert)},
    {"home", Key::named(KeyKind::Home)},     {"end", Key::named(KeyKind::End)},
    {"pgup", Key::named(KeyKind::PageUp)},   {"pgdn", Key::named(KeyKind::PageDown)},
    {"up", Key::named(KeyKind::Up)},         {"down", Key::named(KeyKind::Down)},
    {"left", Key::named(KeyKind::Left)},     {"right", Key::named(KeyKind::Right)},
    {"space", Key::character(U' ')},         {"escape", Key::named(KeyKind::Esc)},
    {"return", Key::named(KeyKind::Enter)},  {"del", Key::named(KeyKind::Delete)},
    {"pageup", Key::named(KeyKind::PageUp)}, {"pagedown", Key::named(KeyKind::PageDown)},
}};

// Both "meta" and "opt" give the alt bit, so no key text can set modifier::meta. Trimming and
// lowering the word lets "Ctrl + Up" parse like "ctrl+up".
std::optional<std::uint8_t> modifier_flag(std::string_view word) {
  const std::string w = platform::text::ascii_lower(platform::text::trim_white_space(word));
  if (w == "shift") return modifier::shift;
  if (w == "ctrl" || w == "control") return modifier::ctrl;
  if (w == "alt" || w == "opt" || w == "option" || w == "meta") return modifier::alt;
  return std::nullopt;
}

// "f1" to "f12", leading zeros allowed.
std::optional<std::uint8_t> function_number(std::string_view name) {
  if (name.size() < 2 || name[0] != 'f') return std::nullopt;
  const std::string_view digits = name.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping inside the loop keeps a long run of digits from overflowing: value is at most 12
    // before each multiplication. "f012" gives 12, while "f13" is refused at the 3.
    if (value > 12) return std::nullopt;
  }
  if (value < 1) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<Key> key_part_parse(std::string_view part) {
  if (!part.empty()) {
    // A part that is exactly one character is taken as it stands, before any lowering, so "G"
    // stays a capital and "f" is a letter, not a function key.
    const platform::text::Decoded first = platform::text::decode_at(part, 0);
    if (first.valid && first.length == part.size()) return Key::character(first.code_point);
  }
  const std::string name = platform::text::ascii_lower(platform::text::trim_white_space(part));
  if (name.empty()) return std::nullopt;
  if (auto n = function_number(name)) return Key::function(*n);
  for (const KeyName& row : key_names) {
    if (row.name == name) return row.key;
  }
  return std::nullopt;
}

}  // namespace

Key key_normalise(Key key) {
  switch (key.kind) {
    case KeyKind::Char:
      if ((key.modifiers & modifier::shift) && key.code >= U'a' && key.code <= U'z') {
        // With this, "shift+g", "shift+G" and "G" all end as the same key, the character G without
        // modifiers.
        key.code = key.code - U'a' + U'A';
      }
      key.modifiers &= static_cast<std::uint8_t>(~modifier::shift);
      break;
    case KeyKind::BackTab: key.modifiers &= static_cast<std::uint8_t>(~modifier::shift); break;
    case KeyKind::Tab:
      if (key.modifiers & modifier::shift) {
        key.kind = KeyKind::BackTab;
        key.modifiers &= static_cast<std::uint8_t>(~modifier::shift);
      }
      break;
    default: break;
  }
  return key;
}

std::optional<Key> key_parse(std::string_view input) {
  std::string_view rest = platform::text::trim_white_space(input);
  if (rest.empty()) return std::nullopt;
  std::uint8_t modifiers = 0;
  for (;;) {
    const std::size_t plus = rest.find('+');
    // A plus in last place is the key itself, not a separator: "ctrl++" loses "ctrl+" in the first
    // round and leaves "+" as the character.
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    const std::optional<std::uint8_t> flag = modifier_flag(rest.substr(0, plus));
    if (!flag) return std::nullopt;  // an empty or unknown modifier word
    modifiers |= *flag;
    rest.remove_prefix(plus + 1);
  }
  std::optional<Key> key = key_part_parse(rest);
  if (!key) return std::nullopt;
  key->modifiers = modifiers;
  // Normalising has to wait until the modifiers are set, since shift decides whether tab becomes
  // back tab.
  return key_normalise(*key);
}

void key_display(const Key& key, std::string& out) {
  if (key.modifiers & modifier::ctrl) out += "ctrl+";
  if (key.modifiers & modifier::alt) out += "alt+";
  if (key.modifiers & modifier::shift) out += "shift+";
  switch (key.kind) {
    case KeyKind::Up: out += "↑"; return;
    case KeyKind::Down: out += "↓"; return;
    case KeyKind::Left: out += "←"; return;
    case KeyKind::Right: out += "→"; return;
    // The word "shift+" is part of this name because a normalised back tab no longer has the shift
    // bit; with the bit still set it would be written twice.
    case KeyKind::BackTab: out += "shift+tab"; return;
    case KeyKind::Other: out += "other"; return;
    case KeyKind::F:
      out += 'f';
      out += std::to_string(static_cast<unsigned>(key.code));
      return;
    case KeyKind::Char:
      if (key.code == U' ') {
        out += "space";
      } else {
        platform::text::append_utf8(out, key.code);
      }
      return;
    default:
      // Only the kind is compared and the first row wins, so the display names must stay ahead of
      // their aliases: Enter is found as "enter" before "return".
      for (const KeyName& row : key_names) {
        if (row.key.kind == key.kind) {
          out += row.name;
          return;
        }
      }
      out += "other";
  }
}

std::string key_display(const Key& key) {
  std::string out;
  key_display(key, out);
  return out;
}

}  // namespace ovla::app
