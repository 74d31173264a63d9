/*
 * Imports stock and user JSON documents into themes and finds themes by name across the user,
 * built-in and stock lists. Stock documents are imported once, while user entries are imported
 * whenever user_themes_load runs, and its result replaces the caller's list. A document that can't
 * be imported is skipped and the rest still load. theme_lookup and theme_list hand out pointers
 * into these lists, so a reload invalidates those to user themes.
 */
#include "app/theme/sources.hpp"

#include <algorithm>
#include <set>

#include "app/theme/document.hpp"
#include "app/theme/stock_documents.hpp"
#include "platform/log/log.hpp"

namespace ovla::app::theme {

namespace {

constexpr std::string_view theme_suffix = ".json";

// The strict size test refuses a bare ".json", so a stem has at least one character.
bool is_theme_file(std::string_view name) { return name.size() > theme_suffix.size() && name.ends_with(theme_suffix); }

// Needs a name that passed is_theme_file, since a shorter one would wrap the unsigned subtraction.
std::string stem_of(std::string_view name) { return std::string(name.substr(0, name.size() - theme_suffix.size())); }

std::vector<Theme> stock_themes_load() {
  std::vector<Theme> dark;
  std::vector<Theme> light;
  for (const StockDocument& stock : STOCK_DOCUMENTS) {
    auto themes = theme_text_import(std::string(stock.name), stock.text, ThemeSource::Stock);
    if (!themes) {
      OVLA_WARN("ovla_app::theme::bundled", "skipping a bundled theme", {"name", stock.name},
                {"error", themes.error().text()});
      continue;
    }
    dark.push_back(std::move(themes->front()));
    // With one theme, back() is the front() just moved out, so the size is tested first.
    if (themes->size() > 1) light.push_back(std::move(themes->back()));
  }
  std::ranges::move(light, std::back_inserter(dark));
  return dark;
}

const Theme* find_named(std::span<const Theme> themes, std::string_view name) {
  const auto it = std::ranges::find(themes, name, &Theme::name);
  return it == themes.end() ? nullptr : &*it;
}

}  // namespace

std::vector<std::string> user_themes_load(std::span<const ThemeFileEntry> entries, UserThemes& user) {
  std::vector<const ThemeFileEntry*> files;
  for (const ThemeFileEntry& entry : entries)
    if (is_theme_file(entry.name)) files.push_back(&entry);
  std::ranges::stable_sort(files, {}, &ThemeFileEntry::name);
  std::set<std::string, std::less<>> stems;
  // All stems are gathered before any import, so file order doesn't matter; a stem counts even
  // when its file then fails to read or import.
  for (const ThemeFileEntry* file : files) stems.insert(stem_of(file->name));

  std::vector<std::string> problems;
  std::vector<Theme> kept;
  for (const ThemeFileEntry* file : files) {
    const std::string stem = stem_of(file->name);
    if (stem == "system") {
      problems.push_back(file->name + ": the system theme can't be replaced; rename the file");
      continue;
    }
    if (!file->content) {
      problems.push_back(file->name + ": " + file->content.error());
      continue;
    }
    auto themes = theme_text_import(stem, *file->content, ThemeSource::User);
    if (!themes) {
      problems.push_back(file->name + ": " + themes.error().text());
      continue;
    }
    for (Theme& theme : *themes) {
      const bool is_light_variant = theme.name != stem;
      if (is_light_variant && stems.contains(theme.name)) continue;  // its own file wins
      kept.push_back(std::move(theme));
    }
  }
  // File order isn't theme order: "a-b.json" sorts before "a.json" because '-' precedes '.', yet
  // theme "a" precedes "a-b".
  std::ranges::stable_sort(kept, {}, &Theme::name);
  user.themes = std::move(kept);
  // Also counts a load that kept nothing, since the old themes are gone either way.
  ++user.generation;
  return problems;
}

std::span<const Theme> stock_themes() {
  // Parsed once per process, safely when threads race to it, and never freed.
  static const std::vector<Theme>* const themes = new std::vector<Theme>(stock_themes_load());
  return *themes;
}

const Theme* theme_lookup(std::string_view name, const UserThemes& user) {
  if (name != "system") {
    if (const Theme* theme = find_named(user.themes, name)) return theme;
  }
  if (const Theme* theme = find_named(builtin_themes(), name)) return theme;
  return find_named(stock_themes(), name);
}

std::vector<const Theme*> theme_list(const UserThemes& user) {
  auto replaced = [&](const Theme& theme) { return find_named(user.themes, theme.name) != nullptr; };
  std::vector<const Theme*> list;
  for (const Theme& theme : builtin_themes())
    if (theme.name == "system" || !replaced(theme)) list.push_back(&theme);
  for (const Theme& theme : user.themes) list.push_back(&theme);
  for (const Theme& theme : stock_themes())
    if (!replaced(theme)) list.push_back(&theme);
  return list;
}

}  // namespace ovla::app::theme
