// Requests per second over one loopback websocket to a minimal peer that answers every request
// frame with a response of the same id: once through the connection task (a caller's request,
// the request channel, id matching, the reply slot) and once with Beast alone writing the same
// frame and reading the answer, so the difference is what the task adds.

#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/proto/message.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/websocket/request.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace rt = platform::runtime;
using rt::Task;

// The echo peer on its own thread: accepts one connection and answers each request frame.
class EchoPeer {
 public:
  EchoPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoPeer() {
    io_.stop();
    thread_.join();
  }
  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.binary(true);
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto data = buffer.data();
      auto in = platform::proto::decode<brenik::proto::WebSocketMessage>(
          std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (!in || !in->request) continue;
      brenik::proto::WebSocketMessage out;
      out.type = brenik::proto::WebSocketMessage::Type::Response;
      brenik::proto::WebSocketResponseMessage response;
      response.id = in->request->id;
      response.status = 200;
      response.message = "OK";
      response.body = std::vector<std::uint8_t>{'{', '}'};
      out.response = std::move(response);
      auto bytes = platform::proto::encode(out);
      auto [wec, w] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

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

// Beast alone: the same frame written, the answer read and decoded, ids compared.
void BM_RequestBeastAlone(benchmark::State& state) {
  EchoPeer peer;
  asio::io_context io;
  auto result = rt::block_on(
      io, rt::detail::call_keeping([&]() -> Task<void> {
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::resolver resolver(executor);
        auto [rec, endpoints] =
            co_await resolver.async_resolve("127.0.0.1", peer.port(), asio::as_tuple(asio::use_awaitable));
        websocket::stream<beast::tcp_stream> ws(executor);
        auto [cec, endpoint] =
            co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        auto [hec] = co_await ws.async_handshake("127.0.0.1", "/v1/websocket/", asio::as_tuple(asio::use_awaitable));
        if (rec || cec || hec) {
          state.SkipWithError("could not connect");
          co_return;
        }
        ws.binary(true);
        std::uint64_t id = 1;
        beast::flat_buffer buffer;
        for (auto _ : state) {
          brenik::proto::WebSocketMessage message;
          message.type = brenik::proto::WebSocketMessage::Type::Request;
          brenik::WebSocketRequest request = brenik::websocket_request_message_new("GET");
          request.path = "/v1/certificate/delivery?includeE164=false";
          request.id = ++id;
          message.request = std::move(request);
          auto bytes = platform::proto::encode(message);
          auto [wec, w] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
          buffer.clear();
          auto [xec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
          if (wec || xec) {
            state.SkipWithError("request failed");
            break;
          }
          auto data = buffer.data();
          auto reply = platform::proto::decode<brenik::proto::WebSocketMessage>(
              std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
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
BENCHMARK(BM_RequestBeastAlone)->UseRealTime();

}  // namespace
