/*
 * Builds the service client, prepares requests with the right credentials, and sends them.
 * `service_client_create` sets up the HTTP client with its trust roots; `service_request` then
 * resolves an endpoint and picks the authorization, and the caller completes the request before
 * `send`. The debug renderings keep passwords out of the logs.
 */
#include "service/http/client.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/base/head.hpp"
#include "platform/log/log.hpp"

namespace brenik {

std::string HttpAuth::debug() const { return "HttpAuth { username: " + debug_quoted(username) + ", .. }"; }
// Credentials the service hands out: the username by its head.
std::string AuthCredentials::debug() const {
  return "AuthCredentials { username: " + platform::base::debug_quoted_head(username) + ", .. }";
}

std::string request_auth_debug(const RequestAuth& auth) {
  if (std::holds_alternative<NoOverride>(auth)) return "NoOverride";
  if (std::holds_alternative<Unidentified>(auth)) return "Unidentified";
  return "Identified(" + std::get<Identified>(auth).auth.debug() + ")";
}

// For example, "a" and "b" give "Basic YTpi". The receiver splits at the first colon, so a user
// name must not contain one.
std::string basic_authorization(const HttpAuth& auth) {
  return "Basic " + base64_encode(auth.username + ":" + auth.password);
}

ServiceClient service_client_create(ServiceConfiguration configuration, ServiceEnvironment environment,
                                    std::optional<HttpAuth> credentials) {
  HttpClientSettings settings;
  // The certificates are copied, not moved, because the configuration itself goes into the
  // returned client below.
  settings.trust_pem.push_back(configuration.ca_certificate_pem);
  for (const auto& extra : configuration.extra_ca_certificates_pem) settings.trust_pem.push_back(extra);
  auto http = HttpClient::create(std::move(settings));
  if (!http) {
    std::fprintf(stderr, "service HTTP client: %s\n", http.error().c_str());
    std::abort();
  }
  return ServiceClient{std::move(configuration), std::move(credentials), std::move(*http), environment};
}

std::expected<HttpRequest, ServiceError> service_request(const ServiceClient& client, HttpMethod method,
                                                         ServiceEndpoint endpoint, RequestAuth auth) {
  // The span's text is made before `endpoint` is moved into the URL resolution; afterwards it must
  // not be read.
  platform::log::Span span("request", {{"method", http_method_name(method)},
                                       {"auth_override", request_auth_debug(auth)},
                                       {"endpoint", service_endpoint_text(endpoint)}});
  auto url = service_endpoint_url(std::move(endpoint), client.configuration);
  if (!url) return std::unexpected(url.error());
  HttpRequest request;
  request.method = method;
  request.url = std::move(*url);
  // Points into `client` or the local `auth`, both alive until the header is built. `NoOverride`
  // uses the client's credentials if it has them, `Identified` uses its own instead, and
  // `Unidentified` sends no header even when the client has credentials.
  const HttpAuth* chosen = nullptr;
  if (std::holds_alternative<NoOverride>(auth) && client.credentials) chosen = &*client.credentials;
  if (auto* identified = std::get_if<Identified>(&auth)) chosen = &identified->auth;
  if (chosen) request.header("Authorization", basic_authorization(*chosen), true);
  return request;
}

platform::runtime::Task<std::expected<HttpResponse, ServiceError>> ServiceClient::send(HttpRequest request,
                                                                                       std::size_t body_cap) const {
  // The task uses this client after it is created, so the client must outlive it. A reply such as
  // a 404 is returned as a value, not an error.
  auto reply = co_await http_client->send(std::move(request), body_cap);
  if (!reply) co_return std::unexpected(ServiceError::http(reply.error().message, reply.error().status));
  co_return std::move(*reply);
}

}  // namespace brenik
