/*
 * Builds requests from a production client, with and without credentials of its own, and looks at
 * the result without sending anything. The tests fix which credentials end up in the authorization
 * header, what the debug texts show of them, and how an endpoint that cannot be resolved is
 * reported.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "service/http/client.hpp"

using namespace brenik;

namespace {
ServiceClient prod(std::optional<HttpAuth> creds = std::nullopt) {
  return service_client_create(service_configuration_for(ServiceEnvironment::Production),
                               ServiceEnvironment::Production, std::move(creds));
}
}  // namespace

TEST(ServiceRequest, CredentialsFollowTheChoice) {
  auto anonymous = prod();
  auto with = prod(HttpAuth{"alice", "secret"});
  auto r1 = service_request(anonymous, HttpMethod::Get, ServicePathEndpoint{"/v1/config"}, NoOverride{});
  ASSERT_TRUE(r1);
  EXPECT_FALSE(r1->find_header("authorization"));
  // Unidentified drops the credentials the client holds; NoOverride below falls back to them.
  auto r2 = service_request(with, HttpMethod::Get, ServicePathEndpoint{"/v1/config"}, Unidentified{});
  ASSERT_TRUE(r2);
  EXPECT_FALSE(r2->find_header("authorization"));
  auto r3 = service_request(with, HttpMethod::Get, ServicePathEndpoint{"/v1/config"}, NoOverride{});
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->find_header("Authorization"), "Basic YWxpY2U6c2VjcmV0");
  EXPECT_TRUE(r3->headers.front().sensitive);
  // Credentials given with the request win over the client's own. An empty password still leaves
  // the colon, so "bob:" is what gets encoded.
  auto r4 = service_request(with, HttpMethod::Get, ServicePathEndpoint{"/v1/config"}, Identified{HttpAuth{"bob", ""}});
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->find_header("Authorization"), "Basic " + base64_encode("bob:"));
}

TEST(ServiceRequest, RenderingsNeverShowThePassword) {
  HttpAuth auth{"alice", "hunter2"};
  EXPECT_EQ(auth.debug(), "HttpAuth { username: \"alice\", .. }");
  EXPECT_EQ((AuthCredentials{"alice", "hunter2"}.debug()), "AuthCredentials { username: \"alice\", .. }");
  // The nested rendering has to leave out the password as well, not just the outer types.
  EXPECT_EQ(request_auth_debug(RequestAuth(Identified{auth})),
            std::string("Identified(HttpAuth { username: \"alice\", .. })"));
  EXPECT_EQ(request_auth_debug(NoOverride{}), "NoOverride");
}

TEST(ServiceRequest, UnknownCdnFailsBeforeAnyTraffic) {
  // The capture must exist before the call, because the failure is both logged and returned.
  platform::log::LogCapture logged;
  auto r = service_request(prod(), HttpMethod::Get, CdnEndpoint{1, "attachments/x", std::nullopt}, Unidentified{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Unknown CDN version 1");
  EXPECT_TRUE(logged.contains("Unknown CDN"));
}
