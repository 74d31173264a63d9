// The message sender on a linked device of the mock service's account: texts reach simulated
// contacts and are decrypted there, the sync transcript reaches the account's own primary device,
// a group send reaches every member, and an uploaded attachment downloads and decrypts.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "service/attachments/attachment_cipher.hpp"
#include "service/http/cdn.hpp"
#include "service/sender/sender.hpp"
#include "service/sender/websocket_transport.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik::testing {
namespace {

namespace sig = platform::signal;
using platform::runtime::Task;

// The client store's session listing and deletion, as the sender asks for them.
class StoreDirectory final : public SessionDirectory {
public:
    explicit StoreDirectory(quarnet::ClientProtocolStore& store) : store_(store) {}
    sig::StoreTask<std::vector<sig::DeviceId>> sub_device_sessions(const std::string& name) override {
        auto id = quarnet::ServiceId::parse(name);
        if (!id) co_return std::unexpected(sig::SignalError::invalid_argument("not a service id: " + name));
        co_return co_await store_.sub_device_sessions(*id);
    }
    sig::StoreTask<void> delete_session(const sig::ProtocolAddress& address) override {
        co_return co_await store_.delete_session(address);
    }

private:
    quarnet::ClientProtocolStore& store_;
};

ServiceId aci_of(const nlohmann::json& described) {
    return ServiceId{ServiceIdKind::Aci, *uuid_parse_any(described["aci"].get<std::string>())};
}

proto::DataMessage text(std::string body, std::uint64_t timestamp) {
    proto::DataMessage m;
    m.body = std::move(body);
    m.timestamp = timestamp;
    return m;
}

template <class Body>
void run_on_socket(MockService& mock, LinkedAccount& account, Body body) {
    boost::asio::io_context io;
    auto task = [&]() -> Task<void> {
        auto connecting = push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, account.credentials);
        auto identified = co_await std::move(connecting);
        EXPECT_TRUE(identified) << (identified ? "" : identified.error().text());
        if (!identified) co_return;
        auto unidentified_connecting = push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, std::nullopt);
        auto unidentified = co_await std::move(unidentified_connecting);
        EXPECT_TRUE(unidentified) << (unidentified ? "" : unidentified.error().text());
        if (!unidentified) co_return;
        auto store = account.aci_store();
        StoreDirectory directory(store);
        SenderAccount me{account.aci, account.pni, account.device_id, account.aci_identity, account.pni_identity};
        MessageSender sender(std::make_shared<WebSocketSenderTransport>(*identified, *unidentified),
                             SenderStores{&store, &store, &directory}, me, mock.client(mock.credentials()));
        auto running = body(sender);
        co_await std::move(running);
        io.stop();
    };
    boost::asio::co_spawn(io, task(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
}

TEST(SenderMock, TextsReachContactsAndTheTranscriptReachesThePhone) {
    MockService mock;
    auto account = link_account(mock);
    ASSERT_TRUE(account) << account.error();
    auto alice = aci_of(mock.call("contact_create", {{"name", "alice"}}));
    auto bob = aci_of(mock.call("contact_create", {{"name", "bob"}}));

    run_on_socket(mock, **account, [&](MessageSender& sender) -> Task<void> {
        auto sending = sender.send_message(alice, std::nullopt, text("hello alice", 1700000000001), 1700000000001, false, false);
        auto sent = co_await std::move(sending);
        EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
        auto received = mock.call("next_message", {{"contact", "alice"}});
        EXPECT_EQ(received["body"], "hello alice");
        EXPECT_EQ(received["sourceDevice"], (*account)->device_id);

        // This is a linked device: the phone gets the transcript.
        auto sync = mock.call("next_sync", {});
        EXPECT_EQ(sync["sourceDevice"], (*account)->device_id);
        EXPECT_NE(sync["sync"].dump().find("hello alice"), std::string::npos) << sync.dump();

        // A group send: one delivery per member, then one transcript.
        std::vector<GroupRecipient> members = {{std::nullopt, alice, false}, {std::nullopt, bob, false}};
        auto group_sending = sender.send_message_to_group(members, text("hello all", 1700000000002), 1700000000002, false);
        auto results = co_await std::move(group_sending);
        EXPECT_EQ(results.size(), 2u);
        for (const auto& r : results) EXPECT_TRUE(r) << (r ? "" : r.error().text());
        EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "hello all");
        EXPECT_EQ(mock.call("next_message", {{"contact", "bob"}})["body"], "hello all");
        auto group_sync = mock.call("next_sync", {});
        EXPECT_NE(group_sync["sync"].dump().find("hello all"), std::string::npos) << group_sync.dump();
    });
}

TEST(SenderMock, AnUploadedAttachmentDownloadsAndDecrypts) {
    MockService mock;
    auto account = link_account(mock);
    ASSERT_TRUE(account) << account.error();
    std::vector<std::uint8_t> plaintext(150'000);
    for (std::size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = std::uint8_t(i % 253);

    run_on_socket(mock, **account, [&](MessageSender& sender) -> Task<void> {
        AttachmentSpec spec;
        spec.content_type = "application/octet-stream";
        spec.length = plaintext.size();
        spec.voice_note = true;
        auto uploading = sender.upload_attachment(spec, plaintext);
        auto pointer = co_await std::move(uploading);
        EXPECT_TRUE(pointer) << (pointer ? "" : pointer.error().text());
        if (!pointer) co_return;
        EXPECT_EQ(pointer->size, plaintext.size());
        EXPECT_EQ(pointer->flags, 1u);
        EXPECT_TRUE(pointer->upload_timestamp);
        auto client = mock.client(mock.credentials());
        auto downloading = cdn_get_attachment(client, *pointer);
        auto download = co_await std::move(downloading);
        EXPECT_TRUE(download) << (download ? "" : download.error().text());
        if (!download) co_return;
        std::vector<std::uint8_t> blob(download->body.begin(), download->body.end());
        EXPECT_TRUE(attachment_digest_matches(blob, *pointer->digest));
        AttachmentKey key;
        std::copy(pointer->key->begin(), pointer->key->end(), key.begin());
        EXPECT_TRUE(attachment_decrypt_in_place(key, blob));
        // The padding (zero bytes up to the padded length) follows the contents.
        EXPECT_EQ(blob.size(), attachment_padded_length(plaintext.size()));
        blob.resize(plaintext.size());
        EXPECT_EQ(blob, plaintext);
    });
}

}  // namespace
}  // namespace brenik::testing
