#pragma once
// What one connection of the receive stream has learnt of the groups its messages name, so that
// what a sender can make it ask the group server is bounded: each group is fetched once per
// connection, whatever revisions its messages name, and that answer judges all of them; and groups
// the store doesn't hold are fetched for at most a budget of groups per connection (past it, a
// message waits for a later connection's look, whoever sent it). The account's own messages (the
// transcripts of what it sent) have the groups they name fetched outside that budget: its own
// devices are no stranger's cost.
//
// One exception keeps a long connection's groups current: a member of the group as last fetched
// (or the account itself) naming a newer revision has it fetched again, as when a member changes
// the group and tells the others. A member whose newer revision the group server turns out not to
// have gets no more looks at that group this connection, so a member's messages cost at most one
// look per real change of the group, plus one.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "client-store/groups.hpp"
#include "client-store/ids.hpp"
#include "client/groups.hpp"

namespace quarnet {

// What a group message is judged by.
enum class GroupStanding : std::uint8_t {
  // The stored group is as new as the message names, or it is the group server's own answer this
  // connection: a sender it doesn't list is no member.
  Current,
  // The group server refused the account this connection, at a revision at least as new as the
  // message names.
  Refused,
  // The stored group (if any) may be older than the message, and this connection brings it no
  // newer: a sender it lists goes on, anyone else waits for a later connection.
  Behind,
};

class GroupLooks {
 public:
  // The groups the store doesn't hold that one connection asks the group server for.
  static constexpr std::size_t unknown_groups_per_connection = 16;

  // What to do with a message that names `revision` of the group `key`, the store holding the
  // group at `stored` (none: not stored): fetch it, or judge the message as it stands. `own`: the
  // message is the account's own.
  struct Plan {
    bool fetch = false;
    GroupStanding standing = GroupStanding::Current;  // when not fetching
    // Not fetching, but the group is fetched again if the message's sender is a member of the
    // stored group (`standing` is what the message is judged by otherwise).
    bool fetch_if_member = false;
  };
  Plan plan(const GroupMasterKey& key, std::uint32_t revision, std::optional<std::uint32_t> stored, bool own) const;

  // Remembers what a fetch that `plan` asked for came to (`fetched_revision`: the group's revision
  // as the group server gave it, when fetched), and how the message is judged by it.
  // `by_member`: the fetch was one that `fetch_if_member` allowed.
  GroupStanding looked(const GroupMasterKey& key, std::uint32_t revision, bool was_stored, bool own, GroupFetch answer,
                       std::uint32_t fetched_revision, bool by_member = false);

 private:
  // The connection's look at a group: the group server's answer, and the newest revision that
  // answer judges (fetched: the group's own revision; refused or failed: the revision asked at).
  struct Look {
    GroupFetch answer = GroupFetch::Failed;
    std::uint32_t revision = 0;
    // Whether a member naming a newer revision may have the group fetched again: not once a
    // member's newer revision was one the group server didn't have.
    bool members_may_ask = true;
  };
  static GroupStanding standing_of(const Look& look, std::uint32_t revision);

  std::map<GroupMasterKey, Look> looks_;
  std::size_t unknown_looks_ = 0;  // of groups the store didn't hold, for others' messages
};

}  // namespace quarnet
