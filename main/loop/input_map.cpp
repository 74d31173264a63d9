/*
 * Turns one event of the terminal toolkit into the app's own input type, keeping no state between
 * events. A visit over the toolkit's event variant picks a branch by the alternative's type. The
 * key and mouse branches pass kinds, buttons and modifiers through the small converters above it,
 * which name each value, so the two sides' enums may be numbered differently.
 */
#include "main/loop/input_map.hpp"

#include <type_traits>

namespace ovla::loop {

namespace tui = platform::tui;

// Rebuilt flag by flag, since the bit orders differ: copied raw, the toolkit's Ctrl bit would
// arrive as the app's Alt.
std::uint8_t modifiers_from_tui(tui::KeyModifiers modifiers) {
  std::uint8_t out = 0;
  if (tui::contains(modifiers, tui::KeyModifiers::Shift)) out |= app::modifier::shift;
  if (tui::contains(modifiers, tui::KeyModifiers::Ctrl)) out |= app::modifier::ctrl;
  if (tui::contains(modifiers, tui::KeyModifiers::Alt)) out |= app::modifier::alt;
  if (tui::contains(modifiers, tui::KeyModifiers::Super)) out |= app::modifier::super;
  if (tui::contains(modifiers, tui::KeyModifiers::Hyper)) out |= app::modifier::hyper;
  if (tui::contains(modifiers, tui::KeyModifiers::Meta)) out |= app::modifier::meta;
  return out;
}

namespace {

// Gives the kind alone; which character or function key it was is added by
// terminal_input_from_tui.
app::KeyKind key_kind(tui::KeyCode code) {
  switch (code) {
    case tui::KeyCode::Char: return app::KeyKind::Char;
    case tui::KeyCode::Enter: return app::KeyKind::Enter;
    case tui::KeyCode::Tab: return app::KeyKind::Tab;
    case tui::KeyCode::BackTab: return app::KeyKind::BackTab;
    case tui::KeyCode::Backspace: return app::KeyKind::Backspace;
    case tui::KeyCode::Esc: return app::KeyKind::Esc;
    case tui::KeyCode::Left: return app::KeyKind::Left;
    case tui::KeyCode::Right: return app::KeyKind::Right;
    case tui::KeyCode::Up: return app::KeyKind::Up;
    case tui::KeyCode::Down: return app::KeyKind::Down;
    case tui::KeyCode::Home: return app::KeyKind::Home;
    case tui::KeyCode::End: return app::KeyKind::End;
    case tui::KeyCode::PageUp: return app::KeyKind::PageUp;
    case tui::KeyCode::PageDown: return app::KeyKind::PageDown;
    case tui::KeyCode::Insert: return app::KeyKind::Insert;
    case tui::KeyCode::Delete: return app::KeyKind::Delete;
    case tui::KeyCode::F: return app::KeyKind::F;
  }
  // Reached only by a code that none of the cases name.
  return app::KeyKind::Other;
}

app::KeyEventKind key_event_kind(tui::KeyKind kind) {
  switch (kind) {
    case tui::KeyKind::Press: return app::KeyEventKind::Press;
    case tui::KeyKind::Repeat: return app::KeyEventKind::Repeat;
    case tui::KeyKind::Release: return app::KeyEventKind::Release;
  }
  // A value outside the three cases counts as a press.
  return app::KeyEventKind::Press;
}

app::MouseKind mouse_kind(tui::MouseKind kind) {
  switch (kind) {
    case tui::MouseKind::Down: return app::MouseKind::Down;
    case tui::MouseKind::Up: return app::MouseKind::Up;
    case tui::MouseKind::Drag: return app::MouseKind::Drag;
    case tui::MouseKind::Moved: return app::MouseKind::Moved;
    case tui::MouseKind::ScrollUp: return app::MouseKind::ScrollUp;
    case tui::MouseKind::ScrollDown: return app::MouseKind::ScrollDown;
    case tui::MouseKind::ScrollLeft: return app::MouseKind::ScrollLeft;
    case tui::MouseKind::ScrollRight: return app::MouseKind::ScrollRight;
  }
  return app::MouseKind::Moved;
}

// Runs for moves and scrolls too, so whatever button the toolkit put in such an event is passed
// along.
app::MouseButton mouse_button(tui::MouseButton button) {
  switch (button) {
    case tui::MouseButton::Left: return app::MouseButton::Left;
    case tui::MouseButton::Right: return app::MouseButton::Right;
    case tui::MouseButton::Middle: return app::MouseButton::Middle;
  }
  return app::MouseButton::Left;
}

}  // namespace

app::TerminalInput terminal_input_from_tui(const tui::Event& event) {
  // The lambda names its return type because the branches build different types, which must all
  // convert to one.
  return std::visit(
      [](const auto& e) -> app::TerminalInput {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, tui::FocusGained>) {
          return app::terminal::FocusGained{};
        } else if constexpr (std::is_same_v<E, tui::FocusLost>) {
          return app::terminal::FocusLost{};
        } else if constexpr (std::is_same_v<E, tui::Key>) {
          // The code stays 0 unless the key is a character or a function key: Enter gives 0, the
          // letter a gives 97, F5 gives kind F with 5.
          app::Key key{key_kind(e.code), 0, modifiers_from_tui(e.modifiers)};
          if (e.code == tui::KeyCode::Char) key.code = e.character;
          if (e.code == tui::KeyCode::F) key.code = e.function;
          return app::KeyEvent{key, key_event_kind(e.kind)};
        } else if constexpr (std::is_same_v<E, tui::Mouse>) {
          return app::MouseEvent{mouse_kind(e.kind), mouse_button(e.button), e.column, e.row,
                                 modifiers_from_tui(e.modifiers)};
        } else if constexpr (std::is_same_v<E, tui::Paste>) {
          // The text and both flags pass through as they came; no pieces are joined here.
          return app::terminal::Paste{e.text, e.more, e.bracketed};
        } else {
          // Takes whichever alternative is left. One added to the toolkit without columns and rows
          // fails to compile here instead of being lost.
          return app::terminal::Resize{e.columns, e.rows};
        }
      },
      event);
}

}  // namespace ovla::loop
