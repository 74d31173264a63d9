// Linking a device to the mock's account through the provisioning socket, and keeping its
// pre-keys stocked and consistent on the service.

#include <gtest/gtest.h>

#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/log/capture.hpp"
#include "platform/runtime/channel.hpp"
#include "service/account/link_device.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik::testing {
namespace {

using platform::runtime::Task;

// Runs a task on a fresh loop until nothing is left to do (sockets it opened have closed).
template <class T>
T run_loop(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  auto body = [&]() -> Task<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

class AccountMock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mock = new MockService(); }
  static void TearDownTestSuite() {
    delete mock;
    mock = nullptr;
  }
  static MockService* mock;

  // Runs f(manager) with an account manager over the account's identified socket.
  template <class F>
  auto with_manager(LinkedAccount& account, F f) {
    auto body = [&]() -> Task<decltype(f(std::declval<AccountManager&>()).await_resume())> {
      auto connecting =
          push_service_ws_connect(mock->client(), "/v1/websocket/", "/v1/keepalive", {}, account.credentials);
      auto socket = co_await std::move(connecting);
      EXPECT_TRUE(socket) << (socket ? "" : socket.error().text());
      auto manager = account_manager_create(mock->client(), std::move(*socket));
      auto work = f(manager);
      co_return co_await std::move(work);
    };
    return run_loop(body());
  }
};
MockService* AccountMock::mock = nullptr;

TEST_F(AccountMock, LinksADeviceAndStoresWhatItNeeds) {
  ASSERT_TRUE(mock->ok());
  platform::log::LogCapture logged;
  auto linked = link_account(*mock);
  ASSERT_TRUE(linked) << linked.error();
  auto& account = **linked;

  // The service knows the new device under the account's ACI.
  EXPECT_EQ(uuid_text(account.aci), mock->info()["aci"].get<std::string>());
  EXPECT_GE(account.device_id, 2);
  EXPECT_LE(account.device_id, 127);
  EXPECT_NE(account.pni, Uuid{});
  auto devices = mock->call("account_devices");
  bool found = false;
  for (const auto& d : devices) found = found || d["deviceId"].get<int>() == account.device_id;
  EXPECT_TRUE(found) << devices.dump();

  // The URL the primary scanned, the pipe's end, and the uploads of both identities.
  // The refresh after linking uploads the last-resort key linking made, for each identity.
  EXPECT_TRUE(logged.contains("Uploading pre-keys: 100 one-time, 100 PQ, 1 PQ last resort"));
  for (const char* kind : {"ACI", "PNI"}) {
    auto counts = mock->call("account_pre_key_counts", {{"deviceId", account.device_id}, {"kind", kind}});
    EXPECT_EQ(counts["count"], 100) << kind;
    EXPECT_EQ(counts["pqCount"], 100) << kind;
  }

  // Stored: the registration, both identity key pairs and the pre-keys of both identities.
  auto registration = run_loop(account.store.load_registration());
  ASSERT_TRUE(registration && *registration);
  EXPECT_EQ((*registration)->uuid, account.aci);
  EXPECT_EQ((*registration)->device_id, account.device_id);
  auto aci = account.aci_store();
  auto pni = account.pni_store();
  auto aci_identity = run_loop(aci.get_identity_key_pair());
  ASSERT_TRUE(aci_identity);
  EXPECT_EQ(aci_identity->public_key(), account.aci_identity.public_key());
  EXPECT_TRUE(run_loop(pni.get_identity_key_pair()));
  EXPECT_EQ(*run_loop(aci.max_last_resort_kyber_pre_key_id()), 2u);  // made while linking
  EXPECT_EQ(*run_loop(pni.signed_pre_key_count()), 2u);              // linking's and the refresh's
  EXPECT_EQ(*run_loop(aci.next_pre_key_id()), 102u);

  // The service's copy is consistent: a second refresh sends nothing.
  logged.clear();
  auto again = with_manager(
      account, [&](AccountManager& manager) { return update_pre_key_bundle(manager, aci, ServiceIdKind::Aci, true); });
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(logged.contains("Available keys sufficient"));
  EXPECT_FALSE(logged.contains("Uploading pre-keys"));
}

