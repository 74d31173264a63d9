#include "client-store/error.hpp"

#include "platform/log/log.hpp"

namespace quarnet {

ClientStoreError ClientStoreError::db(const platform::sqlite::Error& error) {
  return {Kind::Db, error.text(), error.code};
}

std::string ClientStoreError::text() const {
  switch (kind) {
    case Kind::InvalidFormat: return "conversation error";
    case Kind::InvalidDeviceId: return "invalid device ID: device ID is out of range";
    default: return message;
  }
}

platform::sqlite::Error no_rows_error() { return {1, no_rows_text}; }

platform::signal::SignalError protocol_error_from_database(const platform::sqlite::Error& error) {
  return platform::signal::SignalError::invalid_state("sqlite", error.text());
}

platform::signal::SignalError protocol_error_from_store_error(const ClientStoreError& error) {
  std::string text = error.text();
  OVLA_ERROR("quarnet_store_sqlite::error", "quarnet sqlite store error", {"error", text});
  return platform::signal::SignalError::invalid_state("quarnet sqlite store error", text);
}

}  // namespace quarnet
