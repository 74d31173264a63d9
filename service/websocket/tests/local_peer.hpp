#pragma once
// A websocket peer on loopback (plain TCP) standing in for the service in the connection task's
// tests: it accepts one connection, reads the frames the client writes and sends whatever a test
// wants, well-formed or not. Everything runs on the test's io_context.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/proto/message.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"
#include "service/proto/websocket.pb.hpp"
#include "service/websocket/socket.hpp"

namespace brenik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::runtime::Task;

// What the peer read: a data message, or how the connection ended.
struct PeerRead {
  enum class Kind { Binary, Text, Closed, Error } kind = Kind::Error;
  std::vector<std::uint8_t> data;
  std::uint16_t close_code = 0;
  std::string error;
};

class LocalPeer {
 public:
  using Ws = websocket::stream<beast::tcp_stream>;

  // Listens on 127.0.0.1 with an ephemeral port.
  explicit LocalPeer(const asio::any_io_executor& executor)
      : acceptor_(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // Accepts the one client.
  Task<void> accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
    ws_ = std::make_unique<Ws>(std::move(socket));
    ws_->binary(true);
    ws_->read_message_max(64u * 1024 * 1024);
    auto [aec] = co_await ws_->async_accept(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(aec) << aec.message();
  }

  Task<PeerRead> read() {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
    PeerRead out;
    if (ec == websocket::error::closed) {
      out.kind = PeerRead::Kind::Closed;
      out.close_code = static_cast<std::uint16_t>(ws_->reason().code);
      co_return out;
    }
    if (ec) {
      out.error = ec.message();
      co_return out;
    }
    out.kind = ws_->got_binary() ? PeerRead::Kind::Binary : PeerRead::Kind::Text;
    auto data = buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    out.data.assign(bytes, bytes + data.size());
    co_return out;
  }

  // The next frame as a WebSocketMessage; a test failure when something else arrives.
  Task<proto::WebSocketMessage> read_message() {
    auto reading = read();
    PeerRead got = co_await std::move(reading);
    EXPECT_EQ(got.kind, PeerRead::Kind::Binary) << got.error;
    auto decoded = platform::proto::decode<proto::WebSocketMessage>(got.data);
    EXPECT_TRUE(decoded.has_value());
    co_return decoded ? std::move(*decoded) : proto::WebSocketMessage{};
  }

  Task<void> send_bytes(std::vector<std::uint8_t> bytes, bool binary = true) {
    ws_->binary(binary);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
  }

  Task<void> send_message(const proto::WebSocketMessage& message) {
    auto sending = send_bytes(platform::proto::encode(message));
    co_await std::move(sending);
  }

  // A response frame for `id`.
  Task<void> respond(std::optional<std::uint64_t> id, std::optional<std::uint32_t> status, std::string body = {}) {
    proto::WebSocketMessage message;
    message.type = proto::WebSocketMessage::Type::Response;
    proto::WebSocketResponseMessage response;
    response.id = id;
    response.status = status;
    if (!body.empty()) response.body = std::vector<std::uint8_t>(body.begin(), body.end());
    message.response = std::move(response);
    auto sending = send_message(message);
    co_await std::move(sending);
  }

  // A request frame pushed to the client.
  Task<void> push(std::uint64_t id, std::string verb, std::string path,
                  std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
    proto::WebSocketMessage message;
    message.type = proto::WebSocketMessage::Type::Request;
    proto::WebSocketRequestMessage request;
    request.id = id;
    request.verb = std::move(verb);
    request.path = std::move(path);
    request.body = std::move(body);
    message.request = std::move(request);
    auto sending = send_message(message);
    co_await std::move(sending);
  }

  Task<void> ping() {
    auto [ec] = co_await ws_->async_ping({}, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
  }
  Task<void> pong() {
    auto [ec] = co_await ws_->async_pong({}, asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec) << ec.message();
  }

  // Sends a close frame; the client answers it while it reads.
  Task<void> close(std::uint16_t code, std::string reason) {
    auto [ec] = co_await ws_->async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason)),
        asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }

  // Drops the connection without a close frame.
  void drop() {
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<Ws> ws_;
};

// A client transport and its peer, connected.
struct Connected {
  std::unique_ptr<WsTransport> transport;
  std::unique_ptr<LocalPeer> peer;
};

inline Task<Connected> connect_local(std::size_t max_message = ws_max_message_size) {
  auto executor = co_await asio::this_coro::executor;
  auto peer = std::make_unique<LocalPeer>(executor);
  LocalPeer* raw = peer.get();
  auto accepting = platform::runtime::spawn(executor, [raw]() -> Task<void> { co_await raw->accept(); });
  auto connecting = ws_connect_tcp("127.0.0.1", peer->port(), "/v1/websocket/", max_message);
  auto transport = co_await std::move(connecting);
  EXPECT_TRUE(transport.has_value()) << (transport ? "" : transport.error().text());
  auto joining = accepting.join();
  (void)co_await std::move(joining);
  co_return Connected{transport ? std::move(*transport) : nullptr, std::move(peer)};
}

}  // namespace brenik::testing
