/*
 * Turns SQLite failures into client store errors, and both of these into the Signal library's
 * error. Blame is settled once, when db() asks blame_of; the two protocol conversions do not
 * consult it, but compare the error with the no-rows error to set store_failure.
 */
#include "client-store/error.hpp"

#include "platform/log/log.hpp"

namespace quarnet {

ClientStoreError ClientStoreError::db(const platform::sqlite::Error& error) {
  return {Kind::Db, error.text(), blame_of(error)};
}

// A new kind falls to the default and shows its message, so one with a fixed text needs a case
// here.
std::string ClientStoreError::text() const {
  switch (kind) {
    case Kind::InvalidFormat: return "conversation error";
    case Kind::InvalidDeviceId: return "invalid device ID: device ID is out of range";
    default: return message;
  }
}

ClientStoreError::Blame blame_of(const platform::sqlite::Error& error) {
  using Blame = ClientStoreError::Blame;
  using Fault = platform::sqlite::Error::Fault;
  switch (error.fault()) {
    case Fault::Data: return Blame::Data;
    case Fault::Database: return Blame::Store;
    // Leaves the switch for the warning below, so that an unclassified code is logged before it is
    // blamed on the store.
    case Fault::Unknown: break;
  }
  OVLA_WARN("quarnet_store_sqlite::error", "an SQLite failure code not known here counts as the store's",
            {"code", error.code}, {"error", error.text()});
  return Blame::Store;
}

// The protocol conversions recognise a missing record by equality with this value, so a read that
// reports one must return this very error.
platform::sqlite::Error no_rows_error() { return platform::sqlite::Error::of_caller(no_rows_text); }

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
  // Equality covers kind, message and blame together, so the no-rows error goes through db() to
  // gain the same three before it is compared.
  failure.store_failure = error != ClientStoreError::db(no_rows_error());
  return failure;
}

}  // namespace quarnet
