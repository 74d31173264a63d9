/*
 * Checks the two built-in service configurations, the way an endpoint and a configuration combine
 * into a URL, and the Base64 helpers. The endpoint cases go through one helper that folds success
 * and failure into a string, so a URL and an error text are compared in the same way. The tests
 * work on values in memory and captured log lines, and open no connection.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "service/config/configuration.hpp"

using namespace brenik;

namespace {
// The "error: " prefix keeps a refused endpoint from passing for a URL, and lets the unknown-CDN
// test match the exact error text.
std::string url_of(ServiceEndpoint endpoint, const ServiceConfiguration& c) {
  auto url = service_endpoint_url(std::move(endpoint), c);
  if (!url) return "error: " + url.error().text();
  return std::string(url->buffer());
}
}  // namespace

TEST(ServiceConfiguration, BothEnvironmentsAreCompleteAndDiffer) {
  auto prod = service_configuration_for(ServiceEnvironment::Production);
  auto staging = service_configuration_for(ServiceEnvironment::Staging);
  for (const auto* c : {&prod, &staging}) {
    EXPECT_EQ(c->cdn_urls.size(), 3u);
    EXPECT_EQ(c->ca_certificate_pem.size(), 2090u);
    // Size and newline count together pin the PEM text, so a cut certificate or a lost line break
    // shows up here.
    EXPECT_EQ(std::count(c->ca_certificate_pem.begin(), c->ca_certificate_pem.end(), '\n'), 34);
    ASSERT_EQ(c->sealed_sender_trust_roots.size(), 2u);
    EXPECT_EQ(c->sealed_sender_trust_roots[0].size(), 33u);
    EXPECT_EQ(c->group_server_public_params.size(), 673u);
    EXPECT_EQ(c->chat_url.path(), "/");
  }
  // The CA certificate is shared by both environments. The values compared below must differ, so
  // an entry copied from one environment to the other fails the test.
  EXPECT_EQ(prod.ca_certificate_pem, staging.ca_certificate_pem);
  EXPECT_NE(prod.chat_url, staging.chat_url);
  EXPECT_NE(prod.storage_url, staging.storage_url);
  // The CDN ids are 0, 2 and 3, with a gap at 1. Because at() throws on a missing id, this line
  // checks the keys too.
  for (std::uint32_t id : {0u, 2u, 3u}) EXPECT_NE(prod.cdn_urls.at(id), staging.cdn_urls.at(id));
  EXPECT_NE(prod.sealed_sender_trust_roots, staging.sealed_sender_trust_roots);
  EXPECT_NE(prod.group_server_public_params, staging.group_server_public_params);
  EXPECT_EQ(service_environment_name(ServiceEnvironment::Staging), "Staging");
  EXPECT_EQ(service_environment_parse("Production"), ServiceEnvironment::Production);
  EXPECT_EQ(service_environment_parse("production"), std::nullopt);
}

TEST(ServiceEndpoint, ResolvesEachKind) {
  auto c = service_configuration_for(ServiceEnvironment::Production);
  EXPECT_EQ(url_of(ServicePathEndpoint{"/v1/devices/link"}, c), "https://chat.signal.org/v1/devices/link");
  EXPECT_EQ(url_of(ServicePathEndpoint{"/v1/certificate/delivery?includeE164=false"}, c),
            "https://chat.signal.org/v1/certificate/delivery?includeE164=false");
  EXPECT_EQ(url_of(StoragePathEndpoint{"/v1/groups/"}, c), "https://storage.signal.org/v1/groups/");
  // The path has no leading slash here, and the URL gains one between host and path.
  EXPECT_EQ(url_of(CdnEndpoint{2, "attachments/abc", std::nullopt}, c), "https://cdn2.signal.org/attachments/abc");
  // The tab at the end of the query does not reach the URL.
  EXPECT_EQ(url_of(CdnEndpoint{3, "/x", std::string("a=b\t")}, c), "https://cdn3.signal.org/x?a=b");
  EXPECT_EQ(url_of(CdnEndpoint{0, "/p", std::string("")}, c), "https://cdn.signal.org/p?");
  // A path cannot smuggle a query or a fragment into a CDN URL.
  EXPECT_EQ(url_of(CdnEndpoint{0, "attachments/a?b#c", std::nullopt}, c),
            "https://cdn.signal.org/attachments/a%3Fb%23c");
  EXPECT_EQ(url_of(AbsoluteEndpoint{boost::urls::url("https://elsewhere.example/up?x=1")}, c),
            "https://elsewhere.example/up?x=1");
}

TEST(ServiceEndpoint, UnknownCdnIsAnErrorWithAWarning) {
  auto c = service_configuration_for(ServiceEnvironment::Staging);
  // Id 1 falls into the gap between the known ids and 4 lies past the last one.
  for (std::uint32_t id : {1u, 4u}) {
    // Declared inside the loop, so each id is matched against its own capture.
    platform::log::LogCapture logged;
    EXPECT_EQ(url_of(CdnEndpoint{id, "/x", std::nullopt}, c), "error: Unknown CDN version " + std::to_string(id));
    EXPECT_TRUE(logged.contains("WARN brenik::configuration: Unknown CDN cdn_id=" + std::to_string(id)))
        << (logged.lines().empty() ? "" : logged.lines().front());
  }
}

TEST(Base64, RoundTripsAndRefusesJunk) {
  EXPECT_EQ(base64_encode("u:"), "dTo=");
  EXPECT_EQ(base64_encode("user:pass"), "dXNlcjpwYXNz");
  auto d = base64_decode("dTo=");
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->begin(), d->end()), "u:");
  EXPECT_FALSE(base64_decode("d$o="));
  // In "dTo=" the last letter stands for 40 (101000) and in "dTp=" for 41 (101001). Two bytes use
  // 16 of the 18 bits, and the two left over must be zero.
  EXPECT_FALSE(base64_decode("dTp="));  // non-zero trailing bits
}
