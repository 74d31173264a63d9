/*
 * Checks the path from a key press to an action: the action table, the default bindings, the
 * user's overrides merged into them, and the lookup that picks one action for a key in a pane. The
 * same binding list also feeds the key labels, the palette's own key mapping and the configuration
 * template, so one changed default can fail several tests here. Most expectations compare action
 * ids rather than actions, which keeps failures readable. Exact counts of actions and rows are
 * pinned, and they have to be updated together with the tables.
 */
#include "app/keys/bindings.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ovla::app {
namespace {

using namespace modifier;

// A name that doesn't parse is recorded as a failure, and the test goes on with a default key
// instead of reading an empty optional.
KeyEvent press(std::string_view text) {
  const std::optional<Key> key = key_parse(text);
  EXPECT_TRUE(key) << text;
  return {key.value_or(Key{}), KeyEventKind::Press};
}

// Tells two cases apart in a failure message: "none" means the lookup found no action, "(no id)"
// that it found one without a table row.
std::string id_of(const std::optional<Action>& action) {
  if (!action) return "none";
  const ActionInfo* info = action_info(*action);
  return info ? std::string(info->id) : "(no id)";
}

// Comparing addresses proves more than equal ids: both lookups must return this very row. Two rows
// sharing an action would fail, since action_info can give back just one of them.
TEST(ActionTable, IdsAreUniqueAndEveryActionWithAnIdRoundTrips) {
  const auto table = action_table();
  ASSERT_EQ(table.size(), 77u);
  std::set<std::string_view> ids;
  for (const ActionInfo& row : table) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_EQ(action_by_id(row.id), &row);
    EXPECT_EQ(action_info(row.action), &row) << row.id;
  }
  EXPECT_EQ(action_by_id("input.send")->action, Action::of(ActionKind::InputSend));
  EXPECT_EQ(action_by_id("conversation.pinned.7")->action, Action::pinned(7));
  EXPECT_EQ(action_by_id("list.switch_view")->action, Action::conversation_op(ConversationOp::SwitchView));
  // The argument of an editing operation starts at 0x110000, one past the last Unicode code point
  // 0x10FFFF, so it can't be mistaken for a typed character's.
  EXPECT_EQ(action_by_id("input.down")->action.arg, 0x110000u + 14);
  EXPECT_EQ(action_by_id("nope"), nullptr);
  // Pins the enumerator's number: a kind inserted or removed ahead of it shifts the value and
  // fails here.
  EXPECT_EQ(static_cast<int>(ActionKind::PaletteKey), 45);
}

// Kind and argument must both match. The newline operation differs from inserting a newline
// character, and the same inserted "x" differs between the palette's query and the input line.
TEST(ActionEq, ComparesKindAndArgument) {
  EXPECT_TRUE(action_eq(Action::input_edit(InputEdit::insert(U'a')), Action::input_edit(InputEdit::insert(U'a'))));
  EXPECT_FALSE(action_eq(Action::input_edit(InputEdit::insert(U'a')), Action::input_edit(InputEdit::insert(U'b'))));
  EXPECT_FALSE(action_eq(Action::input_op(InputOp::Newline), Action::input_edit(InputEdit::insert(U'\n'))));
  EXPECT_FALSE(action_eq(Action::pinned(1), Action::pinned(2)));
  EXPECT_FALSE(action_eq(Action::palette_edit(InputEdit::insert(U'x')), Action::input_edit(InputEdit::insert(U'x'))));
  EXPECT_TRUE(action_eq(Action::of(ActionKind::AppQuit), Action::of(ActionKind::AppQuit)));
}

