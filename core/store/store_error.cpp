/*
 * Puts the store's errors into words and sorts them by what they mean for the caller: whether the
 * storage failed, and whether the disk is full. Each function visits the error's kind with one
 * lambda per alternative and no catch-all, so a new alternative doesn't compile until every visit
 * handles it.
 */
#include "core/store/store_error.hpp"

#include "platform/base/overloaded.hpp"

namespace ovla::core {

using platform::base::overloaded;

std::string ProfileRefusal::text() const {
  using R = ProfileRefusal;
  // std::visit needs the same return type from every lambda, hence the explicit std::string around
  // the plain literals.
  return std::visit(
      overloaded{
          [](const R::DemoDatabase&) { return std::string("this is a demo database: run `ovla demo` to use it"); },
          [](const R::SignalDatabase&) {
            return std::string("this database belongs to a Signal account; `ovla demo` never opens it");
          },
          [](const R::UnmarkedHistory&) {
            return std::string(
                "this database already has history and isn't marked as a demo database; `ovla demo` never opens it");
          },
          [](const R::Unknown& u) {
            return "this database is marked as `" + u.mark + "`, which this version of ovla doesn't know";
          },
      },
      kind);
}

std::string StoreError::text() const {
  using E = StoreError;
  // A profile refusal goes out without a prefix because its text is already a full sentence for
  // the user.
  return std::visit(overloaded{
                        [](const E::Database& e) { return "database error: " + e.error.text(); },
                        [](const E::Migration& e) { return "database migration failed: " + e.error.text(); },
                        [](const E::Io& e) { return "could not prepare the database file: " + e.error.message(); },
                        [](const E::Corrupt& e) { return "corrupt value in the database: " + e.name; },
                        [](const E::OutOfRange& e) { return "value out of range: " + e.name; },
                        [](const E::Closed&) { return std::string("the store is closed"); },
                        [](const E::Profile& e) { return e.refusal.text(); },
                    },
                    kind);
}

bool StoreError::is_storage_failure() const {
  using E = StoreError;
  // False is left for errors about a value: Corrupt, OutOfRange and database errors whose fault is
  // Data. Closed and Profile count as failures too, since they concern the whole store and not one
  // value.
  return std::visit(overloaded{
                        [](const E::Database& e) { return e.error.fault() != platform::sqlite::Error::Fault::Data; },
                        [](const E::Migration&) { return true; },
                        [](const E::Io&) { return true; },
                        [](const E::Corrupt&) { return false; },
                        [](const E::OutOfRange&) { return false; },
                        [](const E::Closed&) { return true; },
                        [](const E::Profile&) { return true; },
                    },
                    kind);
}

bool StoreError::is_disk_full() const {
  using E = StoreError;
  constexpr int sqlite_full = 13;  // SQLITE_FULL
  // A full disk can show up in a statement, in a migration or while the file is prepared, so all
  // three are checked. SQLite's extended codes keep the primary code in the low byte: 778 is 3 *
  // 256 + 10, an I/O error and not a full disk.
  return std::visit(overloaded{
                        [](const E::Database& e) { return e.error.primary_code() == sqlite_full; },
                        [](const E::Migration& e) { return e.error.cause.primary_code() == sqlite_full; },
                        [](const E::Io& e) { return e.error == std::errc::no_space_on_device; },
                        [](const E::Corrupt&) { return false; },
                        [](const E::OutOfRange&) { return false; },
                        [](const E::Closed&) { return false; },
                        [](const E::Profile&) { return false; },
                    },
                    kind);
}

}  // namespace ovla::core
