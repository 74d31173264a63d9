#pragma once
// Writing the protocol store changes of one decrypted message in one go, inside a transaction
// that may also hold other writes (the received content kept beside them). The changes are
// turned into rows on the caller's thread and written on the store's worker thread.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client-store/protocol_store.hpp"
#include "client-store/sql.hpp"

namespace quarnet {

struct ProtocolChangeRows {
  const char* identity = "aci";
  std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<std::uint8_t>>> kyber_uses;
  std::vector<std::int64_t> removed_pre_keys;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> identities;  // address name, key
  std::vector<std::tuple<std::string, std::int64_t, std::vector<std::uint8_t>>> sessions;
  std::vector<std::tuple<std::string, std::int64_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>>
      sender_keys;  // address name, device, distribution id, record
};

ProtocolChangeRows protocol_change_rows(StoreIdentity identity, const platform::signal::StoreChanges& changes);

struct ProtocolChangeOutcome {
  bool reused_base_key = false;                 // a last-resort post-quantum key was used again: nothing written
  std::vector<std::string> changed_identities;  // addresses whose stored identity key was replaced by another
};

// Writes the rows on `connection`, which must be inside a transaction (the caller's).
sql::SqlResult<ProtocolChangeOutcome> write_protocol_changes(platform::sqlite::Connection& connection,
                                                             const ProtocolChangeRows& rows);

// The library's view of an outcome: a reused key is the message's own fault; identity changes are
// logged as the store's single writes log them.
platform::signal::Result<void> protocol_change_result(const sql::SqlResult<ProtocolChangeOutcome>& outcome);

}  // namespace quarnet
