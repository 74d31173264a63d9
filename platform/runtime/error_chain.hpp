#pragma once
// An error with its causes, for the top of the program: each layer returns its own error type, and
// where a failure ends the program it is wrapped with what was being done ("opening the database
// /x/ovla.db") and reported as
//
//   Error: opening the database /x/ovla.db
//
//   Caused by:
//       unable to open database file
//
// The outermost text comes first, then the causes from the nearest to the deepest.

#include <string>
#include <utility>
#include <vector>

namespace platform::runtime {

class ErrorChain {
 public:
  explicit ErrorChain(std::string text) : text_(std::move(text)) {}
  ErrorChain(std::string text, std::string cause) : text_(std::move(text)) { causes_.push_back(std::move(cause)); }

  // Wraps this error in an outer context: `context` becomes the text, the old text the first cause.
  ErrorChain context(std::string context) &&;
  ErrorChain context(std::string context) const&;

  const std::string& text() const { return text_; }
  // Nearest cause first.
  const std::vector<std::string>& causes() const { return causes_; }

  // The report printed on the standard error stream: "Error: " and the text; with causes, a blank
  // line, "Caused by:" and each cause on its own line indented by four spaces (continuation lines of
  // a multi-line cause likewise). Ends with a newline.
  std::string report() const;

  friend bool operator==(const ErrorChain&, const ErrorChain&) = default;

 private:
  std::string text_;
  std::vector<std::string> causes_;
};

}  // namespace platform::runtime
