#pragma once
// The service client: the configuration of the account's environment, its credentials, and one
// HTTP client trusting only the service's certificate authority. `service_request` turns a request
// target and a credentials choice into a request the caller completes and sends.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/task.hpp"
#include "service/config/configuration.hpp"
#include "service/config/error.hpp"
#include "service/http/http_client.hpp"

namespace brenik {

// Basic credentials. Their rendering shows the user name only.
struct HttpAuth {
  std::string username;
  std::string password;
  std::string debug() const;
};

// The same pair as it travels in JSON (inside a registration-lock failure).
struct AuthCredentials {
  std::string username;
  std::string password;
  std::string debug() const;
};

struct NoOverride {};
struct Unidentified {};
struct Identified {
  HttpAuth auth;
};
using RequestAuth = std::variant<NoOverride, Unidentified, Identified>;
std::string request_auth_debug(const RequestAuth& auth);

// "Basic " and the Base64 of "user:password".
std::string basic_authorization(const HttpAuth& auth);

struct ServiceClient {
  ServiceConfiguration configuration;
  std::optional<HttpAuth> credentials;
  std::shared_ptr<HttpClient> http_client;
  ServiceEnvironment environment = ServiceEnvironment::Production;

  // Sends a request built by service_request. Transport failures become `Http`; statuses are
  // left to the caller (the status mapping for the service, the CDN rule for CDNs).
  platform::runtime::Task<std::expected<HttpResponse, ServiceError>> send(HttpRequest request,
                                                                          std::size_t body_cap = http_max_body) const;
};

// A client for a configuration: its certificate authority (and any extra roots) as the only trust,
// 10 s to connect, 65 s per ordinary request, the service's User-Agent. Aborts on an unusable
// certificate, which only corrupt built-in data can cause.
ServiceClient service_client_create(ServiceConfiguration configuration, ServiceEnvironment environment,
                                    std::optional<HttpAuth> credentials = std::nullopt);

// Builds a request: resolves the endpoint (InvalidUrl, UnknownCdnVersion), sets the credentials
// the choice names as a sensitive Authorization header.
std::expected<HttpRequest, ServiceError> service_request(const ServiceClient& client, HttpMethod method,
                                                         ServiceEndpoint endpoint, RequestAuth auth);

}  // namespace brenik
