/*
 * Builds the per-environment service configuration from built-in values and turns request targets
 * into URLs. Bad built-in data ends the process through corrupt(), while a bad endpoint comes back
 * as a ServiceError, since it depends on the request. Service and storage paths go through
 * reference resolution against their base URL; CDN paths are set on a copy of the CDN's base URL
 * instead. The configuration is only read when endpoints are resolved, so one instance can serve
 * many requests.
 */
#include "service/config/configuration.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "platform/base/base64.hpp"
#include "platform/log/log.hpp"
#include "service/config/constants.hpp"

namespace brenik {

namespace urls = boost::urls;

// Any value other than Staging is named "Production".
std::string_view service_environment_name(ServiceEnvironment environment) {
  return environment == ServiceEnvironment::Staging ? "Staging" : "Production";
}

// The match is exact and case-sensitive: "staging" gives nullopt, so the caller has to deal with
// unknown text and no environment is assumed.
std::optional<ServiceEnvironment> service_environment_parse(std::string_view text) {
  if (text == "Staging") return ServiceEnvironment::Staging;
  if (text == "Production") return ServiceEnvironment::Production;
  return std::nullopt;
}

namespace {

// Being noreturn, it lets the helpers below use the parsed value straight after their check.
[[noreturn]] void corrupt(std::string_view what) {
  fmt::print(stderr, "built-in service configuration is corrupt: {}\n", what);
  std::abort();
}

// The parse result is a view into `text`; building a urls::url from it makes a copy that owns its
// characters.
urls::url absolute(std::string_view text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) corrupt(text);
  return urls::url(*parsed);
}

// A key is 33 bytes: the type byte 0x05 and 32 key bytes. Longer input is accepted and cut to 33,
// shorter input aborts.
std::vector<std::uint8_t> trust_root(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() < 33 || (*bytes)[0] != 0x05) corrupt(b64);
  bytes->resize(33);
  return *bytes;
}

// Unlike trust_root, the length must match exactly. The message names the value and does not print
// the long Base64 text.
std::vector<std::uint8_t> group_params(std::string_view b64) {
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() != 673 || (*bytes)[0] != 0) corrupt("group server parameters");
  return *bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  auto bytes = platform::base::base64_decode(text, platform::base::Base64Padding::Optional);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string base64_encode(const std::uint8_t* data, std::size_t size) {
  return platform::base::base64_encode(std::span<const std::uint8_t>(data, size));
}

ServiceConfiguration service_configuration_for(ServiceEnvironment environment) {
  ServiceConfiguration c;
  bool staging = environment == ServiceEnvironment::Staging;
  c.chat_url = absolute(staging ? "https://chat.staging.signal.org/" : "https://chat.signal.org/");
  c.storage_url = absolute(staging ? "https://storage-staging.signal.org/" : "https://storage.signal.org/");
  // The map is keyed by CDN id, and the ids are 0, 2 and 3. An endpoint with id 1 therefore ends
  // in unknown_cdn.
  c.cdn_urls.emplace(0, absolute(staging ? "https://cdn-staging.signal.org/" : "https://cdn.signal.org/"));
  c.cdn_urls.emplace(2, absolute(staging ? "https://cdn2-staging.signal.org/" : "https://cdn2.signal.org/"));
  c.cdn_urls.emplace(3, absolute(staging ? "https://cdn3-staging.signal.org/" : "https://cdn3.signal.org/"));
  // Both environments use the same two root certificates; the hosts, trust roots and group
  // parameters differ.
  c.ca_certificate_pem = std::string(constants::signal_root_certificate);
  c.extra_ca_certificates_pem.emplace_back(constants::signal_root_certificate_ed25519);
  if (staging) {
    c.sealed_sender_trust_roots.push_back(trust_root("BbqY1DzohE4NUZoVF+L18oUPrK3kILllLEJh2UnPSsEx"));
    c.sealed_sender_trust_roots.push_back(trust_root("BYhU6tPjqP46KGZEzRs1OL4U39V5dlPJ/X09ha4rErkm"));
    c.group_server_public_params = group_params(constants::staging_group_params);
  } else {
    c.sealed_sender_trust_roots.push_back(trust_root("BXu6QIKVz5MA8gstzfOgRQGqyLqOwNKHL6INkv3IHWMF"));
    c.sealed_sender_trust_roots.push_back(trust_root("BUkY0I+9+oPgDCn4+Ac6Iu813yvqkDr/ga8DzLxFxuk6"));
    c.group_server_public_params = group_params(constants::production_group_params);
  }
  return c;
}

// std::visit needs an overload for each alternative, so a new endpoint type does not compile until
// it has a text here.
std::string service_endpoint_text(const ServiceEndpoint& endpoint) {
  struct Visit {
    std::string operator()(const AbsoluteEndpoint& e) const { return "absolute URL " + std::string(e.url.buffer()); }
    std::string operator()(const ServicePathEndpoint& e) const { return "service API call to " + e.path; }
    std::string operator()(const StoragePathEndpoint& e) const { return "storage API call to " + e.path; }
    std::string operator()(const CdnEndpoint& e) const { return fmt::format("CDN{} call to {}", e.cdn_id, e.path); }
  };
  return std::visit(Visit{}, endpoint);
}

namespace {

std::expected<urls::url, ServiceError> resolve_against(const urls::url& base, const std::string& path) {
  auto ref = urls::parse_uri_reference(path);
  if (!ref) return std::unexpected(ServiceError::invalid_url(ref.error().message()));
  urls::url out;
  auto r = urls::resolve(base, *ref, out);
  if (!r) return std::unexpected(ServiceError::invalid_url(r.error().message()));
  return out;
}

}  // namespace

// The endpoint is taken by value so that an absolute URL can be moved out.
std::expected<urls::url, ServiceError> service_endpoint_url(ServiceEndpoint endpoint,
                                                            const ServiceConfiguration& configuration) {
  if (auto* e = std::get_if<AbsoluteEndpoint>(&endpoint)) return std::move(e->url);
  if (auto* e = std::get_if<ServicePathEndpoint>(&endpoint)) return resolve_against(configuration.chat_url, e->path);
  if (auto* e = std::get_if<StoragePathEndpoint>(&endpoint)) return resolve_against(configuration.storage_url, e->path);
  auto& cdn = std::get<CdnEndpoint>(endpoint);
  auto found = configuration.cdn_urls.find(cdn.cdn_id);
  if (found == configuration.cdn_urls.end()) {
    OVLA_WARN("brenik::configuration", "Unknown CDN", {"cdn_id", std::uint64_t(cdn.cdn_id)});
    return std::unexpected(ServiceError::unknown_cdn(cdn.cdn_id));
  }
  // A copy, because the configuration's base URL must stay as it is for later requests.
  urls::url url = found->second;
  std::string path = cdn.path;
  // "a/b" becomes "/a/b". set_path takes plain text and escapes it, so a "?" in the path does not
  // start a query.
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  url.set_path(path);
  // An empty but present query still leaves a "?" in the URL; an absent one removes it. Tabs and
  // line breaks are dropped, not percent-encoded.
  if (cdn.query) {
    std::string query;
    for (char c : *cdn.query)
      if (c != '\t' && c != '\n' && c != '\r') query += c;
    url.set_query(query);
  } else {
    url.remove_query();
  }
  return url;
}

}  // namespace brenik
