/*
 * Runs the macros and the function forms through a real Logger into a CaptureSink, then compares
 * the captured lines. Captured makes its logger the process-wide one while it lives, so tests
 * running at the same time in one process would see each other's events. Time is fixed at
 * 09:00:00, which makes whole lines comparable.
 */
#include "platform/log/log.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace platform::log {
namespace {

using namespace std::chrono;

system_clock::time_point fixed_time() { return sys_days{year{2026} / 3 / 1} + hours{9}; }

struct Captured {
  // Declared before `scope`, whose initializer uses it, and destroyed after it, so the previous
  // logger is back before this pointer goes.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  ScopedLogger scope;
  // The parse result is dereferenced at once, so `directives` must be valid.
  explicit Captured(std::string_view directives)
      : scope(std::make_shared<Logger>(*Filter::parse(directives), sink, &fixed_time)) {}
};

// Shared by the tests that use counted(), so each sets it to 0 before counting.
int evaluations = 0;
std::string counted(std::string text) {
  ++evaluations;
  return text;
}

TEST(Logger, MacrosFilterBeforeEvaluatingArguments) {
  Captured log("info,ovla_core=debug");
  evaluations = 0;
  OVLA_DEBUG("ovla_core::store", counted("opened"), {"version", 8});
  OVLA_DEBUG("ovla::app", counted("hidden"), {"n", evaluations});
  OVLA_TRACE("ovla_core::store", counted("hidden"));
  OVLA_ERROR("quarnet::manager", "failed");
  // Only the first counted() runs: ovla_core=debug covers its target, while Debug for ovla::app
  // and Trace for ovla_core::store are filtered out.
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(log.sink->lines(), (std::vector<std::string>{
                                   "2026-03-01T09:00:00.000000Z DEBUG ovla_core::store: opened version=8",
                                   "2026-03-01T09:00:00.000000Z ERROR quarnet::manager: failed",
                               }));
  const auto events = log.sink->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Debug);
  EXPECT_EQ(events[0].target, "ovla_core::store");
  EXPECT_EQ(events[0].message, "opened");
}

// One function means one static CallSite, so both calls below share a cache.
void log_debug_once() { OVLA_DEBUG("ovla::app", "tick"); }

TEST(Logger, CallSitesNoticeANewLogger) {
  {
    Captured quiet("info");
    log_debug_once();
    EXPECT_TRUE(quiet.sink->events().empty());
  }
  Captured loud("debug");
  // The site cached "off" under the first logger; ending that scope and opening this one raised
  // the generation twice, so it asks the filter again.
  log_debug_once();
  EXPECT_TRUE(loud.sink->contains("DEBUG ovla::app: tick"));
}

TEST(Logger, SpansTravelWithTheCodeAcrossThreads) {
  Captured log("trace");
  const Span request("send_message", {{"timestamp", 17}});
  // The thread owns its child span by value, and joining before the next event fixes the order of
  // the two lines.
  std::thread worker(
      [span = request.child("encrypt", {{"devices", 2}})] { OVLA_INFO_IN(span, "brenik::sender", "sealed"); });
  worker.join();
  OVLA_WARN_IN(request, "brenik::sender", "slow");
  EXPECT_EQ(log.sink->lines(), (std::vector<std::string>{
                                   "2026-03-01T09:00:00.000000Z  INFO send_message{timestamp=17}:encrypt{devices=2}: "
                                   "brenik::sender: sealed",
                                   "2026-03-01T09:00:00.000000Z  WARN send_message{timestamp=17}: brenik::sender: slow",
                               }));
}

Span convert(int row) {
  return OVLA_TRACE_SPAN("quarnet_store_sqlite::data", "try_into",
                         {"self", display(counted(fmt::format("Row {}", row)))}, {"key", redacted()});
}

TEST(Logger, AnOpenedSpanIsAnEventAndBuildsItsFieldsOnlyWhenItsLevelIsOn) {
  {
    Captured quiet("debug,quarnet_store_sqlite=debug");
    evaluations = 0;
    const Span span = convert(1);
    EXPECT_TRUE(span.empty());
    EXPECT_EQ(evaluations, 0);
    EXPECT_TRUE(quiet.sink->events().empty());
  }
  Captured log("info,quarnet_store_sqlite::data=trace");
  evaluations = 0;
  const Span span = convert(2);
  OVLA_DEBUG_IN(span, "quarnet_store_sqlite::data", "inside");
  // Two lines show the field, but its text was built once, when the span was opened.
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(
      log.sink->lines(),
      (std::vector<std::string>{
          "2026-03-01T09:00:00.000000Z TRACE try_into{self=Row 2 key=[redacted]}: quarnet_store_sqlite::data: opened",
          "2026-03-01T09:00:00.000000Z DEBUG try_into{self=Row 2 key=[redacted]}: quarnet_store_sqlite::data: inside",
      }));
}

TEST(Logger, FunctionFormForRuntimeTargets) {
  Captured log("ovla=warn");
  // Not a constant, so the macros can't take it: their CallSite is static constinit.
  const std::string target = "ovla::frames";
  EXPECT_FALSE(enabled(Level::Info, target));
  event(Level::Info, target, no_span, "hidden");
  event(Level::Warn, target, no_span, "shown", {{"path", "/x"}});
  EXPECT_EQ(log.sink->lines(),
            (std::vector<std::string>{"2026-03-01T09:00:00.000000Z  WARN ovla::frames: shown path=\"/x\""}));
}

TEST(Logger, OnlyOneProcessWideLoggerCanBeInstalled) {
  const auto sink = std::make_shared<CaptureSink>();
  auto first = std::make_shared<Logger>(Filter(LevelFilter::Info), sink, &fixed_time);
  auto second = std::make_shared<Logger>(Filter(LevelFilter::Info), sink, &fixed_time);
  // Needs a process without a logger, the state the scoped ones above put back; nothing here takes
  // this one out again afterwards.
  ASSERT_TRUE(install_global(first));
  const auto again = install_global(second);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "a process-wide logger is already installed");
  OVLA_INFO("ovla", "ovla starting");
  EXPECT_TRUE(sink->contains(" INFO ovla: ovla starting"));
}

}  // namespace
}  // namespace platform::log

#include "platform/log/capture.hpp"

namespace platform::log {
namespace {

TEST(LogCapture, CollectsEverythingWhileItLives) {
  {
    LogCapture logged;
    OVLA_TRACE("ovla::frames", "frame drawn", {"rows", 24});
    // The temporary thread is joined in the same statement, so its event is recorded before the
    // checks.
    std::thread([] { OVLA_ERROR("ovla", "from another thread"); }).join();
    EXPECT_TRUE(logged.contains("TRACE ovla::frames: frame drawn rows=24"));
    EXPECT_TRUE(logged.contains("ERROR ovla: from another thread"));
    EXPECT_EQ(logged.events().size(), 2u);
  }
  // A filter given to the capture narrows what it collects: Info is below Warn and is dropped.
  LogCapture only_warnings(Filter(LevelFilter::Warn));
  OVLA_INFO("ovla", "quiet");
  EXPECT_TRUE(only_warnings.lines().empty());
}

}  // namespace
}  // namespace platform::log
