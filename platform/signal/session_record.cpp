#include "platform/signal/session_record.hpp"

#include "platform/signal/session_state.hpp"
#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {
SignalError decode_error() { return SignalError::invalid_session("failed to decode session record protobuf"); }
}  // namespace

SessionRecord::~SessionRecord() {
  if (current_) secure_wipe(*current_);
  for (auto& p : previous_) secure_wipe(p);
}

Result<SessionRecord> SessionRecord::deserialize(ByteView serialized) {
  SessionRecord record;
  wire::Reader r(serialized);
  while (auto f = r.next()) {
    if (f->number != 1 && f->number != 2) continue;
    if (f->type != wire::Length) return std::unexpected(decode_error());
    Bytes bytes(f->bytes.begin(), f->bytes.end());
    if (f->number == 1) {
      // A repeated embedded message merges: its bytes concatenate.
      if (record.current_) {
        record.current_->insert(record.current_->end(), bytes.begin(), bytes.end());
      } else {
        record.current_ = std::move(bytes);
      }
    } else {
      record.previous_.push_back(std::move(bytes));
    }
  }
  if (r.failed()) return std::unexpected(decode_error());
  // A stored record may archive more states than the ratchet keeps: the newest (first) stay.
  while (record.previous_.size() > kMaxArchivedStates) {
    secure_wipe(record.previous_.back());
    record.previous_.pop_back();
  }
  return record;
}

Bytes SessionRecord::serialize() const {
  wire::Writer w;
  if (current_) w.message_field(1, *current_);
  for (const auto& p : previous_) w.message_field(2, p);
  return w.take();
}

}  // namespace platform::signal
