/*
 * Stores each record as an event with its own strings and hands out copies, with one mutex around
 * the list, so logging threads and the checking test can overlap.
 */
#include "platform/log/sink.hpp"

#include <algorithm>

namespace platform::log {

void CaptureSink::write(Record&& record) {
  std::string line = std::move(record.line);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  // The line is taken and trimmed before the lock, which keeps the locked part short.
  std::lock_guard lock(mutex_);
  // Target and message are views that may not outlive the call, so they are copied; the line is
  // already owned.
  events_.push_back({record.level, std::string(record.target), std::string(record.message), std::move(line)});
}

std::vector<CaptureSink::Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(events_.size());
  for (const Event& e : events_) out.push_back(e.line);
  return out;
}

bool CaptureSink::contains(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  return std::any_of(events_.begin(), events_.end(),
                     [&](const Event& e) { return e.line.find(needle) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace platform::log