TEST(DefaultBindings, EveryRowParsesAndResolvesInItsContext) {
  const std::vector<KeyBinding> bindings = default_keybindings();
  ASSERT_EQ(bindings.size(), 104u);
  // Indexed by the context's numeric value, so the contexts have to be numbered 0 to 3. The four
  // counts add up to the total, 29 + 27 + 22 + 26 = 104; counting them apart also catches a row
  // that moved to another context while the total stayed the same.
  std::size_t per_context[4] = {};
  for (const KeyBinding& b : bindings) ++per_context[static_cast<int>(b.context)];
  EXPECT_EQ(per_context[0], 29u);
  EXPECT_EQ(per_context[1], 27u);
  EXPECT_EQ(per_context[2], 22u);
  EXPECT_EQ(per_context[3], 26u);
  // Each pane row is found from its pane; each global row from every pane that does not bind the
  // key itself, and there is always at least one such pane.
  for (const KeyBinding& b : bindings) {
    std::size_t reached = 0;
    for (Pane pane : {Pane::Input, Pane::ConversationList, Pane::Messages}) {
      const BindingContext own = pane_context(pane);
      // A row of another pane can't be reached from this one, so just the global rows and the
      // pane's own are tried.
      if (b.context != BindingContext::Global && b.context != own) continue;
      bool shadowed = false;
      if (b.context == BindingContext::Global) {
        // A global row loses to any row of the pane with the same key, whatever action that row
        // has; the lookup is then right to return something else.
        for (const KeyBinding& other : bindings) shadowed = shadowed || (other.context == own && other.key == b.key);
      }
      if (shadowed) continue;
      // This also catches a key bound twice in one context to different actions, because the
      // lookup can return just one of them.
      EXPECT_EQ(keymap_lookup(bindings, {b.key, KeyEventKind::Press}, pane), b.action) << key_display(b.key);
      ++reached;
    }
    EXPECT_GT(reached, 0u) << key_display(b.key);
  }
  EXPECT_EQ(bindings.front().key, Key::character(U'p', ctrl));
  EXPECT_EQ(bindings.front().action, Action::of(ActionKind::PaletteOpen));
}

// Enter shows the order at work: it sends in the input line, moves the focus there from the list
// and opens the menu on a message. Alt+up has no row in the input pane and is found among the
// global ones.
TEST(KeymapLookup, PaneFirstThenGlobalThenTyping) {
  const std::vector<KeyBinding> b = default_keybindings();
  struct Case {
    std::string key;
    Pane pane;
    std::string expected;
  };
  const Case cases[] = {
      {"k", Pane::ConversationList, "conversation.previous"},
      {"up", Pane::ConversationList, "conversation.previous"},
      {"up", Pane::Messages, "message.older"},
      {"up", Pane::Input, "input.up"},
      {"enter", Pane::Input, "input.send"},
      {"enter", Pane::ConversationList, "focus.input"},
      {"enter", Pane::Messages, "message.menu"},
      {"ctrl+p", Pane::Messages, "palette.open"},
      {"alt+up", Pane::Input, "conversation.previous"},
      {"?", Pane::Messages, "palette.keys"},
      {"alt+3", Pane::Messages, "conversation.pinned.3"},
      {"shift+tab", Pane::Input, "focus.previous"},
      {"shift+enter", Pane::Input, "input.newline"},
      {"G", Pane::Messages, "message.newest"},
      {"x", Pane::ConversationList, "none"},
      {"f5", Pane::Input, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(id_of(keymap_lookup(b, press(c.key), c.pane)), c.expected) << c.key << " in pane " << int(c.pane);
  }
  // In the input line an unbound plain character types itself, shifted letters as capitals.
  EXPECT_EQ(keymap_lookup(b, press("k"), Pane::Input), Action::input_edit(InputEdit::insert(U'k')));
  // Some terminals report the small letter plus shift rather than the capital, so shift has to be
  // applied when the character is inserted. With super held, the key is not text and nothing is
  // typed.
  EXPECT_EQ(keymap_lookup(b, {Key::character(U'a', shift), KeyEventKind::Press}, Pane::Input),
            Action::input_edit(InputEdit::insert(U'A')));
  EXPECT_EQ(keymap_lookup(b, {Key::character(U'a', super), KeyEventKind::Press}, Pane::Input), std::nullopt);
  // A release never repeats what the press did, while a held key's repeat events act like further
  // presses.
  EXPECT_EQ(keymap_lookup(b, {Key::character(U'k'), KeyEventKind::Release}, Pane::ConversationList), std::nullopt);
  EXPECT_EQ(id_of(keymap_lookup(b, {Key::character(U'k'), KeyEventKind::Repeat}, Pane::ConversationList)),
            "conversation.previous");
  // Alt+Shift+K (ctrl or alt on a capital) also finds the small letter's binding.
  EXPECT_EQ(id_of(keymap_lookup(b, {Key::character(U'K', alt | shift), KeyEventKind::Press}, Pane::Input)),
            "conversation.previous");
  // Here the letter arrives small with shift set, unlike the capital above; both forms have to
  // reach the binding written without shift, in this case ctrl+k.
  EXPECT_EQ(id_of(keymap_lookup(b, {Key::character(U'k', ctrl | shift), KeyEventKind::Press}, Pane::Input)),
            "input.delete_to_line_end");
}

// The key arrives as a small "a" with alt and shift. With both rows present, the one written
// "alt+A" must be found before the fallback tries "alt+a". The second build starts again from the
// defaults, so "alt+A" is gone and the fallback answers.
TEST(KeymapLookup, CapitalBindingWinsOverTheSmallLetterFallback) {
  BuiltBindings built = keybindings_build(
      std::vector<BindingOverride>{{"global", "alt+a", "view.info"}, {"global", "alt+A", "view.sidebar"}});
  ASSERT_TRUE(built.problems.empty());
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, {Key::character(U'a', alt | shift), KeyEventKind::Press}, Pane::Input)),
            "view.sidebar");
  built = keybindings_build(std::vector<BindingOverride>{{"global", "alt+a", "view.info"}});
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, {Key::character(U'a', alt | shift), KeyEventKind::Press}, Pane::Input)),
            "view.info");
}

