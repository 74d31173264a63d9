// A person's profile under a profile key: from the store, or fetched, decrypted and stored.
#include "client-store/contents.hpp"
#include "client-store/sql.hpp"
#include "client/error.hpp"
#include "client/manager.hpp"
#include "service/envelope/profile_cipher.hpp"
#include "service/websocket/calls.hpp"

namespace quarnet {

namespace {

// Consumes its argument, moving the strings out. A profile decrypted without a name leaves
// `profile.name` empty rather than holding a name of blank parts.
Profile profile_from_decrypted(brenik::DecryptedProfile decrypted) {
  Profile profile;
  if (decrypted.name)
    profile.name = Profile::Name{std::move(decrypted.name->given_name), std::move(decrypted.name->family_name)};
  profile.about = std::move(decrypted.about);
  profile.about_emoji = std::move(decrypted.about_emoji);
  profile.avatar = std::move(decrypted.avatar);
  profile.unrestricted_unidentified_access = decrypted.unrestricted_unidentified_access;
  return profile;
}

// The key first, then the profile row; the profile is written only when the key was.
boost::asio::awaitable<StoreResult<void>> save_profile(ClientStore store, Uuid uuid, std::array<std::uint8_t, 32> key,
                                                       Profile profile) {
  ContentStore contents{store};
  auto keeping = contents.upsert_profile_key(uuid, key);
  auto kept = co_await std::move(keeping);
  if (!kept) co_return std::unexpected(kept.error());
  // Both stay empty when the profile has no name, so the row is still written, with neither part
  // given.
  std::optional<std::string> given;
  std::optional<std::string> family;
  if (profile.name) {
    given = profile.name->given_name;
    family = profile.name->family_name;
  }
  // The job holds its own copies of all it binds, so it does not depend on this coroutine's locals
  // while the store runs it.
  auto job = [uuid, given, family, profile](platform::sqlite::Connection& connection) {
    // The values are bound by position, seven for seven placeholders: a change to the table's
    // columns or their order must be matched here. REPLACE makes saving the same profile again
    // overwrite its row instead of failing on the conflict.
    return sql::execute(connection, "INSERT OR REPLACE INTO profiles VALUES (?, ?, ?, ?, ?, ?, ?)",
                        std::span<const std::uint8_t>(uuid), given, family, profile.about, profile.about_emoji,
                        profile.avatar, profile.unrestricted_unidentified_access);
  };
  auto written = co_await store.run(std::move(job));
  if (!written) co_return std::unexpected(ClientStoreError::db(written.error()));
  co_return StoreResult<void>{};
}

}  // namespace

platform::runtime::Task<std::expected<Profile, ClientManagerError>> ClientManager::retrieve_profile(
    Uuid uuid, std::array<std::uint8_t, 32> profile_key) {
  ClientStore kept_store = store();
  ContentStore contents{kept_store};
  auto reading = contents.profile(uuid, profile_key);
  auto stored = co_await std::move(reading);
  // Only a row that was read and found ends here. A failed read is treated like a missing row:
  // both go on to the fetch.
  if (stored && *stored) co_return std::move(**stored);

  auto opening = identified_websocket(false);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(socket.error());
  auto fetch = brenik::profile_fetch_ws(*socket, uuid, profile_key);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(manager_error_from_service(fetched.error()));
  auto decrypted = brenik::profile_cipher_decrypt(std::move(*fetched), profile_key);
  if (!decrypted) {
    co_return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::ProfileCipherError, decrypted.error().text()));
  }
  Profile profile = profile_from_decrypted(std::move(*decrypted));
  // Saves a copy, since `profile` is still to be returned. The write is waited for but its result
  // is dropped: a store failure does not cost the caller a profile already fetched and decrypted.
  auto saving = save_profile(kept_store, uuid, profile_key, profile);
  (void)co_await std::move(saving);
  co_return profile;
}

}  // namespace quarnet
