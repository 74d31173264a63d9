// Session encryption per second: a round trip (a message one way and the reply the other, each
// with a ratchet step) over an established session, and a session set-up (bundle processed, first
// pre-key message encrypted and decrypted), with in-memory stores. Both libraries run the
// post-quantum ratchet beside the Double Ratchet, so a round trip includes its share of the
// ML-KEM-768 work (a key pair, an encapsulation and a decapsulation every ~44 messages each way)
// and the encoding of its state into the record. The sizes of a Signal message and of its
// post-quantum ratchet bytes, averaged over 400 messages of a conversation, are printed beside the
// reference's too. After our benchmarks the program runs session_reference.mjs and prints the
// reference library's figures beside ours.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "bench/signal/reference_table.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/session.hpp"

using namespace platform::signal;
using bench_reference::record_rate;

namespace {

boost::asio::io_context io;

template <typename T>
T run(boost::asio::awaitable<T> task) {
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.restart();
  io.run();
  return std::move(*result);
}

struct Party {
  IdentityKeyPair identity = IdentityKeyPair::generate();
  InMemorySignalProtocolStore store;
  ProtocolAddress address;
  Party(const char* name, std::uint32_t registration_id)
      : store(identity, registration_id), address(name, *DeviceId::create(1)) {}

  // A bundle of a signed pre-key and a last-resort post-quantum pre-key, usable any number of times.
  PreKeyBundle bundle() {
    auto signed_pair = KeyPair::generate();
    auto signed_sig = identity.private_key().calculate_signature(signed_pair.public_key.serialize());
    (void)run(store.save_signed_pre_key(1, SignedPreKeyRecord(1, 1, signed_pair, signed_sig)));
    auto kyber = *KemKeyPair::generate();
    auto kyber_sig = identity.private_key().calculate_signature(kyber.public_key().serialize());
    store.save_last_resort_kyber_pre_key(2, KyberPreKeyRecord(2, 1, kyber, kyber_sig));
    return {.registration_id = 1,
            .device_id = 1,
            .pre_key = std::nullopt,
            .signed_pre_key_id = 1,
            .signed_pre_key = signed_pair.public_key,
            .signed_pre_key_signature = Bytes(signed_sig.begin(), signed_sig.end()),
            .identity_key = identity.identity_key(),
            .kyber_pre_key_id = 2,
            .kyber_pre_key = kyber.public_key(),
            .kyber_pre_key_signature = Bytes(kyber_sig.begin(), kyber_sig.end())};
  }

  Bytes send(Party& to, ByteView plaintext) {
    return run(message_encrypt(plaintext, to.address, store, store, SessionClock::now()))->serialized;
  }
  Bytes receive_signal(Party& from, ByteView serialized) {
    return *run(message_decrypt_signal(*SignalMessage::deserialize(serialized), from.address, store, store));
  }
  Bytes receive_prekey(Party& from, ByteView serialized) {
    return *run(message_decrypt_prekey(*PreKeySignalMessage::deserialize(serialized), from.address, store, store, store,
                                       store, store));
  }
};

void BM_SessionRoundTrip(benchmark::State& state) {
  Party alice("alice", 1), bob("bob", 2);
  (void)run(process_prekey_bundle(bob.bundle(), bob.address, alice.store, alice.store, SessionClock::now()));
  auto plaintext = random_bytes(100);
  bob.receive_prekey(alice, alice.send(bob, plaintext));
  alice.receive_signal(bob, bob.send(alice, plaintext));
  for (auto _ : state) {
    benchmark::DoNotOptimize(bob.receive_signal(alice, alice.send(bob, plaintext)));
    benchmark::DoNotOptimize(alice.receive_signal(bob, bob.send(alice, plaintext)));
  }
  record_rate(state);
}
BENCHMARK(BM_SessionRoundTrip);

// Average sizes over a conversation of 200 round trips (not timed).
void message_sizes() {
  Party alice("alice", 1), bob("bob", 2);
  (void)run(process_prekey_bundle(bob.bundle(), bob.address, alice.store, alice.store, SessionClock::now()));
  auto plaintext = random_bytes(100);
  bob.receive_prekey(alice, alice.send(bob, plaintext));
  alice.receive_signal(bob, bob.send(alice, plaintext));
  double total = 0, pq = 0;
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    for (auto [from, to] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
      Bytes m = from->send(*to, plaintext);
      total += static_cast<double>(m.size());
      pq += static_cast<double>(SignalMessage::deserialize(m)->pq_ratchet().size());
      to->receive_signal(*from, m);
    }
  }
  signal_bench::our_figures = {{"MessageBytes", total / (2 * kRounds)}, {"PqRatchetBytes", pq / (2 * kRounds)}};
}

void BM_SessionSetUp(benchmark::State& state) {
  Party alice("alice", 1), bob("bob", 2);
  auto bundle = bob.bundle();
  auto plaintext = random_bytes(100);
  for (auto _ : state) {
    (void)run(process_prekey_bundle(bundle, bob.address, alice.store, alice.store, SessionClock::now()));
    benchmark::DoNotOptimize(bob.receive_prekey(alice, alice.send(bob, plaintext)));
  }
  record_rate(state);
}
BENCHMARK(BM_SessionSetUp);

}  // namespace

int main(int argc, char** argv) {
  message_sizes();
  return signal_bench::run_with_reference(argc, argv);
}
