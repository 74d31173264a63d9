#pragma once
// What the connection task needs of a websocket connection: the messages that arrive (binary,
// text, ping, pong, close), a transport error or the end of the stream; sending one binary message;
// closing with a code. The connection behind it is Beast's websocket over TLS for the service
// (ws_transport_tls), over plain TCP for local tests and benchmarks (ws_connect_tcp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"

namespace brenik {

// An error of the websocket client. Its text names the layer: "websocket upgrade failed" for a
// refused opening handshake, "HTTP error: …" for the connection and TLS under it, "websocket
// protocol error: …" for framing (a message over the size limit among them), "i/o error: …" for
// reads and writes on an open socket.
struct WsTransportError {
  enum class Kind : std::uint8_t { UpgradeFailed, Http, Protocol, Io };
  Kind kind = Kind::Io;
  std::string detail;

  std::string text() const;
  // "WsTransportError { kind: Protocol, detail: \"…\" }"
  std::string debug() const;
};

// One thing that happened on the connection. After a Close, an Error or an End nothing follows.
struct WsEvent {
  enum class Kind : std::uint8_t { Binary, Text, Ping, Pong, Close, Error, End };
  Kind kind = Kind::End;
  std::vector<std::uint8_t> data;  // Binary and Text
  std::uint16_t code = 0;          // Close: the status code (1005 when the frame had none)
  std::string reason;              // Close: the reason text
  WsTransportError error;          // Error
};

// The largest message the service may send in one websocket message; a longer one ends the socket.
inline constexpr std::size_t ws_max_message_size = 8u * 1024 * 1024;

class WsTransport {
 public:
  virtual ~WsTransport() = default;

  // What arrives, in order. The channel closes after the final event (Close, Error or End).
  virtual platform::runtime::Receiver<WsEvent>& events() = 0;
  // Sends one binary message and waits until it is written.
  virtual platform::runtime::Task<std::expected<void, WsTransportError>> send_binary(
      std::vector<std::uint8_t> data) = 0;
  // Sends a close frame with the code and reason.
  virtual platform::runtime::Task<std::expected<void, WsTransportError>> close(std::uint16_t code,
                                                                               std::string reason) = 0;
};

struct WebSocketConnection;  // service/http/websocket_stream.hpp

// The transport over a websocket the HTTP client opened (TLS). Starts reading at once.
std::unique_ptr<WsTransport> ws_transport_tls(std::unique_ptr<WebSocketConnection> connection);

// Opens a websocket over plain TCP ("ws://host:port/target"), for local tests and benchmarks.
platform::runtime::Task<std::expected<std::unique_ptr<WsTransport>, WsTransportError>> ws_connect_tcp(
    std::string host, std::string port, std::string target, std::size_t max_message = ws_max_message_size);

}  // namespace brenik
