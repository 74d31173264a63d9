// Messages that the mock service's simulated contacts send to a linked device, opened by the
// device's ServiceCipher over its client store, as the receive loop does with what the identified
// socket pushes.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/proto/message.hpp"
#include "service/envelope/cipher.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik::testing {
namespace {

using platform::runtime::Task;

// Links a device to the mock, opens its websocket, has a contact send a sealed, a plain and a
// group message, and decrypts what arrives. Each result is kept as an Opened: the error text if
// opening failed, the content if it succeeded, or neither if the cipher returned no content. A
// coroutine fills the list while io.run drives it, and the checks on the messages run after the
// loop has stopped.
struct Opened {
  std::string error;
  std::optional<ReceivedContent> content;
};

TEST(EnvelopeMessagesMock, ContactsMessagesOpen) {
  // First, so that it outlives the client store, whose worker thread posts results back to it.
  boost::asio::io_context io;
  MockService mock;
  auto account = link_account(mock);
  ASSERT_TRUE(account) << account.error();
  auto alice = mock.call("contact_create", {{"name", "alice"}});

  // The mock's sealed-sender trust root (certs/trust-root.json), which its sender certificates chain to.
  ServiceConfiguration configuration = mock.configuration();
  std::ifstream root_file(mock.info()["trustRoot"].get<std::string>());
  auto root = nlohmann::json::parse(root_file);
  auto root_key = base64_decode(root["publicKey"].get<std::string>());
  ASSERT_TRUE(root_key);
  // Replaces the configured roots, and must come before the cipher is built from this
  // configuration.
  configuration.sealed_sender_trust_roots = {*root_key};

  auto store = std::make_shared<quarnet::ClientProtocolStore>((*account)->aci_store());
  ServiceCipher cipher =
      service_cipher_for_account(ProtocolStores::of(store), configuration, (*account)->aci, (*account)->device_id);
  ASSERT_EQ(cipher.trust_root().size(), 1u);

  std::vector<Opened> opened;
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that outlives io.run.
  auto body = [&]() -> Task<void> {
    auto connecting =
        push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, (*account)->credentials);
    auto socket = co_await std::move(connecting);
    EXPECT_TRUE(socket) << (socket ? "" : socket.error().text());
    if (!socket) co_return;
    auto incoming = socket->take_incoming_requests();
    mock.call("send_text", {{"from", "alice"}, {"text", "sealed hello"}, {"sealed", true}});
    mock.call("send_text", {{"from", "alice"}, {"text", "plain hello"}, {"sealed", false}});
    auto group = mock.call("group_create", {{"title", "Rope team"}, {"members", {"alice"}}});
    mock.call("send_text", {{"from", "alice"}, {"text", "group hello"}, {"group", group["id"]}});
    // Failed openings count too, so a message that cannot be decrypted shows up in the checks
    // below instead of leaving the loop waiting for a third success.
    while (opened.size() < 3) {
      auto pushed = co_await incoming->recv();
      if (!pushed) break;
      // Other pushes are answered like messages but neither opened nor counted.
      const bool is_message = pushed->request.path == "/api/v1/message" && pushed->request.body;
      WebSocketResponse answer;
      // The websocket protocol pairs an answer with its request by this id.
      answer.id = pushed->request.id;
      answer.status = 200;
      answer.message = "OK";
      (void)pushed->responder.send(answer);
      if (!is_message) continue;
      auto envelope = platform::proto::decode<proto::Envelope>(*pushed->request.body);
      EXPECT_TRUE(envelope);
      if (!envelope) continue;
      auto result = co_await cipher.open_envelope(std::move(*envelope));
      Opened o;
      if (!result)
        o.error = result.error().text();
      else if (*result)
        o.content = std::move(**result);
      opened.push_back(std::move(o));
    }
    // Makes io.run return even if the socket or the store still has work pending.
    io.stop();
  };
  // An exception in the coroutine skips io.stop; rethrowing it here carries it out of io.run and
  // into the test.
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();

  ASSERT_EQ(opened.size(), 3u);
  std::vector<std::string> texts;
  for (const auto& o : opened) {
    ASSERT_TRUE(o.content) << o.error;
    EXPECT_EQ(uuid_text(o.content->metadata.sender.uuid), alice["aci"].get<std::string>());
    EXPECT_EQ(o.content->metadata.destination.uuid, (*account)->aci);
    auto* data = std::get_if<proto::DataMessage>(&o.content->body);
    ASSERT_TRUE(data);
    texts.push_back(data->body.value_or(""));
    // The group message was sent without a sealed flag and is still expected to arrive
    // unidentified, so the plain one alone shows its sender.
    EXPECT_EQ(o.content->metadata.unidentified_sender, texts.back() != "plain hello");
    if (texts.back() == "group hello") {
      EXPECT_TRUE(data->group_v2);
    }
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"group hello", "plain hello", "sealed hello"}));
}

}  // namespace
}  // namespace brenik::testing
