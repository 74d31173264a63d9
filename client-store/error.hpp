#pragma once
// The client store's error type. Each kind has a fixed display text; kinds that carry a cause show
// the cause's own text. Each error also says whose failure it is, decided where it is made.

#include <cstdint>
#include <string>
#include <utility>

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
  // Whose failure it is. The data's: a value of what is written that the store can't take (a
  // number it can't bind, a value the schema refuses) or a row that must be there and is not, or a
  // stored value that does not read; the same work fails the same way every time. The store's: the
  // database itself failed (full, I/O error, busy, closed, out of memory, ...); the same work may
  // succeed later.
  enum class Blame : std::uint8_t { Data, Store };

  // Every error says whose failure it is; there is no default. A failure of the data taken for the
  // store's would hold receiving up for good (the store's failures are waited out, however long
  // they last), and one of the store taken for the data's would drop what arrived.
  ClientStoreError(Kind kind, std::string message, Blame blame)
      : kind(kind), message(std::move(message)), blame(blame) {}

  Kind kind;
  std::string message;  // the cause's text (empty for InvalidFormat and InvalidDeviceId)
  Blame blame;

  // The access layer's failure, blamed by its source and SQLite's code.
  static ClientStoreError db(const platform::sqlite::Error& error);
  // A value of the data that the store can't take, or a stored row that isn't as it must be.
  static ClientStoreError refused(std::string message) { return {Kind::Db, std::move(message), Blame::Data}; }
  static ClientStoreError io(std::string message) { return {Kind::Io, std::move(message), Blame::Store}; }
  static ClientStoreError migrate(std::string message) { return {Kind::Migrate, std::move(message), Blame::Store}; }
  static ClientStoreError json(std::string message) { return {Kind::Json, std::move(message), Blame::Data}; }
  static ClientStoreError phone_number(std::string message) {
    return {Kind::PhoneNumber, std::move(message), Blame::Data};
  }
  static ClientStoreError invalid_format() { return {Kind::InvalidFormat, {}, Blame::Data}; }
  static ClientStoreError invalid_device_id() { return {Kind::InvalidDeviceId, {}, Blame::Data}; }
  static ClientStoreError protocol(const platform::signal::SignalError& error) {
    return {Kind::Protocol, error.text(), error.store_failure ? Blame::Store : Blame::Data};
  }

  // The display text: the kind's fixed text, or the cause's own text.
  std::string text() const;
  // The database itself failed: the same work may succeed later, unlike a refusal of the data.
  bool is_storage_failure() const { return blame == Blame::Store; }
  bool operator==(const ClientStoreError&) const = default;
};

// Whose failure an access layer's failure is. The caller's own (a row that isn't there, a column
// that does not decode) and SQLite's refusals of the data (too big, a constraint, a mismatched
// type) are the data's; every other code SQLite gives is the store's. A code not known here is
// logged once where it is met and counted as the store's.
ClientStoreError::Blame blame_of(const platform::sqlite::Error& error);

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
