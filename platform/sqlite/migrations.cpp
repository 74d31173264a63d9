/*
 * Brings a database up to the program's list of schema changes and stops at the first problem.
 * migrate() checks the list itself, loads the recorded versions, compares them with the list, and
 * applies what is missing last, so a bad list or an unexpected record is reported before any
 * migration runs. A migration and its record commit together, so a new call after a failure
 * carries on with the one that failed.
 */
#include "platform/sqlite/migrations.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <map>

namespace platform::sqlite {

std::string MigrationError::text() const {
  std::string version = std::to_string(this->version);
  switch (kind) {
    case MigrationError::Kind::InvalidList: return "migration " + version + " is out of order in the program's list";
    // Names no version: bookkeeping_error() sets 0, as no single migration is at fault.
    case MigrationError::Kind::Bookkeeping: return "reading the applied migrations: " + cause.text();
    case MigrationError::Kind::UnknownVersion:
      return "the database records migration " + version + ", which this program doesn't know";
    case MigrationError::Kind::ChecksumMismatch:
      return "migration " + version + " (" + description + ") was applied from a different text";
    case MigrationError::Kind::Failed: return "migration " + version + " (" + description + "): " + cause.text();
  }
  // Serves a kind outside the enumerators; with no default in the switch, the compiler can warn
  // when a new kind has no case.
  return "migration " + version;
}

// On OpenSSL's block functions, marked deprecated in favour of EVP: the first EVP digest of a process
// initialises the library (its configuration file, the providers and their algorithm tables), which
// took 5 to 40 ms of every start as the history database was opened.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Checksum migration_checksum(std::string_view sql) {
  Checksum digest{};
  // OpenSSL uses the SHA-512 context for SHA-384 as well. SHA384_Final writes 48 bytes, exactly
  // the size of Checksum.
  SHA512_CTX context;
  SHA384_Init(&context);
  SHA384_Update(&context, sql.data(), sql.size());
  SHA384_Final(digest.data(), &context);
  return digest;
}
#pragma GCC diagnostic pop

namespace {

std::unexpected<MigrationError> bookkeeping_error(Error cause) {
  return std::unexpected(MigrationError{MigrationError::Kind::Bookkeeping, 0, {}, std::move(cause)});
}

std::unexpected<MigrationError> failed(const Migration& m, Error cause) {
  return std::unexpected(
      MigrationError{MigrationError::Kind::Failed, m.version, std::string(m.description), std::move(cause)});
}

// version -> checksum of what the database records.
std::expected<std::map<std::int64_t, Blob>, Error> applied_versions(Connection& connection) {
  // On a new database this leaves an empty table, so the map comes back empty and the whole list
  // counts as pending.
  auto created = connection.execute(
      "CREATE TABLE IF NOT EXISTS _migrations ("
      "version INTEGER PRIMARY KEY, "
      "description TEXT NOT NULL, "
      "checksum BLOB NOT NULL"
      ") STRICT");
  if (!created) return std::unexpected(created.error());
  auto stmt = connection.prepare_uncached("SELECT version, checksum FROM _migrations ORDER BY version");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<std::int64_t, Blob> applied;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // The fallbacks only unwrap the optionals: in a table made by the statement above neither
    // column can be NULL.
    applied.emplace(stmt->read_int(0).value_or(0), stmt->read_blob(1).value_or(Blob{}));
  }
  return applied;
}

std::expected<void, Error> apply(Connection& connection, const Migration& m) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(tx.error());
  // An error returned from here on destroys tx uncommitted, which rolls back the schema change
  // together with its record.
  if (auto r = m.apply ? m.apply(connection) : connection.execute(m.sql); !r) return r;
  auto record =
      connection.prepare_uncached("INSERT INTO _migrations (version, description, checksum) VALUES (?1, ?2, ?3)");
  if (!record) return std::unexpected(record.error());
  Checksum checksum = migration_checksum(m.sql);
  record->bind(1, m.version).bind(2, m.description).bind(3, std::span<const std::uint8_t>(checksum));
  if (auto r = record->run(); !r) return r;
  return tx->commit();
}

}  // namespace

std::expected<std::vector<std::int64_t>, MigrationError> migrate(Connection& connection,
                                                                 std::span<const Migration> migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    // Comparing neighbours also rules out duplicates: 1, 2, 2 fails at the third entry. Gaps are
    // allowed, so 1, 5 passes.
    bool ordered = migrations[i].version > 0 && (i == 0 || migrations[i - 1].version < migrations[i].version);
    if (!ordered) {
      return std::unexpected(MigrationError{
          MigrationError::Kind::InvalidList, migrations[i].version, std::string(migrations[i].description), {}});
    }
  }

  auto applied = applied_versions(connection);
  if (!applied) return bookkeeping_error(applied.error());

  for (const auto& [version, checksum] : *applied) {
    auto known =
        std::find_if(migrations.begin(), migrations.end(), [&](const Migration& m) { return m.version == version; });
    if (known == migrations.end()) {
      return std::unexpected(MigrationError{MigrationError::Kind::UnknownVersion, version, {}, {}});
    }
    Checksum expected = migration_checksum(known->sql);
    // With both ends given, the lengths are compared too: a recorded blob that isn't 48 bytes long
    // is a mismatch, not a read past its end.
    if (!std::equal(checksum.begin(), checksum.end(), expected.begin(), expected.end())) {
      return std::unexpected(
          MigrationError{MigrationError::Kind::ChecksumMismatch, version, std::string(known->description), {}});
    }
  }

  std::vector<std::int64_t> done;
  for (const auto& m : migrations) {
    // Looks at each version by itself, not at the highest one recorded: with 1 and 3 recorded and
    // 1, 2, 3 in the list, 2 is applied now.
    if (applied->contains(m.version)) continue;
    // Migrations applied earlier in this loop stay committed, but the error is returned in place
    // of their versions.
    if (auto r = apply(connection, m); !r) return failed(m, r.error());
    done.push_back(m.version);
  }
  return done;
}

}  // namespace platform::sqlite
