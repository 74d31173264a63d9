/*
 * Reads config.toml into a settings record and writes the commented template for a new file, both
 * driven by app::settings_table(). config_read starts from the settings in force and goes over the
 * parsed document in passes: the known settings, two legacy keys, the key bindings and finally the
 * unknown names. The legacy passes depend on what the settings pass has stored, so their order
 * matters. Problems are collected rather than thrown, and the caller always gets a usable record.
 * The smaller helpers look up dotted keys, restore the file's order and turn nodes back into TOML
 * text for messages.
 */
#include "main/startup/config.hpp"

#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "app/keys/bindings.hpp"
#include "app/settings/toml_text.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace {

constexpr std::string_view template_header =
    "# ovla configuration.\n#\n# Every setting is listed with its default, commented out: remove the \"#\" to\n"
    "# change one. ovla applies changes while it runs. Mistakes are reported in the\n"
    "# footer and the previous value is kept.\n";

// Cuts at the last dot: "messages.layout" gives "messages" and "layout", and a key without a dot
// gives an empty section. The views point into `key`, so its text must outlive them.
std::pair<std::string_view, std::string_view> split_key(std::string_view key) {
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos) return {{}, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

// TOML allows a key without quotes only if it is made of these characters, and an empty key must
// be quoted too.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  return std::ranges::all_of(key, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::string key_text(std::string_view key) { return is_bare_key(key) ? std::string(key) : app::toml_string_quote(key); }

// A section exists only through the settings that use it, so a new section needs no registration
// beyond its rows in the settings table.
bool is_section_name(std::string_view name) {
  for (const app::SettingDescriptor& row : app::settings_table()) {
    auto [section, _] = split_key(row.key);
    if (!section.empty() && section == name) return true;
  }
  return false;
}

bool is_table_like(const toml::node* node) { return node && node->is_table(); }

}  // namespace

std::string value_to_text(std::string_view text) { return app::toml_string_quote(text); }

bool is_document_value(const toml::node& node) {
  if (const toml::table* table = node.as_table()) return table->is_inline();
  if (const toml::array* array = node.as_array()) {
    // An array of tables written with [[...]] headers holds tables that are not inline.
    if (!array->empty() && array->is_array_of_tables()) {
      // Looking at the first element is enough, since TOML doesn't let one array mix header tables
      // with inline ones: `a = [{ b = 1 }]` is a value, `[[a]]` is not. An empty array falls
      // through and counts as a value.
      const toml::table* first = (*array)[0].as_table();
      return first && first->is_inline();
    }
    return true;
  }
  return true;
}

std::vector<std::pair<std::string, const toml::node*>> entries_in_order(const toml::table& table) {
  std::vector<std::pair<std::string, const toml::node*>> entries;
  std::vector<std::pair<toml::source_position, std::size_t>> order;
  for (const auto& [key, node] : table) {
    order.emplace_back(key.source().begin, entries.size());
    entries.emplace_back(std::string(key.str()), &node);
  }
  // Keys with equal positions, as in a table not built from text, stay in the table's own order
  // because the sort is stable.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first.line != b.first.line) return a.first.line < b.first.line;
    return a.first.column < b.first.column;
  });
  std::vector<std::pair<std::string, const toml::node*>> sorted;
  for (const auto& [_, index] : order) sorted.push_back(entries[index]);
  return sorted;
}

// Works recursively, so arrays and tables nest to any depth: a table holding a = [1, "x"] comes
// out as { a = [1, "x"] }. A table with a header is also written in the inline form.
std::string node_toml_text(const toml::node& node) {
  if (const auto* s = node.as_string()) return app::toml_string_quote(s->get());
  if (const auto* i = node.as_integer()) return std::to_string(i->get());
  if (const auto* f = node.as_floating_point()) return app::toml_float_text(f->get());
  if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* array = node.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      if (i > 0) out += ", ";
      out += node_toml_text((*array)[i]);
    }
    return out + "]";
  }
  if (const auto* table = node.as_table()) {
    const auto entries = entries_in_order(*table);
    if (entries.empty()) return "{}";
    std::string out = "{ ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += ", ";
      out += key_text(entries[i].first) + " = " + node_toml_text(*entries[i].second);
    }
    return out + " }";
  }
  std::ostringstream stream;  // dates and times
  if (const auto* d = node.as_date())
    stream << d->get();
  else if (const auto* t = node.as_time())
    stream << t->get();
  else if (const auto* dt = node.as_date_time())
    stream << dt->get();
  return stream.str();
}