// One wrong entry doesn't spoil the others: the three bad ones each give a problem, in the order
// they were written, and the two good ones still take effect.
TEST(Overrides, ProblemsAndEffects) {
  const std::vector<BindingOverride> overrides = {
      {"sidebar", "j", "conversation.next"}, {"messages", "ctrl+ p", "message.reply"},
      {"messages", "j", "message.reply"},    {"messages", "q", "message.explode"},
      {"input", "ctrl+u", "none"},
  };
  const BuiltBindings built = keybindings_build(overrides);
  const std::vector<std::string> expected_problems = {
      "keybindings.sidebar: unknown keybinding section \"sidebar\" (use global, input, conversations or messages)",
      "keybindings.messages: unknown key \"ctrl+ p\"",
      "keybindings.messages: unknown action \"message.explode\"",
  };
  EXPECT_EQ(built.problems, expected_problems);
  // The user's "j" replaces message.newer there and is found first.
  EXPECT_EQ(built.bindings.front(),
            (KeyBinding{Key::character(U'j'), Action::of(ActionKind::MessageReply), BindingContext::Messages}));
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, press("j"), Pane::Messages)), "message.reply");
  // Replacing "j" takes away just that key; the action keeps its other default, the down arrow.
  EXPECT_EQ(keys_for_action(built.bindings, BindingContext::Messages, Action::of(ActionKind::MessageNewer)),
            std::vector<Key>{Key::named(KeyKind::Down)});
  // ctrl+u unbound in the input line: nothing global binds it, so it does nothing.
  EXPECT_EQ(keymap_lookup(built.bindings, press("ctrl+u"), Pane::Input), std::nullopt);
  // From 104 rows: the default "j" goes (103), the user's "j" comes (104), the input line's ctrl+u
  // goes (103). The rejected entries change nothing.
  EXPECT_EQ(built.bindings.size(), 103u);  // "j" replaced, ctrl+u removed
}

// Names from the configuration file reach the problem texts with their control characters written
// out, so a file can't send escape sequences to the terminal.
TEST(Overrides, ProblemTextsEscapeControlCharacters) {
  const BuiltBindings built = keybindings_build(std::vector<BindingOverride>{
      {"side\x1b[2Jbar", "j", "conversation.next"},
      {"messages", "ctrl+x\x1b[31m", "message.reply"},
      {"messages\x1b]0;x\x07", "j", "message.reply"},
      {"messages", "j",
       "message.\xc2\x9b"
       "31m"},
  });
  const std::vector<std::string> expected = {
      "keybindings.side\\u{1b}[2Jbar: unknown keybinding section \"side\\u{1b}[2Jbar\" (use global, input, "
      "conversations or messages)",
      "keybindings.messages: unknown key \"ctrl+x\\u{1b}[31m\"",
      "keybindings.messages\\u{1b}]0;x\\u{7}: unknown keybinding section \"messages\\u{1b}]0;x\\u{7}\" (use global, "
      "input, conversations or messages)",
      "keybindings.messages: unknown action \"message.\\u{9b}31m\"",
  };
  EXPECT_EQ(built.problems, expected);
}

