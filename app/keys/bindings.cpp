/*
 * Turns key presses into actions. The built-in table is parsed into a list of bindings, the
 * configured overrides are applied to that list one after the other, and keymap_lookup searches
 * it, first in the context of the focused pane and then in the global one. Order in the list
 * matters: the first match within a context wins, and key labels follow the same order. The
 * palette handles some fixed keys itself and takes its text edits from the same list, while the
 * configuration template is written from the built-in table.
 */
#include "app/keys/bindings.hpp"

#include <algorithm>
#include <array>

#include "app/settings/toml_text.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {
namespace {

// A row of the built-in table, held as text so that the table can be a compile-time constant.
// default_keybindings resolves the text; the template prints the key as it is written here.
struct DefaultBinding {
  std::string_view key;
  // The same key may stand in several contexts: "up" has one row each for the input, the
  // conversation list and the messages, with a different action in each.
  BindingContext context;
  std::string_view action_id;
};

// Within a context the list order is the lookup order.
constexpr std::array<DefaultBinding, 104> default_rows{{
    {"ctrl+p", BindingContext::Global, "palette.open"},
    {"ctrl+f", BindingContext::Global, "message.search"},
    {"f1", BindingContext::Global, "palette.keys"},
    {"ctrl+q", BindingContext::Global, "app.quit"},
    {"ctrl+l", BindingContext::Global, "app.redraw"},
    {"ctrl+c", BindingContext::Global, "app.interrupt"},
    {"alt+k", BindingContext::Global, "conversation.previous"},
    {"alt+up", BindingContext::Global, "conversation.previous"},
    {"alt+j", BindingContext::Global, "conversation.next"},
    {"alt+down", BindingContext::Global, "conversation.next"},
    {"alt+s", BindingContext::Global, "view.sidebar"},
    {"alt+i", BindingContext::Global, "view.info"},
    {"alt+n", BindingContext::Global, "notifications.toggle_bell"},
    {"ctrl+v", BindingContext::Global, "attachment.paste_image"},
    {"ctrl+o", BindingContext::Global, "attachment.view_staged"},
    {"tab", BindingContext::Global, "focus.next"},
    {"shift+tab", BindingContext::Global, "focus.previous"},
    {"pgup", BindingContext::Global, "scroll.page_up"},
    {"pgdn", BindingContext::Global, "scroll.page_down"},
    {"esc", BindingContext::Global, "app.back"},
    {"alt+1", BindingContext::Global, "conversation.pinned.1"},
    {"alt+2", BindingContext::Global, "conversation.pinned.2"},
    {"alt+3", BindingContext::Global, "conversation.pinned.3"},
    {"alt+4", BindingContext::Global, "conversation.pinned.4"},
    {"alt+5", BindingContext::Global, "conversation.pinned.5"},
    {"alt+6", BindingContext::Global, "conversation.pinned.6"},
    {"alt+7", BindingContext::Global, "conversation.pinned.7"},
    {"alt+8", BindingContext::Global, "conversation.pinned.8"},
    {"alt+9", BindingContext::Global, "conversation.pinned.9"},
    {"enter", BindingContext::Input, "input.send"},
    {"alt+enter", BindingContext::Input, "input.newline"},
    {"ctrl+j", BindingContext::Input, "input.newline"},
    {"shift+enter", BindingContext::Input, "input.newline"},
    {"backspace", BindingContext::Input, "input.delete_backward"},
    {"delete", BindingContext::Input, "input.delete_forward"},
    {"ctrl+w", BindingContext::Input, "input.delete_word_backward"},
    {"alt+backspace", BindingContext::Input, "input.delete_word_backward"},
    {"ctrl+backspace", BindingContext::Input, "input.delete_word_backward"},
    {"alt+d", BindingContext::Input, "input.delete_word_forward"},
    {"ctrl+delete", BindingContext::Input, "input.delete_word_forward"},
    {"ctrl+u", BindingContext::Input, "input.delete_to_line_start"},
    {"ctrl+k", BindingContext::Input, "input.delete_to_line_end"},
    {"left", BindingContext::Input, "input.left"},
    {"right", BindingContext::Input, "input.right"},
    {"alt+left", BindingContext::Input, "input.word_left"},
    {"ctrl+left", BindingContext::Input, "input.word_left"},
    {"alt+b", BindingContext::Input, "input.word_left"},
    {"alt+right", BindingContext::Input, "input.word_right"},
    {"ctrl+right", BindingContext::Input, "input.word_right"},
    {"alt+f", BindingContext::Input, "input.word_right"},
    {"home", BindingContext::Input, "input.line_start"},
    {"ctrl+a", BindingContext::Input, "input.line_start"},
    {"end", BindingContext::Input, "input.line_end"},
    {"ctrl+e", BindingContext::Input, "input.line_end"},
    {"up", BindingContext::Input, "input.up"},
    {"down", BindingContext::Input, "input.down"},
    {"up", BindingContext::Conversations, "conversation.previous"},
    {"k", BindingContext::Conversations, "conversation.previous"},
    {"down", BindingContext::Conversations, "conversation.next"},
    {"j", BindingContext::Conversations, "conversation.next"},
    {"home", BindingContext::Conversations, "conversation.first"},
    {"g", BindingContext::Conversations, "conversation.first"},
    {"end", BindingContext::Conversations, "conversation.last"},
    {"G", BindingContext::Conversations, "conversation.last"},
    {"enter", BindingContext::Conversations, "focus.input"},
    {"space", BindingContext::Conversations, "conversation.menu"},
    {"p", BindingContext::Conversations, "conversation.pin"},
    {"K", BindingContext::Conversations, "conversation.move_up"},
    {"J", BindingContext::Conversations, "conversation.move_down"},
    {"m", BindingContext::Conversations, "conversation.mute"},
    {"@", BindingContext::Conversations, "conversation.mentions"},
    {"h", BindingContext::Conversations, "conversation.hide"},
    {"a", BindingContext::Conversations, "conversation.archive"},
    {"l", BindingContext::Conversations, "conversation.allow"},
    {"T", BindingContext::Conversations, "conversation.disappearing"},
    {"L", BindingContext::Conversations, "list.allowlist_mode"},
    {"A", BindingContext::Conversations, "list.switch_view"},
    {"?", BindingContext::Conversations, "palette.keys"},
    {"up", BindingContext::Messages, "message.older"},
    {"k", BindingContext::Messages, "message.older"},
    {"down", BindingContext::Messages, "message.newer"},
    {"j", BindingContext::Messages, "message.newer"},
    {"home", BindingContext::Messages, "message.oldest"},
    {"g", BindingContext::Messages, "message.oldest"},
    {"end", BindingContext::Messages, "message.newest"},
    {"G", BindingContext::Messages, "message.newest"},
    {"enter", BindingContext::Messages, "message.menu"},
    {"i", BindingContext::Messages, "message.info"},
    {"r", BindingContext::Messages, "message.reply"},
    {"+", BindingContext::Messages, "message.react"},
    {"y", BindingContext::Messages, "message.copy"},
    {"f", BindingContext::Messages, "message.forward"},
    {"e", BindingContext::Messages, "message.edit"},
    {"D", BindingContext::Messages, "message.delete"},
    {"o", BindingContext::Messages, "message.open_link"},
    {"x", BindingContext::Messages, "message.play"},
    {"t", BindingContext::Messages, "message.transcribe"},
    {"d", BindingContext::Messages, "attachments.download"},
    {"v", BindingContext::Messages, "attachments.open"},
    {"s", BindingContext::Messages, "attachments.save"},
    {"/", BindingContext::Messages, "message.search"},
    {"u", BindingContext::Messages, "message.jump_unread"},
    {"T", BindingContext::Messages, "conversation.disappearing"},
    {"?", BindingContext::Messages, "palette.keys"},
}};

// Sets the order of the template's sections and is also what binding_context_parse searches. A new
// context has to be added here, or its section is neither written nor accepted.
constexpr std::array<BindingContext, 4> contexts_in_order{BindingContext::Global, BindingContext::Input,
                                                          BindingContext::Conversations, BindingContext::Messages};

// Compares the key exactly, modifiers included, so a key from an event has to be in normal form
// before it gets here.
std::optional<Action> first_binding(std::span<const KeyBinding> bindings, BindingContext context, const Key& key) {
  for (const KeyBinding& b : bindings) {
    if (b.context == context && b.key == key) return b.action;
  }
  return std::nullopt;
}

bool context_binds(std::span<const KeyBinding> bindings, BindingContext context, const Key& key) {
  return first_binding(bindings, context, key).has_value();
}

// Has to agree with the arrow list in labels_render: a kind that is named here but not there would
// be skipped by both of its passes and vanish from the label.
bool is_arrow(KeyKind kind) {
  return kind == KeyKind::Up || kind == KeyKind::Down || kind == KeyKind::Left || kind == KeyKind::Right;
}

// Each key is written whole ("alt+j/alt+k"), so that no part of a label reads as a key of its own.
// Keys with the same modifiers stand together, in the order the modifiers first come, their arrows
// first as one item: the modifiers once, then the arrows in the order ↑↓←→ ("↑↓/k/j/alt+↑↓/alt+k").
std::string labels_render(const std::vector<Key>& keys) {
  constexpr std::array<KeyKind, 4> arrow_order{KeyKind::Up, KeyKind::Down, KeyKind::Left, KeyKind::Right};
  // The distinct modifier sets in order of first appearance; each one becomes a group of its own
  // in the label.
  std::vector<std::uint8_t> modifier_sets;
  for (const Key& key : keys) {
    if (std::find(modifier_sets.begin(), modifier_sets.end(), key.modifiers) == modifier_sets.end())
      modifier_sets.push_back(key.modifiers);
  }
  std::string out;
  for (const std::uint8_t modifiers : modifier_sets) {
    const auto alike = [&](const Key& k) { return k.modifiers == modifiers; };
    // Collects the bare arrows of this group without separators. An arrow bound twice shows once,
    // because only its presence is tested.
    std::string arrows;
    for (KeyKind arrow : arrow_order) {
      if (std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return alike(k) && k.kind == arrow; }))
        key_display(Key::named(arrow), arrows);
    }
    if (!arrows.empty()) {
      if (!out.empty()) out += '/';
      // The modifier prefix is what remains of the label of Up with these modifiers once the bare
      // arrow is cut off its end: "alt+↑" leaves "alt+". Both sizes are in bytes, so the
      // multi-byte arrow goes whole, and without modifiers the prefix is empty.
      const std::string full = key_display(Key::named(KeyKind::Up, modifiers));
      out += full.substr(0, full.size() - key_display(Key::named(KeyKind::Up)).size());
      out += arrows;
    }
    // The rest of the group keeps the order in which the keys were passed in, each with its
    // modifiers written out.
    for (const Key& key : keys) {
      if (!alike(key) || is_arrow(key.kind)) continue;
      if (!out.empty()) out += '/';
      key_display(key, out);
    }
  }
  return out;
}

}  // namespace

