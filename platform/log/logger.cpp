/*
 * Holds the process-wide logger in one atomic shared pointer and sends events through it. A log
 * macro asks its CallSite first, which answers from its cache or calls refresh; emit then writes
 * without filtering again, while event does its own filter check. A change of the logger must be
 * followed by logger_changed, or call sites keep answering for the old one.
 */
#include "platform/log/logger.hpp"

#include "platform/log/format.hpp"

namespace platform::log {

namespace {

std::atomic<std::shared_ptr<const Logger>>& global_logger() {
  static std::atomic<std::shared_ptr<const Logger>> logger;
  return logger;
}

void logger_changed() { detail::logger_generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace

Logger::Logger(Filter filter, std::shared_ptr<Sink> sink, TimeSource now)
    : filter_(std::move(filter)), sink_(std::move(sink)), now_(now) {}

void Logger::write(Level level, std::string_view target, const Span& span, std::string_view message,
                   std::span<const Field> fields) const {
  std::string line = format_line(now_(), level, span, target, message, fields);
  sink_->write(Record{level, target, message, std::move(line)});
}

std::expected<void, LogError> install_global(std::shared_ptr<const Logger> logger) {
  std::shared_ptr<const Logger> expected;
  // Succeeds only while the stored pointer is null, so two threads installing at once can't both
  // win.
  if (!global_logger().compare_exchange_strong(expected, std::move(logger)))
    return std::unexpected(LogError{LogError::Kind::AlreadyInstalled, {}});
  // After the swap, not before: a site that saw the new generation with the old logger would cache
  // a stale answer.
  logger_changed();
  return {};
}

ScopedLogger::ScopedLogger(std::shared_ptr<const Logger> logger)
    : previous_(global_logger().exchange(std::move(logger))) {
  logger_changed();
}

ScopedLogger::~ScopedLogger() {
  // Nested scopes must end in reverse order, or an older logger would come back.
  global_logger().store(std::move(previous_));
  logger_changed();
}

bool enabled(Level level, std::string_view target) {
  const auto logger = global_logger().load();
  return logger && logger->enabled(level, target);
}

void event(Level level, std::string_view target, const Span& span, std::string_view message,
           std::initializer_list<Field> fields) {
  const auto logger = global_logger().load();
  if (logger && logger->enabled(level, target))
    logger->write(level, target, span, message, std::span<const Field>(fields.begin(), fields.size()));
}

bool CallSite::refresh(std::uint32_t generation) const noexcept {
  const auto logger = global_logger().load();
  const bool on = logger && logger->enabled(level_, target_);
  // Generation 3 and an enabled site give 7: 7 >> 1 is 3 again, and the low bit says on.
  cache_.store((generation << 1) | (on ? 1u : 0u), std::memory_order_relaxed);
  return on;
}

void emit(const CallSite& site, const Span& span, std::string_view message, std::initializer_list<Field> fields) {
  // Loaded anew, since the logger may have changed after the site was checked; the local pointer
  // keeps it alive during the write.
  const auto logger = global_logger().load();
  if (logger)
    logger->write(site.level(), site.target(), span, message, std::span<const Field>(fields.begin(), fields.size()));
}

Span open_span(const CallSite& site, std::string_view name, std::initializer_list<Field> fields) {
  Span span(name, fields);
  emit(site, span, "opened", {});
  return span;
}

}  // namespace platform::log
