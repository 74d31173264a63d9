// Client layer errors to BackendFailure, and the texts of BackendError.

#include "backend/convert/errors.hpp"

#include <gtest/gtest.h>

namespace ovla::backend {
namespace {

using F = core::BackendFailure;
using brenik::ServiceError;
using brenik::ServiceErrorKind;
using namespace std::chrono_literals;

TEST(CoreErrorFromService, Kinds) {
  const ServiceError network[] = {ServiceError::timeout("no reply"),
                                  ServiceError::with_detail(ServiceErrorKind::SendError, "reset"),
                                  ServiceError::io("broken pipe"),
                                  ServiceError::with_detail(ServiceErrorKind::WsError, "bad frame"),
                                  ServiceError::with_detail(ServiceErrorKind::WsClosing, "bye")};
  for (const ServiceError& error : network) {
    EXPECT_EQ(core_error_from_service(error), (F{F::Network{error.text()}}));
    EXPECT_EQ(core::backend_failure_display(core_error_from_service(error)), "network error: " + error.text());
  }
  const F unauthorized = core_error_from_service(ServiceError::simple(ServiceErrorKind::Unauthorized));
  EXPECT_EQ(unauthorized, F{F::Unlinked{}});
  EXPECT_EQ(core::backend_failure_display(unauthorized), "this device is not linked to a Signal account");

  const ServiceError other = ServiceError::unhandled(500, "oops");
  EXPECT_EQ(core_error_from_service(other), (F{F::Protocol{other.text()}}));
}

TEST(CoreErrorFromService, RetryAfterInWholeSeconds) {
  struct Case {
    std::optional<brenik::RetryDuration> retry;
    std::optional<std::chrono::milliseconds> expected;
  };
  const Case cases[] = {{90'700ms, 90s}, {-500ms, 0s}, {-1500ms, std::nullopt}, {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    EXPECT_EQ(core_error_from_service(ServiceError::rate_limit(c.retry)), (F{F::RateLimited{c.expected}}));
  }
}

TEST(CoreErrorFromStore, StorageWithTheStoresOwnText) {
  const auto store = quarnet::ClientStoreError::io("disk full");
  const F failure = core_error_from_store(store);
  EXPECT_EQ(core::backend_failure_display(failure), "storage error: " + store.to_string());
  EXPECT_EQ(core::backend_failure_display(failure).find("store error: "), std::string::npos);
}

// A stand-in with the shape of the client manager's error.
struct FakeManagerError {
  enum class Kind {
    IoError,
    MessagePipeInterruptedError,
    Timeout,
    NotYetRegisteredError,
    RelinkNecessary,
    UnknownGroup,
    UnknownRecipient,
    Store,
    ServiceError,
    MessageSenderError,
  };
  Kind k;
  std::string message;
  std::optional<quarnet::ClientStoreError> store;
  std::optional<brenik::ServiceError> service;

  Kind kind() const { return k; }
  std::string text() const { return message; }
  const quarnet::ClientStoreError* store_error() const { return store ? &*store : nullptr; }
  const brenik::ServiceError* service_error() const { return service ? &*service : nullptr; }
};

TEST(CoreErrorFromManager, Kinds) {
  using K = FakeManagerError::Kind;
  const auto store = quarnet::ClientStoreError::io("disk full");
  const auto service = ServiceError::simple(ServiceErrorKind::Unauthorized);
  struct Case {
    FakeManagerError error;
    F expected;
  };
  const Case cases[] = {
      {{K::IoError, "input/output error: x", {}, {}}, F{F::Network{"input/output error: x"}}},
      {{K::MessagePipeInterruptedError, "receiving pipe was interrupted", {}, {}},
       F{F::Network{"receiving pipe was interrupted"}}},
      {{K::Timeout, "timeout: slow", {}, {}}, F{F::Network{"timeout: slow"}}},
      {{K::NotYetRegisteredError, "not yet", {}, {}}, F{F::Unlinked{}}},
      {{K::RelinkNecessary, "please relink your client", {}, {}}, F{F::Unlinked{}}},
      {{K::UnknownGroup, "unknown group", {}, {}}, F{F::NotFound{}}},
      {{K::UnknownRecipient, "unknown recipient", {}, {}}, F{F::NotFound{}}},
      {{K::Store, "store error: " + store.to_string(), store, {}}, F{F::Storage{store.to_string()}}},
      {{K::ServiceError, "brenik error: Authorization failed", {}, service}, F{F::Unlinked{}}},
      {{K::MessageSenderError, "brenik sending error: nope", {}, {}}, F{F::Protocol{"brenik sending error: nope"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    EXPECT_EQ(core_error_from_manager(c.error), c.expected);
  }
}

TEST(BackendError, Texts) {
  const auto store = quarnet::ClientStoreError::io("disk full");
  struct Case {
    BackendError error;
    std::string text;
    std::string debug;
  };
  const Case cases[] = {
      {{BackendError::NotLinked{}}, "this computer isn't linked to a Signal account yet: run `ovla link`", "NotLinked"},
      {{BackendError::Store{store}}, "quarnet's database: " + store.to_string(), "Store(" + store.to_string() + ")"},
      {{BackendError::Private{"Permission denied (os error 13)"}},
       "making quarnet's database private: Permission denied (os error 13)",
       "Private(Permission denied (os error 13))"},
      {{BackendError::Signal{"please relink your client", "RelinkNecessary"}}, "please relink your client",
       "Signal(RelinkNecessary)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace ovla::backend
