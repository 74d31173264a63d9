/*
 * Sends HTTP/1.1 requests over TLS and opens websockets, with a new connection for each call.
 * create sets up one TLS context, which send and open_websocket then share for the streams they
 * make. Both check the URL scheme and the header bytes first, connect next, and only then write
 * what the request holds. send writes the body whole or pulls it from a reader, then gathers the
 * reply under a size cap, while open_websocket moves the connected stream into a websocket object
 * and upgrades it. The failures they detect come back as values with a text.
 */
#include "service/http/http_client.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/error.hpp>
#include <openssl/ssl.h>

#include "service/http/byte_stream.hpp"
#include "service/http/websocket_stream.hpp"
#include "platform/text/simple.hpp"

namespace brenik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using platform::runtime::Task;

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Head: return "HEAD";
    case HttpMethod::Patch: return "PATCH";
  }
  return "GET";
}

namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F can be.
bool token_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

http::verb verb_of(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get: return http::verb::get;
    case HttpMethod::Put: return http::verb::put;
    case HttpMethod::Post: return http::verb::post;
    case HttpMethod::Head: return http::verb::head;
    case HttpMethod::Patch: return http::verb::patch;
  }
  return http::verb::get;
}

// The request line's target: the URL's path ("/" when empty) and its query.
std::string request_target(const boost::urls::url& url) {
  std::string target(url.encoded_path());
  if (target.empty()) target = "/";
  if (url.has_query()) {
    target += '?';
    target += url.encoded_query();
  }
  return target;
}

}  // namespace

bool http_header_valid(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!token_char(c)) return false;
  // A CR or LF in a value would end the header line early and let the rest be read as further
  // headers. An empty value passes, an empty name does not.
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == 0) return false;
  return true;
}

bool header_bytes_visible(std::string_view value) {
  // Reading the bytes as unsigned puts 0x80 and above over the upper bound instead of making them
  // negative.
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::uint64_t> parse_u64_header(std::string_view text) { return platform::text::decimal_u64(text); }

std::optional<std::string_view> HttpRequest::find_header(std::string_view name) const {
  // The view returned points into the stored header, so it holds only while the headers are
  // neither changed nor destroyed.
  for (const auto& h : headers)
    if (platform::text::ascii_iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (platform::text::ascii_iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

// Defined here so that the header needs no Asio TLS types. The destructor is defaulted below this
// point because unique_ptr needs the complete type to delete it.
struct HttpClient::Tls {
  asio::ssl::context context{asio::ssl::context::tls_client};
};

HttpClient::HttpClient(HttpClientSettings settings) : settings_(std::move(settings)), tls_(std::make_unique<Tls>()) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientSettings settings) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(settings)));
  auto& ctx = client->tls_->context;
  // With these versions switched off, TLS 1.2 is the oldest that can be negotiated.
  ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  // Only the given authorities: the system's roots are never loaded.
  for (const auto& pem : client->settings_.trust_pem) {
    ctx.add_certificate_authority(asio::buffer(pem), ec);
    if (ec) return std::unexpected("certificate authority does not load: " + ec.message());
  }
  // With verify_peer the handshake fails unless the server's chain leads to one of the authorities
  // loaded above.
  ctx.set_verify_mode(asio::ssl::verify_peer);
  // ALPN's wire form puts a length byte before each name: 8 for the eight characters of
  // "http/1.1", nine bytes in all.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  // This call returns 0 on success, the reverse of most OpenSSL functions.
  if (SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn) != 0)
    return std::unexpected(std::string("could not offer http/1.1"));
  return client;
}

Task<std::expected<void, std::string>> HttpBodyReader::prepare(std::size_t) {
  co_return std::expected<void, std::string>{};
}

