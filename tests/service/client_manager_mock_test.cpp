// The client manager of a device linked to the mock's account: sending to a contact and to a
// group (checked on the contacts' side), and receiving through the manager's receive stream.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client-store/tests/test_support.hpp"
#include "client-store/groups.hpp"
#include "client/manager.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/curve.hpp"
#include "service/websocket/request.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet {
namespace {

using brenik::testing::LinkedAccount;
using brenik::testing::MockService;
using platform::runtime::Task;
namespace proto = brenik::proto;

// Fixture for the tests below. SetUp links a device to the mock's account and builds the manager
// from the linked store; tests then drive the manager with coroutines on io, and check results
// through the mock's calls and by reading the store directly. Members are destroyed in reverse
// order, so the manager goes before the store it was built over, and both go before the mock.
class Manager : public ::testing::Test {
 protected:
  // First, so that it outlives the stores and sockets whose leftover work posts back to it.
  boost::asio::io_context io;
  MockService mock;
  std::unique_ptr<LinkedAccount> account;
  // Optional because a manager needs the store and registration that exist only once SetUp has
  // linked the account.
  std::optional<ClientManager> manager;

  // The order matters: the mock has to be up before linking, and linking gives the store from
  // which the registration is loaded. A failed ASSERT leaves SetUp early with the manager still
  // empty, and gtest then skips the test's body, so tests may dereference manager without checking
  // it.
  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    auto linked = brenik::testing::link_account(mock);
    ASSERT_TRUE(linked) << linked.error();
    account = std::move(*linked);
    auto configuration = mock.configuration();
    auto registration = testing::run(account->store.load_registration());
    // Two checks, as the load can fail, and can also succeed without finding a record.
    ASSERT_TRUE(registration && *registration);
    manager.emplace(account->store, **registration, configuration);
  }

  // Runs `body` on the fixture's io_context; a body still running after a minute is stopped and
  // fails the test instead of hanging it.
  template <class F>
  void run(F body) {
    // An EXPECT, so the caller carries on after a timeout. Whatever the body was to fill in may
    // then still be unset, which is why callers check their results again afterwards.
    EXPECT_TRUE(brenik::testing::run_until_done_within(io, std::move(body), std::chrono::seconds(60)))
        << "the test's work did not finish";
  }

  // A manager over the same store and record, with nothing in memory.
  ClientManager fresh_manager() {
    // Store, registration and configuration are the fixture manager's, so a certificate this
    // manager gives without asking the service must have come from the store.
    return ClientManager(account->store, manager->registration(), manager->configuration());
  }

  using CertificateResult = std::expected<platform::signal::SenderCertificate, ClientManagerError>;
  // The outer optional is empty when the task did not finish in time; the expected inside holds
  // the certificate or the manager's error. Callers therefore test both layers before they use the
  // value.
  std::optional<CertificateResult> certificate_of(ClientManager m) {
    std::optional<CertificateResult> result;
    run([&]() -> Task<void> {
      auto fetch = m.sender_certificate();
      result.emplace(co_await std::move(fetch));
    });
    return result;
  }

  // Reads the row straight from the store, past the manager, to show what was really kept. A
  // missing row fails the test and gives an empty vector, so the caller can still compare it.
  std::vector<std::uint8_t> stored_certificate() {
    auto row = testing::run(account->store.sender_certificate_load());
    EXPECT_TRUE(row && *row);
    return row && *row ? **row : std::vector<std::uint8_t>{};
  }

  // A running count, so tests take it beforehand and compare the difference.
  int certificate_requests() { return mock.call("client_cert_requests").get<int>(); }

  // Waits, on the loop, until `done` holds (checked every 10 ms).
  static Task<void> until(std::function<bool()> done) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    // The condition is checked before the first wait, so one that already holds costs no delay.
    // Waiting on a timer lets other work on the loop run in between, which the condition usually
    // depends on. There is no limit here: the minute in run is what ends a wait that never
    // succeeds.
    while (!done()) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  static proto::DataMessage text(std::string body) {
    proto::DataMessage message;
    message.body = std::move(body);
    return message;
  }
};

