// A burst of 1,000 envelopes from one contact through the receive loop: each opened with the
// account's cipher over the client store (a new session's pre-key messages, as after a first
// contact), its content saved in the store and the envelope acknowledged, until the loop reports
// the queue drained. The envelopes are pushed to a socket handle of our own making, so nothing but
// the loop, the crypto and the store is measured.
//
// And what a stranger's 300 edits of messages that were never sent cost each later connection:
// kept, they wait for their messages, and each connection deals with them again. Measured with the
// bound on what one sender may keep waiting, and without it (every edit kept).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "bench/support/signal_setup.hpp"
#include "client-store/protocol_store.hpp"
#include "client-store/sql.hpp"
#include "client/receive.hpp"
#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/session.hpp"
#include "service/envelope/padding.hpp"

namespace {

namespace sig = platform::signal;
namespace proto = brenik::proto;
namespace rt = platform::runtime;
using namespace quarnet;

constexpr int kBurst = 1000;

using ovla_bench::run;

const Uuid kOurs{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x43, 0x33, 0x84, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const Uuid kPeer{0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0x4c, 0xcc, 0x8d, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0x01};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// A text of the burst.
proto::Content burst_text(int i) {
  proto::DataMessage data;
  data.body = "message number " + std::to_string(i) + " of the burst";
  data.timestamp = 1'800'000'000'000 + i;
  proto::Content content;
  content.content = proto::Content::DataMessage{std::move(data)};
  return content;
}

// An edit of a message that was never sent.
proto::Content edit_of_nothing(int i) {
  proto::DataMessage data;
  data.body = "edited " + std::to_string(i);
  data.timestamp = 1'800'000'000'000 + i;
  proto::EditMessage edit;
  edit.target_sent_timestamp = 1'700'000'000'000 + i;
  edit.data_message = std::move(data);
  proto::Content content;
  content.content = proto::Content::EditMessage{std::move(edit)};
  return content;
}

// One account's store in a folder of its own, with its identity and the pre-keys a contact's
// first message uses, and a contact holding `count` envelopes for it (`content_of` each).
struct Burst {
  boost::asio::io_context& io;
  std::filesystem::path folder;
  ClientStore store;
  std::vector<proto::Envelope> envelopes;

  Burst(boost::asio::io_context& io, int count, proto::Content (*content_of)(int)) : io(io) {
    std::string pattern = (std::filesystem::temp_directory_path() / "receive-bench-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    folder = pattern;
    auto opened = run(io, ClientStore::open(folder / "quarnet.db"));
    check(opened.has_value(), "store");
    store = *opened;

    RegistrationData registration;
    registration.device_name = "bench";
    registration.phone_number.code = 1;
    registration.phone_number.national = 4155550100;
    registration.uuid = kOurs;
    registration.password = platform::log::Secret<std::string>("password");
    registration.device_id = 2;
    registration.registration_id = 7;
    registration.pni_registration_id = 8;
    check(run(io, store.save_registration(registration)).has_value(), "registration");
    auto identity = sig::IdentityKeyPair::generate();
    auto job = [bytes = identity.serialize()](platform::sqlite::Connection& connection) {
      return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)",
                          std::string_view("identity_keypair_aci"), std::span<const std::uint8_t>(bytes));
    };
    check(run(io, store.run(std::move(job))).has_value(), "identity");
    ClientProtocolStore ours(store, StoreIdentity::Aci);
    const auto bundle = ovla_bench::pre_key_bundle(io, identity, ours, 7, 1);

    const std::string ours_text = brenik::uuid_text(kOurs);
    const sig::ProtocolAddress ours_address(ours_text, *sig::DeviceId::create(2));
    sig::InMemorySignalProtocolStore peer(sig::IdentityKeyPair::generate(), 8);
    check(run(io, sig::process_prekey_bundle(bundle, ours_address, peer, peer, std::chrono::system_clock::now()))
              .has_value(),
          "session");
    for (int i = 0; i < count; ++i) {
      auto plain = *brenik::pad_message_body(4, platform::proto::encode(content_of(i)));
      auto sealed = *run(io, sig::message_encrypt(plain, ours_address, peer, peer, std::chrono::system_clock::now()));
      proto::Envelope e;
      e.type = static_cast<std::int32_t>(sealed.envelope_type());
      e.source_service_id = brenik::uuid_text(kPeer);
      e.source_device_id = 1;
      e.destination_service_id = ours_text;
      e.client_timestamp = 1'800'000'000'000 + i;
      e.server_timestamp = 1'800'000'000'500 + i;
      e.content = platform::proto::Bytes(sealed.serialized.begin(), sealed.serialized.end());
      envelopes.push_back(std::move(e));
    }
  }

  ~Burst() {
    store = ClientStore{};
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  // Pushes `delivered` and the end of the queue to a socket handle, runs the loop until it reports
  // the queue drained and returns how many contents it yielded and how many envelopes were
  // acknowledged.
  rt::Task<std::pair<int, int>> receive(std::span<const proto::Envelope> delivered,
                                        std::optional<std::size_t> waiting_per_sender = waiting_per_sender_bound) {
    auto executor = co_await boost::asio::this_coro::executor;
    auto [requests, unused_requests] = rt::bounded_channel<brenik::OutgoingRequest>(executor, 1);
    auto [pushed, incoming] = rt::unbounded_channel<brenik::IncomingRequest>(executor);
    auto [answers, answered] = rt::unbounded_channel<brenik::WebSocketAnswer>(executor);
    auto configuration = brenik::service_configuration_for(brenik::ServiceEnvironment::Staging);
    auto client = brenik::service_client_create(configuration, brenik::ServiceEnvironment::Staging, std::nullopt);
    for (const auto& envelope : delivered) {
      brenik::WebSocketRequest request;
      request.verb = "PUT";
      request.path = "/api/v1/message";
      request.body = platform::proto::encode(envelope);
      (void)pushed.send(brenik::IncomingRequest{std::move(request), brenik::Responder(answers)});
    }
    brenik::WebSocketRequest drained;
    drained.verb = "PUT";
    drained.path = "/api/v1/queue/empty";
    (void)pushed.send(brenik::IncomingRequest{std::move(drained), brenik::Responder(answers)});
    brenik::SignalWebSocket socket(client, requests, std::move(incoming));

    auto aci_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Aci);
    auto pni_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Pni);
    ReceiveState state{
        brenik::MessagePipe(socket),
        attachment_fetch_of(client),
        brenik::service_cipher_for_account(brenik::ProtocolStores::of(aci_store), configuration, kOurs, 2),
        brenik::service_cipher_for_pni(brenik::ProtocolStores::of(pni_store), configuration, Uuid{}, 2),
        GroupsManager{client, kOurs, Uuid{}, {}, {}},
        client,
        SaveContext{store, {}},
        {},
        kOurs,
        Uuid{},
        std::nullopt,
        true,
        std::nullopt,
        {},
        {},
    };
    state.waiting_per_sender = waiting_per_sender;
    auto opening = ReceiveStream::open(std::move(state));
    auto stream = co_await std::move(opening);
    int contents = 0;
    for (;;) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      if (!item || std::holds_alternative<receive_item::CaughtUp>(*item)) break;
      contents += std::holds_alternative<receive_item::Content>(*item);
    }
    int acknowledged = 0;
    while (auto answer = answered.try_recv()) acknowledged += *answer && (*answer)->status == 200;
    co_return std::pair{contents, acknowledged};
  }
};

