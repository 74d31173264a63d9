/*
 * Carries a client websocket over TLS or plain TCP and turns whatever arrives into a stream of
 * events. Constructing the transport starts a reader coroutine, which loops over reads, classifies
 * each result and pushes it into a one-place channel that the owner drains. Writing and closing
 * bypass that channel and run on the same connection from the caller's own coroutine. The
 * connection and the sending end of the channel sit in a shared state, so a coroutine still
 * suspended keeps them alive after the transport is destroyed. Failures of connecting, upgrading,
 * reading and writing are all reported as one error type whose kind tells the layer.
 */
#include "service/websocket/transport.hpp"

#include <chrono>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "platform/runtime/spawn.hpp"
#include "service/config/error.hpp"
#include "service/http/websocket_stream.hpp"

namespace brenik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using platform::runtime::Task;

std::string WsTransportError::text() const {
  switch (kind) {
    case Kind::UpgradeFailed:
      return detail.empty() ? "websocket upgrade failed" : "websocket upgrade failed: " + detail;
    case Kind::Http: return "HTTP error: " + detail;
    case Kind::Protocol: return "websocket protocol error: " + detail;
    case Kind::Io: return "i/o error: " + detail;
  }
  // Reached only when kind holds a value outside the enumerators.
  return detail;
}

std::string WsTransportError::debug() const {
  const char* name = "Io";
  switch (kind) {
    case Kind::UpgradeFailed: name = "UpgradeFailed"; break;
    case Kind::Http: name = "Http"; break;
    case Kind::Protocol: name = "Protocol"; break;
    case Kind::Io: name = "Io"; break;
  }
  return std::string("WsTransportError { kind: ") + name + ", detail: " + debug_quoted(detail) + " }";
}

namespace {

// How long a close handshake may take before the connection is simply dropped.
constexpr auto close_timeout = std::chrono::seconds(5);

// An error counts as Protocol when it belongs to Beast's websocket category, fetched here through
// one of its members, or matches one of the two broader conditions. Everything else, a connection
// reset for example, becomes Io.
WsTransportError error_of(const boost::system::error_code& ec) {
  const bool protocol = ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
                        ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed;
  return WsTransportError{protocol ? WsTransportError::Kind::Protocol : WsTransportError::Kind::Io, ec.message()};
}

// The websocket client connection (TLS or plain TCP). A reader task delivers what arrives into a
// channel of one place, so the connection is read no faster than the task takes messages. Pings and
// pongs (answered by Beast itself) are seen while a message is read and are delivered before it, a
// few at most (they only matter to the log).
class BeastTransport final : public WsTransport {
 public:
  BeastTransport(const platform::runtime::Executor& executor, std::unique_ptr<WebSocketConnection> connection)
      : BeastTransport(executor, platform::runtime::bounded_channel<WsEvent>(executor, 1), std::move(connection)) {}

  ~BeastTransport() override {
    // Cancels the reader's read; the reader then finds the channel gone and ends.
    state_->ws->next_layer().close();
  }

  platform::runtime::Receiver<WsEvent>& events() override { return events_; }

  // The local copy of the state keeps the connection alive across the suspension, and data stays
  // in the coroutine frame until the write has finished.
  Task<std::expected<void, WsTransportError>> send_binary(std::vector<std::uint8_t> data) override {
    auto state = state_;
    auto writing = state->ws->write_binary(data);
    auto ec = co_await std::move(writing);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, WsTransportError>{};
  }

  Task<std::expected<void, WsTransportError>> close(std::uint16_t code, std::string reason) override {
    auto state = state_;
    auto closing = state->ws->close(code, std::move(reason));
    auto ec = co_await std::move(closing);
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, WsTransportError>{};
  }

 private:
  // Owned jointly by the transport, the reader and any send or close in progress.
  struct State {
    State(platform::runtime::Sender<WsEvent> sender, std::unique_ptr<WebSocketConnection> ws)
        : ws(std::move(ws)), sender(std::move(sender)) {}
    std::unique_ptr<WebSocketConnection> ws;
    platform::runtime::Sender<WsEvent> sender;
    std::vector<WsEvent::Kind> controls;  // pings and pongs not delivered yet
  };
  // Once 16 pings and pongs are waiting, further ones are dropped until the reader next empties
  // the list.
  static constexpr std::size_t max_controls = 16;

