#include "platform/sqlite/error.hpp"

namespace platform::sqlite {

std::string error_display(const Error& error) { return error.message; }

}  // namespace platform::sqlite
