/*
 * Turns the mock's parsed ready line into a ServiceConfiguration. The port yields the one base URL
 * that all endpoints share, and the CA's path yields both the certificate and the folder where the
 * two JSON files with the other keys are looked up. The first missing or malformed piece ends the
 * work and comes back as the error text.
 */
#include "tests/service/mock_configuration.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace brenik::testing {

namespace {

// Only a file that can't be opened is an error; an empty one gives an empty string.
std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("can't read " + path.string());
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The base64 field `name` of the JSON file `path`.
std::expected<std::vector<std::uint8_t>, std::string> json_bytes(const std::filesystem::path& path, const char* name) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, malformed JSON gives a discarded value, which isn't an object, so the
  // check below covers it too.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_string())
    return std::unexpected(path.string() + " has no " + name);
  auto bytes = base64_decode(json[name].get<std::string>());
  if (!bytes) return std::unexpected(path.string() + ": " + name + " is not base64");
  return *bytes;
}

}  // namespace

std::expected<ServiceConfiguration, std::string> mock_service_configuration(const nlohmann::json& ready) {
  // Types are checked before any get(), which would throw on a mismatch; a negative or fractional
  // port is refused here as well.
  if (!ready.is_object() || !ready.contains("port") || !ready["port"].is_number_unsigned() || !ready.contains("ca") ||
      !ready["ca"].is_string())
    return std::unexpected(std::string("the ready line lacks the port or the CA"));
  const auto port = ready["port"].get<std::uint64_t>();
  if (port == 0 || port > 65535) return std::unexpected("bad port " + std::to_string(port));
  const std::filesystem::path ca = ready["ca"].get<std::string>();

  ServiceConfiguration c;
  auto base = boost::urls::url("https://127.0.0.1:" + std::to_string(port) + "/");
  c.chat_url = base;
  c.storage_url = base;
  for (std::uint32_t id : {0u, 2u, 3u}) c.cdn_urls.emplace(id, base);
  auto pem = read_text(ca);
  if (!pem) return std::unexpected(pem.error());
  c.ca_certificate_pem = std::move(*pem);
  // The mock's sealed-sender trust root and group server parameters, from its package.
  const auto certs = ca.parent_path();
  // Looked up beside the CA: with a CA at /x/ca.pem this reads /x/trust-root.json.
  auto root = json_bytes(certs / "trust-root.json", "publicKey");
  if (!root) return std::unexpected(root.error());
  c.sealed_sender_trust_roots = {std::move(*root)};
  auto params = json_bytes(certs / "zk-params.json", "publicParams");
  if (!params) return std::unexpected(params.error());
  c.group_server_public_params = std::move(*params);
  return c;
}

}  // namespace brenik::testing
