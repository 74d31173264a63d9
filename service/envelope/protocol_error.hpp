#pragma once
// The service error that carries a failure of the Signal Protocol library, shared by the layers
// that decrypt and encrypt messages.

#include <string>
#include <utility>

#include "platform/signal/error.hpp"
#include "service/config/error.hpp"

namespace brenik {

// A ServiceError of kind SignalProtocolError that keeps the library's error readable
// (record<platform::signal::SignalError>()), its text "Protocol error: " and the library's text.
inline ServiceError signal_protocol_error(platform::signal::SignalError error) {
  std::string text = error.text();
  return ServiceError::with_record(ServiceErrorKind::SignalProtocolError, std::move(text), std::move(error));
}

}  // namespace brenik
