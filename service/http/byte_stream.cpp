/*
 * Runs one small stream interface over two concrete connections, TLS over TCP and plain TCP, so
 * that callers deal with a single type. A ByteStream owns a Layer, and its calls go through
 * virtual functions to the LayerOf for the stream type picked by the constructor. Reads and writes
 * first put their buffers into the layer's lists and then start the operation, which refers to
 * those lists until it completes. Results come back through Completion, which carries them from
 * the stream's executor to the caller's. Time-outs are set on the TCP stream at the bottom, also
 * for TLS.
 */
#include "service/http/byte_stream.hpp"

#include <span>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <openssl/ssl.h>

#include "service/http/tls_connect.hpp"

namespace brenik {

namespace asio = boost::asio;
namespace beast = boost::beast;
using platform::runtime::Task;

// A failure comes back as a text and success as an empty optional. The name lookup gets no limit
// here: `connect_limit` covers the TCP connect, and `arm` has to set the one for the handshake.
// `host` and `port` are kept as references across the suspensions, so the caller's strings must
// live until the task ends.
Task<std::optional<std::string>> connect_tls(TlsStream& stream, const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::duration connect_limit,
                                             std::function<void()> arm) {
  auto executor = co_await asio::this_coro::executor;
  // With as_tuple an awaited operation returns its error code as the first element instead of
  // throwing, so the failures below can be turned into texts.
  auto token = asio::as_tuple(asio::use_awaitable);
  auto& tcp = beast::get_lowest_layer(stream);
  auto timed_out = [](const boost::system::error_code& ec) { return ec == beast::error::timeout; };

  asio::ip::tcp::resolver resolver(executor);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
  if (rec) co_return "could not resolve host: " + rec.message();

  // Set only after the lookup, so that a slow resolver does not use up the time meant for the
  // connect.
  tcp.expires_after(connect_limit);
  auto [cec, connected] = co_await tcp.async_connect(endpoints, token);
  if (cec) co_return timed_out(cec) ? std::string("connect timed out") : "could not connect: " + cec.message();

  boost::system::error_code ip_ec;
  asio::ip::make_address(host, ip_ec);
  bool is_ip = !ip_ec.failed();
  if (!is_ip) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  // Must come before the handshake: the deadline set for the connect still holds and would
  // otherwise cut the handshake short.
  arm();
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, token);
  if (hec) co_return timed_out(hec) ? std::string("TLS handshake timed out") : "TLS handshake failed: " + hec.message();
  co_return std::nullopt;
}

namespace {

// The completion handed to the concrete stream. An any_completion_handler cannot be its handler
// directly (in Boost 1.81 its executor cannot be asked for the never-blocking posts the TLS layer
// makes), so this carries it: the stream's own executor runs the operation, the result is then
// dispatched to the caller's executor, and the caller's cancellation slot reaches the operation.
template <class... Results>
class Completion {
 public:
  using executor_type = ByteStream::executor_type;
  using cancellation_slot_type = asio::cancellation_slot;
  using Handler = asio::any_completion_handler<void(Results...)>;

  // The slot has to be read before the handler is moved from. Members are initialised in the order
  // of their declaration, so slot_ must stay above handler_.
  Completion(Handler handler, const executor_type& io)
      : io_(io), slot_(asio::get_associated_cancellation_slot(handler)), handler_(std::move(handler)) {}

  executor_type get_executor() const noexcept { return io_; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

  void operator()(Results... results) {
    // A handler with no executor of its own gets the stream's executor as the fallback.
    auto caller = asio::get_associated_executor(handler_, io_);
    // The handler is moved out of this object, so the completion can be called only once. The
    // results are copied along, because the dispatched call may run after this function has
    // returned.
    asio::dispatch(caller, [handler = std::move(handler_), results...]() mutable { std::move(handler)(results...); });
  }

 private:
  executor_type io_;
  cancellation_slot_type slot_;
  Handler handler_;
};

using IoCompletion = Completion<boost::system::error_code, std::size_t>;
using TeardownCompletion = Completion<boost::system::error_code>;

template <class Stream>
Stream make_stream(const ByteStream::executor_type& executor, asio::ssl::context* tls) {
  // Only the TLS branch reads `tls`, so the plain stream may be given a null pointer. The choice
  // is made at compile time because the two stream types take different constructor arguments.
  if constexpr (std::is_same_v<Stream, TlsStream>)
    return Stream(executor, *tls);
  else
    return Stream(executor);
}

}  // namespace

// What a concrete stream does for the byte stream; one instantiation for TLS, one for plain TCP.
class ByteStream::Layer {
 public:
  virtual ~Layer() = default;
  virtual executor_type executor() = 0;
  virtual beast::tcp_stream& tcp() = 0;
  virtual Task<std::optional<std::string>> connect(const std::string& host, const std::string& port,
                                                   std::chrono::steady_clock::duration connect_limit,
                                                   std::function<void()> arm) = 0;
  virtual void read(IoHandler handler) = 0;
  virtual void write(IoHandler handler) = 0;
  virtual void teardown(beast::role_type role, TeardownHandler handler) = 0;

