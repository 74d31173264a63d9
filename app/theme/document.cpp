/*
 * Turns the JSON text of a theme document into one or two themes. The text is parsed and split
 * into its "theme" and "defs" objects, then each role is resolved through variants and references
 * to a colour, blended over the background and, for many roles, adjusted for contrast. The reading
 * runs once for the dark variant and once for the light one. Errors travel back as values; the
 * first one ends a reading, and once the document has been split only a failure of the dark
 * variant fails the import.
 */
#include "app/theme/document.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "platform/base/hex.hpp"
#include "platform/log/log.hpp"

namespace ovla::app::theme {

namespace {

using nlohmann::json;

// The ANSI colour table: 16 named colours, the 6×6×6 cube, the grey ramp.
Rgba ansi_colour(int index) {
  static constexpr Rgb named[16] = {
      {0x00, 0x00, 0x00}, {0x80, 0x00, 0x00}, {0x00, 0x80, 0x00}, {0x80, 0x80, 0x00},
      {0x00, 0x00, 0x80}, {0x80, 0x00, 0x80}, {0x00, 0x80, 0x80}, {0xc0, 0xc0, 0xc0},
      {0x80, 0x80, 0x80}, {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
      {0x00, 0x00, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff}, {0xff, 0xff, 0xff},
  };
  static constexpr std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
  // The index must be 0 to 255, which theme_colour_resolve() checks before calling. Index 110
  // gives k = 94 and levels 2, 3 and 4, that is 135, 175, 215; grey 244 gives 128.
  if (index < 16) return {named[index].r, named[index].g, named[index].b, 255};
  if (index < 232) {
    const int k = index - 16;
    return {levels[k / 36], levels[(k / 6) % 6], levels[k % 6], 255};
  }
  const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
  return {grey, grey, grey, 255};
}

// "#RGB", "#RGBA", "#RRGGBB" or "#RRGGBBAA".
std::optional<Rgba> parse_hex(std::string_view text) {
  // The caller has already checked for the # that is dropped here.
  const std::string_view digits = text.substr(1);
  if (digits.size() != 3 && digits.size() != 4 && digits.size() != 6 && digits.size() != 8) return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return platform::base::hex_value(c) >= 0; })) return std::nullopt;
  std::uint8_t channels[4] = {0, 0, 0, 255};
  if (digits.size() <= 4) {
    // Times 17 repeats the digit: 8 becomes 0x88, or 136, and f becomes 255.
    for (std::size_t i = 0; i < digits.size(); ++i)
      channels[i] = static_cast<std::uint8_t>(platform::base::hex_value(digits[i]) * 17);
  } else {
    for (std::size_t i = 0; i < digits.size() / 2; ++i)
      channels[i] = static_cast<std::uint8_t>(platform::base::hex_value(digits[2 * i]) * 16 +
                                              platform::base::hex_value(digits[2 * i + 1]));
  }
  return Rgba{channels[0], channels[1], channels[2], channels[3]};
}

std::string join_chain(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& name : chain) {
    if (!out.empty()) out += " → ";
    out += name;
  }
  return out;
}

