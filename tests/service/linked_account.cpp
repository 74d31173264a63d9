/*
 * Links a throwaway secondary device to the mock's account and hands it back as a LinkedAccount
 * that owns its folder and open store. link_account opens the store, runs the linking coroutine
 * beside a reader of its progress, then copies the device data into the account and into the
 * store, and last uploads pre-keys if asked. Single store calls each go through run_task on a loop
 * of their own, while linking and the pre-key refresh run on a loop local to their block. Every
 * failure comes back as text naming the step, with the folder removed on the way out.
 */
#include "tests/service/linked_account.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "client-store/sql.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/signal/random.hpp"
#include "service/account/link_device.hpp"

namespace brenik::testing {

namespace signal = platform::signal;
using platform::runtime::Task;

namespace {

// 24 characters drawn uniformly from A-Z, a-z and 0-9.
std::string password_generate() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 24) {
    std::uint8_t byte = 0;
    signal::random_fill(std::span<std::uint8_t>(&byte, 1));
    // 248 is 4 × 62, so bytes 0 to 247 hit each character exactly four times (247 % 62 is 61, the
    // '9'). Bytes 248 to 255 are drawn again, since keeping them would favour 'A' to 'H'.
    if (byte < 248) out += alphabet[byte % 62];
  }
  return out;
}

// Runs a task on the caller's loop instead of a fresh one, so objects tied to that loop can be
// destroyed before it. The loop isn't restarted here, so it must not have run out of work earlier.
template <class T>
T run_on(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  // The captures live in the lambda object, not in the coroutine, so it has a name and stays alive
  // until run() returns.
  auto body = [&]() -> Task<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  // After an exception the result is empty, so this has to come before it is dereferenced.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// Packs the national number into 64 bits: the value in the low 56, the count of leading zeros in
// the top byte. "0123" becomes 123 | (1 << 56), which keeps the zero that stoull drops. A number
// that doesn't parse gives a default PhoneNumber.
quarnet::PhoneNumber stored_phone_number(std::uint64_t e164) {
  quarnet::PhoneNumber number;
  auto parsed = phone_number_from_e164(e164);
  if (!parsed) return number;
  number.code = parsed->country_code;
  number.source = quarnet::CountryCodeSource::Plus;
  std::uint64_t zeros = 0;
  while (zeros < parsed->national_number.size() && parsed->national_number[zeros] == '0') ++zeros;
  // stoull throws on an empty string, hence the "0".
  number.national = std::stoull(parsed->national_number.empty() ? "0" : parsed->national_number) | (zeros << 56);
  return number;
}

}  // namespace

