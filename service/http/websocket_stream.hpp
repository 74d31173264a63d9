#pragma once
// A websocket client connection: Beast's websocket stream over the byte stream (TLS to the service,
// plain TCP to local test peers), compiled once in websocket_stream.cpp. Callers see plain
// functions and coroutines, so no other file instantiates Beast's websocket templates.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/runtime/task.hpp"
#include "service/http/byte_stream.hpp"

namespace brenik {

// The opening handshake's request: the Host header and target, the User-Agent (Beast's own when
// unset) and further headers, added in order.
struct WebSocketUpgradeRequest {
  std::string host;
  std::string target;
  std::optional<std::string> user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WebSocketUpgradeResult {
  boost::system::error_code error;
  unsigned status = 0;  // the reply's status, 0 when none was read
};

struct WebSocketMessage {
  boost::system::error_code error;
  bool binary = false;
  std::vector<std::uint8_t> data;
};

// The close frame received: code 0 when it had none.
struct WebSocketCloseReason {
  std::uint16_t code = 0;
  std::string reason;
};

enum class WebSocketControl : std::uint8_t { Ping, Pong, Close };

struct WebSocketConnection {
 public:
  // Over a connected stream.
  explicit WebSocketConnection(ByteStream stream);
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  ByteStream::executor_type get_executor() const;
  // The connection under the websocket (its time-out, closing it at once).
  ByteStream& next_layer();

  // The websocket's own time limit on opening and closing handshakes (a close it starts itself
  // after a protocol error among them); an open socket has none and sends no keep-alive pings.
  void handshake_timeout(std::chrono::steady_clock::duration limit);
  // Messages over `size` bytes fail the read and close the websocket.
  void read_message_max(std::size_t size);
  // Called for each ping, pong and close frame received (while a message is read).
  void on_control(std::function<void(WebSocketControl)> callback);

  // The opening handshake as a client.
  platform::runtime::Task<WebSocketUpgradeResult> handshake(WebSocketUpgradeRequest request);
  // Reads one whole message.
  platform::runtime::Task<WebSocketMessage> read();
  // Writes one binary message.
  platform::runtime::Task<boost::system::error_code> write_binary(std::span<const std::uint8_t> data);
  // The closing handshake with this code and reason; then the connection is torn down.
  platform::runtime::Task<boost::system::error_code> close(std::uint16_t code, std::string reason);
  // The close frame received, once a read has failed with websocket::error::closed.
  WebSocketCloseReason close_reason() const;

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

}  // namespace brenik
