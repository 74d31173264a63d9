#pragma once
// A client connection as a plain async byte stream: TLS over TCP (the service) or plain TCP (local
// test peers), whose stream types live only in byte_stream.cpp. Beast's HTTP and websocket
// operations are templates over the stream they run on; run on this one small type, they are
// compiled once instead of once per concrete stream, and no longer instantiate the TLS,
// flat-buffer and timed TCP layers underneath in every coroutine that reads or writes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/task.hpp"

namespace boost::asio::ssl {
class context;
}

namespace brenik {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // A TLS client stream, not yet connected, trusting what `tls` trusts.
  ByteStream(const executor_type& executor, boost::asio::ssl::context& tls);
  // A plain TCP stream, not yet connected.
  explicit ByteStream(const executor_type& executor);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() const;

  // Resolves the host, connects within `connect_limit`, then (on a TLS stream) the TLS handshake
  // with the host name verified, after `arm` has set its time-out. The failure's text, or nothing.
  platform::runtime::Task<std::optional<std::string>> connect(const std::string& host, const std::string& port,
                                                              std::chrono::steady_clock::duration connect_limit,
                                                              std::function<void()> arm);
  // Resolves the host and connects the TCP connection alone (no TLS, no time limit): for a plain
  // stream to a local peer.
  platform::runtime::Task<boost::system::error_code> connect_tcp(std::string host, std::string port);

  // The time-out of the operations that follow; one that passes fails them with
  // boost::beast::error::timeout.
  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // Closes the socket at once, without a TLS shutdown, and stops its time-out.
  void close();

  // Ends the connection the way a websocket ends it after a close: the TLS shutdown (when there is
  // TLS), then the TCP teardown of `role`, then the socket closes. Used by Beast's websocket
  // through the async_teardown below.
  void start_teardown(boost::beast::role_type role, TeardownHandler handler);

  // The async read/write stream operations. The whole buffer sequence is handed on (as a list of
  // buffers), so that the TLS layer can gather small pieces into one record. The lists are kept by
  // the stream and reused (at most one read and one write are under way at a time), so that the
  // many small reads of a websocket allocate nothing for them.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, const MutableBufferSequence& buffers) {
          auto& list = read_list();
          list.assign(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
          start_read(std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, const ConstBufferSequence& buffers) {
          auto& list = write_list();
          list.assign(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers));
          start_write(std::move(handler));
        },
        token, buffers);
  }

 private:
  std::vector<boost::asio::mutable_buffer>& read_list();
  std::vector<boost::asio::const_buffer>& write_list();
  // Start the operation on the buffers of read_list() / write_list().
  void start_read(IoHandler handler);
  void start_write(IoHandler handler);

  class Layer;
  template <class Stream>
  class LayerOf;
  std::unique_ptr<Layer> layer_;
};

// Beast's customisation points for a socket-like stream: websocket time-outs close it, and a
// websocket close tears it down.
void beast_close_socket(ByteStream& stream);

template <class Handler>
void async_teardown(boost::beast::role_type role, ByteStream& stream, Handler&& handler) {
  stream.start_teardown(role, ByteStream::TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace brenik