// These names are the section names of the configuration, and binding_context_parse compares
// against them, so changing one changes which files are accepted. The last return serves only a
// value outside the enumeration.
std::string_view binding_context_name(BindingContext context) {
  switch (context) {
    case BindingContext::Global: return "global";
    case BindingContext::Input: return "input";
    case BindingContext::Conversations: return "conversations";
    case BindingContext::Messages: return "messages";
  }
  return "global";
}

// The reverse of binding_context_name, found by trying each context. The match is exact, so
// "Global" with a capital gives nothing.
std::optional<BindingContext> binding_context_parse(std::string_view name) {
  for (BindingContext c : contexts_in_order) {
    if (binding_context_name(c) == name) return c;
  }
  return std::nullopt;
}

// No pane maps to Global: callers consult that context separately, after the pane's own.
BindingContext pane_context(Pane pane) {
  switch (pane) {
    case Pane::ConversationList: return BindingContext::Conversations;
    case Pane::Messages: return BindingContext::Messages;
    case Pane::Input: return BindingContext::Input;
  }
  return BindingContext::Input;
}

std::vector<KeyBinding> default_keybindings() {
  std::vector<KeyBinding> out;
  out.reserve(default_rows.size());
  for (const DefaultBinding& row : default_rows) {
    const std::optional<Key> key = key_parse(row.key);
    const ActionInfo* info = action_by_id(row.action_id);
    // A row whose key or action id does not resolve is skipped without a message, so a misspelt
    // row shows up only as a missing default.
    if (!key || !info) continue;
    out.push_back({*key, info->action, row.context});
  }
  return out;
}

