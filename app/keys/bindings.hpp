#pragma once
// Key bindings: the 102 defaults, the user's overrides from [keybindings.<context>] tables, the
// lookup of a pressed key in a pane, the hint labels shown for actions, the key mapping of the
// open command palette and the key-binding section of the configuration template.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/actions/action.hpp"
#include "app/keys/key.hpp"

namespace ovla::app {

enum class BindingContext : std::uint8_t { Global, Input, Conversations, Messages };

// "global", "input", "conversations", "messages".
std::string_view binding_context_name(BindingContext context);
std::optional<BindingContext> binding_context_parse(std::string_view name);

// The focused pane; each pane has its own binding context.
enum class Pane : std::uint8_t { ConversationList, Messages, Input };
BindingContext pane_context(Pane pane);

struct KeyBinding {
  Key key;
  Action action;
  BindingContext context = BindingContext::Global;
  bool operator==(const KeyBinding&) const = default;
};

// One "key" = "action" line of a [keybindings.<context>] table, as written.
struct BindingOverride {
  std::string context;
  std::string key;
  std::string action;
  bool operator==(const BindingOverride&) const = default;
};

// The default rows in table order (a row whose key text does not parse is left out).
std::vector<KeyBinding> default_keybindings();

// Removes every binding of `context` whose key is `key`, keeping the order of the rest.
void binding_remove_key(std::vector<KeyBinding>& bindings, BindingContext context, const Key& key);

// Applies one override; returns the problem line ("keybindings.<context>: <problem>") when the
// entry is refused, in which case the bindings are unchanged.
std::optional<std::string> binding_override_apply(std::vector<KeyBinding>& bindings, const BindingOverride& entry);

struct BuiltBindings {
  std::vector<KeyBinding> bindings;
  std::vector<std::string> problems;
};

// The defaults with every override applied in order; problems in the same order.
BuiltBindings keybindings_build(std::span<const BindingOverride> overrides);

// The action of a key pressed in a pane: the pane's context first, then global; in the input
// line an unbound plain character types itself. None for releases and unbound keys.
std::optional<Action> keymap_lookup(std::span<const KeyBinding> bindings, const KeyEvent& event, Pane pane);

// The keys bound to `action` in exactly `context`, in list order.
std::vector<Key> keys_for_action(std::span<const KeyBinding> bindings, BindingContext context, const Action& action);

// The hint text for a list of actions as seen from a pane ("alt+k/↑/j/↓", "↑↓", "ctrl+w/u"),
// or none when no key reaches any of them.
std::optional<std::string> binding_labels(std::span<const KeyBinding> bindings, std::span<const Action> actions,
                                          Pane pane);

// The action of a key pressed while the command palette is open, or none.
std::optional<Action> palette_key_action(std::span<const KeyBinding> bindings, const KeyEvent& event);

// The key-binding section of the configuration template.
std::string keybindings_template_write();

}  // namespace ovla::app
