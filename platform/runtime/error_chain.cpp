/*
 * Wraps an error text in outer contexts and formats the resulting chain for printing.
 */
#include "platform/runtime/error_chain.hpp"

namespace platform::runtime {

ErrorChain ErrorChain::context(std::string context) && {
  // The old text moves out before it is overwritten: B with cause C, wrapped in A, gives A with
  // causes B, C.
  causes_.insert(causes_.begin(), std::move(text_));
  text_ = std::move(context);
  return std::move(*this);
}

ErrorChain ErrorChain::context(std::string context) const& { return ErrorChain(*this).context(std::move(context)); }

std::string ErrorChain::report() const {
  std::string out = "Error: " + text_ + "\n";
  if (causes_.empty()) return out;
  out += "\nCaused by:\n";
  for (const auto& cause : causes_) {
    std::size_t begin = 0;
    for (;;) {
      const std::size_t end = cause.find('\n', begin);
      out += "    ";
      out += cause.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
      out += '\n';
      // A cause ending in a newline still gets a last line of four spaces.
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  return out;
}

}  // namespace platform::runtime
