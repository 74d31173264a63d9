// Opening a websocket to the chat service through the service client's HTTP client.

#include <cstdio>
#include <cstdlib>

#include <boost/asio/this_coro.hpp>

#include "platform/log/log.hpp"
#include "service/http/websocket_stream.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

using platform::runtime::Task;

Task<std::expected<SignalWebSocket, ServiceError>> push_service_ws_connect(
    ServiceClient client, std::string path, std::string keep_alive_path, std::vector<WebSocketHeader> extra_headers,
    std::optional<ServiceCredentials> credentials, WebSocketTaskOptions options) {
  using Result = std::expected<SignalWebSocket, ServiceError>;
  platform::log::Span span("websocket");
  auto url = service_endpoint_url(ServicePathEndpoint{std::move(path)}, client.configuration);
  if (!url) co_return Result(std::unexpected(url.error()));
  auto scheme = url->set_scheme("wss");
  (void)scheme;
  if (url->scheme() != "wss") {
    std::fprintf(stderr, "valid https base url\n");
    std::abort();
  }

  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = std::move(*url);
  for (auto& header : extra_headers) request.header(std::move(header.name), std::move(header.value));
  if (credentials) {
    request.header("Authorization",
                   basic_authorization(HttpAuth{credentials_login(*credentials), credentials->password}), true);
    credentials.reset();
  }

  auto opening = client.http_client->open_websocket(std::move(request), ws_max_message_size);
  auto opened = co_await std::move(opening);
  if (!opened) {
    // The service refusing the login (401, 403) is said as such, as for any other request, so that
    // callers can tell a device that is no longer let in from a connection that failed.
    if (opened.error().status == 401 || opened.error().status == 403)
      co_return Result(std::unexpected(ServiceError::simple(ServiceErrorKind::Unauthorized)));
    // Another refused upgrade, or one that failed at the websocket layer, is the upgrade's failure;
    // everything under it (resolving, connecting, TLS, time-outs) the HTTP layer's.
    constexpr std::string_view upgrade_prefix = "websocket upgrade failed: ";
    const std::string& message = opened.error().message;
    WsTransportError error{WsTransportError::Kind::Http, message};
    if (opened.error().status) {
      error = WsTransportError{WsTransportError::Kind::UpgradeFailed, {}};
    } else if (message.starts_with(upgrade_prefix)) {
      error = WsTransportError{WsTransportError::Kind::UpgradeFailed, message.substr(upgrade_prefix.size())};
    }
    co_return Result(std::unexpected(ServiceError::with_detail(ServiceErrorKind::WsError, error.text())));
  }
  auto executor = co_await boost::asio::this_coro::executor;
  options.span = span;
  co_return Result(start_socket_task(executor, ws_transport_tls(std::move(*opened)), std::move(keep_alive_path),
                                     std::move(client), options));
}

}  // namespace brenik
