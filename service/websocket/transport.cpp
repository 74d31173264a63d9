#include "service/websocket/transport.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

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

WsTransportError error_of(const boost::system::error_code& ec) {
  const bool protocol = ec.category() == websocket::make_error_code(websocket::error::closed).category() ||
                        ec == websocket::condition::protocol_violation || ec == websocket::condition::handshake_failed;
  return WsTransportError{protocol ? WsTransportError::Kind::Protocol : WsTransportError::Kind::Io, ec.message()};
}

// Beast's websocket client over `Stream` (TLS or plain TCP). A reader task delivers what arrives
// into a channel of one place, so the connection is read no faster than the task takes messages.
// Pings and pongs (answered by Beast itself) are seen while a message is read and are delivered
// before it, a few at most (they only matter to the log).
template <class Stream>
class BeastTransport final : public WsTransport {
 public:
  using Ws = websocket::stream<Stream>;

  template <class... Args>
  explicit BeastTransport(const platform::runtime::Executor& executor, Args&&... args)
      : BeastTransport(executor, platform::runtime::bounded_channel<WsEvent>(executor, 1),
                       std::forward<Args>(args)...) {}

  ~BeastTransport() override {
    // Cancels the reader's read; the reader then finds the channel gone and ends.
    boost::system::error_code ec;
    beast::get_lowest_layer(state_->ws).socket().close(ec);
  }

  platform::runtime::Receiver<WsEvent>& events() override { return events_; }

  Task<std::expected<void, WsTransportError>> send_binary(std::vector<std::uint8_t> data) override {
    auto state = state_;
    state->ws.binary(true);
    auto [ec, n] = co_await state->ws.async_write(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, WsTransportError>{};
  }

  Task<std::expected<void, WsTransportError>> close(std::uint16_t code, std::string reason) override {
    auto state = state_;
    websocket::close_reason why(static_cast<websocket::close_code>(code), beast::string_view(reason));
    auto [ec] = co_await state->ws.async_close(why, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(error_of(ec));
    co_return std::expected<void, WsTransportError>{};
  }

 private:
  struct State {
    template <class... Args>
    State(platform::runtime::Sender<WsEvent> sender, Args&&... args)
        : ws(std::forward<Args>(args)...), sender(std::move(sender)) {}
    Ws ws;
    platform::runtime::Sender<WsEvent> sender;
    std::vector<WsEvent::Kind> controls;  // pings and pongs not delivered yet
  };
  static constexpr std::size_t max_controls = 16;

  template <class... Args>
  BeastTransport(const platform::runtime::Executor& executor,
                 std::pair<platform::runtime::Sender<WsEvent>, platform::runtime::Receiver<WsEvent>> channel,
                 Args&&... args)
      : state_(std::make_shared<State>(std::move(channel.first), std::forward<Args>(args)...)),
        events_(std::move(channel.second)) {
    // Closing handshakes, ours and those Beast starts when the service breaks the protocol
    // (a message over the size limit among them), are bounded; the open socket is not.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = close_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    state_->ws.set_option(timeouts);
    std::weak_ptr<State> weak = state_;
    state_->ws.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto state = weak.lock();
      if (!state || kind == websocket::frame_type::close || state->controls.size() >= max_controls) return;
      state->controls.push_back(kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong);
    });
    platform::runtime::spawn(executor, read_loop(state_));
  }

  static Task<void> read_loop(std::shared_ptr<State> state) {
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await state->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) break;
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
      if (gone) break;
      WsEvent event;
      if (ec) {
        if (ec == websocket::error::closed) {
          event.kind = WsEvent::Kind::Close;
          const auto& why = state->ws.reason();
          event.code =
              why.code == websocket::close_code::none ? std::uint16_t(1005) : static_cast<std::uint16_t>(why.code);
          event.reason = std::string(why.reason.data(), why.reason.size());
        } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == beast::error::timeout) {
          event.kind = WsEvent::Kind::End;
        } else {
          event.kind = WsEvent::Kind::Error;
          event.error = error_of(ec);
        }
        auto final_send = state->sender.send(std::move(event));
        (void)co_await std::move(final_send);
        break;
      }
      event.kind = state->ws.got_binary() ? WsEvent::Kind::Binary : WsEvent::Kind::Text;
      auto data = buffer.data();
      const auto* bytes = static_cast<const std::uint8_t*>(data.data());
      event.data.assign(bytes, bytes + data.size());
      auto sending = state->sender.send(std::move(event));
      if (!co_await std::move(sending)) break;
    }
    state->sender.close();
  }

  std::shared_ptr<State> state_;
  platform::runtime::Receiver<WsEvent> events_;
};

}  // namespace

std::unique_ptr<WsTransport> ws_transport_tls(std::unique_ptr<WebSocketConnection> connection) {
  auto executor = connection->stream.get_executor();
  return std::make_unique<BeastTransport<beast::ssl_stream<beast::tcp_stream>>>(executor,
                                                                                std::move(connection->stream));
}

Task<std::expected<std::unique_ptr<WsTransport>, WsTransportError>> ws_connect_tcp(std::string host, std::string port,
                                                                                   std::string target,
                                                                                   std::size_t max_message) {
  using Result = std::expected<std::unique_ptr<WsTransport>, WsTransportError>;
  auto executor = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
  if (rec) co_return Result(std::unexpected(WsTransportError{WsTransportError::Kind::Http, rec.message()}));
  websocket::stream<beast::tcp_stream> ws(executor);
  auto [cec, endpoint] = co_await beast::get_lowest_layer(ws).async_connect(endpoints, token);
  if (cec) co_return Result(std::unexpected(WsTransportError{WsTransportError::Kind::Http, cec.message()}));
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(max_message);
  auto [hec] = co_await ws.async_handshake(host + ":" + port, target, token);
  if (hec) co_return Result(std::unexpected(WsTransportError{WsTransportError::Kind::UpgradeFailed, hec.message()}));
  co_return Result(std::make_unique<BeastTransport<beast::tcp_stream>>(executor, std::move(ws)));
}

}  // namespace brenik
