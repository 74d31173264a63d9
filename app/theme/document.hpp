#pragma once
// Theme documents in the OpenCode theme format: a JSON object with a "theme" object of role keys
// and an optional "defs" object of named colours. Reading one derives every role of a Theme,
// once for a dark and once for a light variant.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/theme/colour_math.hpp"
#include "app/theme/theme.hpp"

namespace ovla::app::theme {

struct ThemeDocument {
  nlohmann::json defs = nlohmann::json::object();   // names to colour values (empty when absent)
  nlohmann::json theme = nlohmann::json::object();  // role keys to colour values
};

class ThemeError {
 public:
  enum class Kind : std::uint8_t { NotJson, NoThemeObject, Role };

  static ThemeError not_json(std::string description) { return {Kind::NotJson, {}, std::move(description)}; }
  static ThemeError no_theme_object() { return {Kind::NoThemeObject, {}, {}}; }
  static ThemeError role(std::string key, std::string message) {
    return {Kind::Role, std::move(key), std::move(message)};
  }

  Kind kind() const { return kind_; }
  // The theme key being read (role errors).
  const std::string& key() const { return key_; }
  // The JSON reader's description (NotJson) or the role error's own text.
  const std::string& detail() const { return message_; }

  // The display text: "not valid JSON: …", "there's no \"theme\" object", or "{key}: {detail}".
  std::string text() const;

  friend bool operator==(const ThemeError&, const ThemeError&) = default;

 private:
  ThemeError(Kind kind, std::string key, std::string message)
      : kind_(kind), key_(std::move(key)), message_(std::move(message)) {}
  Kind kind_;
  std::string key_;
  std::string message_;
};

// Parses a document and takes its "defs" and "theme" objects.
std::expected<ThemeDocument, ThemeError> theme_defs_split(std::string_view text);

// Resolves one colour value for the dark or light variant; `chain` holds the names being resolved
// (for the cycle report). The error is the role error's message.
std::expected<Rgba, std::string> theme_colour_resolve(const ThemeDocument& document, const nlohmann::json& value,
                                                      bool light, std::vector<std::string>& chain);

// The colour of theme key `key`: nothing when the key is absent, a role error when its value
// doesn't resolve.
std::expected<std::optional<Rgba>, ThemeError> theme_key_resolve(const ThemeDocument& document, std::string_view key,
                                                                 bool light);

// One variant of the document as a complete theme.
std::expected<Theme, ThemeError> theme_roles_read(std::string name, const ThemeDocument& document, bool light,
                                                  ThemeSource source);

// The dark variant, and the light one (named "<name>-light") when it builds and differs.
std::expected<std::vector<Theme>, ThemeError> theme_import(const std::string& name, const ThemeDocument& document,
                                                           ThemeSource source);

// theme_defs_split, then theme_import: a document text as one or two themes.
std::expected<std::vector<Theme>, ThemeError> theme_text_import(const std::string& name, std::string_view text,
                                                                ThemeSource source);

}  // namespace ovla::app::theme
