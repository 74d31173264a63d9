// Requests per second over one loopback websocket to a minimal peer that answers every request
// frame with a response of the same id: once through the connection task (a caller's request,
// the request channel, id matching, the reply slot) and once with the bare websocket connection
// the task runs on (Beast's websocket over the byte stream) writing the same frame and reading the
// answer, so the difference is what the task adds.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "bench/websocket/echo_peer.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/http/websocket_stream.hpp"
#include "service/websocket/request.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = platform::runtime;
using rt::Task;

// Through the connection task: what callers of the service client do.
void BM_RequestThroughTask(benchmark::State& state) {
  EchoPeer peer;
  asio::io_context io;
  rt::ManualClock clock;  // no keep-alive falls due while measuring
  auto result = rt::block_on(
      io, rt::detail::call_keeping([&]() -> Task<void> {
        auto connecting = brenik::ws_connect_tcp("127.0.0.1", peer.port(), "/v1/websocket/");
        auto transport = co_await std::move(connecting);
        if (!transport) {
          state.SkipWithError("could not connect");
          co_return;
        }
        auto executor = co_await asio::this_coro::executor;
        brenik::WebSocketTaskOptions options;
        options.clock = &clock;
        auto socket = brenik::start_socket_task(executor, std::move(*transport), "/v1/keepalive", {}, options);
        for (auto _ : state) {
          auto call = brenik::http_request(socket, "GET", "/v1/certificate/delivery?includeE164=false").send();
          auto reply = co_await std::move(call);
          if (!reply || reply->status != std::optional<std::uint32_t>(200)) {
            state.SkipWithError("request failed");
            break;
          }
          benchmark::DoNotOptimize(reply);
        }
      }));
  if (!result) state.SkipWithError("loop failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestThroughTask)->UseRealTime();

// The bare websocket connection: the same frame written, the answer read and decoded, ids compared.
void BM_RequestWebSocketAlone(benchmark::State& state) {
  EchoPeer peer;
  asio::io_context io;
  auto result = rt::block_on(
      io, rt::detail::call_keeping([&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        brenik::ByteStream stream(executor);
        auto connecting = stream.connect_tcp("127.0.0.1", peer.port());
        auto connected = co_await std::move(connecting);
        if (connected) {
          state.SkipWithError("could not connect");
          co_return;
        }
        brenik::WebSocketConnection ws(std::move(stream));
        auto opening = ws.handshake(brenik::WebSocketUpgradeRequest{"127.0.0.1", "/v1/websocket/", {}, {}});
        auto opened = co_await std::move(opening);
        if (opened.error) {
          state.SkipWithError("could not connect");
          co_return;
        }
        std::uint64_t id = 1;
        for (auto _ : state) {
          brenik::proto::WebSocketMessage message;
          message.type = brenik::proto::WebSocketMessage::Type::Request;
          brenik::WebSocketRequest request = brenik::websocket_request_message_new("GET");
          request.path = "/v1/certificate/delivery?includeE164=false";
          request.id = ++id;
          message.request = std::move(request);
          auto bytes = platform::proto::encode(message);
          auto writing = ws.write_binary(bytes);
          auto written = co_await std::move(writing);
          auto reading = ws.read();
          auto answer = co_await std::move(reading);
          if (written || answer.error) {
            state.SkipWithError("request failed");
            break;
          }
          auto reply = platform::proto::decode<brenik::proto::WebSocketMessage>(answer.data);
          if (!reply || !reply->response || reply->response->id != std::optional<std::uint64_t>(id)) {
            state.SkipWithError("wrong answer");
            break;
          }
          benchmark::DoNotOptimize(reply);
        }
      }));
  if (!result) state.SkipWithError("loop failed");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RequestWebSocketAlone)->UseRealTime();

}  // namespace