  // Both lists live behind the ByteStream's pointer, so moving the ByteStream leaves them in
  // place. A running operation refers to its list through a span, so that list must not change
  // until the operation completes.
  std::vector<asio::mutable_buffer> read_list;
  std::vector<asio::const_buffer> write_list;
};

template <class Stream>
class ByteStream::LayerOf final : public Layer {
 public:
  LayerOf(const executor_type& executor, asio::ssl::context* tls) : stream_(make_stream<Stream>(executor, tls)) {}

  executor_type executor() override { return stream_.get_executor(); }
  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

  Task<std::optional<std::string>> connect(const std::string& host, const std::string& port,
                                           std::chrono::steady_clock::duration connect_limit,
                                           std::function<void()> arm) override {
    // Plain TCP has no handshake, so `arm` is not called for it, and the deadline made from
    // `connect_limit` stays on the stream until the caller sets another.
    if constexpr (std::is_same_v<Stream, TlsStream>)
      return connect_tls(stream_, host, port, connect_limit, std::move(arm));
    else
      return connect_plain(host, port, connect_limit);
  }

  // The lists are passed as spans: the stream's operation copies its buffer sequence, and a span
  // copies without allocating.
  void read(IoHandler handler) override {
    stream_.async_read_some(std::span<asio::mutable_buffer>(read_list), IoCompletion(std::move(handler), executor()));
  }
  void write(IoHandler handler) override {
    stream_.async_write_some(std::span<asio::const_buffer>(write_list), IoCompletion(std::move(handler), executor()));
  }

  void teardown(beast::role_type role, TeardownHandler handler) override {
    using beast::websocket::async_teardown;
    // The using-declaration and the unqualified call together let overload resolution pick the
    // teardown that fits the stream type, also one found only through the argument.
    async_teardown(role, stream_, TeardownCompletion(std::move(handler), executor()));
  }

 private:
  // Takes the strings by value, so the coroutine holds its own copies, unlike connect_tls.
  Task<std::optional<std::string>> connect_plain(std::string host, std::string port,
                                                 std::chrono::steady_clock::duration connect_limit) {
    auto token = asio::as_tuple(asio::use_awaitable);
    asio::ip::tcp::resolver resolver(stream_.get_executor());
    auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
    if (rec) co_return "could not resolve host: " + rec.message();
    tcp().expires_after(connect_limit);
    auto [cec, connected] = co_await tcp().async_connect(endpoints, token);
    if (cec)
      co_return cec == beast::error::timeout ? std::string("connect timed out") : "could not connect: " + cec.message();
    co_return std::nullopt;
  }

  Stream stream_;
};

ByteStream::ByteStream(const executor_type& executor, asio::ssl::context& tls)
    : layer_(std::make_unique<LayerOf<TlsStream>>(executor, &tls)) {}
ByteStream::ByteStream(const executor_type& executor)
    : layer_(std::make_unique<LayerOf<beast::tcp_stream>>(executor, nullptr)) {}
// Defaulted here, where Layer is a complete type, which the unique_ptr needs in order to delete
// it. A moved-from ByteStream has no layer, so it may only be assigned to or destroyed.
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream& ByteStream::operator=(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() const { return layer_->executor(); }

Task<std::optional<std::string>> ByteStream::connect(const std::string& host, const std::string& port,
                                                     std::chrono::steady_clock::duration connect_limit,
                                                     std::function<void()> arm) {
  return layer_->connect(host, port, connect_limit, std::move(arm));
}

// Both failures come back as plain error codes, and a failed lookup returns before a connect is
// tried.
Task<boost::system::error_code> ByteStream::connect_tcp(std::string host, std::string port) {
  auto token = asio::as_tuple(asio::use_awaitable);
  asio::ip::tcp::resolver resolver(get_executor());
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, token);
  if (rec) co_return rec;
  auto [cec, connected] = co_await layer_->tcp().async_connect(endpoints, token);
  co_return cec;
}

void ByteStream::expires_at(std::chrono::steady_clock::time_point deadline) { layer_->tcp().expires_at(deadline); }

void ByteStream::expires_after(std::chrono::steady_clock::duration limit) { layer_->tcp().expires_after(limit); }

void ByteStream::expires_never() { layer_->tcp().expires_never(); }

void ByteStream::close() { beast::close_socket(layer_->tcp()); }

void ByteStream::start_teardown(beast::role_type role, TeardownHandler handler) {
  layer_->teardown(role, std::move(handler));
}

std::vector<asio::mutable_buffer>& ByteStream::read_list() { return layer_->read_list; }

std::vector<asio::const_buffer>& ByteStream::write_list() { return layer_->write_list; }

void ByteStream::start_read(IoHandler handler) { layer_->read(std::move(handler)); }

void ByteStream::start_write(IoHandler handler) { layer_->write(std::move(handler)); }

// Beast finds this by argument-dependent lookup, as it knows the stream only as a template
// parameter.
void beast_close_socket(ByteStream& stream) { stream.close(); }

}  // namespace brenik
