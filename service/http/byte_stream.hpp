#pragma once
// The HTTP client's connection as a plain async byte stream: a TLS client over TCP whose stream
// types live only in byte_stream.cpp. Beast's HTTP operations are templates over the stream they
// run on; run on this one small type, they no longer instantiate the TLS, flat-buffer and timed TCP
// layers underneath in every coroutine that reads or writes, which made the client's compile slow.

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

  // A TLS client stream, not yet connected, trusting what `tls` trusts.
  ByteStream(const executor_type& executor, boost::asio::ssl::context& tls);
  ByteStream(ByteStream&&) noexcept;
  ByteStream& operator=(ByteStream&&) noexcept;
  ~ByteStream();

  executor_type get_executor() const;

  // Resolves the host, connects within `connect_limit`, then the TLS handshake with the host name
  // verified, after `arm` has set its time-out. The failure's text, or nothing.
  platform::runtime::Task<std::optional<std::string>> connect(const std::string& host, const std::string& port,
                                                              std::chrono::steady_clock::duration connect_limit,
                                                              std::function<void()> arm);

  // The time-out of the operations that follow; one that passes fails them with
  // boost::beast::error::timeout.
  void expires_at(std::chrono::steady_clock::time_point deadline);
  void expires_after(std::chrono::steady_clock::duration limit);
  void expires_never();

  // Closes the socket at once, without a TLS shutdown.
  void close();

  // The async read/write stream operations. The whole buffer sequence is handed on (as a list of
  // buffers), so that the TLS layer can gather small pieces into one record.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, std::vector<boost::asio::mutable_buffer> list) {
          start_read(std::move(list), std::move(handler));
        },
        token,
        std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](IoHandler handler, std::vector<boost::asio::const_buffer> list) {
          start_write(std::move(list), std::move(handler));
        },
        token,
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

 private:
  void start_read(std::vector<boost::asio::mutable_buffer> buffers, IoHandler handler);
  void start_write(std::vector<boost::asio::const_buffer> buffers, IoHandler handler);

  struct Tls;
  std::unique_ptr<Tls> tls_;
};

}  // namespace brenik
