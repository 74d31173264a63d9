// A process killed in the middle of a burst of writes leaves a sound database that holds every
// write it acknowledged.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "client-store/protocol_store.hpp"
#include "client-store/tests/test_support.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace signal = platform::signal;

// The child: stores sessions (each its own transaction) and saves pre-keys, one after another,
// and reports each acknowledged write's number on the pipe. It never stops by itself.
[[noreturn]] void write_forever(const std::filesystem::path& path, int ack_fd) {
  auto opened = run(ClientStore::open(path));
  if (!opened) _exit(2);
  ClientProtocolStore store(*opened, StoreIdentity::Aci);
  for (std::uint32_t i = 1;; ++i) {
    signal::ProtocolAddress address("peer-" + std::to_string(i), *signal::DeviceId::create(1 + i % 127));
    signal::SessionRecord record(signal::Bytes(200 + i % 300, static_cast<std::uint8_t>(i)), {});
    if (!run(store.store_session(address, record))) _exit(3);
    if (!run(store.save_pre_key(i, signal::PreKeyRecord(i, signal::KeyPair::generate())))) _exit(4);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(5);
  }
}

TEST(CrashSafety, KilledWriterLosesNoAcknowledgedWrite) {
  TempDir dir;
  auto path = dir.path() / "quarnet.db";
  for (int round = 0; round < 3; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_forever(path, fds[1]);
    }
    ::close(fds[1]);
    // Kill it after a different number of acknowledged writes each round, in the middle of a write.
    std::uint32_t last = 0;
    std::uint32_t wanted = 150 + 97 * static_cast<std::uint32_t>(round);
    while (last < wanted) {
      std::uint32_t value = 0;
      ssize_t got = ::read(fds[0], &value, sizeof value);
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof value)) << "the writer stopped early";
      last = value;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    // Writes acknowledged between our last read and the kill count as well.
    std::uint32_t value = 0;
    while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) last = value;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ::close(fds[0]);

    auto reopened = run(ClientStore::open(path));
    ASSERT_TRUE(reopened) << reopened.error().text();
    ClientProtocolStore store(*reopened, StoreIdentity::Aci);
    auto integrity = run(reopened->run([](platform::sqlite::Connection& connection) {
      auto statement = connection.prepare_uncached("PRAGMA integrity_check");
      std::string result = "no answer";
      if (statement && statement->step().value_or(false)) result = statement->read_text(0).value_or("");
      return result;
    }));
    EXPECT_EQ(integrity, "ok");
    for (std::uint32_t i = 1; i <= last; ++i) {
      signal::ProtocolAddress address("peer-" + std::to_string(i), *signal::DeviceId::create(1 + i % 127));
      auto session = run(store.load_session(address));
      ASSERT_TRUE(session && *session) << "session " << i << " of " << last << " lost in round " << round;
      EXPECT_EQ((*session)->serialize(),
                signal::SessionRecord(signal::Bytes(200 + i % 300, static_cast<std::uint8_t>(i)), {}).serialize());
      ASSERT_TRUE(run(store.get_pre_key(i))) << "pre-key " << i << " lost in round " << round;
    }
    run(reopened->close());
  }
}

}  // namespace
}  // namespace quarnet
