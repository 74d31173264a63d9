#pragma once
// A websocket peer on loopback (plain TCP) standing in for the service in the connection task's
// tests: it accepts one connection, reads the frames the client writes and sends whatever a test
// wants, well-formed or not. Everything runs on the test's io_context. Its Beast websocket is
// compiled once, in local_peer.cpp, not in every test file that uses it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "platform/runtime/task.hpp"
#include "service/proto/websocket.pb.hpp"
#include "service/websocket/socket.hpp"

namespace brenik::testing {

// What the peer read: a data message, or how the connection ended.
struct PeerRead {
  enum class Kind { Binary, Text, Closed, Error } kind = Kind::Error;
  std::vector<std::uint8_t> data;
  std::uint16_t close_code = 0;
  std::string error;
};

class LocalPeer {
 public:
  // Listens on 127.0.0.1 with an ephemeral port.
  explicit LocalPeer(const boost::asio::any_io_executor& executor);
  ~LocalPeer();
  LocalPeer(const LocalPeer&) = delete;
  LocalPeer& operator=(const LocalPeer&) = delete;

  std::string port() const;

  // Accepts the one client.
  platform::runtime::Task<void> accept();

  platform::runtime::Task<PeerRead> read();

  // The next frame as a WebSocketMessage; a test failure when something else arrives.
  platform::runtime::Task<proto::WebSocketMessage> read_message();

  platform::runtime::Task<void> send_bytes(std::vector<std::uint8_t> bytes, bool binary = true);
  platform::runtime::Task<void> send_message(const proto::WebSocketMessage& message);

  // A response frame for `id`.
  platform::runtime::Task<void> respond(std::optional<std::uint64_t> id, std::optional<std::uint32_t> status,
                                        std::string body = {});

  // A request frame pushed to the client.
  platform::runtime::Task<void> push(std::uint64_t id, std::string verb, std::string path,
                                     std::optional<std::vector<std::uint8_t>> body = std::nullopt);

  platform::runtime::Task<void> ping();
  platform::runtime::Task<void> pong();

  // Sends a close frame; the client answers it while it reads.
  platform::runtime::Task<void> close(std::uint16_t code, std::string reason);

  // Drops the connection without a close frame.
  void drop();

 private:
  struct Socket;
  std::unique_ptr<Socket> socket_;
};

// A client transport and its peer, connected.
struct Connected {
  std::unique_ptr<WsTransport> transport;
  std::unique_ptr<LocalPeer> peer;
};

platform::runtime::Task<Connected> connect_local(std::size_t max_message = ws_max_message_size);

}  // namespace brenik::testing
