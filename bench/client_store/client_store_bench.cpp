// quarnet.db on the roads of every message: storing and loading a session record (what each
// encryption and decryption does), and saving a burst of 1,000 received contents.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <optional>

#include "client-store/contents.hpp"
#include "client-store/protocol_store.hpp"

namespace {

using namespace quarnet;
namespace signal = platform::signal;

// Drives one coroutine to its end on the calling thread and hands back its value. The value is
// read without a check, so the task has to complete with one before the context runs out of work.
// The optional spares T a default constructor.
template <typename T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> result;
  // A named local, because the coroutine reaches its captures through this closure, which must
  // therefore outlive io.run().
  auto body = [&result, &task]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  // A context that has run out of work stays stopped; without the restart, the second call on the
  // same io would return at once with no result.
  io.restart();
  io.run();
  return std::move(*result);
}

struct TempStore {
  std::filesystem::path dir;
  boost::asio::io_context io;
  // Declared after io, so it is destroyed before the context it was opened on.
  ClientStore store;
  TempStore() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarnet-bench-XXXXXX").string();
    // mkdtemp fills in the X's within pattern itself and returns a pointer to it; dir takes its
    // own copy.
    dir = ::mkdtemp(pattern.data());
    store = std::move(*run(io, ClientStore::open(dir / "quarnet.db")));
  }
  // The store is closed first, so the database is no longer in use when its folder is removed.
  ~TempStore() {
    run(io, store.close());
    std::filesystem::remove_all(dir);
  }
};

// A record of the size of a session with a few previous states (about 3 KB).
signal::SessionRecord sample_session() {
  // Three previous states of 500 bytes and a current one of 1,500 make 3,000 bytes.
  std::vector<signal::Bytes> previous(3, signal::Bytes(500, 0x42));
  return signal::SessionRecord(signal::Bytes(1500, 0x17), previous);
}

void BM_SessionStore(benchmark::State& state) {
  TempStore temp;
  ClientProtocolStore store(temp.store, StoreIdentity::Aci);
  signal::ProtocolAddress address("0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b", *signal::DeviceId::create(1));
  auto record = sample_session();
  for (auto _ : state) {
    // The same record goes under the same address each time. The measured time includes spawning
    // the coroutine and running the loop, as it does for loading.
    auto stored = run(temp.io, store.store_session(address, record));
    if (!stored) state.SkipWithError("store failed");
  }
}
BENCHMARK(BM_SessionStore)->Unit(benchmark::kMicrosecond);

void BM_SessionLoad(benchmark::State& state) {
  TempStore temp;
  ClientProtocolStore store(temp.store, StoreIdentity::Aci);
  signal::ProtocolAddress address("0d5a1a3c-6f5e-4c1b-9a2b-3c4d5e6f7a8b", *signal::DeviceId::create(1));
  run(temp.io, store.store_session(address, sample_session()));
  for (auto _ : state) {
    auto loaded = run(temp.io, store.load_session(address));
    // The outer test catches a failed read, the inner one a session that was not found; a fast
    // empty answer must not count as a load.
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SessionLoad)->Unit(benchmark::kMicrosecond);

// 1,000 text messages of a group conversation saved one after another, as the receive loop does
// after a reconnection.
void BM_SaveThousandContents(benchmark::State& state) {
  TempStore temp;
  ContentStore contents{temp.store};
  Thread thread = Thread::group(GroupMasterKey{7});
  // Kept outside the loop so timestamps never repeat: the second iteration starts at
  // 1'700'000'001'000. The store is kept too, so later bursts are saved next to the earlier ones.
  std::int64_t next_ts = 1'700'000'000'000;
  for (auto _ : state) {
    // The whole burst is one coroutine, so the cost of run() is paid once per 1,000 saves. It
    // borrows the locals by reference, which holds because run() finishes it within the iteration.
    auto burst = [&]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < 1000; ++i) {
        ReceivedContent content;
        // Five senders take turns: message 7 is from the one whose first byte is 2.
        content.metadata.sender = ServiceId::aci(Uuid{static_cast<std::uint8_t>(i % 5)});
        content.metadata.destination = ServiceId::aci(Uuid{9});
        content.metadata.timestamp = timestamp_from_millis(next_ts++);
        brenik::proto::DataMessage message;
        message.body = std::string(120, 'x');
        content.body = message;
        auto saved = co_await contents.save_thread_message(thread, content);
        // The first failure ends the burst, and the false result marks the benchmark as failed.
        if (!saved) co_return false;
      }
      co_return true;
    };
    if (!run(temp.io, burst())) state.SkipWithError("save failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SaveThousandContents)->Unit(benchmark::kMillisecond);

}  // namespace
