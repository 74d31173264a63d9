/*
 * Remembers the outcome of the latest look at each group, so that later messages can be judged
 * without asking again. plan() decides from that memory, the stored revision and a budget for
 * unknown groups whether to look; after a look, looked() must be told the answer, which updates
 * both the memory and the budget.
 */
#include "client/group_looks.hpp"

namespace quarnet {

// After a fetch of revision 7, revisions up to 7 are Current and 8 is Behind. A failed look leaves
// every revision Behind.
GroupStanding GroupLooks::standing_of(const Look& look, std::uint32_t revision) {
  switch (look.answer) {
    case GroupFetch::Fetched:
    case GroupFetch::NotNeeded: return revision <= look.revision ? GroupStanding::Current : GroupStanding::Behind;
    case GroupFetch::Refused:
      // A newer revision than the one refused: the account may have joined since the look.
      return revision <= look.revision ? GroupStanding::Refused : GroupStanding::Behind;
    case GroupFetch::Failed: break;
  }
  return GroupStanding::Behind;
}

GroupLooks::Plan GroupLooks::plan(const GroupMasterKey& key, std::uint32_t revision,
                                  std::optional<std::uint32_t> stored, bool own) const {
  if (auto look = looks_.find(key); look != looks_.end()) {
    const Look& seen = look->second;
    const GroupStanding standing = standing_of(seen, revision);
    const bool fetched = seen.answer == GroupFetch::Fetched || seen.answer == GroupFetch::NotNeeded;
    return {false, standing, standing == GroupStanding::Behind && fetched && seen.members_may_ask};
  }
  if (stored && *stored >= revision) return {false, GroupStanding::Current};
  if (stored) return {true};
  // Only groups neither stored nor the account's own are held to the budget.
  if (!own && unknown_looks_ >= unknown_groups_per_connection) return {false, GroupStanding::Behind};
  return {true};
}

GroupStanding GroupLooks::looked(const GroupMasterKey& key, std::uint32_t revision, bool was_stored, bool own,
                                 GroupFetch answer, std::uint32_t fetched_revision, bool by_member) {
  // Without a fetched revision the requested one is remembered: refused at 7, a message naming 8
  // is Behind, not Refused.
  Look look{answer, answer == GroupFetch::Fetched ? fetched_revision : revision};
  // A member named a revision the group server doesn't have (or the group can't be had now).
  if (by_member && (answer != GroupFetch::Fetched || fetched_revision < revision)) look.members_may_ask = false;
  looks_.insert_or_assign(key, look);
  if (!was_stored && !own) ++unknown_looks_;
  return standing_of(look, revision);
}

}  // namespace quarnet
