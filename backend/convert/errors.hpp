#pragma once
// The Signal backend's errors: the BackendFailure every Backend operation reports, made from the
// errors of the client layer, and BackendError, the error of the backend's start-up steps.

#include <concepts>
#include <string>
#include <variant>

#include "client-store/error.hpp"
#include "core/model/backend_failure.hpp"
#include "service/config/error.hpp"

namespace ovla::backend {

// A service error as an operation's failure: connection troubles are Network, a rate limit
// RateLimited (whole seconds of the retry-after, rounded toward zero; none when negative),
// Unauthorized is Unlinked, anything else Protocol. Texts are the service error's own.
core::BackendFailure core_error_from_service(const brenik::ServiceError& error);

// A client store error as Storage with the store error's own text.
core::BackendFailure core_error_from_store(const quarnet::ClientStoreError& error);

// What core_error_from_manager reads of the client manager's error: its kind (by the names below),
// its text, and the store or service error that the Store and ServiceError kinds carry.
template <class E>
concept ManagerErrorLike = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
  { e.store_error() } -> std::convertible_to<const quarnet::ClientStoreError*>;
  { e.service_error() } -> std::convertible_to<const brenik::ServiceError*>;
  e.kind();
};

// A client manager error as an operation's failure.
template <ManagerErrorLike E>
core::BackendFailure core_error_from_manager(const E& error) {
  using Kind = decltype(error.kind());
  using F = core::BackendFailure;
  switch (error.kind()) {
    case Kind::IoError:
    case Kind::MessagePipeInterruptedError:
    case Kind::Timeout:
      return F{F::Network{error.text()}};
    case Kind::NotYetRegisteredError:
    case Kind::RelinkNecessary:
      return F{F::Unlinked{}};
    case Kind::UnknownGroup:
    case Kind::UnknownRecipient:
      return F{F::NotFound{}};
    case Kind::Store:
      if (const quarnet::ClientStoreError* store = error.store_error()) return core_error_from_store(*store);
      break;
    case Kind::ServiceError:
      if (const brenik::ServiceError* service = error.service_error()) return core_error_from_service(*service);
      break;
    default:
      break;
  }
  return F{F::Protocol{error.text()}};
}

// The error of the backend's start-up steps (opening the client store, loading the registered
// device, the ids subcommand). Backend operations never report it.
struct BackendError {
  struct NotLinked {
    bool operator==(const NotLinked&) const = default;
  };
  struct Store {
    quarnet::ClientStoreError error;
    bool operator==(const Store&) const = default;
  };
  // Making the database file private failed; the I/O error's text.
  struct Private {
    std::string io_error;
    bool operator==(const Private&) const = default;
  };
  // The client manager's error: its text, shown unchanged, and its debug rendering.
  struct Signal {
    std::string text;
    std::string debug;
    bool operator==(const Signal&) const = default;
  };

  std::variant<NotLinked, Store, Private, Signal> kind;

  // "this computer isn't linked to a Signal account yet: run `ovla link`", "quarnet's database: "
  // and the store error, "making quarnet's database private: " and the I/O error, or the client
  // manager's text unchanged.
  std::string to_string() const;
  // NotLinked, or the kind's name and its payload in parentheses.
  std::string debug() const;

  bool operator==(const BackendError&) const = default;
};

}  // namespace ovla::backend
