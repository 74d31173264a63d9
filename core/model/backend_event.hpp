#pragma once
// BackendEvent: the one tagged union through which a backend reports what happened.
// No Asio here.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/backend_failure.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::core {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Offline = 2, Unlinked = 3 };

enum class TypingAction : std::uint8_t { Started = 0, Stopped = 1 };

// The variant index is the event's kind number.
struct BackendEvent {
  struct Connection {
    ConnectionState state = ConnectionState::Connecting;
    bool operator==(const Connection&) const = default;
  };
  // An incoming or outgoing message.
  struct Message {
    MessageRecord message;
    // Where the backend's own store placed it in the order it took what it keeps (a later one has a
    // greater number): told when the catch-up writes it again from there; absent live, and for
    // what the backend kept no place of.
    std::optional<std::uint64_t> arrival{};
    bool operator==(const Message&) const = default;
  };
  // Progress of one of the account's outgoing messages.
  struct Receipt {
    std::optional<std::uint64_t> at;     // when the receipt was issued
    MessageRef message;                  // the account's outgoing message
    std::optional<ServiceId> recipient;  // who acknowledged
    MessageStatus status = MessageStatus::Delivered;
    bool operator==(const Receipt&) const = default;
  };
  struct Reaction {
    ConversationId conversation;
    ServiceId sender;
    MessageRef target;
    std::optional<std::string> emoji;  // absent: the sender removed the reaction
    bool operator==(const Reaction&) const = default;
  };
  struct Edit {
    ConversationId conversation;
    MessageRef target;
    std::uint64_t edited_at = 0;
    std::string body;
    std::vector<MentionRecord> mentions;
    bool operator==(const Edit&) const = default;
  };
  // Deleted for everyone by its author.
  struct RemoteDelete {
    ConversationId conversation;
    MessageRef target;
    bool operator==(const RemoteDelete&) const = default;
  };
  struct Typing {
    ConversationId conversation;
    ServiceId sender;
    TypingAction action = TypingAction::Started;
    bool operator==(const Typing&) const = default;
  };
  // Messages the account read on another device.
  struct ReadElsewhere {
    std::vector<MessageRef> messages;
    // When the other device read them (the sync's time, ms); absent: the time it is applied.
    std::optional<std::uint64_t> at{};
    // The sync's place in the backend's store, as Message::arrival: applied again by a catch-up, it
    // reads no message placed after it (one that arrived later, though dated before what it names).
    std::optional<std::uint64_t> arrival{};
    // A reading made on this device, kept until the history took it: it names every message the
    // user read and reads exactly those, none that came after it, whatever its place.
    bool named_alone = false;
    bool operator==(const ReadElsewhere&) const = default;
  };
  struct Contact {
    ContactRecord contact;
    bool operator==(const Contact&) const = default;
  };
  struct Group {
    GroupRecord group;
    bool operator==(const Group&) const = default;
  };
  struct Error {
    BackendFailure error;
    // The person whose message the failure is about (one that couldn't be read), if any: the app
    // names them as it names them everywhere, never by their raw identifier.
    std::optional<ServiceId> from{};
    bool operator==(const Error&) const = default;
  };
  // Messages the account deleted for itself alone, on another of its devices.
  struct LocalDelete {
    std::vector<MessageRef> messages;
    bool operator==(const LocalDelete&) const = default;
  };
  // Where the account's own edit or deletion for everyone of `target` stands: still going out,
  // stopped for good (with why), or (none) taken by the service.
  struct ChangeState {
    ConversationId conversation;
    MessageRef target;
    bool deletion = false;
    std::optional<ChangeSending> state;
    std::optional<std::string> failure{};  // why it stopped, for a Failed one
    bool operator==(const ChangeState&) const = default;
  };

  // The account's reaction to `target` (setting `emoji`, or taking it back when `removal`) that the
  // service refused for good, with why: nobody got it, so it leaves the screen.
  struct ReactionRefused {
    ConversationId conversation;
    MessageRef target;
    std::string emoji;
    bool removal = false;
    std::string failure;
    bool operator==(const ReactionRefused&) const = default;
  };

  std::variant<Connection, Message, Receipt, Reaction, Edit, RemoteDelete, Typing, ReadElsewhere, Contact, Group, Error,
               LocalDelete, ChangeState, ReactionRefused>
      kind;

  bool operator==(const BackendEvent&) const = default;
};

}  // namespace ovla::core
