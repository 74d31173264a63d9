#pragma once
// The database work of each request kind, one family per file. They run on the database's
// worker thread, with the connection to themselves for the whole request.

#include "core/store/profile.hpp"
#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// profile_requests.cpp
StoreResult<void> db_claim_profile(platform::sqlite::Connection& connection, StoreProfile profile);

}  // namespace ovla::core
