#include "app/keys/key.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ovla::app {
namespace {

using namespace modifier;

struct ParseCase {
  std::string text;
  std::optional<Key> key;
};

TEST(KeyParse, Grammar) {
  const ParseCase cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {" ctrl+p ", Key::character(U'p', ctrl)},
      {"+", Key::character(U'+')},
      {"ctrl++", Key::character(U'+', ctrl)},
      {"++", std::nullopt},
      {"+a", std::nullopt},
      {"ctrl++a", std::nullopt},
      {"ctrl+", std::nullopt},
      {"CTRL+p", Key::character(U'p', ctrl)},
      {"Control+p", Key::character(U'p', ctrl)},
      {"ctrl +p", Key::character(U'p', ctrl)},
      {"ctrl+P", Key::character(U'P', ctrl)},
      {"ctrl+ enter", Key::named(KeyKind::Enter, ctrl)},
      {"ctrl+ p", std::nullopt},
      {"ctrl + p", std::nullopt},
      {"meta+x", Key::character(U'x', alt)},
      {"opt+x", Key::character(U'x', alt)},
      {"option+x", Key::character(U'x', alt)},
      {"alt+alt+x", Key::character(U'x', alt)},
      {"F1", Key::function(1)},
      {"f01", Key::function(1)},
      {"f12", Key::function(12)},
      {"f0", std::nullopt},
      {"f13", std::nullopt},
      {"f99", std::nullopt},
      {"f", Key::character(U'f')},
      {"Enter", Key::named(KeyKind::Enter)},
      {"RETURN", Key::named(KeyKind::Enter)},
      {"PageDown", Key::named(KeyKind::PageDown)},
      {"pgdn", Key::named(KeyKind::PageDown)},
      {"escape", Key::named(KeyKind::Esc)},
      {"del", Key::named(KeyKind::Delete)},
      {"space", Key::character(U' ')},
      {"spacebar", std::nullopt},
      {"pg up", std::nullopt},
      {"shift+a", Key::character(U'A')},
      {"A", Key::character(U'A')},
      {"shift+A", Key::character(U'A')},
      {"shift+1", Key::character(U'1')},
      {"shift+tab", Key::named(KeyKind::BackTab)},
      {"shift+TAB", Key::named(KeyKind::BackTab)},
      {"ctrl+shift+tab", Key::named(KeyKind::BackTab, ctrl)},
      {"shift+enter", Key::named(KeyKind::Enter, shift)},
      {"é", Key::character(U'é')},
      {"?", Key::character(U'?')},
      {"ab", std::nullopt},
      {"xyz", std::nullopt},
      {"super+a", std::nullopt},
      {"cmd+a", std::nullopt},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(key_parse(c.text), c.key) << "key text '" << c.text << "'";
  }
}

TEST(KeyDisplay, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"shift+a", "A"},
      {"ctrl+shift+a", "ctrl+A"},
      {"shift+ctrl+x", "ctrl+X"},
      {"alt+ctrl+up", "ctrl+alt+↑"},
      {"shift+tab", "shift+tab"},
      {"ctrl+shift+tab", "ctrl+shift+tab"},
      {"shift+enter", "shift+enter"},
      {"alt+up", "alt+↑"},
      {"down", "↓"},
      {"left", "←"},
      {"right", "→"},
      {"f01", "f1"},
      {"space", "space"},
      {"escape", "esc"},
      {"pageup", "pgup"},
      {"return", "enter"},
      {"del", "delete"},
      {"é", "é"},
  };
  for (const auto& [text, shown] : cases) {
    const std::optional<Key> key = key_parse(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(key_display(*key), shown) << text;
  }
  EXPECT_EQ(key_display(Key::named(KeyKind::Other)), "other");
  std::string out = "keys: ";
  key_display(Key::character(U'k', alt), out);
  EXPECT_EQ(out, "keys: alt+k");
}

TEST(KeyNormalise, PressedKeysMeetParsedOnes) {
  EXPECT_EQ(key_normalise(Key::named(KeyKind::Tab, shift)), Key::named(KeyKind::BackTab));
  EXPECT_EQ(key_normalise(Key::named(KeyKind::BackTab, shift | ctrl)), Key::named(KeyKind::BackTab, ctrl));
  EXPECT_EQ(key_normalise(Key::character(U'g', shift)), Key::character(U'G'));
  EXPECT_EQ(key_normalise(Key::character(U'ä', shift)), Key::character(U'ä'));
  EXPECT_EQ(key_normalise(Key::named(KeyKind::Enter, shift)), Key::named(KeyKind::Enter, shift));
}

}  // namespace
}  // namespace ovla::app
