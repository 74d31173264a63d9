#pragma once
// A text that is either the caller's own (borrowed, never copied) or a new owned string. The text
// helpers return it so that the common case, a text that needs no change, costs no allocation.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ovla::app::ui {

class CowText {
 public:
  CowText() = default;
  static CowText borrowed(std::string_view text) {
    CowText t;
    t.borrowed_ = text;
    return t;
  }
  static CowText owned(std::string text) {
    CowText t;
    t.owned_ = std::move(text);
    return t;
  }

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  operator std::string_view() const { return view(); }
  // True when a new text was made; false when this is the caller's text.
  bool is_owned() const { return owned_.has_value(); }
  std::string to_string() const { return std::string(view()); }

  friend bool operator==(const CowText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

}  // namespace ovla::app::ui
