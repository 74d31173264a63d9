// What a failed send of a change is: every error the message sender and its transport return, as
// the client manager hands it on, judged as a failure that may pass (with the wait the service
// asks) or one that stops the change for good.

#include <gtest/gtest.h>

#include "backend/convert/errors.hpp"
#include "backend/signal/outbox.hpp"
#include "client/manager.hpp"
#include "service/http/response.hpp"
#include "service/http/send_replies.hpp"

namespace ovla::backend {
namespace {

using brenik::MessageSenderError;
using brenik::ServiceError;
using brenik::ServiceErrorKind;
using quarnet::ClientManagerError;
using namespace std::chrono_literals;

// The service's answer to a message send, through the sender's reply check.
ServiceError answered(std::uint16_t status, std::optional<std::string> retry_after = std::nullopt) {
  // Builds a bare reply and runs it through the real status check, so the cases rest on the kinds
  // that check assigns and not on hand-made ones. The header is added as one raw "Name: value"
  // line, which leaves its parsing to the code under test.
  brenik::WebSocketResponse reply;
  reply.status = status;
  if (retry_after) reply.headers.push_back("Retry-After: " + *retry_after);
  auto checked = brenik::service_status_to_error_with(std::move(reply), brenik::service_status_to_error_sender);
  // EXPECT and not ASSERT, since ASSERT's plain return doesn't compile in a function that returns
  // a value. The fallback below merely gives a status wrongly taken as success something to
  // return; the test has failed by then.
  EXPECT_FALSE(checked) << status;
  return checked ? ServiceError::simple(ServiceErrorKind::Unauthorized) : checked.error();
}

// Wraps the error twice, as a sender error and then as a manager error, so the conversion in the
// tests has to look through both layers to find the service's error.
ClientManagerError sent(const ServiceError& error) {
  return quarnet::manager_error_from_sender(MessageSenderError::of(error));
}

TEST(SendFailure, WhatMayPassAndWhatIsFinal) {
  struct Case {
    const char* what;
    ClientManagerError error;
    bool final;
    // Empty both for a failure that isn't a rate limit and for a rate limit that names no wait, so
    // a case without it doesn't tell the two apart.
    std::optional<std::chrono::milliseconds> retry_after{};
  };
  const auto recipient = brenik::ServiceId{brenik::ServiceIdKind::Aci, {0x5e}};
  // Puts a 503 one layer deeper, inside an upload error; it must still count as a failure that may
  // pass.
  brenik::AttachmentUploadError upload{brenik::AttachmentUploadError::Kind::Service, answered(503)};
  // The passing failures come first, the final ones after the blank line. A status can arrive as a
  // reply or as a transport's error, and the verdict is the same: 503 and 429 pass and 400 is
  // final by either way. The class of a status isn't enough to judge by: 500, 502 and 503 pass but
  // 508 is final, and 408, 413 and 429 pass while 400, 401, 422 and 499 are final.
  const Case cases[] = {
      {"the socket closed with the request out",
       sent(ServiceError::with_detail(ServiceErrorKind::WsClosing, "WebSocket closing while sending request")), false},
      {"the socket closed before the answer",
       sent(ServiceError::with_detail(ServiceErrorKind::WsClosing, "WebSocket closing while waiting for a response")),
       false},
      {"the connection reset", sent(ServiceError::with_detail(ServiceErrorKind::WsError, "Connection reset by peer")),
       false},
      {"no answer in time", sent(ServiceError::timeout("deadline has elapsed")), false},
      {"an I/O failure", sent(ServiceError::io("Broken pipe")), false},
      {"the request not written", sent(ServiceError::with_detail(ServiceErrorKind::SendError, "closed")), false},
      {"a refused connection", sent(ServiceError::http("Connection refused")), false},
      {"a failed TLS handshake", sent(ServiceError::http("handshake: certificate verify failed")), false},
      {"a transport's 503", sent(ServiceError::http("HTTP status 503", 503)), false},
      {"HTTP 500", sent(answered(500)), false},
      {"HTTP 502", sent(answered(502)), false},
      {"HTTP 503", sent(answered(503)), false},
      {"HTTP 408", sent(answered(408)), false},
      {"HTTP 429 with Retry-After", sent(answered(429, "30")), false, 30s},
      {"HTTP 413 with Retry-After", sent(answered(413, "7")), false, 7s},
      {"HTTP 429 without Retry-After", sent(answered(429)), false},
      {"a transport's 429", sent(ServiceError::http("HTTP status 429", 429)), false},
      {"a challenge the service asks",
       quarnet::manager_error_from_sender(MessageSenderError::proof_required("token", {"captcha"})), false},
      {"an upload the service failed", quarnet::manager_error_from_sender(MessageSenderError::of(upload)), false},
      {"the client store full", ClientManagerError::store(quarnet::ClientStoreError::io("disk full")), false},
      {"the manager's own time-out", ClientManagerError::timeout(), false},
      {"a service error known by its text only",
       ClientManagerError::wrapping(ClientManagerError::Kind::ServiceError, answered(500).text()), false},

      {"the recipient isn't registered", quarnet::manager_error_from_sender(MessageSenderError::not_found(recipient)),
       true},
      {"the service rejects it", sent(answered(508)), true},
      {"a malformed request", sent(answered(400)), true},
      {"a request the service can't take", sent(answered(422)), true},
      {"a version too old", sent(answered(499)), true},
      {"the account's login refused", sent(answered(401)), true},
      {"the account is no longer linked", ClientManagerError::plain(ClientManagerError::Kind::NotYetRegisteredError),
       true},
      {"the group is unknown", ClientManagerError::plain(ClientManagerError::Kind::UnknownGroup), true},
      {"the recipient's identity changed",
       quarnet::manager_error_from_sender(MessageSenderError::untrusted_identity(recipient)), true},
      {"a transport's 400", sent(ServiceError::http("HTTP status 400", 400)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Takes the error through the same conversion as the text checks in the next test, then judges
    // the converted failure; a kind lost in the conversion would show up here as a wrong verdict.
    const core::BackendFailure failure = core_error_from_manager(c.error);
    EXPECT_EQ(send_failure_is_final(failure), c.final) << failure.text();
    // Null unless the failure is a rate limit, in which case the comparison below uses an empty
    // wait.
    const auto* limited = std::get_if<core::BackendFailure::RateLimited>(&failure.kind);
    EXPECT_EQ(limited ? limited->retry_after : std::nullopt, c.retry_after) << failure.text();
  }
}

// A refusal says what it is, in the sender's words, not as a failure of the network.
TEST(SendFailure, ARefusalSaysWhatItIs) {
  const auto recipient = brenik::ServiceId{brenik::ServiceIdKind::Aci, {0x5e}};
  // Looks for a part of the text, so wording added around the sender's message doesn't break the
  // check.
  EXPECT_NE(core_error_from_manager(quarnet::manager_error_from_sender(MessageSenderError::not_found(recipient)))
                .text()
                .find("Recipient not found"),
            std::string::npos);
  // Compared whole, unlike the other two: this exact sentence is expected, with no prefix from the
  // manager.
  EXPECT_EQ(core_error_from_manager(ClientManagerError::plain(ClientManagerError::Kind::RelinkNecessary)).text(),
            "this device is not linked to a Signal account");
  // The status number has to survive both wrappings and the conversion into the text.
  EXPECT_NE(core_error_from_manager(sent(answered(400))).text().find("HTTP 400"), std::string::npos);
}

// The wait before the next try grows from 1 s, doubling, to 5 minutes however many tries failed; a
// rate limit's Retry-After replaces it (bounded), and one of no time at all doesn't hurry it.
TEST(SendFailure, TheWaitBeforeTheNextTry) {
  using F = core::BackendFailure;
  struct Case {
    // Counts from 1, the first failed try. It is 64 bits wide, and the wait must hold for large
    // counts too.
    std::int64_t tries;
    F failure;
    std::chrono::milliseconds wait;
  };
  // Stands for a failure that carries no wait of its own, so the number of tries alone decides.
  const F network{F::Network{"closed"}};
  // Without a usable Retry-After the wait is 2^(tries-1) seconds: 9 tries give 256 s, and 10 would
  // give 512 s, cut to 300 s. A million tries must give the same 5 minutes, so the doubling has to
  // be bounded before it overflows. Retry-After replaces the wait in both directions: 30 s is
  // longer than the 1 s after one try and shorter than the 256 s after nine. Zero or absent falls
  // back to the doubling, 4 s after three tries. Its own limit is 24 h, not 5 minutes, so 400 days
  // become one day.
  const Case cases[] = {
      {1, network, 1s},
      {2, network, 2s},
      {9, network, 256s},
      {10, network, 5min},
      {1'000'000, network, 5min},
      {1, F{F::RateLimited{30s}}, 30s},
      {9, F{F::RateLimited{30s}}, 30s},
      {3, F{F::RateLimited{0s}}, 4s},
      {3, F{F::RateLimited{}}, 4s},
      {1, F{F::RateLimited{std::chrono::hours(24 * 400)}}, 24h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure.text() + " after " + std::to_string(c.tries));
    // Durations compare by length whatever their unit, so 5min and 24h match a result in
    // milliseconds.
    EXPECT_EQ(outbox_retry_wait(c.tries, c.failure), c.wait);
  }
}

}  // namespace
}  // namespace ovla::backend
