#pragma once
// The profile mark of a history database and the rule that keeps demo and real histories apart.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "core/store/store_error.hpp"

namespace ovla::core {

// The profile of a run and of the database that serves it.
enum class StoreProfile : std::uint8_t { Demo, Signal };

// "demo" or "signal": the value of the app_state row "profile".
std::string_view store_profile_mark(StoreProfile profile);

// The app_state key of the profile mark.
inline constexpr std::string_view profile_mark_key = "profile";

// What an inspection of a database file found.
struct DatabaseClass {
  // No table at all (also a zero-length file).
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  // Tables but no profile mark; `empty` when the history holds no rows.
  struct Unmarked {
    bool empty = false;
    bool operator==(const Unmarked&) const = default;
  };
  struct Marked {
    std::string mark;
    bool operator==(const Marked&) const = default;
  };

  std::variant<Empty, Unmarked, Marked> kind;

  bool operator==(const DatabaseClass&) const = default;
};

// The database may serve the run; `needs_mark` when the running profile's mark is to be written.
struct ProfileAdmission {
  bool needs_mark = false;
  bool operator==(const ProfileAdmission&) const = default;
};

// The profile rule: marks compare byte for byte. A real run adopts a history that predates the
// mark; the demo adopts only a history that holds nothing.
std::expected<ProfileAdmission, ProfileRefusal> database_profile_kind(const DatabaseClass& found, StoreProfile running);

}  // namespace ovla::core