app::ConfigValue config_value_of(const toml::node& node) {
  if (const auto* s = node.as_string()) return app::ConfigValue::string(s->get());
  if (const auto* i = node.as_integer()) return app::ConfigValue::integer(i->get());
  if (const auto* f = node.as_floating_point()) return app::ConfigValue::floating(f->get());
  if (const auto* b = node.as_boolean()) return app::ConfigValue::boolean(b->get());
  // Arrays, tables, dates and times have no kind of their own here; they are passed on as their
  // TOML text.
  return app::ConfigValue::other(node_toml_text(node));
}

const toml::node* doc_get_dotted(const toml::table& document, std::string_view key) {
  auto [section, name] = split_key(key);
  // The section is looked up as a single root key, so settings sit at most one table deep. If the
  // file gives that name a plain value, such as `messages = 5`, the result is null, just as for an
  // absent key.
  if (section.empty()) return document.get(name);
  const toml::node* table = document.get(section);
  if (!is_table_like(table)) return nullptr;
  return table->as_table()->get(name);
}

std::string config_template_write(std::string_view keybindings) {
  std::string out(template_header);
  const Config defaults;
  std::string_view current;
  for (const app::SettingDescriptor& row : app::settings_table()) {
    auto [section, name] = split_key(row.key);
    std::string section_line;
    // A header is written only when the section changes. This needs the settings table to keep the
    // rows of a section together and the root keys first: a section that came back later would get
    // a second header, which TOML refuses, and a root key after a section would produce "[]".
    if (section != current) {
      section_line = "[" + std::string(section) + "]\n";
      current = section;
    }
    out += "\n";
    out += section_line;
    out += "# " + escape_controls(row.help) + "\n";
    // The default goes through the same display function as in problem texts. As the line is a
    // comment, an untouched template sets nothing and later changes to the defaults still take
    // effect.
    out += "# " + std::string(name) + " = " + app::setting_value_display(row.get(defaults)) + "\n";
  }
  if (!keybindings.empty()) {
    out += "\n";
    out += keybindings;
  }
  return out;
}

std::string config_template_full() { return config_template_write(app::keybindings_template_write()); }

app::ConfigReadOutcome config_read_for_reload(std::string_view text, const Config& current) {
  ConfigReadResult read = config_read(text, current);
  return app::ConfigReadOutcome{std::move(read.config), std::move(read.problems)};
}

std::string config_parse_problem(std::string_view text, const toml::parse_error& error) {
  std::string description(error.description());
  // Keeps the message to one line. A carriage return left by a "\r\n" ending is removed next.
  if (auto nl = description.find('\n'); nl != std::string::npos) description.resize(nl);
  if (!description.empty() && description.back() == '\r') description.pop_back();
  if (description.empty()) description = "not valid TOML";
  description = escape_controls(description);  // the parser quotes bytes of the file
  const toml::source_position position = error.source().begin;
  if (!position) return description;
  std::size_t line = position.line;
  const std::size_t lines = static_cast<std::size_t>(std::ranges::count(text, '\n')) + 1;
  if (line == 0 || line > lines) line = 1;
  return fmt::format("line {}: {}", line, description);
}

