#pragma once
// A bindable SQL value: NULL, a 64-bit integer, a text or a blob.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace platform::sqlite {

struct Null {
  bool operator==(const Null&) const = default;
};

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<Null, std::int64_t, std::string, Blob>;

}  // namespace platform::sqlite
