#include "platform/sqlite/error.hpp"

namespace platform::sqlite {

std::string Error::text() const { return message; }

}  // namespace platform::sqlite