// Takes the request by value so that it lives in the coroutine's frame across each suspension; the
// body reader it may point to is still the caller's.
Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request, std::size_t body_cap) {
  using Result = std::expected<HttpResponse, HttpError>;
  auto fail = [](std::string message) { return Result(std::unexpected(HttpError{std::move(message), std::nullopt})); };
  // Lowers a larger cap to http_max_body, so both the parser's limit and the check while appending
  // use the smaller of the two.
  body_cap = std::min(body_cap, http_max_body);

  if (request.url.scheme() != "https") co_return fail("only https URLs are supported");
  std::string host(request.url.host_address());
  if (!request.url.encoded_host().empty() && request.url.host_type() == boost::urls::host_type::ipv6) {
    host = std::string(request.url.host_address());
  }
  std::string port = request.url.has_port() ? std::string(request.url.port()) : std::string("443");
  // Done before connecting, so a bad header costs no connection and none of the request is sent.
  for (const auto& h : request.headers)
    if (!http_header_valid(h.name, h.value)) co_return fail("invalid HTTP header");

  auto executor = co_await asio::this_coro::executor;
  // as_tuple hands the error code back as the first element of the result instead of throwing,
  // which is why each await below unpacks a pair.
  auto token = asio::as_tuple(asio::use_awaitable);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + settings_.total_timeout;
  ByteStream stream(executor, tls_->context);
  // Before each step: the remaining overall time of an ordinary request, or the idle time-out.
  auto arm = [&] {
    if (request.timeout == HttpTimeout::Total)
      stream.expires_at(deadline);
    else
      stream.expires_after(settings_.idle_timeout);
  };
  auto timed_out = [&](const boost::system::error_code& ec) { return ec == beast::error::timeout; };

  // Connecting may not outlast the whole request: with the default 10 s and 65 s the limit is 10
  // s, but a total of 4 s would cut it to about 4 s. An Idle request has just the connect
  // time-out.
  const auto connect_limit = std::min<std::chrono::steady_clock::duration>(
      settings_.connect_timeout,
      request.timeout == HttpTimeout::Total ? deadline - std::chrono::steady_clock::now() : settings_.connect_timeout);
  auto connecting = stream.connect(host, port, connect_limit, arm);
  // The result is an optional text: empty means connected, and a value is the failure message.
  if (auto failed = co_await std::move(connecting)) co_return fail(std::move(*failed));

  const std::string target = request_target(request.url);
  std::string host_header(request.url.encoded_host_and_port());
  // Generic because the two branches below use different body types. set replaces a field while
  // insert adds one beside it, so a User-Agent among the request's headers goes out in addition to
  // the default.
  auto head = [&](auto& req) {
    req.method(verb_of(request.method));
    req.target(target);
    req.version(11);
    req.set(http::field::host, host_header);
    req.set(http::field::user_agent, settings_.user_agent);
    for (const auto& h : request.headers) req.insert(h.name, h.value);
  };

  if (request.body_reader == nullptr) {
    http::request<http::string_body> req;
    head(req);
    req.body() = std::move(request.body);
    // A PUT, POST or PATCH declares its length even when empty, as Content-Length: 0, while a GET
    // or HEAD does so only with a body. Erasing the caller's own field first leaves the real size
    // as the one declared.
    if (!req.body().empty() || request.method == HttpMethod::Put || request.method == HttpMethod::Post ||
        request.method == HttpMethod::Patch) {
      req.erase(http::field::content_length);
      req.content_length(req.body().size());
    }
    arm();
    auto [wec, written] = co_await http::async_write(stream, req, token);
    if (wec) co_return fail(timed_out(wec) ? "request timed out" : "could not send request: " + wec.message());
  } else {
    // The body goes out piece by piece as the reader yields it; the length is declared first.
    HttpBodyReader& reader = *request.body_reader;
    http::request<http::buffer_body> req;
    head(req);
    req.erase(http::field::content_length);
    req.content_length(reader.size());
    req.body().data = nullptr;
    req.body().size = 0;
    // Tells the serializer that body bytes will follow, though none are attached while the header
    // is written.
    req.body().more = true;
    http::request_serializer<http::buffer_body> serializer(req);
    arm();
    auto [hec, header_written] = co_await http::async_write_header(stream, serializer, token);
    if (hec) co_return fail(timed_out(hec) ? "request timed out" : "could not send request: " + hec.message());
    std::vector<std::uint8_t> piece(64 * 1024);
    std::uint64_t remaining = reader.size();
    // Runs at least once, so that a reader of size 0 still gets the final write that completes the
    // message. A size of 150000 goes out as 65536, 65536 and 18928 bytes if each read fills its
    // piece.
    do {
      std::size_t n = 0;
      if (remaining > 0) {
        // Never asks for more than is left, since bytes past the declared length would break the
        // framing. The minimum is taken in 64 bits before narrowing to size_t.
        const std::size_t want = std::size_t(std::min<std::uint64_t>(piece.size(), remaining));
        auto preparing = reader.prepare(want);
        auto ready = co_await std::move(preparing);
        if (!ready) co_return fail("could not read request body: " + ready.error());
        auto got = reader.read(std::span(piece.data(), want));
        if (!got) co_return fail("could not read request body: " + got.error());
        // Bytes are still owed here, so a read of 0 means the declared length cannot be met; going
        // on would loop without progress.
        if (*got == 0) co_return fail("request body ended early");
        n = *got;
        // Relies on the reader's promise to return at most want bytes, as remaining is unsigned
        // and would wrap.
        remaining -= n;
      }
      req.body().data = piece.data();
      req.body().size = n;
      req.body().more = remaining > 0;
      arm();
      auto [bec, body_written] = co_await http::async_write(stream, serializer, token);
      // need_buffer means that the serializer has used up this piece and wants the next one, so it
      // is not a failure.
      if (bec == http::error::need_buffer) bec = {};
      if (bec) co_return fail(timed_out(bec) ? "request timed out" : "could not send request: " + bec.message());
    } while (remaining > 0);
  }

  // Shared by the header read and the body reads, because reading the header may already pull in
  // the first body bytes.
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(body_cap);
  // A HEAD reply may declare a length yet carries no body; without this the parser would wait for
  // bytes that never come.
  if (request.method == HttpMethod::Head) parser.skip(true);
  arm();
  auto [rhec, rh] = co_await http::async_read_header(stream, buffer, parser, token);
  // A declared length beyond the cap is refused before any of the body is read.
  if (rhec == http::error::body_limit) co_return fail("reply body exceeds its limit");
  if (rhec) co_return fail(timed_out(rhec) ? "request timed out" : "could not read reply: " + rhec.message());

  HttpResponse response;
  response.status = static_cast<std::uint16_t>(parser.get().result_int());
  // Copied because the parser dies with this coroutine. Repeated names stay separate entries.
  for (const auto& field : parser.get())
    response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

  // The body grows with what arrives, never from a declared length.
  char chunk[64 * 1024];
  while (!parser.is_done()) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    arm();
    auto [bec, n] = co_await http::async_read(stream, buffer, parser, token);
    // The parser lowers size by what it stored, so the difference is the body bytes received:
    // 65536 with 61440 left gives 4096. The transferred count n is not used, as it can include
    // chunk framing.
    std::size_t got = sizeof chunk - parser.get().body().size;
    if (bec == http::error::need_buffer) bec = {};
    if (bec) {
      if (bec == http::error::body_limit) co_return fail("reply body exceeds its limit");
      co_return fail(timed_out(bec) ? "reading the reply timed out" : "could not read reply body: " + bec.message());
    }
    // Catches replies that declare no length, and runs before the append so that the body never
    // passes the cap; exactly body_cap bytes are accepted.
    if (response.body.size() + got > body_cap) co_return fail("reply body exceeds its limit");
    response.body.append(chunk, got);
  }

  // One connection per request: the reply is complete, so the socket simply closes.
  stream.close();
  co_return response;
}

