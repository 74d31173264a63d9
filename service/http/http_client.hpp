#pragma once
// The HTTP client of the service: HTTP/1.1 over TLS on Boost.Beast and OpenSSL, trusting only the
// certificate authorities it is given, with a connect time-out, a total time-out for ordinary
// requests and an idle time-out for streaming transfers, and a default User-Agent.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>

#include "platform/runtime/task.hpp"

namespace brenik {

enum class HttpMethod : std::uint8_t { Get, Put, Post, Head, Patch };
std::string_view http_method_name(HttpMethod method);

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in renderings (credentials, access keys)
};

// How long a request may take: an ordinary request has one overall deadline; a streaming CDN
// transfer has none, only an idle time-out between reads and writes.
enum class HttpTimeout : std::uint8_t { Total, Idle };

// A request body produced while it is written, for bodies that never sit whole in memory: exactly
// size() bytes, taken in pieces. A read fills at most out.size() bytes and says how many (0 only
// once the body is exhausted), or fails with a text.
class HttpBodyReader {
 public:
  virtual ~HttpBodyReader() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) = 0;
  // Readies what the next read of up to `want` bytes yields. A reader whose reads block (a file,
  // heavy encryption) does that work here, off the loop thread, so that the read that follows
  // only hands on bytes; a reader in memory has nothing to do. A failure fails the body.
  virtual platform::runtime::Task<std::expected<void, std::string>> prepare(std::size_t want);
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  boost::urls::url url;
  std::vector<HttpHeader> headers;  // sent in this order, after the default User-Agent
  std::string body;
  // When set, the body is read from here in pieces (as Content-Length: its size) instead of
  // `body`. Borrowed: it must outlive the send.
  HttpBodyReader* body_reader = nullptr;
  HttpTimeout timeout = HttpTimeout::Total;

  // Adds a header beside those already present (never replacing one).
  void header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back({std::move(name), std::move(value), sensitive});
  }
  // The value of the first header of that name (ignoring case), if any.
  std::optional<std::string_view> find_header(std::string_view name) const;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The raw value of the first header of that name (ignoring case).
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  std::string message;
  std::optional<std::uint16_t> status;  // set for a reply with an error status
};

struct HttpClientSettings {
  std::vector<std::string> trust_pem;  // the only trusted certificate authorities
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{65'000};
  std::chrono::milliseconds idle_timeout{30'000};
  std::string user_agent = "quarnet-rs-0.8.0-dev";
};

// An open websocket (service/http/websocket_stream.hpp).
struct WebSocketConnection;

// The largest body any reply may have, whatever its headers say.
inline constexpr std::size_t http_max_body = 256u * 1024 * 1024;

class HttpClient {
 public:
  // Fails when a certificate does not load.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpClientSettings settings);
  ~HttpClient();

  // Sends the request and reads the whole reply. A body reader's body is written in pieces of at
  // most 64 KiB as it is read; a reader that fails or ends early fails the request. The body grows with what arrives, up to
  // `body_cap` bytes (never more than http_max_body); a longer body is an error. A HEAD reply has
  // no body. Statuses are not judged here.
  platform::runtime::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request,
                                                                       std::size_t body_cap = http_max_body);

  // Opens a websocket for a wss (or https) URL: connect within the connect time-out, TLS with the
  // same trust, then the RFC 6455 upgrade of a GET carrying the User-Agent and the request's
  // headers, bounded by the total time-out. The open socket has no time-out of its own (the
  // websocket task keeps it alive) and refuses messages over `max_message` bytes. An upgrade
  // answered with another status than 101 fails with that status set.
  platform::runtime::Task<std::expected<std::unique_ptr<WebSocketConnection>, HttpError>> open_websocket(
      HttpRequest request, std::size_t max_message);

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Tls;
  explicit HttpClient(HttpClientSettings settings);
  HttpClientSettings settings_;
  std::unique_ptr<Tls> tls_;
};

// Checks a header name (an HTTP token) and value (no CR, LF or NUL).
bool http_header_valid(std::string_view name, std::string_view value);

// Visible ASCII (0x20..0x7E) and tab only.
bool header_bytes_visible(std::string_view value);

// An unsigned 64-bit decimal: an optional single "+", then digits only, no overflow.
std::optional<std::uint64_t> parse_u64_header(std::string_view text);

}  // namespace brenik
