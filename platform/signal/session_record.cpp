#include "platform/signal/session_record.hpp"

#include "platform/signal/session_state.hpp"
#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {
SignalError decode_error() { return SignalError::invalid_session("failed to decode session record protobuf"); }
}  // namespace

SessionRecord::~SessionRecord() {
  if (current_) secure_wipe(*current_);
  for (auto& p : previous_) secure_wipe(p);
}

Result<SessionRecord> SessionRecord::deserialize(ByteView serialized) {
  Scrubbed<proto::RecordStructure> s;
  if (!decode_into(s, serialized)) return std::unexpected(decode_error());
  SessionRecord record;
  auto& current = s.m.current_session;
  if (!current.empty()) {
    // A repeated embedded message merges: its bytes join end to end.
    record.current_ = std::move(current.front());
    for (std::size_t i = 1; i < current.size(); ++i) {
      record.current_->insert(record.current_->end(), current[i].begin(), current[i].end());
    }
  }
  record.previous_ = std::move(s.m.previous_sessions);
  // A stored record may archive more states than the ratchet keeps: the newest (first) stay.
  while (record.previous_.size() > kMaxArchivedStates) {
    secure_wipe(record.previous_.back());
    record.previous_.pop_back();
  }
  return record;
}

Bytes SessionRecord::serialize() const {
  Scrubbed<proto::RecordStructure> s;
  if (current_) s.m.current_session.push_back(*current_);
  s.m.previous_sessions = previous_;
  return platform::proto::encode(s.m);
}

}  // namespace platform::signal