// The store is closed before its files are deleted. Failures of either step are dropped, and the
// error_code overload keeps remove_all from throwing out of a destructor.
LinkedAccount::~LinkedAccount() {
  auto closing = store.close();
  (void)run_task(std::move(closing));
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

std::expected<std::unique_ptr<LinkedAccount>, std::string> link_account(MockService& mock, LinkOptions options) {
  // mkdtemp overwrites the X's in place, so the string has to be writable and names the folder
  // only after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "ovla-linked-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("no temporary folder"));
  std::filesystem::path directory = pattern;
  auto opened = run_task(quarnet::ClientStore::open(directory / "quarnet.db"));
  if (!opened) {
    std::filesystem::remove_all(directory);
    return std::unexpected("client store: " + opened.error().text());
  }
  quarnet::ClientStore store = std::move(*opened);
  quarnet::ClientProtocolStore aci_store(store, quarnet::StoreIdentity::Aci);
  quarnet::ClientProtocolStore pni_store(store, quarnet::StoreIdentity::Pni);
  std::string password = password_generate();

  // Linking, with the primary device scanning the URL on another thread so the loop stays free to
  // answer the provisioning socket.
  std::optional<LinkedDeviceData> data;
  std::future<nlohmann::json> scanned;
  // The outer optional tells whether the linking coroutine ran to its end, the inner expected how
  // it ended. It stays empty if the coroutine throws, because detached drops the exception.
  std::optional<std::expected<void, ProvisioningError>> linked;
  {
    // Declared first in the block, so that it outlives the channel and both coroutines' lambdas.
    boost::asio::io_context io;
    auto [progress, progress_rx] = platform::runtime::bounded_channel<LinkProgress>(io.get_executor(), 1);
    auto link = [&, tx = std::move(progress)]() mutable -> Task<void> {
      auto linking =
          link_secondary_device(mock.client(), std::move(tx), aci_store, pni_store, password, options.device_name);
      linked = co_await std::move(linking);
    };
    auto read = [&, rx = std::move(progress_rx)]() mutable -> Task<void> {
      for (;;) {
        auto receiving = rx.recv();
        auto item = co_await std::move(receiving);
        if (!item) break;
        if (auto* url = std::get_if<ProvisioningUrl>(&*item)) {
          // The future is kept outside the loop because one from std::async blocks in its
          // destructor; discarding it here would stall the loop until the primary had answered.
          // The URL is copied, as the item is gone after this round.
          scanned = std::async(std::launch::async, [&mock, text = url->url] {
            return mock.call("account_link_primary", {{"url", text}});
          });
        } else {
          data.emplace(std::move(std::get<Registered>(*item).data));
        }
      }
    };
    boost::asio::co_spawn(io, link(), boost::asio::detached);
    boost::asio::co_spawn(io, read(), boost::asio::detached);
    io.run();
  }
  // The thread uses the mock by reference, so it must end before this function goes on. Its result
  // isn't read: a failed call has already failed the test. Without a URL there is no thread and
  // the future is invalid.
  if (scanned.valid()) scanned.wait();
  // For failures before a LinkedAccount exists, when nothing else would close the store or remove
  // the folder.
  auto fail = [&](std::string why) -> std::expected<std::unique_ptr<LinkedAccount>, std::string> {
    (void)run_task(store.close());
    std::filesystem::remove_all(directory);
    return std::unexpected(std::move(why));
  };
  if (!linked) return fail("linking did not finish");
  if (!*linked) return fail("linking: " + linked->error().text());
  if (!data) return fail("linking sent no device data");

  // From here on an early return destroys the account, and its destructor does the cleaning up.
  // That needs the directory, so it is set at once: with an empty one the folder would stay
  // behind.
  auto account = std::make_unique<LinkedAccount>(store, data->aci_identity_key_pair, data->pni_identity_key_pair);
  account->directory = directory;
  account->aci = data->aci;
  account->pni = data->pni;
  account->device_id = data->device_id;
  account->password = password;
  account->phone_number = data->phone_number;
  account->registration_id = data->registration_id;
  account->pni_registration_id = data->pni_registration_id;
  account->profile_key = data->profile_key.expose();
  account->credentials.password = password;
  if (auto phone = phone_number_from_e164(data->phone_number)) account->credentials.phone_number = *phone;
  account->credentials.aci = data->aci;
  account->credentials.pni = data->pni;
  account->credentials.device_id = data->device_id;

  // What the program keeps of the link: the registration record and both identity key pairs.
  quarnet::RegistrationData registration;
  // The same environment that MockService::client passes to its clients.
  registration.signal_servers = quarnet::SignalServers::Staging;
  registration.device_name = options.device_name;
  registration.phone_number = stored_phone_number(data->phone_number);
  registration.uuid = data->aci;
  registration.pni = data->pni;
  registration.password = platform::log::Secret<std::string>(password);
  registration.device_id = data->device_id;
  registration.registration_id = data->registration_id;
  registration.pni_registration_id = data->pni_registration_id;
  registration.profile_key = platform::log::Secret<quarnet::ProfileKey>(data->profile_key.expose());
  auto saved = run_task(account->store.save_registration(registration));
  if (!saved) return std::unexpected("registration: " + saved.error().text());
  for (auto [key, pair] : {std::pair{"identity_keypair_aci", &data->aci_identity_key_pair},
                           std::pair{"identity_keypair_pni", &data->pni_identity_key_pair}}) {
    // The job owns the serialized bytes, because the span given to the statement only points at
    // them.
    auto job = [key, bytes = pair->serialize()](platform::sqlite::Connection& connection) {
      return quarnet::sql::execute(connection, "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)",
                                   std::string_view(key), std::span<const std::uint8_t>(bytes));
    };
    auto written = run_task(account->store.run(std::move(job)));
    if (!written) return std::unexpected(std::string("identity key: ") + written.error().message);
  }
  if (data->account_entropy_pool) {
    auto kept = run_task(account->store.account_entropy_pool_store(data->account_entropy_pool));
    if (!kept) return std::unexpected("account entropy pool: " + kept.error().text());
  }

  if (options.upload_pre_keys) {
    // Declared before the stores and the coroutine so that it is destroyed after them.
    boost::asio::io_context io;
    auto aci = account->aci_store();
    auto pni = account->pni_store();
    // Both refreshes share one socket and run in turn, ACI first; the first error ends the
    // coroutine, so PNI isn't tried after an ACI failure.
    auto refresh = [&]() -> Task<std::expected<void, std::string>> {
      auto connecting =
          push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, account->credentials);
      auto socket = co_await std::move(connecting);
      if (!socket) co_return std::unexpected("identified socket: " + socket.error().text());
      auto manager = account_manager_create(mock.client(), std::move(*socket));
      auto aci_refresh = update_pre_key_bundle(manager, aci, ServiceIdKind::Aci, true);
      auto aci_done = co_await std::move(aci_refresh);
      if (!aci_done) co_return std::unexpected("ACI pre-keys: " + aci_done.error().text());
      auto pni_refresh = update_pre_key_bundle(manager, pni, ServiceIdKind::Pni, true);
      auto pni_done = co_await std::move(pni_refresh);
      if (!pni_done) co_return std::unexpected("PNI pre-keys: " + pni_done.error().text());
      co_return std::expected<void, std::string>{};
    };
    auto refreshed = run_on(io, refresh());
    if (!refreshed) return std::unexpected(refreshed.error());
  }
  return account;
}

}  // namespace brenik::testing
