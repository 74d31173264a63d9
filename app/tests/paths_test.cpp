/*
 * Checks which pasted texts are taken as one file path, what path results, and how a path splits
 * after its last slash.
 */
#include "app/state/paths.hpp"

#include <gtest/gtest.h>

namespace ovla::app {
namespace {

TEST(PastedPath, Forms) {
  const std::optional<std::string> home = "/home/me";
  // Quotes, backslash escapes, outer white space and the front of a file URL are removed, while
  // %20 stays undecoded. A bare name such as photo.png gives nothing, where ./cat.png counts as a
  // path. The NUL case passes its length, 22, because the constructor would otherwise stop at the
  // first zero byte.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"'/home/me/My File.png'", "/home/me/My File.png"},
      {"\"/tmp/a b.jpg\"", "/tmp/a b.jpg"},
      {"/home/me/My\\ File.png", "/home/me/My File.png"},
      {"  /tmp/a.jpg \n", "/tmp/a.jpg"},
      {"file:///tmp/a.jpg", "/tmp/a.jpg"},
      {"file://localhost/tmp/a.jpg", "/tmp/a.jpg"},
      {"file:///tmp/a%20b.jpg", "/tmp/a%20b.jpg"},
      {"~/Pictures/cat.png", "/home/me/Pictures/cat.png"},
      {"~", "/home/me"},
      {"/", "/"},
      {"./cat.png", "./cat.png"},
      {"../cat.png", "../cat.png"},
      {"/tmp/ends\\", "/tmp/ends\\"},
      {"/tmp/\\é", "/tmp/é"},
      {"hello world", std::nullopt},
      {"photo.png", std::nullopt},
      {"~bob/x.png", std::nullopt},
      {"/tmp/a.png\n/tmp/b.png", std::nullopt},
      {"/tmp/a\rb", std::nullopt},
      {std::string("/tmp/a.png\0/etc/passwd", 22), std::nullopt},
      {"\"", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, path] : cases) {
    EXPECT_EQ(pasted_path_parse(text, home), path) << text;
  }
  // Without HOME a tilde path stays as written.
  EXPECT_EQ(pasted_path_parse("~/a.png", std::nullopt), "~/a.png");
}

TEST(PathSplitLast, Parts) {
  // The first part keeps its slash, so joining both parts gives the input back.
  EXPECT_EQ(path_split_last("~/Pictures/ca"), (std::pair<std::string, std::string>{"~/Pictures/", "ca"}));
  EXPECT_EQ(path_split_last("notes"), (std::pair<std::string, std::string>{"", "notes"}));
  EXPECT_EQ(path_split_last("/"), (std::pair<std::string, std::string>{"/", ""}));
}

}  // namespace
}  // namespace ovla::app
