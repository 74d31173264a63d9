#pragma once
// StoreError: the one error type of the history store, with a fixed display text per variant.

#include <string>
#include <system_error>
#include <variant>

#include "platform/sqlite/error.hpp"
#include "platform/sqlite/migrations.hpp"

namespace ovla::core {

// Why an open refused a database for the running profile.
struct ProfileRefusal {
  struct DemoDatabase {
    bool operator==(const DemoDatabase&) const = default;
  };
  struct SignalDatabase {
    bool operator==(const SignalDatabase&) const = default;
  };
  struct UnmarkedHistory {
    bool operator==(const UnmarkedHistory&) const = default;
  };
  struct Unknown {
    std::string mark;  // the mark found
    bool operator==(const Unknown&) const = default;
  };

  std::variant<DemoDatabase, SignalDatabase, UnmarkedHistory, Unknown> kind;

  // The display text, e.g. "this is a demo database: run `ovla demo` to use it".
  std::string text() const;
  bool operator==(const ProfileRefusal&) const = default;
};

struct StoreError {
  struct Database {
    platform::sqlite::Error error;
  };
  struct Migration {
    platform::sqlite::MigrationError error;
  };
  struct Io {
    std::error_code error;
  };
  // A stored value that cannot be read into the model; `name` is the value's fixed name.
  struct Corrupt {
    std::string name;
  };
  // An argument the database cannot store; `name` is the argument's fixed name.
  struct OutOfRange {
    std::string name;
  };
  struct Closed {};
  struct Profile {
    ProfileRefusal refusal;
  };

  std::variant<Database, Migration, Io, Corrupt, OutOfRange, Closed, Profile> kind;

  static StoreError database(platform::sqlite::Error error) { return {Database{std::move(error)}}; }
  static StoreError migration(platform::sqlite::MigrationError error) { return {Migration{std::move(error)}}; }
  static StoreError io(std::error_code error) { return {Io{error}}; }
  static StoreError corrupt(std::string name) { return {Corrupt{std::move(name)}}; }
  static StoreError out_of_range(std::string name) { return {OutOfRange{std::move(name)}}; }
  static StoreError closed() { return {Closed{}}; }
  static StoreError profile(ProfileRefusal refusal) { return {Profile{std::move(refusal)}}; }

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // Whether the database itself failed (full, I/O, busy, read-only, closed, ...): the same write may
  // succeed later. Otherwise what was written is at fault (a value out of range or refused by the
  // schema, a stored value it depends on that does not read): the same write fails the same way
  // every time.
  bool is_storage_failure() const;
  // Whether the database failed because its disk is full.
  bool is_disk_full() const;

  // "database error: …", "database migration failed: …", "could not prepare the database file: …",
  // "corrupt value in the database: …", "value out of range: …", "the store is closed", or the
  // profile refusal's text.
  std::string text() const;
};

}  // namespace ovla::core