// Removes every match, not just the first; otherwise a second binding of the same key would take
// over after an unbind.
void binding_remove_key(std::vector<KeyBinding>& bindings, BindingContext context, const Key& key) {
  std::erase_if(bindings, [&](const KeyBinding& b) { return b.context == context && b.key == key; });
}

// Applies one configured entry, or returns the text of the problem and leaves the list as it was.
// Section, key and action are checked in that order, so an entry reports only its first problem.
std::optional<std::string> binding_override_apply(std::vector<KeyBinding>& bindings, const BindingOverride& entry) {
  // The names come from the configuration file: their control characters are written out.
  const std::string context_name = platform::text::escape_controls(entry.context);
  // Puts the section in front of each message, as in "keybindings.input: unknown key ...".
  const auto problem = [&](std::string text) { return "keybindings." + context_name + ": " + std::move(text); };
  const std::optional<BindingContext> context = binding_context_parse(entry.context);
  if (!context) {
    return problem("unknown keybinding section \"" + context_name +
                   "\" (use global, input, conversations or messages)");
  }
  const std::optional<Key> key = key_parse(entry.key);
  if (!key) return problem("unknown key \"" + platform::text::escape_controls(entry.key) + "\"");
  // Tested before the action ids, so "none" is a reserved word. In a pane's section it removes
  // only that pane's binding; a global binding of the same key then takes effect there.
  if (entry.action == "none") {
    binding_remove_key(bindings, *context, *key);
    return std::nullopt;
  }
  const ActionInfo* info = action_by_id(entry.action);
  if (!info) return problem("unknown action \"" + platform::text::escape_controls(entry.action) + "\"");
  // Done only after all checks have passed, so an entry with a mistake leaves the existing binding
  // working.
  binding_remove_key(bindings, *context, *key);
  // At the front, so that keys_for_action finds a configured key before the defaults and labels
  // name it first. With "ctrl+t" bound to "palette.open", the label lists it before "ctrl+p",
  // which stays bound.
  bindings.insert(bindings.begin(), KeyBinding{*key, info->action, *context});
  return std::nullopt;
}

