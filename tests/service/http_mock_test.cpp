// The service client against the running mock service: credentials, status mapping, trust.
#include <gtest/gtest.h>

#include "service/http/cdn.hpp"
#include "service/http/response.hpp"
#include "tests/service/mock_service.hpp"

using namespace brenik;
using brenik::testing::MockService;
using brenik::testing::run_task;
using platform::runtime::Task;
using namespace std::chrono_literals;

namespace {

// Sends GET requests from the service client to a mock server and checks the credentials that
// arrive, the error made from each status, certificate trust and the decoding of an upload form.
// get returns the reply as the client gives it, or an error if the request could not be built or
// sent; get_mapped also passes the reply through service_status_to_error. Both are coroutines that
// hold the path and auth by value but the client by reference, so the client must live until
// run_task returns.
Task<std::expected<HttpResponse, ServiceError>> get(const ServiceClient& client, std::string path, RequestAuth auth) {
  auto request = service_request(client, HttpMethod::Get, ServicePathEndpoint{std::move(path)}, std::move(auth));
  if (!request) co_return std::unexpected(request.error());
  co_return co_await client.send(std::move(*request));
}

Task<std::expected<HttpResponse, ServiceError>> get_mapped(const ServiceClient& client, std::string path,
                                                           RequestAuth auth) {
  auto reply = co_await get(client, std::move(path), std::move(auth));
  if (!reply) co_return std::unexpected(reply.error());
  co_return service_status_to_error(std::move(*reply));
}

}  // namespace

TEST(MockService, RequestsWithAndWithoutCredentials) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client(mock.credentials());

  // The credentials that arrive, and the User-Agent.
  auto echo = run_task(get(client, "/test/echo", NoOverride{}));
  ASSERT_TRUE(echo) << echo.error().text();
  auto seen = nlohmann::json::parse(echo->body);
  // NoOverride leaves the credentials given to the client in place.
  EXPECT_EQ(seen["authorization"], basic_authorization(mock.credentials()));
  EXPECT_EQ(seen["userAgent"], "quarnet-rs-0.8.0-dev");
  auto anonymous = run_task(get(client, "/test/echo", Unidentified{}));
  ASSERT_TRUE(anonymous);
  // An absent field passes as well, since operator[] on a non-const JSON object adds a missing key
  // as null.
  EXPECT_TRUE(nlohmann::json::parse(anonymous->body)["authorization"].is_null());

  // A chat call that needs an account: with its credentials it succeeds, without them the
  // service refuses it.
  auto config = run_task(get_mapped(client, "/v1/config", NoOverride{}));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->status, 200);
  EXPECT_TRUE(nlohmann::json::parse(config->body).contains("config"));
  auto refused = run_task(get_mapped(client, "/v1/config", Unidentified{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Authorization failed");
  // Identified takes the place of the client's own credentials for this request; those are valid,
  // so the refusal shows that the wrong password was sent.
  auto wrong = run_task(get_mapped(client, "/v1/config", Identified{HttpAuth{mock.credentials().username, "wrong"}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Authorization failed");

  // The operations channel that tests use to drive the mock answers in order.
  EXPECT_EQ(mock.call("ping"), "pong");
  EXPECT_EQ(mock.call("ping"), "pong");
}

TEST(MockService, EachErrorStatusBecomesItsServiceError) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client();
  // An empty text marks a status that must come back as a reply, not as an error.
  struct Case {
    std::string path;
    std::string text;
  };
  // The query shapes the mock's reply: retry=120 becomes PT120S, while retry=soon is no number and
  // gives unspecified. The first 423 body decodes to {"length":3}, so length is Some(3) and the
  // other fields are None; nope is not JSON, so that 423 falls back to the unexpected response
  // text.
  const Case cases[] = {
      {"/test/status/401", "Authorization failed"},
      {"/test/status/403", "Authorization failed"},
      {"/test/status/404", "Not found."},
      {"/test/status/413", "Rate limit exceeded: retry after unspecified"},
      {"/test/status/429?retry=120", "Rate limit exceeded: retry after PT120S"},
      {"/test/status/429?retry=soon", "Rate limit exceeded: retry after unspecified"},
      {"/test/status/423?body=%7B%22length%22%3A3%7D",
       "Registration lock is set: RegistrationLockFailure { length: Some(3), time_remaining: None, "
       "svr1_credentials: None, svr2_credentials: None }"},
      {"/test/status/423?body=nope", "Unexpected response: HTTP 423 Locked: nope"},
      {"/test/status/499", "client version too old; upgrade required"},
      {"/test/status/508", "request rejected by the server"},
      {"/test/status/400", "Unexpected response: HTTP 400 Bad Request: status 400"},
      {"/test/status/500", "Unexpected response: HTTP 500 Internal Server Error: status 500"},
      {"/test/status/599", "Unexpected response: HTTP 599 <unknown status code>: status 599"},
      {"/test/status/204", ""},
  };
  for (const auto& c : cases) {
    auto r = run_task(get_mapped(client, c.path, NoOverride{}));
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.path;
      continue;
    }
    // Stops the test here, because r has no error to read when the call succeeded.
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.text) << c.path;
  }
}

TEST(MockService, OnlyTheConfiguredAuthorityIsTrusted) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  // The production configuration's authority (Signal's roots) does not vouch for the mock.
  auto config = mock.configuration();
  auto production = service_configuration_for(ServiceEnvironment::Production);
  // Only the authorities are swapped; the rest of the configuration still leads to the mock, so
  // the connection reaches it and fails on its certificate.
  config.ca_certificate_pem = production.ca_certificate_pem;
  config.extra_ca_certificates_pem = production.extra_ca_certificates_pem;
  auto client = service_client_create(config, ServiceEnvironment::Production);
  auto r = run_task(get(client, "/test/echo", NoOverride{}));
  ASSERT_FALSE(r);
  // get does no status mapping, so this error comes from the connection itself.
  EXPECT_EQ(r.error().kind(), ServiceErrorKind::Http);
  EXPECT_NE(r.error().text().find("TLS handshake failed"), std::string::npos) << r.error().text();
}

TEST(MockService, UploadFormBodyDecodes) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  auto client = mock.client(mock.credentials());
  auto reply = run_task(get_mapped(client, "/v4/attachments/form/upload", NoOverride{}));
  ASSERT_TRUE(reply) << reply.error().text();
  auto form = attachment_upload_form_decode(reply->body);
  ASSERT_TRUE(form) << form.error();
  EXPECT_EQ(form->cdn, 3u);
  EXPECT_FALSE(form->key.empty());
  // The upload location has to point back at this mock, whose port is asked for at run time.
  EXPECT_EQ(form->signed_upload_location.port_number(), mock.port());
}