// nlohmann's parse error text, "[json.exception.parse_error.101] parse error at line 2,
// column 5: syntax error …", rewritten as "syntax error … at line 2 column 5".
std::string describe_parse_error(const json::parse_error& error) {
  std::string what = error.what();
  int line = 0;
  int column = 0;
  const std::size_t at = what.find(" at line ");
  const std::size_t colon = what.find(": ", at == std::string::npos ? 0 : at);
  if (at != std::string::npos && colon != std::string::npos &&
      std::sscanf(what.c_str() + at, " at line %d, column %d", &line, &column) == 2) {
    return what.substr(colon + 2) + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  const std::size_t bracket = what.find("] ");
  return (bracket == std::string::npos ? what : what.substr(bracket + 2)) + " at byte " + std::to_string(error.byte);
}

// The value as compact JSON for an error message. The writer recurses, so a value nested deeper
// than any colour value could be (a user's file may hold anything) is cut short instead.
std::string compact_json(const json& value) {
  // Walks the value with its own stack instead of recursion, so measuring can't run into the limit
  // it guards. The value itself is depth 0; a container at depth 32 turns the whole value into […]
  // or {…}, chosen by its outermost type.
  constexpr std::size_t max_depth = 32;
  std::vector<std::pair<const json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    // Copied, not bound by reference, because pop_back() destroys the entry.
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth >= max_depth) return value.is_array() ? "[…]" : "{…}";
    for (const json& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return value.dump();
}

// The pointer refers into the object passed in, so it is good only while that is alive and
// unchanged. A value that isn't an object counts as having no members.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Reads keys of one variant in order; the first key that fails ends the read.
class RoleReader {
 public:
  RoleReader(const ThemeDocument& document, bool light) : document_(document), light_(light) {}

  // The key's colour blended over `base`, nothing when absent; a failure is kept in error().
  std::optional<Rgb> given(std::string_view key, Rgb base) {
    // After a failure each further read gives nothing and the first error stays. Nothing can
    // therefore mean absent or failed, and the caller has to check error() before using a
    // fallback.
    if (error_) return std::nullopt;
    auto resolved = theme_key_resolve(document_, key, light_);
    if (!resolved) {
      error_ = std::move(resolved.error());
      return std::nullopt;
    }
    if (!*resolved) return std::nullopt;
    return alpha_blend(**resolved, base);
  }

  // A key the theme can't do without.
  std::optional<Rgb> required(std::string_view key, Rgb base) {
    auto colour = given(key, base);
    // Tells absent from failed, so an error from the lookup isn't replaced by "not set".
    if (!colour && !error_) error_ = ThemeError::role(std::string(key), "not set (ovla needs it)");
    return colour;
  }

  const std::optional<ThemeError>& error() const { return error_; }

 private:
  const ThemeDocument& document_;
  bool light_;
  std::optional<ThemeError> error_;
};

// The background of the user's own bubbles: `surface` tinted toward `primary` as far as text and
// muted text keep (most of) their contrast on it.
Rgb surface_tint(Rgb surface, Rgb primary, Rgb text, Rgb muted) {
  // A target is nine tenths of the contrast on the plain surface, with a cap: text at 12 needs 7.0
  // rather than 10.8, text at 6 needs 5.4.
  const double text_target = std::min(0.9 * contrast_ratio(text, surface), 7.0);
  const double muted_target = std::min(0.9 * contrast_ratio(muted, surface), 3.5);
  auto candidate = [&](int p) {
    auto channel = [p](int s, int c) { return static_cast<std::uint8_t>((s * (100 - p) + c * p + 50) / 100); };
    return Rgb{channel(surface.r, primary.r), channel(surface.g, primary.g), channel(surface.b, primary.b)};
  };
  // Goes from the strongest tint down; when even 2 % misses the targets it is used all the same.
  for (int p = 15; p >= 2; --p) {
    const Rgb c = candidate(p);
    if (contrast_ratio(text, c) >= text_target && contrast_ratio(muted, c) >= muted_target) return c;
  }
  return candidate(2);
}

// Up to eight distinct, colourful and readable colours for people's names, from the document's
// accent-like keys as written.
std::array<Colour, 8> name_colours_pick(const ThemeDocument& document, bool light, Rgb background, Rgb surface,
                                        Rgb text) {
  static constexpr std::string_view keys[] = {
      "error",          "success",         "warning",      "secondary",      "accent",      "info",
      "primary",        "syntaxKeyword",   "syntaxString", "syntaxFunction", "syntaxType",  "syntaxNumber",
      "syntaxOperator", "markdownHeading", "markdownLink", "diffAdded",      "diffRemoved",
  };
  std::vector<Rgb> accepted;
  for (std::string_view key : keys) {
    if (accepted.size() == 8) break;
    const auto resolved = theme_key_resolve(document, key, light);
    // A missing or broken key is passed over here and doesn't fail the theme, unlike in
    // RoleReader.
    if (!resolved || !*resolved) continue;
    Rgb c = alpha_blend(**resolved, background);
    const int high = std::max({c.r, c.g, c.b});
    const int low = std::min({c.r, c.g, c.b});
    // A small spread means nearly grey: 120, 130, 140 has 20 and is left out.
    if (high - low < 24) continue;
    // Comes before the distance check, because moving two colours toward the text colour can bring
    // them close together.
    c = readable(c, text, {background, surface});
    // A green difference of 22 alone gives 1936 and counts as a duplicate; 23 gives 2116 and is
    // kept.
    if (std::ranges::any_of(accepted, [&](Rgb a) { return colour_distance(a, c) <= 1999; })) continue;
    accepted.push_back(c);
  }
  std::array<Colour, 8> out;
  // Fills all eight places by repetition: with three colours the order is 1 2 3 1 2 3 1 2. With
  // none, each place gets the text colour.
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = to_colour(accepted.empty() ? text : accepted[k % accepted.size()]);
  return out;
}

}  // namespace

std::string ThemeError::text() const {
  switch (kind_) {
    case Kind::NotJson: return "not valid JSON: " + message_;
    case Kind::NoThemeObject: return "there's no \"theme\" object";
    case Kind::Role: return key_ + ": " + message_;
  }
  return message_;
}

