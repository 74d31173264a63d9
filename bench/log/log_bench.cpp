// Cost of a log call: filtered out at the call site, formatted into a sink that discards, and
// written through the non-blocking writer to /dev/null.

#include <fcntl.h>

#include <benchmark/benchmark.h>

#include "platform/log/log.hpp"
#include "platform/log/writer.hpp"

namespace {

using namespace platform::log;

// Touches the line's data so the optimiser cannot discard the formatting, then lets the record go.
// The cost measured is therefore the call and the formatting, with no output behind it.
class NullSink final : public Sink {
 public:
  void write(Record&& record) override { benchmark::DoNotOptimize(record.line.data()); }
};

// Parses a fixed filter and dereferences the result unchecked, which relies on the literal being
// valid. Info events pass under it and debug events do not, and the benchmarks depend on both.
std::shared_ptr<Logger> logger_with(std::shared_ptr<Sink> sink) {
  return std::make_shared<Logger>(*Filter::parse("info,ovla_core::store=info"), std::move(sink));
}

void log_one_event(std::int64_t i) {
  OVLA_INFO("ovla_core::store", "message stored", {"conversation", "direct:4f1c2a"}, {"sent_at", i},
            {"attachments", 2u});
}

void BM_FilteredOut(benchmark::State& state) {
  static ScopedLogger* scope = nullptr;
  // Runs on several threads that share one logger through the static pointer. Google Benchmark
  // holds all threads at the start and the end of the timed loop, so thread 0 can install the
  // logger before it and delete it after it without another thread still logging.
  if (state.thread_index() == 0) scope = new ScopedLogger(logger_with(std::make_shared<NullSink>()));
  std::int64_t i = 0;
  for (auto _ : state) {
    OVLA_DEBUG("ovla_core::store", "message stored", {"conversation", "direct:4f1c2a"}, {"sent_at", ++i});
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) delete scope;
}
BENCHMARK(BM_FilteredOut)->Threads(1)->Threads(4);

void BM_FormattedToNullSink(benchmark::State& state) {
  ScopedLogger scope(logger_with(std::make_shared<NullSink>()));
  std::int64_t i = 0;
  for (auto _ : state) log_one_event(++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormattedToNullSink);

void BM_FormattedInSpan(benchmark::State& state) {
  ScopedLogger scope(logger_with(std::make_shared<NullSink>()));
  // Both spans are built before timing starts, so the loop pays for logging inside a nested span
  // and not for creating one.
  const Span span = Span("send_message", {{"timestamp", 1700000000000LL}}).child("encrypt", {{"devices", 3}});
  std::int64_t i = 0;
  for (auto _ : state) OVLA_INFO_IN(span, "brenik::sender", "sealed", {"device", ++i});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormattedInSpan);

void BM_WrittenToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto writer = non_blocking(std::make_unique<FdOutput>(fd));
  if (!writer) {
    state.SkipWithError("writer thread did not start");
    return;
  }
  {
    // The inner block ends the scoped logger before the writer's guard is released below.
    ScopedLogger scope(logger_with(writer->sink));
    std::int64_t i = 0;
    for (auto _ : state) log_one_event(++i);
  }
  writer->guard.release();
  state.SetItemsProcessed(state.iterations());
  // The item rate counts log calls, including those whose line the sink dropped, so the drop count
  // is needed to read it.
  state.counters["dropped"] = static_cast<double>(writer->sink->dropped_lines());
}
BENCHMARK(BM_WrittenToDevNull);

}  // namespace
