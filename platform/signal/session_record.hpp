#pragma once
// The session record container: protobuf RecordStructure {1 current_session (optional),
// 2 previous_sessions (repeated)}. The states inside are kept as their serialised bytes here;
// the session code decodes the one it works with.

#include <optional>
#include <vector>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

class SessionRecord {
 public:
  SessionRecord() = default;
  SessionRecord(std::optional<Bytes> current_session, std::vector<Bytes> previous_sessions)
      : current_(std::move(current_session)), previous_(std::move(previous_sessions)) {}
  ~SessionRecord();
  SessionRecord(const SessionRecord&) = default;
  SessionRecord(SessionRecord&&) = default;
  SessionRecord& operator=(const SessionRecord&) = default;
  SessionRecord& operator=(SessionRecord&&) = default;

  // Fails with the invalid-session error "failed to decode session record protobuf".
  static Result<SessionRecord> deserialize(ByteView serialized);
  Bytes serialize() const;

  const std::optional<Bytes>& current_session() const { return current_; }
  const std::vector<Bytes>& previous_sessions() const { return previous_; }
  std::optional<Bytes>& current_session() { return current_; }
  std::vector<Bytes>& previous_sessions() { return previous_; }

  bool operator==(const SessionRecord&) const = default;

 private:
  std::optional<Bytes> current_;
  std::vector<Bytes> previous_;
};

}  // namespace platform::signal
