#pragma once
// File paths in typed and pasted text: whether pasted text names a file to attach (terminals paste
// a dragged file as its path, often quoted, escaped or as a file URL), and the split of a typed
// path into its folder and the name being typed.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovla::app {

// The path the pasted text names, or none (then it is inserted as typed). `home` is the value of
// HOME, if set; "~" and "~/..." expand against it and stay as they are without it.
std::optional<std::string> pasted_path_parse(std::string_view text, const std::optional<std::string>& home);

// The same with HOME read from the environment.
std::optional<std::string> pasted_path_parse(std::string_view text);

// "~" alone is home, "~/rest" is rest joined to home; other paths, or no home, unchanged.
std::string home_expand(std::string_view path, const std::optional<std::string>& home);

// The folder part (up to and including the last "/") and the name part after it.
std::pair<std::string, std::string> path_split_last(std::string_view text);

}  // namespace ovla::app
