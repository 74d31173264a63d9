// One text message encrypted for every device of a recipient and written as the send body, for
// recipients with 1, 10 and 100 devices whose sessions are set up (the service answers 200).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "bench/support/signal_setup.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/session.hpp"
#include "service/sender/outgoing.hpp"
#include "service/sender/sender.hpp"

namespace {

namespace sig = platform::signal;
using namespace brenik;

using ovla_bench::run;

// Stands in for the service: it ignores the socket and the request and answers 200 at once. The
// coroutine awaits nothing, so no network wait enters the measured time.
class Accepting final : public SenderTransport {
 public:
  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send(
      SenderSocket, proto::WebSocketRequestMessage) override {
    WebSocketResponse reply;
    reply.status = 200;
    std::string body = R"({"needsSync":false})";
    reply.body = platform::proto::Bytes(body.begin(), body.end());
    co_return reply;
  }
};

// Sets up a session with every device first, then times whole sends through the sender. The number
// of devices comes from the benchmark's argument.
void BM_EncryptForDevices(benchmark::State& state) {
  const auto devices = std::uint32_t(state.range(0));
  auto self = sig::IdentityKeyPair::generate();
  auto peer = sig::IdentityKeyPair::generate();
  MemorySenderStore store(self, 1);
  const ServiceId recipient{ServiceIdKind::Aci, Uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const std::string name = recipient.text();
  for (std::uint32_t d = 1; d <= devices; ++d) {
    // All devices share the peer's identity but get their own store and numbers: device 3 uses id
    // 3 and 103. The store and its loop last for one pass only, because nothing is decrypted on
    // the peer's side later.
    sig::InMemorySignalProtocolStore peer_store(peer, 100 + d);
    boost::asio::io_context io;
    auto bundle = ovla_bench::pre_key_bundle(io, peer, peer_store, 100 + d, d);
    sig::ProtocolAddress address(name, *sig::DeviceId::create(d));
    // Our side of the session goes into the store that the sender is given below. The address is
    // built from the recipient's own text, so it names the same recipient as the send.
    if (!run(sig::process_prekey_bundle(bundle, address, store, store, std::chrono::system_clock::now()))) {
      state.SkipWithError("session set-up failed");
      return;
    }
  }
  SenderAccount account{Uuid{9}, Uuid{8}, 1, self, std::nullopt};
  MessageSender sender(std::make_shared<Accepting>(), store.stores(), account);
  proto::DataMessage message;
  message.body = std::string(120, 'x');
  message.timestamp = 1700000000000;
  const OutgoingContent content = message;
  for (auto _ : state) {
    // The sessions carry over from one iteration to the next, so this measures continued sending
    // to known devices and not the first set-up. The timestamp equals the one in the message.
    auto result = run(sender.try_send_message(recipient, std::nullopt, content, 1700000000000, false, false));
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
  }
  // Counts one item per device copy, so 1,000 iterations with 10 devices are 10,000 items and the
  // rates of the three sizes can be compared.
  state.SetItemsProcessed(state.iterations() * devices);
  state.counters["devices"] = devices;
}
BENCHMARK(BM_EncryptForDevices)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// The send body alone for 100 devices, each copy as long as a first message's (a pre-key message
// with its post-quantum part: some 2,400 Base64 characters).
void BM_SendBodyFor100Devices(benchmark::State& state) {
  OutgoingPushMessages body;
  body.destination = ServiceId{ServiceIdKind::Aci, Uuid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  body.timestamp = 1700000000000;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::uint32_t d = 1; d <= 100; ++d) {
    std::string content(2400, 'A');
    // Fills each copy with varied Base64 characters. A step of 7 shares no factor with the
    // alphabet's 64, so all 64 appear before the pattern repeats, and d shifts the start: device 1
    // begins B, I, P.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = alphabet[(i * 7 + d) % alphabet.size()];
    // The cast to eight bits loses nothing, as d stops at 100.
    body.messages.push_back({kEnvelopePrekeyMessage, static_cast<std::uint8_t>(d), 1000 + d, std::move(content)});
  }
  // Kept outside the loop so the byte rate can use the JSON's length. The body never changes, so
  // the last length stands for every iteration.
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string json = outgoing_push_messages_json(body);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SendBodyFor100Devices)->Unit(benchmark::kMicrosecond);

}  // namespace
