/*
 * Decides from what an inspection found whether a run may use the database, and whether the run's
 * mark must still be written. The cases narrow from empty through unmarked to marked, so the
 * std::get further down finds the alternative it asks for.
 */
#include "core/store/profile.hpp"

namespace ovla::core {

std::string_view store_profile_mark(StoreProfile profile) { return profile == StoreProfile::Demo ? "demo" : "signal"; }

std::expected<ProfileAdmission, ProfileRefusal> database_profile_kind(const DatabaseClass& found,
                                                                      StoreProfile running) {
  if (std::holds_alternative<DatabaseClass::Empty>(found.kind)) return ProfileAdmission{true};
  if (const auto* unmarked = std::get_if<DatabaseClass::Unmarked>(&found.kind)) {
    if (unmarked->empty || running == StoreProfile::Signal) return ProfileAdmission{true};
    return std::unexpected(ProfileRefusal{ProfileRefusal::UnmarkedHistory{}});
  }
  const std::string& mark = std::get<DatabaseClass::Marked>(found.kind).mark;
  if (mark == store_profile_mark(running)) return ProfileAdmission{false};
  // Past the match above, a known mark can only be the other profile's: a Signal run that meets
  // "demo" gets DemoDatabase.
  if (mark == store_profile_mark(StoreProfile::Demo))
    return std::unexpected(ProfileRefusal{ProfileRefusal::DemoDatabase{}});
  if (mark == store_profile_mark(StoreProfile::Signal)) {
    return std::unexpected(ProfileRefusal{ProfileRefusal::SignalDatabase{}});
  }
  return std::unexpected(ProfileRefusal{ProfileRefusal::Unknown{mark}});
}

}  // namespace ovla::core
