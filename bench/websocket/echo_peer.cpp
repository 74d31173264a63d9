/*
 * Runs a WebSocket server on a loopback port, on a thread of its own, and answers each protobuf
 * request with a fixed 200 response that carries the request's id. Constructing the peer binds the
 * port and starts the thread; port() then tells a client where to connect. It serves a single
 * connection and stops at the first error.
 */
#include "bench/websocket/echo_peer.hpp"

#include <span>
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
#include "service/proto/websocket.pb.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

struct EchoPeer::Server {
  // Port 0 lets the system pick a free one. The acceptor is already listening when the constructor
  // returns, so a client may connect before the thread reaches the accept.
  Server() : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io, serve(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // The loop has to be stopped and the thread joined before the members go: destroying a joinable
  // std::thread ends the program.
  ~Server() {
    io.stop();
    thread.join();
  }

  asio::awaitable<void> serve() {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    websocket::stream<beast::tcp_stream> ws(std::move(socket));
    ws.binary(true);
    auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    beast::flat_buffer buffer;
    for (;;) {
      // async_read appends to the buffer, so without this the next decode would see the previous
      // message too.
      buffer.clear();
      auto [rec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (rec) co_return;
      auto data = buffer.data();
      auto in = platform::proto::decode<brenik::proto::WebSocketMessage>(
          std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      // Anything that doesn't decode or holds no request is skipped without an answer, and the
      // connection stays open.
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

  // Declared before the acceptor, which is built from it, and so destroyed after it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
};

EchoPeer::EchoPeer() : server_(std::make_unique<Server>()) {}
EchoPeer::~EchoPeer() = default;

std::string EchoPeer::port() const { return std::to_string(server_->acceptor.local_endpoint().port()); }
