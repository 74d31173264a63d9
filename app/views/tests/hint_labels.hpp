#pragma once
// Reading a footer hint's keys back as the user reads them, for the tests that press them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/keys/bindings.hpp"

namespace ovla::app::views::testing {

// The keys a hint's label names: each part between slashes a key as bound or written ("enter",
// "ctrl+r", "y"), a range of digits ("1-6", its last), or a run of arrows ("↑↓", "alt+↑↓").
inline std::vector<Key> label_keys(std::string_view label, std::span<const KeyBinding> bindings) {
  std::map<std::string, Key> shown;
  for (const KeyBinding& b : bindings) shown.emplace(key_display(b.key), b.key);
  std::vector<Key> out;
  if (label == "/") return {Key::character(U'/')};
  std::size_t start = 0;
  while (start <= label.size()) {
    const std::size_t slash = label.find('/', start);
    const std::string part(label.substr(start, slash == std::string_view::npos ? label.npos : slash - start));
    if (const auto it = shown.find(part); it != shown.end()) {
      out.push_back(it->second);
    } else if (part.size() == 3 && part[1] == '-' && part[2] >= '0' && part[2] <= '9') {
      out.push_back(Key::character(static_cast<char32_t>(part[2])));
    } else if (const std::optional<Key> parsed = key_parse(part); parsed && part.find("↑") == std::string::npos) {
      out.push_back(*parsed);
    } else {
      const std::size_t plus = part.rfind('+');
      const std::string prefix = plus == std::string::npos ? "" : part.substr(0, plus + 1);
      const std::optional<Key> modified = key_parse(prefix + "up");
      std::string_view arrows = std::string_view(part).substr(prefix.size());
      const std::array<std::pair<std::string_view, KeyKind>, 4> names{
          {{"↑", KeyKind::Up}, {"↓", KeyKind::Down}, {"←", KeyKind::Left}, {"→", KeyKind::Right}}};
      while (!arrows.empty() && modified) {
        const auto name =
            std::find_if(names.begin(), names.end(), [&](const auto& n) { return arrows.starts_with(n.first); });
        if (name == names.end()) break;
        out.push_back(Key::named(name->second, modified->modifiers));
        arrows.remove_prefix(name->first.size());
      }
      EXPECT_TRUE(arrows.empty() && modified) << "\"" << part << "\" in \"" << label << "\" names no key";
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace ovla::app::views::testing
