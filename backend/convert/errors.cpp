#include "backend/convert/errors.hpp"

#include <chrono>

namespace ovla::backend {

core::BackendFailure core_error_from_service(const brenik::ServiceError& error) {
  using F = core::BackendFailure;
  using K = brenik::ServiceErrorKind;
  switch (error.kind()) {
    case K::Timeout:
    case K::SendError:
    case K::IO:
    case K::WsError:
    case K::WsClosing:
      return F{F::Network{error.text()}};
    case K::RateLimitExceeded: {
      F::RateLimited limited;
      if (const auto& retry = error.retry_after()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*retry);  // toward zero
        if (seconds.count() >= 0) limited.retry_after = std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
      }
      return F{limited};
    }
    case K::Unauthorized:
      return F{F::Unlinked{}};
    default:
      return F{F::Protocol{error.text()}};
  }
}

core::BackendFailure core_error_from_store(const quarnet::ClientStoreError& error) {
  return core::BackendFailure{core::BackendFailure::Storage{error.to_string()}};
}

std::string BackendError::to_string() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NotLinked>) {
          return "this computer isn't linked to a Signal account yet: run `ovla link`";
        } else if constexpr (std::is_same_v<K, Store>) {
          return "quarnet's database: " + k.error.to_string();
        } else if constexpr (std::is_same_v<K, Private>) {
          return "making quarnet's database private: " + k.io_error;
        } else {
          return k.text;
        }
      },
      kind);
}

std::string BackendError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, NotLinked>) {
          return "NotLinked";
        } else if constexpr (std::is_same_v<K, Store>) {
          return "Store(" + k.error.to_string() + ")";
        } else if constexpr (std::is_same_v<K, Private>) {
          return "Private(" + k.io_error + ")";
        } else {
          return "Signal(" + k.debug + ")";
        }
      },
      kind);
}

}  // namespace ovla::backend