TEST_F(Manager, SendsToAContactAndKeepsWhatWasSent) {
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(alice["aci"].get<std::string>());
  // A fixed time in milliseconds, so that the stored message can be looked up below by the very
  // timestamp it was sent with.
  const std::uint64_t ts = 1'800'000'000'000;
  std::expected<void, ClientManagerError> sent;
  brenik::testing::run_until_done(io, [&]() -> Task<void> {
    auto send = manager->send_message(alice_id, text("hello alice"), ts);
    sent = co_await std::move(send);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  auto received = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(received["body"], "hello alice");
  EXPECT_EQ(received["source"], mock.info()["aci"]);
  // The message is filed under the conversation with alice, at the timestamp given to the send.
  // The lookup takes a signed time; the value is far below 2^63, so the cast keeps it.
  auto stored = testing::run(
      ContentStore{account->store}.thread_message(Thread::contact(alice_id), static_cast<std::int64_t>(ts)));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

TEST_F(Manager, SendsToEveryMemberOfAGroup) {
  mock.call("contact_create", {{"name", "alice"}});
  mock.call("contact_create", {{"name", "bob"}});
  auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice", "bob"}}});
  // The mock gives the master key as base64 text, while the manager wants the raw bytes in a
  // fixed-size array. The copy needs a decoded key no longer than that array.
  auto key_bytes = *brenik::base64_decode(group["masterKey"].get<std::string>());
  GroupMasterKey key{};
  std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
  std::expected<void, ClientManagerError> sent;
  brenik::testing::run_until_done(io, [&]() -> Task<void> {
    auto send = manager->send_message_to_group(key, text("hello team"), 1'800'000'000'001);
    sent = co_await std::move(send);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  for (const char* name : {"alice", "bob"}) {
    auto received = mock.call("next_message", {{"contact", name}});
    EXPECT_EQ(received["body"], "hello team") << name;
  }
}

TEST_F(Manager, ReceivesThroughItsStream) {
  mock.call("contact_create", {{"name", "alice"}});
  std::vector<std::string> bodies;
  brenik::testing::run_until_done(io, [&]() -> Task<void> {
    auto opening = manager->receive_messages();
    auto stream = co_await std::move(opening);
    EXPECT_TRUE(stream) << (stream ? "" : stream.error().text());
    // gtest's ASSERT macros use a plain return, which a coroutine can't contain, so the bodies
    // here use EXPECT and then co_return by hand.
    if (!stream) co_return;
    mock.call("send_text", {{"from", "alice"}, {"text", "hi there"}});
    // Items that are not data messages are passed over. A stream that ends gives an empty item and
    // breaks the loop, and the comparison after it then fails on the empty list instead of
    // waiting.
    while (bodies.empty()) {
      auto next = (*stream)->next();
      auto item = co_await std::move(next);
      if (!item) break;
      if (auto* content = std::get_if<receive_item::Content>(&*item)) {
        if (auto* data = std::get_if<proto::DataMessage>(&content->content->body))
          bodies.push_back(data->body.value_or(""));
      }
    }
  });
  EXPECT_EQ(bodies, std::vector<std::string>{"hi there"});
}

namespace sig = platform::signal;

// A sender certificate of our own signing (the store keeps whatever it is given) that expires at
// `expiration`.
std::vector<std::uint8_t> certificate_expiring(std::chrono::system_clock::time_point expiration) {
  // The root key signs the server certificate, and the server key signs the sender certificate.
  // All keys are new on every call, so two certificates differ in their bytes even for the same
  // expiry, and comparing serialized forms tells a kept one from another.
  auto root = sig::PrivateKey::generate();
  auto server_key = sig::PrivateKey::generate();
  auto server = sig::ServerCertificate::create(7, server_key.public_key(), root);
  auto identity = sig::PrivateKey::generate();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(expiration.time_since_epoch()).count();
  auto certificate =
      sig::SenderCertificate::create("00000000-0000-4000-8000-000000000001", std::nullopt, identity.public_key(),
                                     *sig::DeviceId::create(2), static_cast<std::uint64_t>(millis), server, server_key);
  return certificate.serialized();
}

TEST_F(Manager, SenderCertificateIsFetchedOnceKeptAndRenewedNearItsExpiry) {
  using std::chrono::minutes;
  // Taken once for all the cases. The times left are well away from the ten-minute limit (sixty
  // and five), so the seconds the test itself takes don't move a case to the other side.
  const auto now = std::chrono::system_clock::now();
  const int before = certificate_requests();

  // The first call fetches and keeps it in the store; later calls, in this manager or a new one
  // over the same store, take it from there.
  auto first = certificate_of(*manager);
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "");
  EXPECT_EQ((*first)->sender_uuid(), uuid_text(account->aci));
  EXPECT_EQ(certificate_requests(), before + 1);
  EXPECT_EQ(stored_certificate(), (*first)->serialized());
  auto again = certificate_of(*manager);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->serialized(), (*first)->serialized());
  // The same bytes from a manager with nothing in memory, with the request count still at one more
  // than before, show that the store supplied them.
  auto from_store = certificate_of(fresh_manager());
  ASSERT_TRUE(from_store && *from_store);
  EXPECT_EQ((*from_store)->serialized(), (*first)->serialized());
  EXPECT_EQ(certificate_requests(), before + 1);

  // A stored one with more than ten minutes left is used as it is; one with less is renewed, and
  // the renewal replaces the stored one.
  struct Case {
    const char* name;
    std::chrono::system_clock::duration left;
    bool renewed;
  };
  // Traced: 60 minutes is more than ten, so the kept one comes back and no request is made; 5
  // minutes and one minute past expiry are both under ten, so each costs one request and gives
  // other bytes.
  const Case cases[] = {
      {"an hour left", minutes(60), false}, {"five minutes left", minutes(5), true}, {"expired", -minutes(1), true}};
  for (const auto& c : cases) {
    auto kept = certificate_expiring(now + c.left);
    ASSERT_TRUE(testing::run(account->store.sender_certificate_store(kept)));
    const int requests = certificate_requests();
    // A new manager for each case, so that it has to find the certificate just put in the store
    // and can't go by one it remembers.
    auto got = certificate_of(fresh_manager());
    ASSERT_TRUE(got && *got) << c.name << ": " << (got ? got->error().text() : "");
    EXPECT_EQ((*got)->serialized() != kept, c.renewed) << c.name;
    EXPECT_EQ(certificate_requests(), requests + (c.renewed ? 1 : 0)) << c.name;
    // Holds in both outcomes: an unrenewed certificate is still the stored one, and a renewed one
    // has taken its place.
    EXPECT_EQ(stored_certificate(), (*got)->serialized()) << c.name;
  }

  // Callers that find it due for renewal together cause one request.
  ASSERT_TRUE(testing::run(account->store.sender_certificate_store(certificate_expiring(now + minutes(1)))));
  const int requests = certificate_requests();
  auto shared = fresh_manager();
  std::vector<std::vector<std::uint8_t>> got;
  run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<platform::runtime::JoinHandle<CertificateResult>> calls;
    // All four are started before the first is joined. Awaited one after another, the first would
    // renew the certificate and the rest would find a good one in the store, so a single request
    // would prove nothing about callers at the same time.
    for (int i = 0; i < 4; ++i) calls.push_back(platform::runtime::spawn(executor, shared.sender_certificate()));
    for (auto& call : calls) {
      auto joining = call.join();
      auto result = co_await std::move(joining);
      EXPECT_TRUE(result && *result);
      if (result && *result) got.push_back((**result).serialized());
    }
  });
  ASSERT_EQ(got.size(), 4u);
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(certificate_requests(), requests + 1);
}

TEST_F(Manager, SenderCertificateRefusedByTheServiceLeavesTheStoredOneAndSaysWhy) {
  // One minute left puts it under the renewal limit, so the manager has to ask the service and
  // meets the refusal set below.
  const auto due = certificate_expiring(std::chrono::system_clock::now() + std::chrono::minutes(1));
  ASSERT_TRUE(testing::run(account->store.sender_certificate_store(due)));
  mock.call("client_cert_status", {{"status", 401}});
  auto refused = certificate_of(fresh_manager());
  // The null status puts the mock's normal answer back.
  mock.call("client_cert_status", {{"status", nullptr}});
  ASSERT_TRUE(refused);
  // Must stop the test here if a certificate came, since reading error() of an expected that holds
  // a value is undefined.
  ASSERT_FALSE(*refused) << "a refused renewal gave a certificate";
  EXPECT_EQ(refused->error().kind, ClientManagerError::Kind::ServiceError);
  ASSERT_TRUE(refused->error().service);
  EXPECT_EQ(refused->error().service->kind(), brenik::ServiceErrorKind::Unauthorized) << refused->error().text();
  EXPECT_EQ(stored_certificate(), due);
}

TEST_F(Manager, WebsocketsAreSharedReopenedOnceClosedAndRequestsOnADroppedOneFail) {
  platform::log::LogCapture logged;
  // The mock lists sockets in the order they were opened and keeps closed ones in the list, so
  // what follows position `from` is what was opened since.
  auto opened_since = [&](std::size_t from) {
    auto all = mock.call("ws_sockets");
    return std::vector<nlohmann::json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  // Counts log lines containing the text. Searching with the leading word matters: "initialized
  // identified" does not occur in "initialized unidentified", though "identified" alone would
  // match both.
  auto initialized = [&](std::string_view which) {
    std::size_t n = 0;
    for (const auto& line : logged.lines()) n += line.find(which) != std::string::npos;
    return n;
  };
  // Sockets opened before this point are left out of the counts below.
  const std::size_t base = mock.call("ws_sockets").size();
  // A default expected<void> means success, so the EXPECT_FALSE at the end passes only if the
  // dropped request really stored its error here.
  std::expected<void, brenik::ServiceError> in_flight;

  run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Two callers at once: one connection, the same handle for both.
    auto a = platform::runtime::spawn(executor, manager->identified_websocket(false));
    auto b = platform::runtime::spawn(executor, manager->identified_websocket(false));
    auto joining_a = a.join();
    auto first = co_await std::move(joining_a);
    auto joining_b = b.join();
    auto second = co_await std::move(joining_b);
    EXPECT_TRUE(first && *first && second && *second);
    if (!(first && *first && second && *second)) co_return;
    // Taking the pushed requests through the first handle and seeing them taken through the second
    // shows that both stand for one connection. It also sets up the next step, where a receiving
    // caller needs a connection whose requests are still free.
    auto taken = (**first).take_incoming_requests();
    EXPECT_TRUE(taken);
    EXPECT_TRUE(brenik::websocket_incoming_taken(**second)) << "two connections were opened";

    // A receiving caller finds the pushed requests taken and gets a connection of its own; a
    // second one gets that one.
    auto receiving = manager->identified_websocket(true);
    auto for_receiving = co_await std::move(receiving);
    EXPECT_TRUE(for_receiving && !brenik::websocket_incoming_taken(*for_receiving));
    auto again = manager->identified_websocket(true);
    auto same = co_await std::move(again);
    EXPECT_TRUE(same);

    auto u1 = manager->unidentified_websocket();
    auto unidentified = co_await std::move(u1);
    auto u2 = manager->unidentified_websocket();
    auto unidentified_again = co_await std::move(u2);
    EXPECT_TRUE(unidentified && unidentified_again);
  });
  auto opened = opened_since(base);
  // Three in order of opening: the one shared by the two callers, the one made for receiving, and
  // the unidentified one. The repeated calls above added none.
  ASSERT_EQ(opened.size(), 3u);
  for (std::size_t i : {0, 1}) {
    EXPECT_EQ(opened[i]["authorization"], true);
    EXPECT_EQ(opened[i]["storiesHeader"], "false");
  }
  EXPECT_EQ(opened[2]["authorization"], false) << opened[2].dump();
  EXPECT_TRUE(opened[2]["storiesHeader"].is_null()) << opened[2].dump();
  EXPECT_EQ(initialized("initialized identified websocket"), 2u);
  EXPECT_EQ(initialized("initialized unidentified websocket"), 1u);

  // The mock drops the identified socket while a request waits for its answer: the request fails,
  // and the next call opens a new connection.
  const int identified_index = opened[1]["index"].get<int>();
  // A muted socket still takes requests in but sends no answer, so the request below stays in
  // flight until the socket is dropped.
  mock.call("ws_mute", {{"socket", identified_index}, {"muted", true}});
  const int received_before = mock.call("ws_sockets")[identified_index]["received"].get<int>();
  run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto getting = manager->identified_websocket(false);
    auto socket = co_await std::move(getting);
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    // Spawned and not awaited, because no answer will come from the muted socket and the body has
    // to go on to drop it.
    auto request = platform::runtime::spawn(executor, brenik::http_request(*socket, "GET", "/v1/config").send());
    // Waits until the mock has counted the request as received. Dropping the socket earlier could
    // test a request that was never sent instead of one waiting for its answer.
    auto written =
        until([&] { return mock.call("ws_sockets")[identified_index]["received"].get<int>() > received_before; });
    co_await std::move(written);
    mock.call("ws_terminate", {{"socket", identified_index}});
    auto joining = request.join();
    auto answer = co_await std::move(joining);
    EXPECT_TRUE(answer);
    if (answer) {
      EXPECT_FALSE(*answer) << "a request on a dropped socket succeeded";
      if (!*answer) in_flight = std::unexpected(answer->error());
    }
    // The manager is asked again only after the old socket shows as closed, so that a new
    // connection is the right answer.
    auto closing = until([&] { return brenik::websocket_is_closed(*socket); });
    co_await std::move(closing);

    auto reopening = manager->identified_websocket(false);
    auto reopened = co_await std::move(reopening);
    EXPECT_TRUE(reopened && !brenik::websocket_is_closed(*reopened));
    if (!reopened) co_return;
    auto asking = brenik::http_request(*reopened, "GET", "/v1/config").send();
    auto config = co_await std::move(asking);
    EXPECT_TRUE(config) << (config ? "" : config.error().text());
  });
  EXPECT_FALSE(in_flight);
  // The three from before and the reopened one.
  EXPECT_EQ(opened_since(base).size(), 4u);
  EXPECT_EQ(initialized("initialized identified websocket"), 3u);
}

