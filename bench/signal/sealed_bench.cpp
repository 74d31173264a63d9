// Sealed sender and sender keys per second: a sealed v1 round trip (a 100-byte session message
// wrapped in an unsealed content with a sender certificate, sealed for the recipient's stored
// identity and unsealed with the recipient's identity key pair), and a group round trip (a 100-byte
// message encrypted with the sender's chain and decrypted by a member), with in-memory stores.
// After our benchmarks the program runs sealed_reference.mjs and prints the reference library's
// figures for the same operations beside ours.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "bench/signal/reference_table.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/sender_keys.hpp"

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

void BM_SealedV1RoundTrip(benchmark::State& state) {
  const IdentityKeyPair alice = IdentityKeyPair::generate(), bob = IdentityKeyPair::generate();
  InMemorySignalProtocolStore alice_store(alice, 1);
  const ProtocolAddress bob_address("796abedb-ca4e-4f18-8803-1fde5b921f9f", *DeviceId::create(1));
  (void)run(alice_store.save_identity(bob_address, bob.identity_key()));
  const auto root = PrivateKey::generate(), server_key = PrivateKey::generate();
  const auto server = ServerCertificate::create(1, server_key.public_key(), root);
  const auto certificate = SenderCertificate::create("9d0652a3-dcc3-4d11-975f-74d61598733f", std::nullopt,
                                                     alice.public_key(), *DeviceId::create(1), 1, server, server_key);
  const auto inner = random_bytes(100);
  for (auto _ : state) {
    auto content = UnidentifiedSenderMessageContent::create(CiphertextMessageType::Whisper, certificate, inner,
                                                            content_hint::kDefault, {});
    auto sealed = run(sealed_sender_encrypt(bob_address, content, alice_store));
    benchmark::DoNotOptimize(sealed_sender_decrypt_to_usmc(*sealed, bob));
  }
  record_rate(state);
}
BENCHMARK(BM_SealedV1RoundTrip);

void BM_GroupRoundTrip(benchmark::State& state) {
  InMemorySignalProtocolStore alice(IdentityKeyPair::generate(), 1), bob(IdentityKeyPair::generate(), 2);
  const ProtocolAddress alice_address("9d0652a3-dcc3-4d11-975f-74d61598733f", *DeviceId::create(1));
  const DistributionId id{1, 2, 3, 4};
  auto skdm = run(create_sender_key_distribution_message(alice_address, id, alice));
  (void)run(process_sender_key_distribution_message(alice_address, *skdm, bob));
  const auto plaintext = random_bytes(100);
  for (auto _ : state) {
    auto m = run(group_encrypt(alice_address, id, plaintext, alice));
    benchmark::DoNotOptimize(run(group_decrypt(*m, alice_address, bob)));
  }
  record_rate(state);
}
BENCHMARK(BM_GroupRoundTrip);

}  // namespace

int main(int argc, char** argv) { return signal_bench::run_with_reference(argc, argv); }
