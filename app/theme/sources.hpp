#pragma once
// Where themes come from and how a name is found: the built-in themes, the stock documents stored
// in the program and the user's files in the "themes" directory share one name space.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme/theme.hpp"

namespace ovla::app::theme {

// The user's theme files as loaded, sorted by name; replaced whole by every load.
struct UserThemes {
  std::vector<Theme> themes;
  std::uint64_t generation = 0;  // increased by every load, so caches notice a reload
  friend bool operator==(const UserThemes&, const UserThemes&) = default;
};

// One entry of the themes directory: its file name and its text, or the text of the error met
// while reading it.
struct ThemeFileEntry {
  std::string name;
  std::expected<std::string, std::string> content;
};

// Replaces `user` with the themes of the "*.json" entries and returns the problems found, each
// starting with the file name, in file-name order. A file "x-light.json" takes the place of the
// light variant of "x.json"; "system.json" is refused.
std::vector<std::string> user_themes_load(std::span<const ThemeFileEntry> entries, UserThemes& user);

// The stock themes: every document's dark variant in table order, then the light variants.
// Built on first use, kept for the life of the process.
std::span<const Theme> stock_themes();

// The theme called `name`: a user theme (never for "system"), else a built-in, else a stock
// theme; nullptr when none. Valid until the next user theme load.
const Theme* theme_lookup(std::string_view name, const UserThemes& user);

// Every theme for the palette, in order: the built-ins not replaced by a user file ("system"
// always), the user themes, the stock themes not replaced by a user file.
std::vector<const Theme*> theme_list(const UserThemes& user);

}  // namespace ovla::app::theme
