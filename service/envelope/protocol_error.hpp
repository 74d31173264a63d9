#pragma once
// The service error that carries a failure of the Signal Protocol library, shared by the layers
// that decrypt and encrypt messages.

#include <string>
#include <utility>

#include "platform/signal/error.hpp"
#include "service/config/error.hpp"

namespace brenik {

// Whether a failure of the library lies with this device rather than with the message: a store
// that failed, or the cryptographic back end.
inline bool is_local_failure(const platform::signal::SignalError& error) {
  return error.store_failure || error.kind == platform::signal::SignalErrorKind::Internal;
}

// A ServiceError of kind SignalProtocolError that keeps the library's error readable
// (record<platform::signal::SignalError>()), its text "Protocol error: " and the library's text,
// marked as a local failure when it is one.
inline ServiceError signal_protocol_error(platform::signal::SignalError error) {
  std::string text = error.text();
  const bool local = is_local_failure(error);
  auto wrapped = ServiceError::with_record(ServiceErrorKind::SignalProtocolError, std::move(text), std::move(error));
  wrapped.set_local_failure(local);
  return wrapped;
}

}  // namespace brenik
