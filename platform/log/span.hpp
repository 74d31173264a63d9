#pragma once
// Spans: named scopes with fields that enclose events ("send_message{to=…}:").
//
// A span is a plain value that the code carries explicitly, from a caller into the coroutines it
// awaits or spawns, and passes to the log calls made inside it. Nothing is thread-local, so a span
// stays correct across co_await and across threads. Copies are cheap (shared, immutable).
//
//   log::Span send("send_message", {{"timestamp", sent_at}});
//   auto step = send.child("encrypt");
//   OVLA_DEBUG_IN(step, "brenik::sender", "sealed", {"devices", n});
//   // ... DEBUG send_message{timestamp=17}:encrypt: brenik::sender: sealed devices=2

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log/field.hpp"

namespace platform::log {

class Span {
 public:
  // No span: events logged with it have no enclosing spans.
  constexpr Span() = default;

  // A span that encloses nothing else.
  explicit Span(std::string_view name, std::initializer_list<Field> fields = {});

  // A span nested inside this one (a root span when this one is empty).
  Span child(std::string_view name, std::initializer_list<Field> fields = {}) const;

  bool empty() const { return !prefix_; }

  // The spans as written before the event's target: "outer{a=1}:inner:" (empty for no span).
  std::string_view prefix() const { return prefix_ ? std::string_view(*prefix_) : std::string_view(); }

 private:
  std::shared_ptr<const std::string> prefix_;
};

// The empty span, for call sites without one.
inline const Span no_span;

}  // namespace platform::log
