#pragma once
// config.toml: the template written when it is missing, and the reader that turns its text into the
// settings and a list of problems (refused values, legacy keys, unknown keys), never failing.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "app/settings/settings.hpp"
#include "app/settings/settings.hpp"
#include "app/update/config_reload.hpp"
#include "platform/text/escape.hpp"

namespace ovla::startup {

using Config = app::SettingsRecord;

// One line about the configuration: `error` when something the user wrote can't be used.
using ConfigProblem = app::ConfigProblem;

// The full text of a new configuration file; `keybindings` (the key-binding section) is appended
// after a blank line when not empty.
std::string config_template_write(std::string_view keybindings);

// The template with the key bindings' section, as start-up and the config writer write it.
std::string config_template_full();

struct ConfigReadResult {
  Config config;
  std::vector<ConfigProblem> problems;
};

// Reads `text` on top of `base` (the settings in force): absent settings take their defaults,
// refused values keep base's value, and every problem is reported in order.
ConfigReadResult config_read(std::string_view text, const Config& base);

// config_read as the update step calls it when the file changes while the program runs.
app::ConfigReadOutcome config_read_for_reload(std::string_view text, const Config& current);

// A parse error's problem text: "line N: " and the first line of the parser's description.
std::string config_parse_problem(std::string_view text, const toml::parse_error& error);

// A text as a new TOML string value: "\"ovla-dark\"".
std::string value_to_text(std::string_view text);

// The item of a dotted key ("messages.layout", or a root key without a dot), or none.
const toml::node* doc_get_dotted(const toml::table& document, std::string_view key);

// The TOML text of a node as written anew: strings quoted, arrays "[1, 2]", inline tables
// "{ a = 1 }".
std::string node_toml_text(const toml::node& node);

// A document value as a setter takes it.
app::ConfigValue config_value_of(const toml::node& node);

// A table's entries in the order they stand in the document.
std::vector<std::pair<std::string, const toml::node*>> entries_in_order(const toml::table& table);

// True for a value of the document (string, number, boolean, date-time, array or inline table);
// false for a table with a header and an array of tables.
bool is_document_value(const toml::node& node);

// Problem texts and comments carry nothing outside as a control character.
using platform::text::escape_controls;

}  // namespace ovla::startup
