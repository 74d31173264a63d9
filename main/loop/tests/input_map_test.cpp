/*
 * Checks that terminal events and modifier sets translate into the app's own types without loss.
 * The first test compares modifier bits directly; the second runs a table of input and expected
 * output pairs through terminal_input_from_tui. Both rest on the equality operators of the app
 * types, so a field left out of a comparison would go untested here.
 */
#include <gtest/gtest.h>

#include "main/loop/input_map.hpp"

namespace ovla::loop {
namespace {

namespace tui = platform::tui;

// Single modifiers are checked alone, then two pairs, so that a combined set must come out as the
// union of its app bits.
TEST(InputMap, ModifierBitsFollowTheAppsOrder) {
  EXPECT_EQ(modifiers_from_tui(tui::KeyModifiers::Ctrl), app::modifier::ctrl);
  EXPECT_EQ(modifiers_from_tui(tui::KeyModifiers::Alt), app::modifier::alt);
  EXPECT_EQ(modifiers_from_tui(tui::KeyModifiers::Shift | tui::KeyModifiers::Meta),
            app::modifier::shift | app::modifier::meta);
  EXPECT_EQ(modifiers_from_tui(tui::KeyModifiers::Super | tui::KeyModifiers::Hyper),
            app::modifier::super | app::modifier::hyper);
}

TEST(InputMap, EachKindMapsOneToOne) {
  struct Case {
    tui::Event in;
    app::TerminalInput out;
  };
  // The Esc row spells out every field to carry a Release through, while the PageDown row expects
  // the default event kind. The second mouse row leaves its modifiers out and expects 0.
  const Case cases[] = {
      {tui::FocusGained{}, app::terminal::FocusGained{}},
      {tui::FocusLost{}, app::terminal::FocusLost{}},
      {tui::Key::of(U'x', tui::KeyModifiers::Ctrl), app::KeyEvent{app::Key::character(U'x', app::modifier::ctrl)}},
      {tui::Key::function_key(5, tui::KeyModifiers::Alt), app::KeyEvent{app::Key::function(5, app::modifier::alt)}},
      {tui::Key::named(tui::KeyCode::PageDown), app::KeyEvent{app::Key::named(app::KeyKind::PageDown)}},
      {tui::Key{tui::KeyCode::Esc, 0, 0, tui::KeyModifiers::None, tui::KeyKind::Release},
       app::KeyEvent{app::Key::named(app::KeyKind::Esc), app::KeyEventKind::Release}},
      {tui::Mouse{tui::MouseKind::ScrollUp, tui::MouseButton::Left, 3, 4, tui::KeyModifiers::Shift},
       app::MouseEvent{app::MouseKind::ScrollUp, app::MouseButton::Left, 3, 4, app::modifier::shift}},
      {tui::Mouse{tui::MouseKind::Down, tui::MouseButton::Right, 1, 2},
       app::MouseEvent{app::MouseKind::Down, app::MouseButton::Right, 1, 2, 0}},
      {tui::Paste{"two\nlines"}, app::terminal::Paste{"two\nlines"}},
      {tui::Paste{"a part", true}, app::terminal::Paste{"a part", true}},
      {tui::Paste{"\rhi", false, false}, app::terminal::Paste{"\rhi", false, false}},
      {tui::Resize{120, 40}, app::terminal::Resize{120, 40}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the description tells which event
  // failed.
  for (const auto& c : cases) EXPECT_EQ(terminal_input_from_tui(c.in), c.out) << tui::describe(c.in);
}

}  // namespace
}  // namespace ovla::loop
