/*
 * Plays the service's side of a websocket over loopback TCP. The constructor already listens, so a
 * client can be given the port before accept() runs; accept() then does the TCP accept and the
 * websocket handshake, and creates the stream that reads, writes, pings and closes go through.
 * Failures are mostly recorded as test expectations or returned as data, not thrown. connect_local
 * runs both sides together and returns the connected pair.
 */
#include "service/websocket/tests/local_peer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

#include "platform/proto/message.hpp"
#include "platform/runtime/spawn.hpp"

namespace brenik::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::runtime::Task;

// ws stays null until accept() has taken a connection, so the methods that use the stream may only
// be called after it. Only port() works earlier.
struct LocalPeer::Socket {
  explicit Socket(const asio::any_io_executor& executor)
      : acceptor(executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::ip::tcp::acceptor acceptor;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> ws;
};

LocalPeer::LocalPeer(const asio::any_io_executor& executor) : socket_(std::make_unique<Socket>(executor)) {}
// Defined here because destroying the unique_ptr needs the complete Socket type, which the header
// only declares.
LocalPeer::~LocalPeer() = default;

// The endpoint was bound with port 0, so the real number is known only by asking the acceptor.
std::string LocalPeer::port() const { return std::to_string(socket_->acceptor.local_endpoint().port()); }

Task<void> LocalPeer::accept() {
  // as_tuple returns the error as a value instead of throwing it. The checks are EXPECT and not
  // ASSERT because ASSERT uses a plain return, which a coroutine does not allow.
  auto [ec, socket] = co_await socket_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
  auto& ws = socket_->ws;
  ws = std::make_unique<websocket::stream<beast::tcp_stream>>(std::move(socket));
  ws->binary(true);
  // 64 MiB, or 67,108,864 bytes, so that large client frames are not refused by Beast's lower
  // default.
  ws->read_message_max(64u * 1024 * 1024);
  auto [aec] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(aec) << aec.message();
}

// Returns the next data message whole. A close handshake gives Closed with the peer's code;
// another failure leaves the kind at its default, Error, with the text filled in.
Task<PeerRead> LocalPeer::read() {
  auto& ws = *socket_->ws;
  beast::flat_buffer buffer;
  auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  PeerRead out;
  if (ec == websocket::error::closed) {
    out.kind = PeerRead::Kind::Closed;
    out.close_code = static_cast<std::uint16_t>(ws.reason().code);
    co_return out;
  }
  if (ec) {
    out.error = ec.message();
    co_return out;
  }
  out.kind = ws.got_binary() ? PeerRead::Kind::Binary : PeerRead::Kind::Text;
  // A flat_buffer keeps its bytes in one contiguous piece, so a single pointer and size cover the
  // message.
  auto data = buffer.data();
  const auto* bytes = static_cast<const std::uint8_t*>(data.data());
  out.data.assign(bytes, bytes + data.size());
  co_return out;
}

Task<proto::WebSocketMessage> LocalPeer::read_message() {
  auto reading = read();
  PeerRead got = co_await std::move(reading);
  EXPECT_EQ(got.kind, PeerRead::Kind::Binary) << got.error;
  auto decoded = platform::proto::decode<proto::WebSocketMessage>(got.data);
  EXPECT_TRUE(decoded.has_value());
  // A frame that does not decode has already failed the test; an empty message lets the caller run
  // on.
  co_return decoded ? std::move(*decoded) : proto::WebSocketMessage{};
}

Task<void> LocalPeer::send_bytes(std::vector<std::uint8_t> bytes, bool binary) {
  auto& ws = *socket_->ws;
  // The mode stays on the stream, so it is set before each write; otherwise one text frame would
  // turn the following ones into text.
  ws.binary(binary);
  auto [ec, n] = co_await ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

Task<void> LocalPeer::send_message(const proto::WebSocketMessage& message) {
  auto sending = send_bytes(platform::proto::encode(message));
  co_await std::move(sending);
}

// Id and status are passed on unchecked, so a test can send a response that lacks either. An empty
// body leaves the field absent instead of present with zero bytes.
Task<void> LocalPeer::respond(std::optional<std::uint64_t> id, std::optional<std::uint32_t> status, std::string body) {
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

Task<void> LocalPeer::push(std::uint64_t id, std::string verb, std::string path,
                           std::optional<std::vector<std::uint8_t>> body) {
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

Task<void> LocalPeer::ping() {
  auto [ec] = co_await socket_->ws->async_ping({}, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

Task<void> LocalPeer::pong() {
  auto [ec] = co_await socket_->ws->async_pong({}, asio::as_tuple(asio::use_awaitable));
  EXPECT_FALSE(ec) << ec.message();
}

// The result is ignored because the client may already have gone, which is no failure for a test
// that is ending the connection.
Task<void> LocalPeer::close(std::uint16_t code, std::string reason) {
  auto [ec] = co_await socket_->ws->async_close(
      websocket::close_reason(static_cast<websocket::close_code>(code), beast::string_view(reason)),
      asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Closes the TCP socket beneath the websocket, so the client sees the stream end with no close
// code.
void LocalPeer::drop() {
  boost::system::error_code ec;
  beast::get_lowest_layer(*socket_->ws).socket().close(ec);
}

Task<Connected> connect_local(std::size_t max_message) {
  auto executor = co_await asio::this_coro::executor;
  auto peer = std::make_unique<LocalPeer>(executor);
  LocalPeer* raw = peer.get();
  // The accept has to run beside the connect, since each side of the handshake waits for the
  // other. The raw pointer stays valid because the accept is joined before the peer is handed out.
  auto accepting = platform::runtime::spawn(executor, [raw]() -> Task<void> { co_await raw->accept(); });
  auto connecting = ws_connect_tcp("127.0.0.1", peer->port(), "/v1/websocket/", max_message);
  auto transport = co_await std::move(connecting);
  EXPECT_TRUE(transport.has_value()) << (transport ? "" : transport.error().text());
  auto joining = accepting.join();
  (void)co_await std::move(joining);
  // If connecting failed, the expectation above has recorded it and the transport is null.
  co_return Connected{transport ? std::move(*transport) : nullptr, std::move(peer)};
}

}  // namespace brenik::testing