TEST_F(Manager, SendsSealedWithTheFetchedCertificateAndCopiesToThePhone) {
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  mock.call("contact_create", {{"name", "bob"}});
  const auto alice_id = *ServiceId::parse(alice["aci"].get<std::string>());
  auto key_bytes = *brenik::base64_decode(mock.call("client_profile_key", {{"contact", "alice"}}).get<std::string>());
  std::array<std::uint8_t, 32> profile_key{};
  // Checked before the copy, which writes as many bytes as were decoded.
  ASSERT_EQ(key_bytes.size(), 32u);
  std::copy(key_bytes.begin(), key_bytes.end(), profile_key.begin());
  // Without alice's profile key in the store there is no access key for her, and the send could
  // not go out sealed.
  ASSERT_TRUE(testing::run(ContentStore{account->store}.upsert_profile_key(alice_id.uuid, profile_key)));
  const int requests = certificate_requests();
  const std::uint64_t ts = 1'800'000'300'000;
  // The answer is thrown away: the call clears earlier requests out of the mock's list, so that
  // the next one tells of this send.
  mock.call("client_message_requests");

  std::expected<void, ClientManagerError> sent;
  run([&]() -> Task<void> {
    auto send = manager->send_message(alice_id, text("sealed hello"), ts);
    sent = co_await std::move(send);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  auto received = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(received["body"], "sealed hello");
  EXPECT_EQ(certificate_requests(), requests + 1);
  // Sealed: sent over the unidentified socket with alice's access key; the copy for the phone goes
  // over the identified one.
  auto sends = mock.call("client_message_requests");
  bool sealed_to_alice = false;
  for (const auto& send : sends) {
    // Requests are told apart by the ACI in their path; the copy for the phone carries the
    // account's own and is passed over.
    const bool to_alice = send["path"].get<std::string>().find(alice["aci"].get<std::string>()) != std::string::npos;
    if (to_alice) sealed_to_alice = !send["authenticated"].get<bool>() && send["accessKey"].get<bool>();
  }
  EXPECT_TRUE(sealed_to_alice) << sends.dump();
  auto copy = mock.call("next_sync", {});
  EXPECT_EQ(copy["sourceDevice"], account->device_id);
  // Searches the dumped JSON for the text and for alice's ACI, so the check does not depend on
  // where in the sync message they stand.
  EXPECT_NE(copy["sync"].dump().find("sealed hello"), std::string::npos) << copy.dump();
  EXPECT_NE(copy["sync"].dump().find(alice["aci"].get<std::string>()), std::string::npos) << copy.dump();

  // To a group made by the phone: fetched, stored, every member reached, one copy for the phone.
  auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice", "bob"}}});
  auto master = *brenik::base64_decode(group["masterKey"].get<std::string>());
  GroupMasterKey key{};
  std::copy(master.begin(), master.end(), key.begin());
  run([&]() -> Task<void> {
    auto send = manager->send_message_to_group(key, text("hello paper"), ts + 1);
    sent = co_await std::move(send);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  for (const char* name : {"alice", "bob"})
    EXPECT_EQ(mock.call("next_message", {{"contact", name}})["body"], "hello paper");
  auto group_copy = mock.call("next_sync", {});
  EXPECT_NE(group_copy["sync"].dump().find("hello paper"), std::string::npos) << group_copy.dump();
  // The manager was given just the master key, so the title and members found here must come from
  // the fetch made for the send.
  auto stored_group = testing::run(GroupStore{account->store}.group(key));
  ASSERT_TRUE(stored_group && *stored_group);
  EXPECT_EQ((*stored_group)->title, "Paper");
  // Alice, bob and the account itself.
  EXPECT_EQ((*stored_group)->members.size(), 3u);
  auto kept =
      testing::run(ContentStore{account->store}.thread_message(Thread::group(key), static_cast<std::int64_t>(ts + 1)));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
}

// Receives until the phone's contacts have been synced `answers` times (true) or the stream fails
// or ends.
Task<bool> contacts_synced(ClientManager& manager, int answers = 1) {
  auto opening = manager.receive_messages();
  auto stream = co_await std::move(opening);
  EXPECT_TRUE(stream);
  if (!stream) co_return false;
  for (;;) {
    auto next = (*stream)->next();
    auto item = co_await std::move(next);
    if (!item) co_return false;
    // The count goes down only for a ContactsSynced item, as the first condition guards the
    // second. With answers = 2 the first sync leaves 1 and the loop goes on; the second reaches 0
    // and returns true. It must start at 1 or more, as a start at 0 would skip past 0 and never
    // match.
    if (std::holds_alternative<receive_item::ContactsSynced>(*item) && --answers == 0) co_return true;
    if (auto* failed = std::get_if<receive_item::ContactsSyncFailed>(&*item)) {
      ADD_FAILURE() << failed->error.text();
      co_return false;
    }
  }
}

TEST_F(Manager, AContactsSyncRequestIsAnsweredByThePhone) {
  auto request = brenik::random_padding();
  proto::SyncMessage_Request wanted;
  wanted.type = proto::SyncMessage_Request_Type::Contacts;
  request.content = proto::SyncMessage::Request{std::move(wanted)};
  std::expected<void, ClientManagerError> sent;
  bool synced = false;
  run([&]() -> Task<void> {
    auto send = manager->send_message(ServiceId::aci(account->aci), request, 1'800'000'400'000);
    sent = co_await std::move(send);
    // Without a request sent there is no answer to wait for, and receiving would last until the
    // time limit.
    if (!sent) co_return;
    // The phone answers with its contacts, which the receive stream syncs.
    auto receiving = contacts_synced(*manager);
    synced = co_await std::move(receiving);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(synced);
}

// The request is an ordinary send to the account itself: the sender certificate comes first (the
// request fails without one), then the request goes to the own ACI over the identified socket,
// never sealed, and again as the copy to the own devices; the phone answers each.
TEST_F(Manager, AsksThePhoneForItsContacts) {
  platform::log::LogCapture logged;
  const int certificates = certificate_requests();
  mock.call("client_message_requests");
  // Makes the certificate fetch fail, so the first request has to stop before any message goes
  // out; the empty list of message requests below confirms it.
  mock.call("client_cert_status", {{"status", 500}});
  std::expected<void, ClientManagerError> sent;
  run([&]() -> Task<void> {
    auto asking = manager->request_contacts();
    sent = co_await std::move(asking);
  });
  EXPECT_FALSE(sent) << "asked without a sender certificate";
  EXPECT_EQ(mock.call("client_message_requests").size(), 0u);
  mock.call("client_cert_status", {{"status", nullptr}});

  bool synced = false;
  nlohmann::json sends;
  run([&]() -> Task<void> {
    auto asking = manager->request_contacts();
    sent = co_await std::move(asking);
    if (!sent) co_return;
    // Read before the stream is opened, so the list holds just what the request itself sent.
    sends = mock.call("client_message_requests");
    // Two syncs are awaited because the request reaches the phone twice, and each is answered.
    auto receiving = contacts_synced(*manager, 2);
    synced = co_await std::move(receiving);
  });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_TRUE(synced) << "the phone took both for contacts requests";
  // One more, though two fetches were tried: the mock does not count the one it answered with 500.
  EXPECT_EQ(certificate_requests(), certificates + 1);
  ASSERT_EQ(sends.size(), 2u) << sends.dump();
  for (const auto& send : sends) {
    EXPECT_EQ(send["path"], "/v1/messages/" + mock.info()["aci"].get<std::string>());
    EXPECT_TRUE(send["authenticated"].get<bool>());
    EXPECT_FALSE(send["accessKey"].get<bool>());
  }
  EXPECT_TRUE(logged.contains("TRACE quarnet::manager::registered: requesting contacts sync"));
}

}  // namespace
}  // namespace quarnet
