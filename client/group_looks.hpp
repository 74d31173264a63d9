#pragma once
// What one connection of the receive stream has learnt of the groups its messages name, so that
// what a sender can make it ask the group server is bounded: each group is fetched at most once per
// connection, whatever revisions its messages name, and that answer judges all of them; and groups
// the store doesn't hold are fetched for at most a budget of messages per connection (past it, a
// message waits for a later connection's look), and none more for a sender whose groups were all
// refused (their messages naming further groups the store doesn't hold are dropped).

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
  // The group isn't stored and isn't asked for: the group server refused the account every group
  // the sender named this connection, and the sender gets no more looks.
  SenderRefused,
};

class GroupLooks {
 public:
  // The groups the store doesn't hold that one connection asks the group server for.
  static constexpr std::size_t unknown_groups_per_connection = 16;

  // What to do with a message from `sender` that names `revision` of the group `key`, the store
  // holding the group at `stored` (none: not stored): fetch it, or judge the message as it stands.
  struct Plan {
    bool fetch = false;
    GroupStanding standing = GroupStanding::Current;  // when not fetching
  };
  Plan plan(const GroupMasterKey& key, std::uint32_t revision, std::optional<std::uint32_t> stored,
            const ServiceId& sender) const;

  // Remembers what a fetch that `plan` asked for came to (`fetched_revision`: the group's revision
  // as the group server gave it, when fetched), and how the message is judged by it.
  GroupStanding looked(const GroupMasterKey& key, std::uint32_t revision, bool was_stored, const ServiceId& sender,
                       GroupFetch answer, std::uint32_t fetched_revision);

 private:
  // The connection's look at a group: the group server's answer, and the newest revision that
  // answer judges (fetched: the group's own revision; refused or failed: the revision asked at).
  struct Look {
    GroupFetch answer = GroupFetch::Failed;
    std::uint32_t revision = 0;
  };
  // What a sender's messages have had fetched of groups the store didn't hold.
  struct SenderLooks {
    bool answered = false;  // one was fetched
    bool refused = false;   // one was refused
  };

  static GroupStanding standing_of(const Look& look, std::uint32_t revision);

  std::map<GroupMasterKey, Look> looks_;
  std::size_t unknown_looks_ = 0;
  std::map<ServiceId, SenderLooks> senders_;
};

}  // namespace quarnet
