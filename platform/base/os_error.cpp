/*
 * Picks the text by the error's category: an errno-style value is looked up by its number, any
 * other category supplies its own message.
 */
#include "platform/base/os_error.hpp"

#include <cstring>

namespace platform::base {

namespace {

// Generic codes count too, as both categories hold errno values on POSIX.
bool from_the_system(const std::error_code& error) {
  return error.category() == std::generic_category() || error.category() == std::system_category();
}

}  // namespace

std::string os_error_text(const std::error_code& error) {
  if (from_the_system(error)) return std::strerror(error.value());
  return error.message();
}

std::string os_error_text_numbered(const std::error_code& error) {
  if (from_the_system(error)) return error.message() + " (os error " + std::to_string(error.value()) + ")";
  return error.message();
}

}  // namespace platform::base
