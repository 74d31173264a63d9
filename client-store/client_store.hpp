#pragma once
// quarnet.db: the Signal client layer's store. One connection served by the access layer's worker
// thread (every statement and every transaction runs there, one job at a time, so a transaction is
// never interleaved with another caller's statements), opened in WAL mode with synchronous FULL
// and foreign keys enforced, its migrations applied before any operation.
//
// Handles are cheap to copy and share the connection; the protocol stores (protocol_store.hpp)
// are made from a handle.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client-store/error.hpp"
#include "client-store/registration.hpp"
#include "platform/sqlite/database.hpp"

namespace quarnet {

template <class T>
using StoreResult = std::expected<T, ClientStoreError>;

class ClientStore {
 public:
  // Creates the file (mode 0600, never through a symbolic link) when it is missing, opens it and
  // runs the pending migrations.
  static boost::asio::awaitable<StoreResult<ClientStore>> open(std::filesystem::path path);
  // A handle to no database (a placeholder for a value to come); open() gives usable ones.
  ClientStore() = default;

  // Runs f(Connection&) on the store's worker thread (see platform::sqlite::Database::run).
  template <class F>
  auto run(F f) {
    return database_->run(std::move(f));
  }

  // Waits for the queued statements and closes the connection.
  boost::asio::awaitable<StoreResult<void>> close();

  // The value answered when a remote identity key differs from the stored one (always true).
  bool accept_changed_identity() const { return accept_changed_identity_; }

  // Account records in the kv table.
  boost::asio::awaitable<StoreResult<std::optional<RegistrationData>>> load_registration();
  boost::asio::awaitable<StoreResult<void>> save_registration(const RegistrationData& data);
  boost::asio::awaitable<bool> is_registered();
  // Forgets the registration and every protocol record of both identities in one transaction.
  boost::asio::awaitable<StoreResult<void>> clear_registration();
  // Keeps the 64-character pool, or removes a kept one when given none.
  boost::asio::awaitable<StoreResult<void>> account_entropy_pool_store(
      std::optional<platform::log::Secret<std::string>> pool);
  // The kept pool's bytes, or none.
  boost::asio::awaitable<StoreResult<std::optional<platform::log::Secret<std::string>>>> account_entropy_pool_load();
  // The account's sender certificate (serialized), kept between runs.
  boost::asio::awaitable<StoreResult<std::optional<std::vector<std::uint8_t>>>> sender_certificate_load();
  boost::asio::awaitable<StoreResult<void>> sender_certificate_store(std::vector<std::uint8_t> certificate);

 private:
  explicit ClientStore(std::shared_ptr<platform::sqlite::Database> database) : database_(std::move(database)) {}

  std::shared_ptr<platform::sqlite::Database> database_;
  bool accept_changed_identity_ = true;
};

}  // namespace quarnet
