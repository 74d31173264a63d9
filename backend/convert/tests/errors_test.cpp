// Client layer errors to BackendFailure.

#include "backend/convert/errors.hpp"

#include <gtest/gtest.h>

namespace ovla::backend {
namespace {

using F = core::BackendFailure;
using brenik::ServiceError;
using brenik::ServiceErrorKind;
using namespace std::chrono_literals;

// Five kinds of connection trouble end up as the same Network failure, which keeps the service
// error's full text.
TEST(CoreErrorFromService, Kinds) {
  const ServiceError network[] = {
      ServiceError::timeout("no reply"), ServiceError::with_detail(ServiceErrorKind::SendError, "reset"),
      ServiceError::io("broken pipe"), ServiceError::with_detail(ServiceErrorKind::WsError, "bad frame"),
      ServiceError::with_detail(ServiceErrorKind::WsClosing, "bye")};
  for (const ServiceError& error : network) {
    EXPECT_EQ(core_error_from_service(error), (F{F::Network{error.text()}}));
    // The "network error: " prefix is added by text() and is not part of the stored detail. A
    // conversion that stored it too would show it twice.
    EXPECT_EQ(core_error_from_service(error).text(), "network error: " + error.text());
  }
  // A refused login is reported as a lost link, and the service's own wording is dropped.
  const F unauthorized = core_error_from_service(ServiceError::simple(ServiceErrorKind::Unauthorized));
  EXPECT_EQ(unauthorized, F{F::Unlinked{}});
  EXPECT_EQ(unauthorized.text(), "this device is not linked to a Signal account");

  // Status 400 is a Protocol failure. A 500 is treated differently, as the manager's table below
  // shows.
  const ServiceError other = ServiceError::unhandled(400, "oops");
  EXPECT_EQ(core_error_from_service(other), (F{F::Protocol{other.text()}}));
}

TEST(CoreErrorFromService, RetryAfterInWholeSeconds) {
  struct Case {
    std::optional<brenik::RetryDuration> retry;
    std::optional<std::chrono::milliseconds> expected;
  };
  // Cutting to whole seconds goes toward zero: 90.7 s gives 90 s, and -0.5 s gives 0 s, which
  // still counts as a wait. -1.5 s gives -1 s, which is below zero, so no wait is reported at all.
  const Case cases[] = {{90'700ms, 90s}, {-500ms, 0s}, {-1500ms, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(core_error_from_service(ServiceError::rate_limit(c.retry)), (F{F::RateLimited{c.expected}}));
  }
}

// The store's text appears once behind "storage error: ". The second check makes sure no other
// "store error: " label slips in between.
TEST(CoreErrorFromStore, StorageWithTheStoresOwnText) {
  const auto store = quarnet::ClientStoreError::io("disk full");
  const F failure = core_error_from_store(store);
  EXPECT_EQ(failure.text(), "storage error: " + store.text());
  EXPECT_EQ(failure.text().find("store error: "), std::string::npos);
}

TEST(CoreErrorFromManager, Kinds) {
  using K = quarnet::ClientManagerError::Kind;
  using E = quarnet::ClientManagerError;
  const auto store = quarnet::ClientStoreError::io("disk full");
  // The manager's error carries a service error only as text, so the conversion has to find the
  // kind again from the wording. Changing what ServiceError::text() writes can therefore break the
  // rows that use this helper.
  auto service = [](const ServiceError& error) { return E::wrapping(K::ServiceError, error.text()); };
  struct Case {
    E error;
    F expected;
  };
  // Service errors must come out as they do from core_error_from_service, including the cut to
  // whole seconds and the gap between a wait of 0 s and no known wait. Status 500 becomes Network
  // and 400 Protocol. For the i/o error only "i/o error" is expected, without the detail "reset".
  const Case cases[] = {
      {E::wrapping(K::IoError, "x"), F{F::Network{"input/output error: x"}}},
      {E::plain(K::MessagePipeInterruptedError), F{F::Network{"receiving pipe was interrupted"}}},
      {E::timeout(), F{F::Network{"timeout: deadline has elapsed"}}},
      {E::plain(K::NotYetRegisteredError), F{F::Unlinked{}}},
      {E::plain(K::RelinkNecessary), F{F::Unlinked{}}},
      {E::plain(K::UnknownGroup), F{F::NotFound{}}},
      {E::plain(K::UnknownRecipient), F{F::NotFound{}}},
      {E::store(store), F{F::Storage{store.text()}}},
      {service(ServiceError::simple(ServiceErrorKind::Unauthorized)), F{F::Unlinked{}}},
      {service(ServiceError::io("reset")), F{F::Network{"i/o error"}}},
      {service(ServiceError::timeout("slow")), F{F::Network{"Service request timed out: slow"}}},
      {service(ServiceError::with_detail(ServiceErrorKind::WsClosing, "bye")), F{F::Network{"Websocket closing: bye"}}},
      {service(ServiceError::rate_limit(90'700ms)), F{F::RateLimited{90s}}},
      {service(ServiceError::rate_limit(-500ms)), F{F::RateLimited{0s}}},
      {service(ServiceError::rate_limit(-1500ms)), F{F::RateLimited{std::nullopt}}},
      {service(ServiceError::rate_limit(std::nullopt)), F{F::RateLimited{std::nullopt}}},
      {service(ServiceError::rate_limit(0ms)), F{F::RateLimited{0s}}},
      {service(ServiceError::unhandled(500, "oops")), F{F::Network{ServiceError::unhandled(500, "oops").text()}}},
      {service(ServiceError::unhandled(400, "oops")), F{F::Protocol{ServiceError::unhandled(400, "oops").text()}}},
      {E::wrapping(K::MessageSenderError, "nope"), F{F::Protocol{"brenik sending error: nope"}}},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the error's text tells which one failed.
    SCOPED_TRACE(c.error.text());
    EXPECT_EQ(core_error_from_manager(c.error), c.expected);
  }
  // A store error that comes through the manager reads just like one converted directly, with a
  // single prefix.
  EXPECT_EQ(core_error_from_manager(E::store(store)).text(), "storage error: " + store.text());
}

}  // namespace
}  // namespace ovla::backend
