#pragma once
// Finding the web links in a message text.

#include <string>
#include <string_view>
#include <vector>

namespace ovla::app::ui {

// The http and https links of `text`, in order of first appearance, without duplicates. Each is
// an exact substring of the text: the word that holds it without the quotes and brackets around
// it and the sentence punctuation after it (a closing bracket stays when the link holds its
// opening one). Links holding a control character are left out.
std::vector<std::string> link_find(std::string_view text);

}  // namespace ovla::app::ui
