// The receive loop of a device linked to the mock's account: what its simulated contacts send is
// opened, saved and handed on, and acknowledged only once saved, so that a connection lost before
// that loses nothing.

#include <gtest/gtest.h>


#include "client-store/tests/test_support.hpp"
#include "client/receive.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet {
namespace {

using platform::runtime::Task;
using brenik::testing::LinkedAccount;
using brenik::testing::MockService;

class ReceiveLoop : public ::testing::Test {
 protected:
  // First, so that it outlives the stores and sockets whose leftover work posts back to it.
  boost::asio::io_context io;
  MockService mock;
  std::unique_ptr<LinkedAccount> account;
  brenik::ServiceConfiguration configuration;

  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    auto linked = brenik::testing::link_account(mock);
    ASSERT_TRUE(linked) << linked.error();
    account = std::move(*linked);
    configuration = mock.configuration();
  }

  Task<std::expected<brenik::SignalWebSocket, brenik::ServiceError>> connect() {
    return brenik::push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, account->credentials);
  }

  ReceiveState state(brenik::SignalWebSocket socket) {
    auto aci_store = std::make_shared<ClientProtocolStore>(account->aci_store());
    auto pni_store = std::make_shared<ClientProtocolStore>(account->pni_store());
    return ReceiveState{
        brenik::MessagePipe(socket),
        attachment_fetch_of(mock.client()),
        brenik::service_cipher_for_account(brenik::ProtocolStores::of(aci_store), configuration, account->aci,
                                           account->device_id),
        brenik::service_cipher_for_pni(brenik::ProtocolStores::of(pni_store), configuration, account->pni,
                                       account->device_id),
        GroupsManager{mock.client(mock.credentials()), account->aci, account->pni, {}, {}},
        mock.client(),
        SaveContext{account->store, {}},
        {},
        account->aci,
        account->pni,
        std::nullopt,
        true,
    };
  }
};

TEST_F(ReceiveLoop, AMessageLostBeforeItWasSavedComesAgainAndIsKept) {
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(alice["aci"].get<std::string>());
  std::int64_t sent_at = 0;
  std::vector<std::string> bodies;
  bool caught_up = false;

  brenik::testing::run_until_done(io, [&]() -> Task<void> {
    // A first connection takes the message and goes away without answering.
    {
      auto connecting = connect();
      auto socket = co_await std::move(connecting);
      EXPECT_TRUE(socket);
      if (!socket) co_return;
      auto incoming = socket->take_incoming_requests();
      sent_at = mock.call("send_text", {{"from", "alice"}, {"text", "hello"}})["timestamp"].get<std::int64_t>();
      for (;;) {
        auto pushed = co_await incoming->recv();
        EXPECT_TRUE(pushed);
        if (!pushed || pushed->request.path == "/api/v1/message") break;
      }
    }
    // The receive loop on the next connection gets it again, saves it and hands it on.
    auto connecting = connect();
    auto socket = co_await std::move(connecting);
    EXPECT_TRUE(socket);
    if (!socket) co_return;
    auto opening = ReceiveStream::open(state(*socket));
    auto stream = co_await std::move(opening);
    while (bodies.empty() || !caught_up) {
      auto next = stream->next();
      auto item = co_await std::move(next);
      EXPECT_TRUE(item);
      if (!item) co_return;
      if (std::holds_alternative<receive_item::CaughtUp>(*item)) caught_up = true;
      if (auto* content = std::get_if<receive_item::Content>(&*item)) {
        EXPECT_EQ(content->content->metadata.sender, alice_id);
        auto* data = std::get_if<brenik::proto::DataMessage>(&content->content->body);
        EXPECT_TRUE(data);
        if (data) bodies.push_back(data->body.value_or(""));
      }
    }
  });

  EXPECT_EQ(bodies, std::vector<std::string>{"hello"});
  auto stored = testing::run(ContentStore{account->store}.thread_message(Thread::contact(alice_id), sent_at));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored) << "the message was not saved";
}

}  // namespace
}  // namespace quarnet
