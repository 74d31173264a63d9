/*
 * Turns pasted text into a path, or finds that it names none, and splits typed paths at the last
 * slash. Pasted text is trimmed, loses one pair of quotes and a file URL's prefix, is then
 * unescaped, and has home expanded last. The file system is never consulted, so a returned path
 * need not exist.
 */
#include "app/state/paths.hpp"

#include <cstdlib>

#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {
namespace {

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // A backslash stands for the whole next character, which may be several bytes.
      const platform::text::Decoded next = platform::text::decode_at(text, i + 1);
      out.append(text.substr(i + 1, next.length));
      i += next.length;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::string home_expand(std::string_view path, const std::optional<std::string>& home) {
  if (!home) return std::string(path);
  if (path == "~") return *home;
  if (path.starts_with("~/")) {
    std::string out = *home;
    // Home "/" with "~/a" gives "/a", not "//a".
    if (!out.ends_with('/')) out += '/';
    out += path.substr(2);
    return out;
  }
  return std::string(path);
}

std::optional<std::string> pasted_path_parse(std::string_view input, const std::optional<std::string>& home) {
  std::string_view text = platform::text::trim_white_space(input);
  // A NUL would end the path the system opens before the end of the path the user sees.
  if (text.empty() || text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // A lone quote character is both front and back, so the size test keeps it from passing as a
  // pair.
  if (text.size() > 1 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  std::string path;
  if (text.starts_with("file://localhost/")) {
    path = "/" + std::string(text.substr(17));
  } else if (text.starts_with("file:///")) {
    path = "/" + std::string(text.substr(8));
  } else if (text == "/" || text == "~" || text.starts_with('/') || text.starts_with("~/") || text.starts_with("./") ||
             text.starts_with("../")) {
    path = std::string(text);
  } else {
    return std::nullopt;
  }
  // Home is joined after unescaping, so a backslash in its value survives.
  return home_expand(unescape(path), home);
}

std::optional<std::string> pasted_path_parse(std::string_view text) {
  const char* home = std::getenv("HOME");
  return pasted_path_parse(text, home ? std::optional<std::string>(home) : std::nullopt);
}

std::pair<std::string, std::string> path_split_last(std::string_view text) {
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(text)};
  return {std::string(text.substr(0, slash + 1)), std::string(text.substr(slash + 1))};
}

}  // namespace ovla::app
