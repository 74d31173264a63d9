// Channel throughput: items per second through one channel between two tasks on one loop.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"

namespace platform::runtime {
namespace {

constexpr int items_per_run = 100'000;

Task<void> produce_bounded(Sender<int> tx) {
  for (int i = 0; i < items_per_run; ++i) co_await tx.send(i);
}

// Sends in bursts of `burst` items, letting the loop run between bursts.
Task<void> produce_unbounded(UnboundedSender<int> tx, int burst) {
  for (int i = 0; i < items_per_run; ++i) {
    (void)tx.send(i);
    if ((i + 1) % burst == 0) co_await boost::asio::post(boost::asio::use_awaitable);
  }
}

Task<void> consume(Receiver<int> rx, long& sum) {
  while (auto item = co_await rx.recv()) sum += *item;
}

// Argument: the channel's capacity. Capacity 1 makes every item a hand-over between the tasks.
void bounded_channel_throughput(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    boost::asio::io_context context;
    auto [tx, rx] = bounded_channel<int>(context.get_executor(), capacity);
    long sum = 0;
    spawn(context.get_executor(), produce_bounded(std::move(tx)));
    spawn(context.get_executor(), consume(std::move(rx), sum));
    context.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items_per_run);
}
BENCHMARK(bounded_channel_throughput)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

// Argument: items sent per burst before the producer lets the consumer run.
void unbounded_channel_throughput(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  for (auto _ : state) {
    boost::asio::io_context context;
    auto [tx, rx] = unbounded_channel<int>(context.get_executor());
    long sum = 0;
    spawn(context.get_executor(), produce_unbounded(std::move(tx), burst));
    spawn(context.get_executor(), consume(std::move(rx), sum));
    context.run();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * items_per_run);
}
BENCHMARK(unbounded_channel_throughput)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace platform::runtime