// An entry with a problem does not stop the ones after it. When two entries name the same key in
// the same context, the later one wins.
BuiltBindings keybindings_build(std::span<const BindingOverride> overrides) {
  BuiltBindings out{default_keybindings(), {}};
  for (const BindingOverride& entry : overrides) {
    if (auto problem = binding_override_apply(out.bindings, entry)) out.problems.push_back(std::move(*problem));
  }
  return out;
}

std::optional<Action> keymap_lookup(std::span<const KeyBinding> bindings, const KeyEvent& event, Pane pane) {
  // One key press can report both a press and a release; acting on both would run the action
  // twice.
  if (event.kind == KeyEventKind::Release) return std::nullopt;
  const Key key = key_normalise(event.key);
  // The second slot starts as a copy and is searched only when `count` is 2.
  std::array<Key, 2> candidates{key, key};
  std::size_t count = 1;
  // With Ctrl or Alt held, a capital is tried as it is and then in lower case: alt+K looks for
  // "alt+K" first and "alt+k" second. Without them the case stays significant, since "g" and "G"
  // are bound to the first and the last conversation.
  if (key.kind == KeyKind::Char && key.code >= U'A' && key.code <= U'Z' &&
      (key.modifiers & (modifier::ctrl | modifier::alt))) {
    candidates[1].code = key.code - U'A' + U'a';
    count = 2;
  }
  // Both spellings are tried in the pane's context before the global one, so a pane's "alt+k"
  // beats a global "alt+K" even when the capital was typed.
  for (BindingContext context : {pane_context(pane), BindingContext::Global}) {
    for (std::size_t i = 0; i < count; ++i) {
      if (auto action = first_binding(bindings, context, candidates[i])) return action;
    }
  }
  // Typing comes last, so a plain character bound in the input or the global context runs its
  // action and is not inserted. A character with Ctrl or Alt that nothing binds does nothing.
  if (pane == Pane::Input && key.kind == KeyKind::Char && key.modifiers == 0) {
    return Action::input_edit(InputEdit::insert(key.code));
  }
  return std::nullopt;
}

// Returns the keys in list order, so configured ones precede defaults, and an empty vector when
// the action has no key in this context.
std::vector<Key> keys_for_action(std::span<const KeyBinding> bindings, BindingContext context, const Action& action) {
  std::vector<Key> out;
  for (const KeyBinding& b : bindings) {
    if (b.context == context && b.action == action) out.push_back(b.key);
  }
  return out;
}

// Writes the keys that run one of the actions from this pane, or nothing when there are none. For
// each action the pane's own keys precede the global ones: "palette.keys" seen from the messages
// gives "?" and then "f1".
std::optional<std::string> binding_labels(std::span<const KeyBinding> bindings, std::span<const Action> actions,
                                          Pane pane) {
  const BindingContext own = pane_context(pane);
  std::vector<Key> keys;
  for (const Action& action : actions) {
    for (const Key& k : keys_for_action(bindings, own, action)) keys.push_back(k);
    for (const Key& k : keys_for_action(bindings, BindingContext::Global, action)) {
      // A key the pane binds itself never reaches the global binding from this pane.
      if (!context_binds(bindings, own, k)) keys.push_back(k);
    }
  }
  if (keys.empty()) return std::nullopt;
  return labels_render(keys);
}

