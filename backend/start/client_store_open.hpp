#pragma once
// Opening the client store (quarnet.db in the data directory) and asking whether this computer is
// linked: the file is made private (mode 0600) before SQLite touches it, then opened and migrated.

#include <expected>
#include <filesystem>

#include "backend/start/backend_error.hpp"
#include "client-store/client_store.hpp"
#include "client/manager.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/configuration.hpp"

namespace ovla::backend {

// The client store's file in a data directory.
std::filesystem::path client_store_path(const std::filesystem::path& data_dir);

// Whether a data directory has no client store at all: it has never been linked, and nothing need
// be made in it to say so. (Anything by that name, even a link or a folder, counts as there.)
bool client_store_absent(const std::filesystem::path& data_dir);

// Creates the file with mode 0600 when missing (never through a symbolic link, never truncating)
// and sets 0600 when its mode differs, on the blocking pool. Errors: the operating system's text.
platform::runtime::Task<std::expected<void, std::string>> client_store_make_private(std::filesystem::path path);

// Makes the file private, opens it and runs the migrations. Errors: Private, Store.
platform::runtime::Task<std::expected<quarnet::ClientStore, BackendError>> client_store_open(
    std::filesystem::path path);

// Whether the store holds a registration record that reads; a failed read counts as no.
platform::runtime::Task<bool> client_store_is_registered(quarnet::ClientStore store);

// The client manager of the registered device kept in `store`, talking to `service`. Errors:
// NotLinked (no record, or one that does not read), Store.
platform::runtime::Task<std::expected<quarnet::ClientManager, BackendError>> registered_manager_load(
    quarnet::ClientStore store, brenik::ServiceConfiguration service);

}  // namespace ovla::backend
