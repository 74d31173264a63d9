/*
 * Links this device to an existing account and leaves the store holding the identity keys, the
 * keys derived from the account and the registration record. The provisioning exchange runs as a
 * spawned task and reports its steps over a channel, while the linking function receives them,
 * hands the URL to its caller and waits for the account data. Both sides meet at the join, and
 * only then are results judged and written. The order matters: the old registration is cleared
 * first and the new record is saved last, so a failure in between leaves no registration that
 * looks complete.
 */
#include "client/link.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "client-store/protocol_store.hpp"
#include "client-store/sql.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "service/account/link.hpp"
#include "service/account/link_device.hpp"
#include "service/http/client.hpp"
#include "service/ids/ids.hpp"

namespace quarnet {
namespace rt = platform::runtime;
namespace sig = platform::signal;
using K = ClientManagerError::Kind;

namespace {

constexpr std::string_view linking_target = "quarnet::manager::linking";

rt::Task<std::expected<void, ClientManagerError>> identity_key_pair_save(ClientStore& store, std::string key,
                                                                         const sig::IdentityKeyPair& pair) {
  // The job owns the key name and the serialized bytes, since it runs inside the store and the
  // views bound to the statement must stay valid there. Replacing the row lets a new link
  // overwrite the keys of an earlier one.
  auto job = [key = std::move(key), bytes = pair.serialize()](platform::sqlite::Connection& connection) {
    return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)", std::string_view(key),
                        std::span<const std::uint8_t>(bytes));
  };
  auto writing = store.run(std::move(job));
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(ClientManagerError::store(ClientStoreError::db(written.error())));
  co_return std::expected<void, ClientManagerError>{};
}

rt::Task<std::expected<void, ClientManagerError>> master_key_save(ClientStore& store,
                                                                  std::optional<std::array<std::uint8_t, 32>> key) {
  std::expected<std::int64_t, platform::sqlite::Error> written;
  if (key) {
    auto job = [bytes = *key](platform::sqlite::Connection& connection) {
      return sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES ('master_key', ?)",
                          std::span<const std::uint8_t>(bytes));
    };
    auto writing = store.run(std::move(job));
    written = co_await std::move(writing);
  } else {
    // No key means the row is deleted, not left alone. Otherwise the master key of a previously
    // linked account would survive under the new registration.
    auto job = [](platform::sqlite::Connection& connection) {
      return sql::execute(connection, "DELETE FROM kv WHERE key = 'master_key'");
    };
    auto writing = store.run(std::move(job));
    written = co_await std::move(writing);
  }
  if (!written) co_return std::unexpected(ClientManagerError::store(ClientStoreError::db(written.error())));
  co_return std::expected<void, ClientManagerError>{};
}

}  // namespace

std::string link_password_generate() {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 24) {
    std::uint32_t word = 0;
    sig::random_fill(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&word), sizeof word));
    // The top six bits give 0 to 63, but the alphabet has 62 characters, so 62 and 63 are dropped
    // and drawn again. Taking the remainder instead would favour the first two letters. For
    // example, 0x04000000 gives 1, which is 'B', while 0xF8000000 gives 62 and adds nothing.
    const std::uint32_t index = word >> 26;
    if (index < alphabet.size()) out += alphabet[index];
  }
  return out;
}

std::array<std::uint8_t, 32> master_key_from_entropy_pool(std::string_view pool) {
  // HKDF mixes this label into its output, so changing a single byte of it yields a different
  // master key from the same pool.
  static constexpr std::string_view info = "20240801_SIGNAL_SVR_MASTER_KEY";
  auto derived = sig::hkdf_sha256(sig::ByteView(reinterpret_cast<const std::uint8_t*>(pool.data()), pool.size()), {},
                                  sig::ByteView(reinterpret_cast<const std::uint8_t*>(info.data()), info.size()), 32);
  std::array<std::uint8_t, 32> key{};
  if (derived && derived->size() == key.size()) std::copy(derived->begin(), derived->end(), key.begin());
  return key;
}

