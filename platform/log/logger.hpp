#pragma once
// The logger: a filter in front of the line formatter and a sink, and the process-wide instance
// that the OVLA_* macros (log.hpp) write through.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>

#include "platform/log/error.hpp"
#include "platform/log/field.hpp"
#include "platform/log/filter.hpp"
#include "platform/log/level.hpp"
#include "platform/log/sink.hpp"
#include "platform/log/span.hpp"

namespace platform::log {

using TimeSource = std::chrono::system_clock::time_point (*)();

class Logger {
 public:
  // `now` gives the time written on each line; tests pass a fixed one.
  Logger(Filter filter, std::shared_ptr<Sink> sink, TimeSource now = &std::chrono::system_clock::now);

  bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

  // Formats the event on the calling thread and hands the line to the sink (no filtering).
  void write(Level level, std::string_view target, const Span& span, std::string_view message,
             std::span<const Field> fields) const;

 private:
  Filter filter_;
  std::shared_ptr<Sink> sink_;
  TimeSource now_;
};

// Installs the process-wide logger; fails when one is installed already.
std::expected<void, LogError> install_global(std::shared_ptr<const Logger> logger);

// Replaces the process-wide logger for its own lifetime and puts the previous one back after;
// for tests (all threads log into it meanwhile).
class ScopedLogger {
 public:
  explicit ScopedLogger(std::shared_ptr<const Logger> logger);
  ~ScopedLogger();
  ScopedLogger(const ScopedLogger&) = delete;
  ScopedLogger& operator=(const ScopedLogger&) = delete;

 private:
  std::shared_ptr<const Logger> previous_;
};

// True when the process-wide logger would write an event of this level and target.
bool enabled(Level level, std::string_view target);

// Logs one event through the process-wide logger, when there is one and its filter lets it pass.
void event(Level level, std::string_view target, const Span& span, std::string_view message,
           std::initializer_list<Field> fields = {});

namespace detail {
// Bumped whenever the process-wide logger changes; call sites compare it with their cache.
inline std::atomic<std::uint32_t> logger_generation{1};
}  // namespace detail

// The static state of one log macro: its level and target, and whether the current logger wants
// it. Checking costs one atomic load and a compare once the answer is cached.
class CallSite {
 public:
  constexpr CallSite(std::string_view target, Level level) : target_(target), level_(level) {}

  bool enabled() const noexcept {
    const std::uint32_t generation = detail::logger_generation.load(std::memory_order_acquire);
    const std::uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == generation) [[likely]]
      return (cached & 1) != 0;
    return refresh(generation);
  }

  std::string_view target() const { return target_; }
  Level level() const { return level_; }

 private:
  bool refresh(std::uint32_t generation) const noexcept;

  std::string_view target_;
  Level level_;
  mutable std::atomic<std::uint32_t> cache_{0};  // generation << 1 | enabled
};

// Writes the event of an enabled call site through the process-wide logger.
void emit(const CallSite& site, const Span& span, std::string_view message, std::initializer_list<Field> fields);

// Opens a span at an enabled call site: the span is made and its opening is logged as an event of
// the site's level and target, message "opened", so a span around code that logs nothing of its
// own is still seen. OVLA_TRACE_SPAN (log.hpp) builds the fields only when the site is enabled.
Span open_span(const CallSite& site, std::string_view name, std::initializer_list<Field> fields);

}  // namespace platform::log