// Uses only the request's URL and headers; its method, body and timeout choice play no part, and
// the total time-out covers both connecting and upgrading.
Task<std::expected<std::unique_ptr<WebSocketConnection>, HttpError>> HttpClient::open_websocket(
    HttpRequest request, std::size_t max_message) {
  namespace websocket = beast::websocket;
  using Result = std::expected<std::unique_ptr<WebSocketConnection>, HttpError>;
  auto fail = [](std::string message, std::optional<std::uint16_t> status = std::nullopt) {
    return Result(std::unexpected(HttpError{std::move(message), status}));
  };
  if (request.url.scheme() != "wss" && request.url.scheme() != "https") co_return fail("only wss URLs are supported");
  std::string host(request.url.host_address());
  std::string port = request.url.has_port() ? std::string(request.url.port()) : std::string("443");
  for (const auto& h : request.headers)
    if (!http_header_valid(h.name, h.value)) co_return fail("invalid HTTP header");

  auto executor = co_await asio::this_coro::executor;
  ByteStream stream(executor, tls_->context);
  const auto deadline = std::chrono::steady_clock::now() + settings_.total_timeout;
  auto arm = [&] { stream.expires_at(deadline); };
  auto connecting = stream.connect(host, port,
                                   std::min<std::chrono::steady_clock::duration>(
                                       settings_.connect_timeout, deadline - std::chrono::steady_clock::now()),
                                   arm);
  if (auto failed = co_await std::move(connecting)) co_return fail(std::move(*failed));

  // From here the websocket keeps its own time: the handshake is bounded, the open socket is not.
  stream.expires_never();
  auto connection = std::make_unique<WebSocketConnection>(std::move(stream));
  // Gives the handshake what connecting left over: 3 s spent out of 65 s leaves 62 s. If the
  // deadline has already passed, the negative remainder is raised to 1 ms.
  connection->handshake_timeout(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::max<std::chrono::steady_clock::duration>(
          deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(1))));
  connection->read_message_max(max_message);

  WebSocketUpgradeRequest upgrade;
  upgrade.target = request_target(request.url);
  upgrade.host = std::string(request.url.encoded_host_and_port());
  upgrade.user_agent = settings_.user_agent;
  for (const auto& h : request.headers) upgrade.headers.emplace_back(h.name, h.value);
  auto upgrading = connection->handshake(std::move(upgrade));
  auto [wec, status] = co_await std::move(upgrading);
  if (wec) {
    if (wec == websocket::error::upgrade_declined || status != 101) {
      // A status of 0 is turned into no status at all, while a refusal such as 403 is passed on
      // for the caller to judge.
      co_return fail("websocket upgrade failed",
                     status == 0 ? std::nullopt : std::optional<std::uint16_t>(static_cast<std::uint16_t>(status)));
    }
    if (wec == beast::error::timeout) co_return fail("websocket upgrade timed out");
    co_return fail("websocket upgrade failed: " + wec.message());
  }
  co_return Result(std::move(connection));
}

}  // namespace brenik
