/*
 * Turns an input event into one line of text. describe picks the branch for the event's type; keys
 * and mouse events both put modifier_prefix before their own name, so modifiers read the same in
 * either. The lock state of a key is left out, so two keys that differ only in it give the same
 * text though they compare unequal.
 */
#include "platform/tui/event.hpp"

#include "platform/text/utf8.hpp"

namespace platform::tui {

namespace {

// The order is fixed here and isn't that of the bits: Shift with Ctrl gives "ctrl+shift+".
std::string modifier_prefix(KeyModifiers m) {
  std::string out;
  if (contains(m, KeyModifiers::Ctrl)) out += "ctrl+";
  if (contains(m, KeyModifiers::Alt)) out += "alt+";
  if (contains(m, KeyModifiers::Shift)) out += "shift+";
  if (contains(m, KeyModifiers::Super)) out += "super+";
  if (contains(m, KeyModifiers::Hyper)) out += "hyper+";
  if (contains(m, KeyModifiers::Meta)) out += "meta+";
  return out;
}

std::string key_name(const Key& key) {
  switch (key.code) {
    case KeyCode::Char: {
      // Spelled out, since a bare blank would be hard to see in the text.
      if (key.character == U' ') return "space";
      std::string out;
      platform::text::append_utf8(out, key.character);
      return out;
    }
    case KeyCode::Enter: return "enter";
    case KeyCode::Tab: return "tab";
    case KeyCode::BackTab: return "backtab";
    case KeyCode::Backspace: return "backspace";
    case KeyCode::Esc: return "esc";
    case KeyCode::Left: return "left";
    case KeyCode::Right: return "right";
    case KeyCode::Up: return "up";
    case KeyCode::Down: return "down";
    case KeyCode::Home: return "home";
    case KeyCode::End: return "end";
    case KeyCode::PageUp: return "pageup";
    case KeyCode::PageDown: return "pagedown";
    case KeyCode::Insert: return "insert";
    case KeyCode::Delete: return "delete";
    case KeyCode::F: {
      std::string out = "f";
      // to_string writes the number's digits; appending the 8-bit value itself would add the
      // character with that code.
      out += std::to_string(key.function);
      return out;
    }
  }
  return "?";
}

const char* button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
  }
  return "?";
}

std::string mouse_text(const Mouse& m) {
  std::string out = "mouse " + modifier_prefix(m.modifiers);
  // Only Down, Up and Drag name a button, since for the other kinds the field carries no meaning.
  // Ctrl with a left press at column 3, row 4 gives "mouse ctrl+down left 3,4".
  switch (m.kind) {
    case MouseKind::Down: out += std::string("down ") + button_name(m.button); break;
    case MouseKind::Up: out += std::string("up ") + button_name(m.button); break;
    case MouseKind::Drag: out += std::string("drag ") + button_name(m.button); break;
    case MouseKind::Moved: out += "moved"; break;
    case MouseKind::ScrollUp: out += "scroll-up"; break;
    case MouseKind::ScrollDown: out += "scroll-down"; break;
    case MouseKind::ScrollLeft: out += "scroll-left"; break;
    case MouseKind::ScrollRight: out += "scroll-right"; break;
  }
  return out + " " + std::to_string(m.column) + "," + std::to_string(m.row);
}

}  // namespace

std::string describe(const Event& event) {
  // One overload per type in Event: std::visit needs a call for each, so a type added to the
  // variant must get one here.
  struct Visitor {
    std::string operator()(const FocusGained&) const { return "focus-gained"; }
    std::string operator()(const FocusLost&) const { return "focus-lost"; }
    std::string operator()(const Key& k) const {
      std::string out = "key " + modifier_prefix(k.modifiers) + key_name(k);
      // A press adds no word, so text without a suffix means KeyKind::Press.
      if (k.kind == KeyKind::Repeat) out += " repeat";
      if (k.kind == KeyKind::Release) out += " release";
      return out;
    }
    std::string operator()(const Mouse& m) const { return mouse_text(m); }
    std::string operator()(const Paste& p) const {
      // The pasted text goes in as it is, with no escaping: quotes and line breaks in it appear
      // unchanged.
      return (p.bracketed ? "paste \"" : "burst \"") + p.text + "\"" + (p.more ? " (more)" : "");
    }
    std::string operator()(const Resize& r) const {
      return "resize " + std::to_string(r.columns) + "x" + std::to_string(r.rows);
    }
  };
  return std::visit(Visitor{}, event);
}

}  // namespace platform::tui