std::expected<ThemeDocument, ThemeError> theme_defs_split(std::string_view text) {
  json parsed;
  try {
    // parse_error is derived from exception, so its handler has to come first to add the position.
    parsed = json::parse(text);
  } catch (const json::parse_error& error) {
    return std::unexpected(ThemeError::not_json(describe_parse_error(error)));
  } catch (const json::exception& error) {
    // Such as a number too large for a double: "[json.exception.out_of_range.406] number
    // overflow parsing '1e999'" without its bracketed tag.
    std::string what = error.what();
    const std::size_t bracket = what.find("] ");
    return std::unexpected(ThemeError::not_json(bracket == std::string::npos ? what : what.substr(bracket + 2)));
  }
  if (!parsed.is_object()) return std::unexpected(ThemeError::no_theme_object());
  const auto theme = parsed.find("theme");
  if (theme == parsed.end() || !theme->is_object()) return std::unexpected(ThemeError::no_theme_object());
  ThemeDocument document;
  document.theme = std::move(*theme);
  // A "defs" member that is not an object counts as empty.
  if (const auto defs = parsed.find("defs"); defs != parsed.end() && defs->is_object())
    document.defs = std::move(*defs);
  return document;
}

std::expected<Rgba, std::string> theme_colour_resolve(const ThemeDocument& document, const json& value, bool light,
                                                      std::vector<std::string>& chain) {
  // Followed in a loop rather than recursively, so that a long chain of references in a user's
  // file can't exhaust the stack.
  const std::size_t depth = chain.size();
  std::unordered_set<std::string> seen(chain.begin(), chain.end());
  const json* current = &value;
  auto result = [&](std::expected<Rgba, std::string> r) {
    // Removes the names added by this call, so the caller gets its chain back. An error text is
    // built before this runs and still shows them all.
    chain.resize(depth);
    return r;
  };
  for (;;) {
    if (current->is_object()) {
      const char* variant = light ? "light" : "dark";
      const json* chosen = member(*current, variant);
      if (!chosen) return result(std::unexpected("no \"" + std::string(variant) + "\" colour"));
      // The chosen variant may be a reference, a number or another object with variants, so it
      // goes round again.
      current = chosen;
      continue;
    }
    if (current->is_number()) {
      if (current->is_number_integer()) {
        // An integer too large for a signed 64-bit number turns negative in the conversion and is
        // refused like the other negatives; 12.0 is refused because it isn't stored as an integer.
        const auto n = current->get<std::int64_t>();
        if (n >= 0 && n <= 255) return result(ansi_colour(static_cast<int>(n)));
      }
      return result(std::unexpected(current->dump() + " isn't an ANSI colour (0–255)"));
    }
    if (!current->is_string()) return result(std::unexpected(compact_json(*current) + " isn't a colour"));

    const std::string& text = current->get_ref<const std::string&>();
    // Alpha 0 makes alpha_blend() give back the base, so a transparent panel resolves to the
    // background. These words are tested before references, so they can't serve as names in defs.
    if (text == "none" || text == "transparent") return result(Rgba{0, 0, 0, 0});
    if (text.starts_with("#")) {
      if (auto colour = parse_hex(text)) return result(*colour);
      return result(std::unexpected("\"" + text + "\" isn't a hex colour"));
    }
    if (seen.contains(text)) {
      // Added once more so that the message closes the circle, as in a → b → a.
      chain.push_back(text);
      return result(std::unexpected("circular reference (" + join_chain(chain) + ")"));
    }
    // A name in defs hides a theme key of the same name.
    const json* found = member(document.defs, text);
    if (!found) found = member(document.theme, text);
    if (!found) return result(std::unexpected("\"" + text + "\" isn't defined"));
    chain.push_back(text);
    seen.insert(text);
    // Each pass either goes deeper into a finite object or adds a name not seen before, so the
    // loop ends.
    current = found;
  }
}

std::expected<std::optional<Rgba>, ThemeError> theme_key_resolve(const ThemeDocument& document, std::string_view key,
                                                                 bool light) {
  const json* value = member(document.theme, key);
  // An absent key is a success without a colour; only a key that is there but can't be resolved is
  // an error.
  if (!value) return std::optional<Rgba>{};
  std::vector<std::string> chain;
  auto colour = theme_colour_resolve(document, *value, light, chain);
  if (!colour) return std::unexpected(ThemeError::role(std::string(key), std::move(colour.error())));
  return std::optional<Rgba>{*colour};
}