  // Takes the channel as a pair so that its sender can go into the shared state and its receiver
  // into the transport.
  BeastTransport(const platform::runtime::Executor& executor,
                 std::pair<platform::runtime::Sender<WsEvent>, platform::runtime::Receiver<WsEvent>> channel,
                 std::unique_ptr<WebSocketConnection> connection)
      : state_(std::make_shared<State>(std::move(channel.first), std::move(connection))),
        events_(std::move(channel.second)) {
    // Closing handshakes, ours and those Beast starts when the service breaks the protocol
    // (a message over the size limit among them), are bounded; the open socket is not.
    state_->ws->handshake_timeout(close_timeout);
    // The connection holds this callback and the state owns the connection, so a strong pointer
    // here would form a cycle and neither would be freed.
    std::weak_ptr<State> weak = state_;
    state_->ws->on_control([weak](WebSocketControl kind) {
      auto state = weak.lock();
      // Close frames are skipped because the read reports them as error::closed, which the reader
      // turns into the Close event.
      if (!state || kind == WebSocketControl::Close || state->controls.size() >= max_controls) return;
      state->controls.push_back(kind == WebSocketControl::Ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong);
    });
    // Comes last, so the timeout and the control callback are in place before the first read.
    platform::runtime::spawn(executor, read_loop(state_));
  }

  // Static, with its own share of the state: it never touches the transport, which may be
  // destroyed while a read is pending.
  static Task<void> read_loop(std::shared_ptr<State> state) {
    for (;;) {
      auto reading = state->ws->read();
      auto message = co_await std::move(reading);
      const auto ec = message.error;
      // A cancelled read yields no final event; the channel just closes.
      if (ec == asio::error::operation_aborted) break;
      // Taken out before sending, since each send can suspend and the control callback may append
      // to the shared list meanwhile.
      std::vector<WsEvent::Kind> controls = std::move(state->controls);
      state->controls.clear();
      bool gone = false;
      for (auto kind : controls) {
        WsEvent control;
        control.kind = kind;
        auto sending = state->sender.send(std::move(control));
        if (!co_await std::move(sending)) {
          gone = true;
          break;
        }
      }
      // The break above leaves only the inner loop; this one ends the reader.
      if (gone) break;
      WsEvent event;
      if (ec) {
        if (ec == websocket::error::closed) {
          event.kind = WsEvent::Kind::Close;
          auto why = state->ws->close_reason();
          // Beast gives code 0 when the close frame carried no status, so 0 becomes 1005 while
          // 1000 stays 1000.
          event.code = why.code == 0 ? std::uint16_t(1005) : why.code;
          event.reason = std::move(why.reason);
        } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout) {
          // The connection ended or timed out without a completed close, which is reported as a
          // plain end with no error text.
          event.kind = WsEvent::Kind::End;
        } else {
          event.kind = WsEvent::Kind::Error;
          event.error = error_of(ec);
        }
        auto final_send = state->sender.send(std::move(event));
        (void)co_await std::move(final_send);
        break;
      }
      event.kind = message.binary ? WsEvent::Kind::Binary : WsEvent::Kind::Text;
      event.data = std::move(message.data);
      auto sending = state->sender.send(std::move(event));
      if (!co_await std::move(sending)) break;
    }
    // Every way out of the loop leads here, so the receiver always sees the channel close.
    state->sender.close();
  }

  std::shared_ptr<State> state_;
  platform::runtime::Receiver<WsEvent> events_;
};

}  // namespace

std::unique_ptr<WsTransport> ws_transport_tls(std::unique_ptr<WebSocketConnection> connection) {
  // Read before the move below, which leaves connection null.
  auto executor = connection->get_executor();
  return std::make_unique<BeastTransport>(executor, std::move(connection));
}

// Resolves to a transport that is already reading, or to an error: Http when the TCP connection
// fails, UpgradeFailed when the opening handshake does.
Task<std::expected<std::unique_ptr<WsTransport>, WsTransportError>> ws_connect_tcp(std::string host, std::string port,
                                                                                   std::string target,
                                                                                   std::size_t max_message) {
  using Result = std::expected<std::unique_ptr<WsTransport>, WsTransportError>;
  auto executor = co_await asio::this_coro::executor;
  ByteStream stream(executor);
  auto connecting = stream.connect_tcp(host, port);
  if (auto ec = co_await std::move(connecting))
    co_return Result(std::unexpected(WsTransportError{WsTransportError::Kind::Http, ec.message()}));
  // Lifts the stream's own deadline so that it cannot cut off a long-lived, quiet websocket.
  stream.expires_never();
  auto connection = std::make_unique<WebSocketConnection>(std::move(stream));
  // Set ahead of the handshake so the limit covers the very first message.
  connection->read_message_max(max_message);
  // Host and port are joined for the request, so "localhost" and "8080" give "localhost:8080".
  auto upgrading = connection->handshake(WebSocketUpgradeRequest{host + ":" + port, target, std::nullopt, {}});
  auto upgraded = co_await std::move(upgrading);
  if (upgraded.error)
    co_return Result(
        std::unexpected(WsTransportError{WsTransportError::Kind::UpgradeFailed, upgraded.error.message()}));
  co_return Result(std::make_unique<BeastTransport>(executor, std::move(connection)));
}

}  // namespace brenik
