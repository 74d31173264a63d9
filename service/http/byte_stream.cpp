#include "service/http/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <openssl/ssl.h>

#include "service/http/tls_connect.hpp"

namespace brenik {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::runtime::Task;

Task<std::optional<std::string>> connect_tls(TlsStream& stream, const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::duration connect_limit,
                                             std::function<void()> arm) {
  auto executor = co_await asio::this_coro::executor;
  auto token = asio::as_tuple(asio::use_awaitable);
  auto& tcp = beast::get_lowest_layer(stream);
  auto timed_out = [](const boost::system::error_code& ec) { return ec == beast::error::timeout; };

  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
  if (rec) co_return "could not resolve host: " + rec.message();

  tcp.expires_after(connect_limit);
  auto [cec, connected] = co_await tcp.async_connect(endpoints, token);
  if (cec) co_return timed_out(cec) ? std::string("connect timed out") : "could not connect: " + cec.message();

  boost::system::error_code ip_ec;
  asio::ip::make_address(host, ip_ec);
  bool is_ip = !ip_ec.failed();
  if (!is_ip) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  arm();
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  if (hec) co_return timed_out(hec) ? std::string("TLS handshake timed out") : "TLS handshake failed: " + hec.message();
  co_return std::nullopt;
}

struct ByteStream::Tls {
  Tls(const executor_type& executor, asio::ssl::context& context) : stream(executor, context) {}
  TlsStream stream;
};

namespace {

// The completion handed to the TLS stream. An any_completion_handler cannot be its handler
// directly (in Boost 1.81 its executor cannot be asked for the never-blocking posts the TLS layer
// makes), so this carries it: the stream's own executor runs the operation, the result is then
// dispatched to the caller's executor, and the caller's cancellation slot reaches the operation.
class IoCompletion {
 public:
  using executor_type = ByteStream::executor_type;
  using cancellation_slot_type = asio::cancellation_slot;

  IoCompletion(ByteStream::IoHandler handler, const executor_type& io)
      : io_(io), slot_(asio::get_associated_cancellation_slot(handler)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return io_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(boost::system::error_code ec, std::size_t transferred) {
    auto caller = asio::get_associated_executor(handler_, io_);
    asio::dispatch(caller,
                   [handler = std::move(handler_), ec, transferred]() mutable { std::move(handler)(ec, transferred); });
  }

 private:
  executor_type io_;
  cancellation_slot_type slot_;
  ByteStream::IoHandler handler_;
};

}  // namespace

ByteStream::ByteStream(const executor_type& executor, asio::ssl::context& tls)
    : tls_(std::make_unique<Tls>(executor, tls)) {}
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() const { return tls_->stream.get_executor(); }

Task<std::optional<std::string>> ByteStream::connect(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::duration connect_limit,
                                                     std::function<void()> arm) {
  return connect_tls(tls_->stream, host, port, connect_limit, std::move(arm));
}

void ByteStream::expires_at(std::chrono::steady_clock::time_point deadline) {
  beast::get_lowest_layer(tls_->stream).expires_at(deadline);
}

void ByteStream::expires_after(std::chrono::steady_clock::duration limit) {
  beast::get_lowest_layer(tls_->stream).expires_after(limit);
}

void ByteStream::expires_never() { beast::get_lowest_layer(tls_->stream).expires_never(); }

void ByteStream::close() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(tls_->stream).socket().close(ignored);
}

void ByteStream::start_read(std::vector<asio::mutable_buffer> buffers, IoHandler handler) {
  tls_->stream.async_read_some(std::move(buffers), IoCompletion(std::move(handler), get_executor()));
}

void ByteStream::start_write(std::vector<asio::const_buffer> buffers, IoHandler handler) {
  tls_->stream.async_write_some(std::move(buffers), IoCompletion(std::move(handler), get_executor()));
}

}  // namespace brenik