// Binding to "none" removes the pane's row instead of leaving one that blocks the key. The lookup
// therefore goes on to the global rows and finds the action bound there.
TEST(Overrides, NoneFallsThroughToGlobal) {
  BuiltBindings built =
      keybindings_build(std::vector<BindingOverride>{{"global", "ctrl+u", "view.info"}, {"input", "ctrl+u", "none"}});
  EXPECT_TRUE(built.problems.empty());
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, press("ctrl+u"), Pane::Input)), "view.info");
  // Unbinding in a pane keeps other contexts' bindings of the same key.
  built = keybindings_build(std::vector<BindingOverride>{{"conversations", "up", "none"}});
  // No global row binds plain up, so nothing is found in the list once its own row is gone.
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, press("up"), Pane::ConversationList)), "none");
  EXPECT_EQ(id_of(keymap_lookup(built.bindings, press("up"), Pane::Messages)), "message.older");
}

TEST(BindingLabels, Rendering) {
  const std::vector<KeyBinding> b = default_keybindings();
  // Turns ids into actions and returns their label for one pane. Each id must exist in the table,
  // as the lookup's result is read without a check.
  const auto label = [&](std::vector<std::string_view> ids, Pane pane) {
    std::vector<Action> actions;
    for (std::string_view id : ids) actions.push_back(action_by_id(id)->action);
    return binding_labels(b, actions, pane).value_or("none");
  };
  // Every key is written whole: "alt+k/↑" would read as alt+k or a plain ↑, which moves the cursor;
  // arrows alike make one item.
  EXPECT_EQ(label({"conversation.previous", "conversation.next"}, Pane::Input), "alt+↑↓/alt+k/alt+j");
  EXPECT_EQ(label({"message.older", "message.newer"}, Pane::Messages), "↑↓/k/j");
  EXPECT_EQ(label({"input.up", "input.down"}, Pane::Input), "↑↓");
  // Arrows alike run together after their modifiers.
  const BuiltBindings arrows_only =
      keybindings_build(std::vector<BindingOverride>{{"global", "alt+k", "none"}, {"global", "alt+j", "none"}});
  const std::array<Action, 2> stepping{action_by_id("conversation.previous")->action,
                                       action_by_id("conversation.next")->action};
  EXPECT_EQ(binding_labels(arrows_only.bindings, stepping, Pane::Input), "alt+↑↓");
  EXPECT_EQ(label({"input.delete_word_backward"}, Pane::Input), "ctrl+w/ctrl+backspace/alt+backspace");
  EXPECT_EQ(label({"input.delete_to_line_start", "input.delete_to_line_end"}, Pane::Input), "ctrl+u/ctrl+k");
  EXPECT_EQ(label({"focus.previous"}, Pane::Input), "shift+tab");
  EXPECT_EQ(label({"palette.keys"}, Pane::Messages), "?/f1");
  // Reply is bound for the messages pane, so the input line has no key to offer and the label is
  // absent.
  EXPECT_EQ(label({"message.reply"}, Pane::Input), "none");
  // From the list, the global alt+up is shadowed by nothing, but plain up is the list's own.
  EXPECT_EQ(label({"conversation.previous"}, Pane::ConversationList), "↑/k/alt+↑/alt+k");
}

// Ctrl+p is the sole key of the palette action, and the messages pane now uses it for something
// else. A label there would promise a key that does not open the palette, so none is given; the
// input line is not affected.
TEST(BindingLabels, GlobalKeysShadowedByThePaneAreLeftOut) {
  BuiltBindings built = keybindings_build(std::vector<BindingOverride>{{"messages", "ctrl+p", "message.reply"}});
  const Action open = Action::of(ActionKind::PaletteOpen);
  EXPECT_EQ(binding_labels(built.bindings, std::span(&open, 1), Pane::Messages), std::nullopt);
  EXPECT_EQ(binding_labels(built.bindings, std::span(&open, 1), Pane::Input), "ctrl+p");
}

