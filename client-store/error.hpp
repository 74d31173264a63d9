#pragma once
// The client store's error type. Each kind has a fixed display text; kinds that carry a cause show
// the cause's own text.

#include <cstdint>
#include <string>

#include "platform/signal/error.hpp"
#include "platform/sqlite/error.hpp"

namespace quarnet {

struct ClientStoreError {
  enum class Kind : std::uint8_t {
    Db,               // the SQLite access layer failed
    Io,               // a file operation failed
    Migrate,          // a schema migration failed
    Json,             // the JSON reader refused a stored document
    Uuid,             // a stored UUID did not parse
    PhoneNumber,      // a stored phone number did not parse
    InvalidFormat,    // a stored row cannot become a record ("conversation error")
    Protocol,         // the Signal Protocol library's error
    InvalidDeviceId,  // a stored device id lies outside 1 to 127
  };
  Kind kind = Kind::Db;
  std::string message;  // the cause's text (empty for InvalidFormat and InvalidDeviceId)
  int sqlite_code = 0;  // SQLite's extended result code for Db

  static ClientStoreError db(const platform::sqlite::Error& error);
  static ClientStoreError io(std::string message) { return {Kind::Io, std::move(message)}; }
  static ClientStoreError migrate(std::string message) { return {Kind::Migrate, std::move(message)}; }
  static ClientStoreError json(std::string message) { return {Kind::Json, std::move(message)}; }
  static ClientStoreError phone_number(std::string message) { return {Kind::PhoneNumber, std::move(message)}; }
  static ClientStoreError invalid_format() { return {Kind::InvalidFormat, {}}; }
  static ClientStoreError invalid_device_id() { return {Kind::InvalidDeviceId, {}}; }
  static ClientStoreError protocol(const platform::signal::SignalError& error) {
    return {Kind::Protocol, error.text()};
  }

  // The display text: the kind's fixed text, or the cause's own text.
  std::string text() const;
  // The database itself failed (disk full, I/O error, busy past the time-out, misuse of a closed
  // store, ...): the same work may succeed later, unlike a refusal of the data.
  bool is_storage_failure() const;
  bool operator==(const ClientStoreError&) const = default;
};

// False only where the data itself is refused (a constraint, a value too big or of the wrong type)
// or a row that must be there is not: the same data fails the same way every time. Every other
// failure (full, I/O error, busy, locked, out of memory, misuse of a closed store, a code not known
// here, ...) is the store's, and the same work may succeed later.
bool is_storage_failure(const platform::sqlite::Error& error);

// The access layer's failure of a read that needs one row and found none.
platform::sqlite::Error no_rows_error();
inline constexpr const char* no_rows_text = "no rows returned by a query that expected to return at least one row";

// A failure of the access layer as the library's error: invalid state of the call "sqlite" with
// the failure's text, marked as a store failure (whatever SQLite's code: none of them is the
// message's fault) unless it is a record that isn't there. Logs nothing.
platform::signal::SignalError protocol_error_from_database(const platform::sqlite::Error& error);

// A client store error as the library's error, marked as a store failure unless it is a record
// that isn't there, after one ERROR line "quarnet sqlite store error".
platform::signal::SignalError protocol_error_from_store_error(const ClientStoreError& error);

}  // namespace quarnet