ConfigReadResult config_read(std::string_view text, const Config& base) {
  // Starting from a copy of `base` is what makes a refused value keep its current setting: nothing
  // has to be restored. If the text isn't TOML at all, the copy is returned as it is with that
  // single problem.
  ConfigReadResult result{base, {}};
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    result.problems.push_back({config_parse_problem(text, error), true});
    return result;
  }
  const Config defaults;
  auto& problems = result.problems;

  // Settings pass.
  for (const app::SettingDescriptor& row : app::settings_table()) {
    const toml::node* item = doc_get_dotted(document, row.key);
    // An absent setting goes back to its default, not to base's value, so deleting a line from the
    // file undoes the change it made.
    if (!item) {
      (void)row.set(result.config, app::config_value_from(row.get(defaults)));
      continue;
    }
    const std::string keeping = app::setting_value_display(row.get(base));
    if (!is_document_value(*item)) {
      problems.push_back({fmt::format("{}: {}; keeping {}", row.key, "expected a value, not a table", keeping), true});
      continue;
    }
    // The refusal quotes the value in TOML's form, which leaves C1 controls as they are.
    if (auto set = row.set(result.config, config_value_of(*item)); !set)
      problems.push_back({escape_controls(fmt::format("{}: {}; keeping {}", row.key, set.error(), keeping)), true});
  }

  // The legacy messages.bubble_corners.
  if (const toml::node* corners = doc_get_dotted(document, "messages.bubble_corners")) {
    // Runs after the settings pass, which has already set bubble_style, so the converted value
    // isn't overwritten. When both keys are present the new one wins. Otherwise "rounded" stays
    // "rounded" and "square" becomes "bar", and any other value is reported as an error.
    if (doc_get_dotted(document, "messages.bubble_style")) {
      problems.push_back(
          {fmt::format("{} is replaced by {}; ignored (remove it)", "messages.bubble_corners", "messages.bubble_style"),
           false});
    } else if (const auto* s = corners->as_string(); s && (s->get() == "rounded" || s->get() == "square")) {
      const std::string style = s->get() == "rounded" ? "rounded" : "bar";
      (void)app::setting_set(result.config, "messages.bubble_style", app::SettingValue::text(style));
      problems.push_back({fmt::format("{} is now {}: write {} = \"{}\"", "messages.bubble_corners",
                                      "messages.bubble_style", "bubble_style", style),
                          false});
    } else {
      // The value in TOML's form, which leaves C1 controls as they are.
      const std::string old = is_document_value(*corners) ? escape_controls(node_toml_text(*corners)) : "a table";
      problems.push_back({fmt::format("{} is now {}; {} isn't a value it had", "messages.bubble_corners",
                                      "messages.bubble_style", old),
                          true});
    }
  }

  // The legacy meaning of voice.transcribe_model.
  if (result.config.voice.mode == app::TranscriptionMode::Remote &&
      !doc_get_dotted(document, "voice.transcribe_remote_model") &&
      doc_get_dotted(document, "voice.transcribe_model")) {
    // With remote transcription on and no remote model named, a transcribe_model in the file is
    // taken as the endpoint's. For example, "my-model" moves to transcribe_remote_model and the
    // local model is set to "small". The mode is read from the result, so the settings pass must
    // come first.
    const std::string moved = result.config.voice.transcribe_model;
    result.config.voice.transcribe_remote_model = moved;
    result.config.voice.transcribe_model = "small";
    problems.push_back({fmt::format("voice.transcribe_model is for local transcription now: write "
                                    "transcribe_remote_model = \"{}\" for the endpoint",
                                    escape_controls(moved)),
                        false});
  }

  // Key bindings.
  result.config.binding_overrides.clear();
  if (const toml::node* bindings = document.get("keybindings")) {
    if (!bindings->is_table()) {
      problems.push_back({"keybindings: expected [keybindings.<context>] tables", true});
    } else {
      for (const auto& [context, item] : entries_in_order(*bindings->as_table())) {
        if (!item->is_table()) {
          problems.push_back(
              {fmt::format("keybindings.{}: expected a table of \"key\" = \"action\"", escape_controls(context)),
               true});
          continue;
        }
        for (const auto& [key, value] : entries_in_order(*item->as_table())) {
          // Only the shape is checked here: the context, key and action are stored as written, in
          // file order, without testing that such names exist.
          if (const auto* action = value->as_string())
            result.config.binding_overrides.push_back(app::BindingOverride{context, key, action->get()});
          else
            problems.push_back({fmt::format("keybindings.{}: \"{}\" should name an action in quotes",
                                            escape_controls(context), escape_controls(key)),
                                true});
        }
      }
    }
  }

  // Unknown keys.
  auto check = [&](const std::string& name) {
    // The legacy key was reported above, so it isn't reported a second time as unknown.
    if (app::setting_row(name) || name == "messages.bubble_corners") return;
    // The message names the key but never its value, so a secret put in the file doesn't show up
    // among the problems.
    if (name == "voice.api_key" || name == "voice.transcribe_api_key") {
      problems.push_back({fmt::format("{} is ignored: API keys are never read from config.toml; set "
                                      "$OVLA_TRANSCRIBE_API_KEY or $OPENAI_API_KEY",
                                      name),
                          false});
      return;
    }
    problems.push_back({fmt::format("unknown setting {}; ignored", escape_controls(name)), false});
  };
  for (const auto& [name, item] : entries_in_order(document)) {
    if (name == "keybindings") continue;
    // Inside a known section each entry is checked by its full name, so a stray `foo` under
    // [messages] is reported as messages.foo. A table with any other name is reported once,
    // whatever it holds.
    if (item->is_table() && is_section_name(name)) {
      for (const auto& [entry, _] : entries_in_order(*item->as_table())) check(name + "." + entry);
    } else {
      check(name);
    }
  }
  return result;
}

}  // namespace ovla::startup