// While the palette is open, keys go through this mapping and not through the pane lookup. A key
// can therefore change its meaning: ctrl+p, which opens the palette elsewhere, steps to the
// previous entry here.
TEST(PaletteKeys, Mapping) {
  const std::vector<KeyBinding> b = default_keybindings();
  const auto map = [&](Key key) { return palette_key_action(b, {key, KeyEventKind::Press}); };
  EXPECT_EQ(map(Key::named(KeyKind::Enter)), Action::palette_op(PaletteOp::Confirm));
  EXPECT_EQ(map(Key::named(KeyKind::Enter, shift)), Action::palette_op(PaletteOp::Confirm));
  EXPECT_EQ(map(Key::named(KeyKind::Enter, alt)), std::nullopt);  // alt+enter is input.newline: not offered
  EXPECT_EQ(map(Key::named(KeyKind::Up, ctrl)), Action::palette_op(PaletteOp::Previous));
  EXPECT_EQ(map(Key::named(KeyKind::Tab, shift)), Action::palette_op(PaletteOp::Previous));
  EXPECT_EQ(map(Key::named(KeyKind::Tab)), Action::palette_op(PaletteOp::Next));
  EXPECT_EQ(map(Key::named(KeyKind::Down)), Action::palette_op(PaletteOp::Next));
  EXPECT_EQ(map(Key::named(KeyKind::PageUp)), Action::palette_op(PaletteOp::PageUp));
  EXPECT_EQ(map(Key::named(KeyKind::PageDown)), Action::palette_op(PaletteOp::PageDown));
  EXPECT_EQ(map(Key::named(KeyKind::Esc)), Action::palette_op(PaletteOp::Close));
  EXPECT_EQ(map(Key::character(U'p', ctrl)), Action::palette_op(PaletteOp::Previous));
  EXPECT_EQ(map(Key::character(U'n', ctrl)), Action::palette_op(PaletteOp::Next));
  EXPECT_EQ(map(Key::character(U'r', ctrl)), Action::palette_op(PaletteOp::Reset));
  // Quit and interrupt still have to work with the palette open, although other global bindings
  // such as ctrl+f are ignored.
  EXPECT_EQ(map(Key::character(U'q', ctrl)), Action::of(ActionKind::AppQuit));
  EXPECT_EQ(map(Key::character(U'c', ctrl)), Action::of(ActionKind::AppInterrupt));
  // The editing operation is the one the input line uses for this key, but wrapped as a palette
  // edit, so it changes the query and leaves the message being written alone.
  EXPECT_EQ(map(Key::character(U'w', ctrl)), Action::palette_edit(InputEdit::op(InputOp::DeleteWordBackward)));
  EXPECT_EQ(map(Key::character(U'x')), Action::palette_edit(InputEdit::insert(U'x')));
  EXPECT_EQ(map(Key::named(KeyKind::Left)), Action::palette_edit(InputEdit::op(InputOp::Left)));
  EXPECT_EQ(map(Key::character(U'j', ctrl)), std::nullopt);  // newline is not a query edit
  EXPECT_EQ(map(Key::character(U'f', ctrl)), std::nullopt);  // global bindings do not act
  EXPECT_EQ(map(Key::named(KeyKind::F, 0)), std::nullopt);
  EXPECT_EQ(palette_key_action(b, {Key::named(KeyKind::Enter), KeyEventKind::Release}), std::nullopt);
}

TEST(Template, KeyBindingSection) {
  const std::string text = keybindings_template_write();
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string line; std::getline(lines, line);) all.push_back(line);
  std::size_t comment_chars = 0;
  // Reading by lines drops each newline, so one is added back per line: the 420 characters are
  // those of the six comment lines as written in the file.
  for (int i = 0; i < 6; ++i) comment_chars += all[i].size() + 1;
  EXPECT_EQ(comment_chars, 420u);
  EXPECT_EQ(all[2], "# \"key\" = \"action\" binds a key (replacing what it did there); \"key\" = \"none\"");
  EXPECT_EQ(all[6], "");
  EXPECT_EQ(all[7], "[keybindings.global]");
  // Actions are padded so that descriptions line up. The text from the first quote is 25
  // characters here and gets 21 spaces; the last row has 20 and gets 26. Both come to 46.
  EXPECT_EQ(all[8], "# \"ctrl+p\" = \"palette.open\"" + std::string(21, ' ') + " # Command palette");
  std::size_t rows = 0;
  // Counts by shape: a commented line that starts with a quoted key and holds an equals sign.
  for (const std::string& line : all) rows += line.starts_with("# \"") && line.find(" = ") != std::string::npos;
  EXPECT_EQ(rows, 104u + 1);  // every default row, plus comment line 3 which also has that shape
  EXPECT_NE(text.find("\n\n[keybindings.messages]\n# \"up\" = \"message.older\""), std::string::npos);
  EXPECT_NE(text.find("# \"G\" = \"message.newest\""), std::string::npos);
  EXPECT_TRUE(text.ends_with("# \"?\" = \"palette.keys\"" + std::string(26, ' ') + " # Keybindings\n"));
}

}  // namespace
}  // namespace ovla::app
