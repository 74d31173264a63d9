// The client manager of a device linked to the mock's account: sending to a contact and to a
// group (checked on the contacts' side), and receiving through the manager's receive stream.

#include <gtest/gtest.h>


#include "client-store/tests/test_support.hpp"
#include "client/manager.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet {
namespace {

using platform::runtime::Task;
using brenik::testing::LinkedAccount;
using brenik::testing::MockService;
namespace proto = brenik::proto;

class Manager : public ::testing::Test {
 protected:
  // First, so that it outlives the stores and sockets whose leftover work posts back to it.
  boost::asio::io_context io;
  MockService mock;
  std::unique_ptr<LinkedAccount> account;
  std::optional<ClientManager> manager;

  void SetUp() override {
    ASSERT_TRUE(mock.ok());
    auto linked = brenik::testing::link_account(mock);
    ASSERT_TRUE(linked) << linked.error();
    account = std::move(*linked);
    auto configuration = mock.configuration();
    auto registration = testing::run(account->store.load_registration());
    ASSERT_TRUE(registration && *registration);
    manager.emplace(account->store, **registration, configuration);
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
  auto stored = testing::run(ContentStore{account->store}.thread_message(Thread::contact(alice_id), static_cast<std::int64_t>(ts)));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(*stored);
}

TEST_F(Manager, SendsToEveryMemberOfAGroup) {
  mock.call("contact_create", {{"name", "alice"}});
  mock.call("contact_create", {{"name", "bob"}});
  auto group = mock.call("group_create", {{"title", "Paper"}, {"members", {"alice", "bob"}}});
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
    if (!stream) co_return;
    mock.call("send_text", {{"from", "alice"}, {"text", "hi there"}});
    while (bodies.empty()) {
      auto next = (*stream)->next();
      auto item = co_await std::move(next);
      if (!item) break;
      if (auto* content = std::get_if<receive_item::Content>(&*item)) {
        if (auto* data = std::get_if<proto::DataMessage>(&content->content->body)) bodies.push_back(data->body.value_or(""));
      }
    }
  });
  EXPECT_EQ(bodies, std::vector<std::string>{"hi there"});
}

}  // namespace
}  // namespace quarnet
