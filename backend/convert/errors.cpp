#include "backend/convert/errors.hpp"

#include <chrono>
#include <optional>

namespace ovla::backend {

namespace {

// A status the service answers while it can't take a request now: its own failure (5xx, 508
// apart, which is its refusal) or a request it timed out (408).
bool status_may_pass(std::uint16_t status) {
  return (status >= 500 && status <= 599 && status != 508) || status == 408;
}

}  // namespace

core::BackendFailure core_error_from_service(const brenik::ServiceError& error) {
  using F = core::BackendFailure;
  using K = brenik::ServiceErrorKind;
  switch (error.kind()) {
    case K::Timeout:
    case K::SendError:
    case K::IO:
    case K::WsError:
    case K::WsClosing: return F{F::Network{error.text()}};
    case K::UnhandledResponseCode:
      if (status_may_pass(error.status())) return F{F::Network{error.text()}};
      return F{F::Protocol{error.text()}};
    case K::Http: {
      // No status: the connection itself failed (refused, reset, TLS, a time-out, a body cut off).
      const auto status = error.http_status();
      if (!status || status_may_pass(*status)) return F{F::Network{error.text()}};
      if (*status == 413 || *status == 429) return F{F::RateLimited{}};
      return F{F::Protocol{error.text()}};
    }
    case K::ProofRequiredError: return F{F::RateLimited{}};
    case K::RateLimitExceeded: {
      F::RateLimited limited;
      if (const auto& retry = error.retry_after()) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*retry);  // toward zero
        if (seconds.count() >= 0) limited.retry_after = std::chrono::duration_cast<std::chrono::milliseconds>(seconds);
      }
      return F{limited};
    }
    case K::Unauthorized: return F{F::Unlinked{}};
    default: return F{F::Protocol{error.text()}};
  }
}

namespace {

// Whole seconds, rounded toward zero, of a span written as duration_text writes it ("PT90.7S",
// "-PT1.5S", "P0D"); nothing for any other text.
std::optional<long long> whole_seconds(std::string_view text) {
  bool negative = text.starts_with('-');
  if (negative) text.remove_prefix(1);
  if (text == "P0D") return 0;
  if (!text.starts_with("PT") || !text.ends_with('S')) return std::nullopt;
  text = text.substr(2, text.size() - 3);
  const std::size_t dot = text.find('.');
  const std::string_view digits = text.substr(0, dot);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  long long seconds = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return negative ? -seconds : seconds;
}

}  // namespace

core::BackendFailure core_error_from_service_text(std::string_view text) {
  using F = core::BackendFailure;
  using K = brenik::ServiceErrorKind;
  const std::string owned(text);
  for (K kind : {K::IO, K::Unauthorized}) {
    if (text == brenik::ServiceError::simple(kind).text())
      return core_error_from_service(brenik::ServiceError::simple(kind));
  }
  for (K kind : {K::Timeout, K::SendError, K::WsError, K::WsClosing}) {
    if (text.starts_with(brenik::ServiceError::with_detail(kind, "").text())) return F{F::Network{owned}};
  }
  for (std::uint16_t status = 100; status <= 599; ++status) {
    if (!status_may_pass(status)) continue;
    const std::string unhandled = brenik::ServiceError::unhandled(status, "").text();  // "...: HTTP 500 ...: "
    if (text.starts_with(unhandled)) return F{F::Network{owned}};
  }
  std::string limited = brenik::ServiceError::rate_limit(brenik::RetryDuration{0}).text();
  limited.resize(limited.size() - std::string_view("P0D").size());  // "Rate limit exceeded: retry after "
  if (text.starts_with(limited)) {
    F::RateLimited failure;
    auto seconds = whole_seconds(text.substr(limited.size()));
    if (seconds && *seconds >= 0) failure.retry_after = std::chrono::seconds(*seconds);
    return F{failure};
  }
  return F{F::Protocol{owned}};
}

core::BackendFailure core_error_from_manager(const quarnet::ClientManagerError& error) {
  using F = core::BackendFailure;
  using K = quarnet::ClientManagerError::Kind;
  switch (error.kind) {
    case K::IoError:
    case K::MessagePipeInterruptedError:
    case K::Timeout: return F{F::Network{error.text()}};
    case K::NotYetRegisteredError:
    case K::RelinkNecessary: return F{F::Unlinked{}};
    case K::UnknownGroup:
    case K::UnknownRecipient: return F{F::NotFound{}};
    case K::Store: return F{F::Storage{error.inner}};
    case K::ServiceError:
      if (error.service) return core_error_from_service(*error.service);
      return core_error_from_service_text(error.inner);
    case K::MessageSenderError: {
      // What the service said, or how the request failed, tells whether it may pass; a refusal
      // keeps the sender's own words.
      if (!error.service) return F{F::Protocol{error.text()}};
      F failure = core_error_from_service(*error.service);
      if (std::holds_alternative<F::Protocol>(failure.kind)) return F{F::Protocol{error.text()}};
      return failure;
    }
    default: return F{F::Protocol{error.text()}};
  }
}

core::BackendFailure core_error_from_store(const quarnet::ClientStoreError& error) {
  return core::BackendFailure{core::BackendFailure::Storage{error.text()}};
}

}  // namespace ovla::backend