std::expected<Theme, ThemeError> theme_roles_read(std::string name, const ThemeDocument& document, bool light,
                                                  ThemeSource source) {
  RoleReader read(document, light);
  auto failed = [&] { return std::unexpected(*read.error()); };

  // Shows through only if the document's own background is translucent; the other colours are
  // blended over bg.
  const Rgb base = light ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
  const auto background = read.required("background", base);
  if (!background) return failed();
  const Rgb bg = *background;
  const auto text_given = read.required("text", bg);
  if (!text_given) return failed();
  const Rgb text = *text_given;
  const auto primary_given = read.required("primary", bg);
  if (!primary_given) return failed();
  const Rgb primary = readable(*primary_given, text, {bg});

  const auto panel_given = read.given("backgroundPanel", bg);
  if (read.error()) return failed();
  // A panel equal to the background would not be seen, so it is replaced by a mix 5 % toward the
  // text: black under white text gives 13. The element below gets 10 %, or 26, and is also
  // replaced when it equals the panel.
  const Rgb panel = panel_given && *panel_given != bg ? *panel_given : colour_mix(bg, text, 50);

  const auto element_given = read.given("backgroundElement", bg);
  if (read.error()) return failed();
  const Rgb element =
      element_given && *element_given != bg && *element_given != panel ? *element_given : colour_mix(bg, text, 100);

  const auto muted_given = read.given("textMuted", bg);
  if (read.error()) return failed();
  const Rgb text_muted = readable(muted_given.value_or(colour_mix(text, bg, 450)), text, {bg});

  const auto secondary_given = read.given("secondary", bg);
  if (read.error()) return failed();
  // The fallbacks form a chain, from accent and info to secondary and from there to primary, so
  // the order of these reads matters.
  const Rgb secondary = secondary_given ? readable(*secondary_given, text, {bg}) : primary;

  const auto accent_given = read.given("accent", bg);
  if (read.error()) return failed();
  const Rgb accent = accent_given ? readable(*accent_given, text, {bg}) : secondary;

  const auto info_given = read.given("info", bg);
  if (read.error()) return failed();
  const Rgb info = readable(info_given.value_or(secondary), text, {bg, element});

  Rgb surface = colour_mix(panel, element, 500);
  // Panel and element can lie on both sides of the background and average out to it; 7 % toward
  // the text sets the surface apart again.
  if (surface == bg) surface = colour_mix(bg, text, 70);
  const Rgb surface_tinted = surface_tint(surface, primary, text, text_muted);
  const auto name_colours = name_colours_pick(document, light, bg, surface, text);

  const auto border_given = read.given("border", bg);
  if (read.error()) return failed();
  const Rgb border = border_given.value_or(text_muted);

  Rgb signal_roles[4];
  // The order fixes which place of signal_roles each key fills, and the initialiser below picks
  // them by number.
  static constexpr std::string_view signal_keys[4] = {"borderActive", "success", "warning", "error"};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto given = read.given(signal_keys[i], bg);
    if (read.error()) return failed();
    signal_roles[i] = given ? readable(*given, text, {bg}) : primary;
  }

  return Theme{
      .name = std::move(name),
      .background = to_colour(bg),
      .background_panel = to_colour(panel),
      .background_element = to_colour(element),
      .text = to_colour(text),
      .text_muted = to_colour(text_muted),
      .primary = to_colour(primary),
      .secondary = to_colour(secondary),
      .accent = to_colour(accent),
      .border = to_colour(border),
      .border_active = to_colour(signal_roles[0]),
      .success = to_colour(signal_roles[1]),
      .warning = to_colour(signal_roles[2]),
      .error = to_colour(signal_roles[3]),
      .info = to_colour(info),
      .surface_tinted = to_colour(surface_tinted),
      .surface = to_colour(surface),
      .name_colours = name_colours,
      .terminal_palette = false,
      .source = source,
  };
}

std::expected<std::vector<Theme>, ThemeError> theme_import(const std::string& name, const ThemeDocument& document,
                                                           ThemeSource source) {
  // The dark reading decides: if it fails, the light one isn't tried.
  auto dark = theme_roles_read(name, document, false, source);
  if (!dark) return std::unexpected(std::move(dark.error()));
  std::vector<Theme> themes{std::move(*dark)};

  auto light = theme_roles_read(name + "-light", document, true, source);
  if (!light) {
    OVLA_DEBUG("ovla_app::theme::import", "no light variant", {"name", name}, {"error", light.error().text()});
    return themes;
  }
  // The names differ by the suffix, so the copy takes the dark theme's name and the comparison
  // comes down to the colours. A document without variants and with an opaque background gives the
  // same colours twice and is kept once.
  Theme renamed = *light;
  renamed.name = themes.front().name;
  if (renamed != themes.front()) themes.push_back(std::move(*light));
  return themes;
}

std::expected<std::vector<Theme>, ThemeError> theme_text_import(const std::string& name, std::string_view text,
                                                                ThemeSource source) {
  auto document = theme_defs_split(text);
  // Covers bad JSON and a missing theme object; errors about single keys come from theme_import().
  if (!document) return std::unexpected(std::move(document.error()));
  return theme_import(name, *document, source);
}

}  // namespace ovla::app::theme
