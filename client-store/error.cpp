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

bool ClientStoreError::is_storage_failure() const {
  return (kind == Kind::Db && quarnet::is_storage_failure(platform::sqlite::Error{sqlite_code, message})) ||
         kind == Kind::Io;
}

bool is_storage_failure(const platform::sqlite::Error& error) {
  if (error == no_rows_error()) return false;
  switch (error.primary_code()) {
    case 18:  // SQLITE_TOOBIG
    case 19:  // SQLITE_CONSTRAINT
    case 20:  // SQLITE_MISMATCH
      return false;
    default: return true;
  }
}

platform::sqlite::Error no_rows_error() { return {1, no_rows_text}; }

platform::signal::SignalError protocol_error_from_database(const platform::sqlite::Error& error) {
  auto failure = platform::signal::SignalError::invalid_state("sqlite", error.text());
  // A record that isn't there is the message's to answer for (a pre-key used before, ...).
  failure.store_failure = error != no_rows_error();
  return failure;
}

platform::signal::SignalError protocol_error_from_store_error(const ClientStoreError& error) {
  std::string text = error.text();
  OVLA_ERROR("quarnet_store_sqlite::error", "quarnet sqlite store error", {"error", text});
  auto failure = platform::signal::SignalError::invalid_state("quarnet sqlite store error", text);
  failure.store_failure = error != ClientStoreError::db(no_rows_error());
  return failure;
}

}  // namespace quarnet