// Decides what a key does while the palette is open. The fixed keys are tested first, so
// configuration cannot change them; what is left is looked up as if the input had the focus, and
// only text edits are let through.
std::optional<Action> palette_key_action(std::span<const KeyBinding> bindings, const KeyEvent& event) {
  if (event.kind == KeyEventKind::Release) return std::nullopt;
  const Key key = key_normalise(event.key);
  switch (key.kind) {
    case KeyKind::Enter:
      // Enter confirms alone or with Shift. With another modifier it goes on to the keymap, where
      // the default of alt+enter is a newline, which is refused further down.
      if ((key.modifiers & ~modifier::shift) == 0) return Action::palette_op(PaletteOp::Confirm);
      break;
    // Unlike Enter, these kinds act without a look at the modifiers.
    case KeyKind::Up:
    case KeyKind::BackTab: return Action::palette_op(PaletteOp::Previous);
    case KeyKind::Down:
    case KeyKind::Tab: return Action::palette_op(PaletteOp::Next);
    case KeyKind::PageUp: return Action::palette_op(PaletteOp::PageUp);
    case KeyKind::PageDown: return Action::palette_op(PaletteOp::PageDown);
    case KeyKind::Esc: return Action::palette_op(PaletteOp::Close);
    default: break;
  }
  // Ctrl has to be the only modifier; ctrl+alt+c goes on to the keymap. These letters differ from
  // their usual meaning: ctrl+p opens the palette elsewhere but moves to the previous item here.
  if (key.kind == KeyKind::Char && key.modifiers == modifier::ctrl) {
    // Shift is already dropped by the normal form; a shifted letter arrives as its capital.
    char32_t c = key.code;
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
    switch (c) {
      case U'c': return Action::of(ActionKind::AppInterrupt);
      case U'q': return Action::of(ActionKind::AppQuit);
      case U'n': return Action::palette_op(PaletteOp::Next);
      case U'p': return Action::palette_op(PaletteOp::Previous);
      case U'r': return Action::palette_op(PaletteOp::Reset);
      default: break;
    }
  }
  // The lookup normalises the event itself, so it gets the event and not `key`. An action that is
  // no edit, such as alt+k for the previous conversation, is swallowed here and does not act
  // behind the palette.
  const std::optional<Action> action = keymap_lookup(bindings, event, Pane::Input);
  if (!action || action->kind != ActionKind::InputEdit) return std::nullopt;
  const std::optional<InputOp> op = action->edit().operation();
  // Edits that make a new line or move between lines are refused, so ctrl+j, a newline by default,
  // has no effect on the query.
  if (op == InputOp::Newline || op == InputOp::Up || op == InputOp::Down) return std::nullopt;
  return Action::palette_edit(action->edit());
}

// Writes the defaults as a configuration file to start from. Each binding is commented out while
// the section headings are not, so the file changes nothing as it stands, and a line the user
// uncomments already belongs to the right section.
std::string keybindings_template_write() {
  std::string out =
      "# Key bindings, per context: global (everywhere), input, conversations (the\n"
      "# sidebar) and messages. A pane's own bindings win over global ones.\n"
      "# \"key\" = \"action\" binds a key (replacing what it did there); \"key\" = \"none\"\n"
      "# unbinds it. Keys look like \"ctrl+p\", \"alt+j\", \"shift+enter\", \"pgup\", \"f1\",\n"
      "# \"space\" or one character (\"G\", \"?\"). The defaults are listed below; the\n"
      "# keybinding list (F1) shows what's bound now.\n";
  for (BindingContext context : contexts_in_order) {
    out += "\n[keybindings.";
    out += binding_context_name(context);
    out += "]\n";
    for (const DefaultBinding& row : default_rows) {
      if (row.context != context) continue;
      // The id is turned into its action and back, so the id and description printed are the ones
      // action_info holds for that action. A row that does not resolve is left out.
      const ActionInfo* bound = action_by_id(row.action_id);
      const ActionInfo* info = bound ? action_info(bound->action) : nullptr;
      if (!info) continue;
      std::string line = toml_string_quote(row.key) + " = " + toml_string_quote(info->id);
      // Counted in characters and not bytes, so that a key outside ASCII would still line up.
      const std::size_t width = platform::text::utf8_length(line);
      // Pads to 46 columns so that the descriptions line up: `"f1" = "palette.keys"` is 21 wide
      // and gets 25 spaces. The test keeps the unsigned subtraction from wrapping; a longer line
      // just pushes its description to the right.
      if (width < 46) line.append(46 - width, ' ');
      out += "# ";
      out += line;
      out += " # ";
      out += info->description;
      out += '\n';
    }
  }
  return out;
}

}  // namespace ovla::app