void BM_ReceiveBurst(benchmark::State& state) {
  // Errors only: what explains a failed run, without the cost of capturing the loop's other lines.
  platform::log::LogCapture logged{platform::log::Filter(platform::log::LevelFilter::Error)};
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto burst = std::make_unique<Burst>(io, kBurst, burst_text);
    state.ResumeTiming();
    auto [contents, acknowledged] = run(io, burst->receive(burst->envelopes));
    state.PauseTiming();
    burst.reset();
    if (contents != kBurst || acknowledged != kBurst + 1) {
      std::fprintf(stderr, "yielded %d contents, acknowledged %d requests\n", contents, acknowledged);
      auto lines = logged.lines();
      for (std::size_t i = 0; i < lines.size() && i < 10; ++i) std::fprintf(stderr, "%s\n", lines[i].c_str());
      state.SkipWithError("the loop did not yield, save and acknowledge every envelope");
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["envelopes/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBurst), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveBurst)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

constexpr int kEdits = 300;

// The rows still kept, not dealt with.
std::int64_t kept_rows(boost::asio::io_context& io, ClientStore& store) {
  auto job = [](platform::sqlite::Connection& connection) {
    return sql::fetch_aggregate(connection, "SELECT count(*) FROM received_envelopes WHERE handled = FALSE");
  };
  auto counted = run(io, store.run(std::move(job)));
  return counted && *counted ? **counted : -1;
}

// One connection that delivers nothing new, after a stranger's 300 edits of messages that were
// never sent were delivered and kept (waiting for those messages): the time it spends dealing with
// the kept edits again. Argument 1: one sender may keep only so many waiting; 0: no bound.
void BM_StrangersKeptEditsOnAConnection(benchmark::State& state) {
  platform::log::LogCapture logged{platform::log::Filter(platform::log::LevelFilter::Error)};
  boost::asio::io_context io;
  const std::optional<std::size_t> bound =
      state.range(0) ? std::optional<std::size_t>(waiting_per_sender_bound) : std::nullopt;
  Burst edits(io, kEdits, edit_of_nothing);
  auto [contents, acknowledged] = run(io, edits.receive(edits.envelopes, bound));
  const auto kept = kept_rows(io, edits.store);
  if (contents != 0 || acknowledged != kEdits + 1 || kept != (bound ? std::int64_t(*bound) : kEdits)) {
    std::fprintf(stderr, "yielded %d contents, acknowledged %d requests, kept %lld\n", contents, acknowledged,
                 static_cast<long long>(kept));
    state.SkipWithError("the edits were not kept waiting");
    return;
  }
  for (auto _ : state) run(io, edits.receive({}, bound));
  state.counters["kept"] = static_cast<double>(kept_rows(io, edits.store));
}
BENCHMARK(BM_StrangersKeptEditsOnAConnection)
    ->ArgName("bounded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

}  // namespace
