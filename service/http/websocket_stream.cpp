/*
 * Runs a websocket client over a byte stream by wrapping Beast's stream in a private struct, so
 * its templates stay in one translation unit. A connection is built over a connected stream, given
 * its limits and control callback, then taken through the opening handshake, reads and writes, and
 * the close. Each coroutine asks Asio for its result as a tuple, so a failed operation comes back
 * as an error code in the result instead of an exception. All methods share the one Beast stream,
 * so settings made by one apply to later operations.
 */
#include "service/http/websocket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace brenik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::runtime::Task;

// Completes the type the header only declares; the connection owns it through a unique_ptr.
struct WebSocketConnection::Stream {
  explicit Stream(ByteStream stream) : ws(std::move(stream)) {}
  websocket::stream<ByteStream> ws;
};

WebSocketConnection::WebSocketConnection(ByteStream stream) : stream_(std::make_unique<Stream>(std::move(stream))) {}
// Defined here because destroying the unique_ptr needs `Stream` to be complete.
WebSocketConnection::~WebSocketConnection() = default;

ByteStream::executor_type WebSocketConnection::get_executor() const { return stream_->ws.get_executor(); }

ByteStream& WebSocketConnection::next_layer() { return stream_->ws.next_layer(); }

// Beast replaces all its time-out settings at once, so the idle limit and the pings are set
// explicitly along with the handshake limit.
void WebSocketConnection::handshake_timeout(std::chrono::steady_clock::duration limit) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  stream_->ws.set_option(timeouts);
}

void WebSocketConnection::read_message_max(std::size_t size) { stream_->ws.read_message_max(size); }

void WebSocketConnection::on_control(std::function<void(WebSocketControl)> callback) {
  // The lambda owns the callback for as long as the stream keeps it. The frame's payload is
  // dropped; only its kind is passed on.
  stream_->ws.control_callback([callback = std::move(callback)](websocket::frame_type kind, beast::string_view) {
    switch (kind) {
      case websocket::frame_type::ping: callback(WebSocketControl::Ping); break;
      case websocket::frame_type::pong: callback(WebSocketControl::Pong); break;
      case websocket::frame_type::close: callback(WebSocketControl::Close); break;
    }
  });
}

Task<WebSocketUpgradeResult> WebSocketConnection::handshake(WebSocketUpgradeRequest request) {
  // With nothing to add no decorator is installed, and Beast sends its own User-Agent.
  if (request.user_agent || !request.headers.empty()) {
    stream_->ws.set_option(websocket::stream_base::decorator(
        [user_agent = request.user_agent, headers = request.headers](websocket::request_type& req) {
          // `set` replaces the value Beast put there, while `insert` adds a field, so a name
          // listed twice is sent twice.
          if (user_agent) req.set(beast::http::field::user_agent, *user_agent);
          for (const auto& [name, value] : headers) req.insert(name, value);
        }));
  }
  websocket::response_type response;
  auto [ec] =
      co_await stream_->ws.async_handshake(response, request.host, request.target, asio::as_tuple(asio::use_awaitable));
  // The status goes back beside the error, so a caller can tell a refused upgrade, such as a 401,
  // from a broken connection.
  co_return WebSocketUpgradeResult{ec, response.result_int()};
}

Task<WebSocketMessage> WebSocketConnection::read() {
  // A flat buffer keeps the message in one contiguous block, which lets the bytes be copied below
  // as a single range.
  beast::flat_buffer buffer;
  auto [ec, n] = co_await stream_->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
  WebSocketMessage message{ec, stream_->ws.got_binary(), {}};
  // After a failed read `data` stays empty, so a partial message never reaches the caller.
  if (!ec) {
    auto data = buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    message.data.assign(bytes, bytes + data.size());
  }
  co_return message;
}

// The span is not copied: the caller must keep its bytes alive and unchanged until the task
// finishes.
Task<boost::system::error_code> WebSocketConnection::write_binary(std::span<const std::uint8_t> data) {
  stream_->ws.binary(true);
  auto [ec, n] =
      co_await stream_->ws.async_write(asio::buffer(data.data(), data.size()), asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

Task<boost::system::error_code> WebSocketConnection::close(std::uint16_t code, std::string reason) {
  // Beast holds the reason in a fixed string of 123 bytes: a control frame's 125 less 2 for the
  // code. A longer reason doesn't fit.
  websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason));
  auto [ec] = co_await stream_->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

// Returns a copy, because Beast's own reason belongs to the stream.
WebSocketCloseReason WebSocketConnection::close_reason() const {
  const auto& why = stream_->ws.reason();
  return WebSocketCloseReason{static_cast<std::uint16_t>(why.code), std::string(why.reason.data(), why.reason.size())};
}

}  // namespace brenik