TEST_F(AccountMock, RefreshesWhenKeysRunLowAndRecoversFromAMismatchOnce) {
  ASSERT_TRUE(mock->ok());
  auto linked = link_account(*mock);
  ASSERT_TRUE(linked) << linked.error();
  auto& account = **linked;
  auto aci = account.aci_store();

  // Peers took 95 of the one-time keys: a refresh tops them up.
  mock->call("account_take_pre_keys", {{"deviceId", account.device_id}, {"kind", "ACI"}, {"n", 95}});
  platform::log::LogCapture logged;
  auto refreshed = with_manager(
      account, [&](AccountManager& manager) { return update_pre_key_bundle(manager, aci, ServiceIdKind::Aci, true); });
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_TRUE(logged.contains("Uploading pre-keys: 100 one-time, 100 PQ, 1 PQ last resort"));
  auto counts = mock->call("account_pre_key_counts", {{"deviceId", account.device_id}, {"kind", "ACI"}});
  EXPECT_GE(counts["count"].get<int>(), 100);

  // The service's signed pre-key differs from ours: one refresh, one check after it, consistent.
  mock->call("account_break_key_check", {{"deviceId", account.device_id}, {"kind", "ACI"}});
  auto before = mock->call("account_key_checks");
  logged.clear();
  auto recovered = with_manager(
      account, [&](AccountManager& manager) { return update_pre_key_bundle(manager, aci, ServiceIdKind::Aci, true); });
  ASSERT_TRUE(recovered) << recovered.error().text();
  EXPECT_TRUE(logged.contains("Last resort pre-keys are not up to date; refreshing."));
  for (const auto& event : logged.events()) {
    EXPECT_FALSE(event.level == platform::log::Level::Error && event.target == "brenik::account_manager") << event.line;
  }
  auto after = mock->call("account_key_checks");
  EXPECT_EQ(after["total"].get<int>() - before["total"].get<int>(), 2);
  EXPECT_EQ(after["mismatched"].get<int>() - before["mismatched"].get<int>(), 1);
  auto checked =
      with_manager(account, [&](AccountManager& manager) { return check_pre_keys(manager, aci, ServiceIdKind::Aci); });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(*checked);
}

TEST_F(AccountMock, ProvisioningSocketClosedAfterTheUrlIsMissingMessage) {
  ASSERT_TRUE(mock->ok());
  auto dir = std::filesystem::temp_directory_path() / ("ovla-account-mock-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = run_loop(quarnet::ClientStore::open(dir / "quarnet.db"));
  ASSERT_TRUE(opened);
  quarnet::ClientStore store = std::move(*opened);
  quarnet::ClientProtocolStore aci(store, quarnet::StoreIdentity::Aci);
  quarnet::ClientProtocolStore pni(store, quarnet::StoreIdentity::Pni);

  std::optional<std::expected<void, ProvisioningError>> linked;
  std::vector<std::string> urls;
  std::future<nlohmann::json> closed;
  {
    boost::asio::io_context io;
    auto [tx, rx] = platform::runtime::bounded_channel<LinkProgress>(io.get_executor(), 1);
    auto link = [&, tx = std::move(tx)]() mutable -> Task<void> {
      auto linking = link_secondary_device(mock->client(), std::move(tx), aci, pni, "password", "name");
      linked = co_await std::move(linking);
    };
    auto read = [&, rx = std::move(rx)]() mutable -> Task<void> {
      for (;;) {
        auto receiving = rx.recv();
        auto item = co_await std::move(receiving);
        if (!item) break;
        if (auto* url = std::get_if<ProvisioningUrl>(&*item)) {
          urls.push_back(url->url);
          // The service closes the socket instead of sending the phone's message.
          closed = std::async(std::launch::async, [] { return mock->call("ws_close", {{"code", 1000}}); });
        }
      }
    };
    boost::asio::co_spawn(io, link(), boost::asio::detached);
    boost::asio::co_spawn(io, read(), boost::asio::detached);
    io.run();
  }
  if (closed.valid()) closed.wait();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls[0].starts_with("sgnl://linkdevice?uuid=")) << urls[0];
  EXPECT_NE(urls[0].find("&pub_key=B"), std::string::npos) << urls[0];  // 0x05 and the key
  ASSERT_TRUE(linked);
  ASSERT_FALSE(*linked);
  EXPECT_EQ(linked->error().text(), "no provisioning message received");
  EXPECT_EQ(*run_loop(aci.signed_pre_key_count()), 0u);  // nothing made before the message
  (void)run_loop(store.close());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace brenik::testing