std::expected<PhoneNumber, ClientManagerError> registration_phone_number(std::uint64_t e164) {
  auto parsed = brenik::phone_number_from_e164(e164);
  if (!parsed) {
    return std::unexpected(ClientManagerError::wrapping(K::PhoneNumberError,
                                                        std::string(brenik::phone_number_error_text(parsed.error()))));
  }
  PhoneNumber number;
  number.code = parsed->country_code;
  number.source = CountryCodeSource::Plus;
  // Leading zeros vanish when the digits become an integer, so they are counted first and kept
  // apart.
  std::uint64_t zeros = 0;
  while (zeros < parsed->national_number.size() && parsed->national_number[zeros] == '0') ++zeros;
  std::uint64_t national = 0;
  for (char digit : parsed->national_number) national = national * 10 + static_cast<std::uint64_t>(digit - '0');
  // The count of zeros goes into the top byte and the digits below it. "0123" gives one zero and
  // 123, stored as 123 + 2^56. An E.164 number has at most 15 digits, which stays under 2^56, so
  // the two parts don't overlap.
  number.national = national | (zeros << 56);
  return number;
}

rt::Task<std::expected<ClientManager, ClientManagerError>> manager_link_secondary_device(
    ClientStore store, brenik::ServiceConfiguration configuration, brenik::ServiceEnvironment environment,
    std::string device_name, rt::OneshotSender<std::string> url_slot) {
  using Result = std::expected<ClientManager, ClientManagerError>;
  // 1. No registration from here until the record is written again.
  auto clearing = store.clear_registration();
  if (auto cleared = co_await std::move(clearing); !cleared)
    co_return std::unexpected(ClientManagerError::store(cleared.error()));

  // 2, 3, 4. The password, the service client without credentials, the step channel.
  std::string password = link_password_generate();
  brenik::ServiceClient push_service = brenik::service_client_create(configuration, environment, std::nullopt);
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  auto [steps_tx, steps_rx] = rt::bounded_channel<brenik::LinkProgress>(executor, 1);
  // Held in an optional so that the receiving end can be closed before the join, rather than when
  // the function returns.
  std::optional<rt::Receiver<brenik::LinkProgress>> steps(std::move(steps_rx));

  // 5A. The provisioning exchange, beside the step reception below.
  auto aci_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Aci);
  auto pni_store = std::make_shared<ClientProtocolStore>(store, StoreIdentity::Pni);
  // The task gets its own copies of the password and the device name, because both go into the
  // registration record later. The protocol stores are shared pointers, as the exchange takes them
  // by reference and they must live as long as it runs.
  auto provisioning =
      rt::spawn(executor,
                [push_service, tx = std::move(steps_tx), aci_store, pni_store, password,
                 device_name]() mutable -> rt::Task<std::expected<void, brenik::ProvisioningError>> {
                  auto linking = brenik::link_secondary_device(std::move(push_service), std::move(tx), *aci_store,
                                                               *pni_store, std::move(password), std::move(device_name));
                  co_return co_await std::move(linking);
                });

  // 5B. The steps: the URL (handed to the caller), then the account.
  std::optional<brenik::LinkedDeviceData> account;
  // A failure while receiving is kept here instead of being returned at once: the task still has
  // to be joined, and its own error takes precedence.
  std::optional<ClientManagerError> reception_error;
  {
    // The sender is moved into this block so that, when no URL arrives, it is dropped before the
    // join below and not at the end of the function.
    std::optional<rt::OneshotSender<std::string>> slot(std::move(url_slot));
    auto first_receiving = steps->recv();
    auto first = co_await std::move(first_receiving);
    // Null both when the channel closed without a step and when the first step is something other
    // than the URL.
    const brenik::ProvisioningUrl* url = first ? std::get_if<brenik::ProvisioningUrl>(&*first) : nullptr;
    if (!url) {
      reception_error = ClientManagerError::plain(K::LinkingError);
    } else {
      OVLA_DEBUG(linking_target, "generating qrcode from provisioning link", {"link", platform::log::redacted()});
      rt::OneshotSender<std::string> sender = std::move(*slot);
      slot.reset();
      // A send that fails means nobody can show the URL, so the second step isn't waited for.
      if (!sender.send(url->url)) {
        reception_error = ClientManagerError::plain(K::LinkingError);
      } else {
        auto second_receiving = steps->recv();
        auto second = co_await std::move(second_receiving);
        if (second && std::holds_alternative<brenik::Registered>(*second)) {
          account.emplace(std::move(std::get<brenik::Registered>(*second).data));
        } else {
          reception_error = ClientManagerError::plain(K::NoProvisioningMessageReceived);
        }
      }
    }
  }
  steps.reset();  // the exchange sees its channel closed if it still sends

  auto joining = provisioning.join();
  auto provisioned = co_await std::move(joining);
  // 6. The exchange's failure wins; a failed reception clears the store again.
  if (!provisioned) {
    // There are two layers of failure: the outer one means the task gave no result at all, the
    // inner one below is the exchange's own error.
    co_return std::unexpected(ClientManagerError::wrapping(K::ProvisioningError, "the provisioning task stopped"));
  }
  if (!*provisioned)
    co_return std::unexpected(ClientManagerError::wrapping(K::ProvisioningError, provisioned->error().text()));
  // Past this block the account is present, since every path that left it empty set
  // `reception_error`. The code below dereferences it on that ground.
  if (reception_error) {
    auto clearing_again = store.clear_registration();
    if (auto cleared = co_await std::move(clearing_again); !cleared)
      co_return std::unexpected(ClientManagerError::store(cleared.error()));
    co_return std::unexpected(std::move(*reception_error));
  }

  // 7. The registration record.
  auto phone = registration_phone_number(account->phone_number);
  // The number is converted before the first write of step 8, so one that doesn't parse fails the
  // link without leaving new keys from those writes behind.
  if (!phone) co_return std::unexpected(phone.error());
  RegistrationData registration;
  registration.signal_servers =
      environment == brenik::ServiceEnvironment::Staging ? SignalServers::Staging : SignalServers::Production;
  registration.device_name = device_name;
  registration.phone_number = *phone;
  registration.uuid = account->aci;
  registration.pni = account->pni;
  // Must be the very password given to the exchange above, not a newly generated one.
  registration.password = platform::log::Secret<std::string>(password);
  registration.device_id = account->device_id;
  registration.registration_id = account->registration_id;
  registration.pni_registration_id = account->pni_registration_id;
  registration.profile_key = platform::log::Secret<ProfileKey>(account->profile_key.expose());

  // 8. The writes, one after the other; the record last.
  auto aci_saving = identity_key_pair_save(store, "identity_keypair_aci", account->aci_identity_key_pair);
  if (auto saved = co_await std::move(aci_saving); !saved) co_return std::unexpected(saved.error());
  auto pni_saving = identity_key_pair_save(store, "identity_keypair_pni", account->pni_identity_key_pair);
  if (auto saved = co_await std::move(pni_saving); !saved) co_return std::unexpected(saved.error());
  std::optional<std::array<std::uint8_t, 32>> master_key;
  // Without an entropy pool the key stays empty, and master_key_save then removes any older one.
  if (account->account_entropy_pool) master_key = master_key_from_entropy_pool(account->account_entropy_pool->expose());
  auto master_saving = master_key_save(store, master_key);
  if (auto saved = co_await std::move(master_saving); !saved) co_return std::unexpected(saved.error());
  auto pool_saving = store.account_entropy_pool_store(account->account_entropy_pool);
  if (auto saved = co_await std::move(pool_saving); !saved)
    co_return std::unexpected(ClientManagerError::store(saved.error()));
  auto record_saving = store.save_registration(registration);
  if (auto saved = co_await std::move(record_saving); !saved)
    co_return std::unexpected(ClientManagerError::store(saved.error()));

  // 9, 10.
  OVLA_INFO(linking_target, fmt::format("successfully registered device aci={} pni={}", uuid_text(account->aci),
                                        uuid_text(account->pni)));
  // The store and the registration are moved out here, so this has to remain their last use.
  co_return Result(ClientManager(std::move(store), std::move(registration), std::move(configuration)));
}

}  // namespace quarnet
