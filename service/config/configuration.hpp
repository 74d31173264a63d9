#pragma once
// Where the Signal service lives, per environment: the chat and storage services, the three
// attachment CDNs, the certificate authority of all of them, the sealed-sender trust roots and the
// group server parameters; and how a request target (ServiceEndpoint) becomes a URL.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>

#include "service/config/error.hpp"

namespace brenik {

enum class ServiceEnvironment : std::uint8_t { Staging = 0, Production = 1 };

// "Staging" / "Production", as the registration record stores it.
std::string_view service_environment_name(ServiceEnvironment environment);
std::optional<ServiceEnvironment> service_environment_parse(std::string_view text);

struct ServiceConfiguration {
  boost::urls::url chat_url;
  boost::urls::url storage_url;
  std::map<std::uint32_t, boost::urls::url> cdn_urls;
  // The one certificate authority the HTTP client trusts.
  std::string ca_certificate_pem;
  // Further roots trusted beside it (the service's newer root certificate); empty for test setups.
  std::vector<std::string> extra_ca_certificates_pem;
  // Two 33-byte public keys (type byte 0x05 and a Curve25519 key).
  std::vector<std::vector<std::uint8_t>> sealed_sender_trust_roots;
  // The group server public parameters, serialised (673 bytes, first byte 0).
  std::vector<std::uint8_t> group_server_public_params;
};

// The configuration of an environment, from the built-in constants. Aborts when they are corrupt.
ServiceConfiguration service_configuration_for(ServiceEnvironment environment);

// Request targets.
struct AbsoluteEndpoint {
  boost::urls::url url;
};
struct ServicePathEndpoint {
  std::string path;
};
struct StoragePathEndpoint {
  std::string path;
};
struct CdnEndpoint {
  std::uint32_t cdn_id = 0;
  std::string path;
  std::optional<std::string> query;
};
using ServiceEndpoint = std::variant<AbsoluteEndpoint, ServicePathEndpoint, StoragePathEndpoint, CdnEndpoint>;

// The text form of an endpoint, for spans (a CDN query is not shown).
std::string service_endpoint_text(const ServiceEndpoint& endpoint);

// Resolves an endpoint against the configuration: InvalidUrl or UnknownCdnVersion on failure
// (the latter after the WARN "Unknown CDN").
std::expected<boost::urls::url, ServiceError> service_endpoint_url(ServiceEndpoint endpoint,
                                                                   const ServiceConfiguration& configuration);

// Standard Base64 (with or without padding); nullopt for anything else.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
std::string base64_encode(const std::uint8_t* data, std::size_t size);
inline std::string base64_encode(std::string_view text) {
  return base64_encode(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace brenik
