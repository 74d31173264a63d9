// The message sender on a linked device of the mock service's account: texts reach simulated
// contacts and are decrypted there, every device of a contact gets its copy and changes of its
// devices are repaired, the sync transcript reaches the account's own primary device, a group send
// reaches every member, and uploaded attachments (bytes in memory, or a file streamed) download and
// decrypt.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/test_support/temp_dir.hpp"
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
    auto connecting =
        push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, account.credentials);
    auto identified = co_await std::move(connecting);
    EXPECT_TRUE(identified) << (identified ? "" : identified.error().text());
    if (!identified) co_return;
    auto unidentified_connecting =
        push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive", {}, std::nullopt);
    auto unidentified = co_await std::move(unidentified_connecting);
    EXPECT_TRUE(unidentified) << (unidentified ? "" : unidentified.error().text());
    if (!unidentified) co_return;
    auto store = account.aci_store();
    StoreDirectory directory(store);
    SenderAccount me{account.aci, account.pni, account.device_id, account.aci_identity, account.pni_identity};
    MessageSender sender(std::make_shared<WebSocketSenderTransport>(*identified, *unidentified),
                         SenderStores{&store, &store, &directory, {}}, me, mock.client(mock.credentials()));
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
    auto sending =
        sender.send_message(alice, std::nullopt, text("hello alice", 1700000000001), 1700000000001, false, false);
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

// The devices (ids, sorted) that got the envelopes of one send to `contact`, and whether each
// copy opened a new session.
std::map<int, std::string> deliveries(MockService& mock, const std::string& contact, std::uint64_t timestamp) {
  std::map<int, std::string> out;
  for (const auto& d : mock.call("deliveries", {{"contact", contact}, {"timestamp", timestamp}}))
    out[d["device"].get<int>()] = d["envelopeType"].get<std::string>();
  return out;
}

// A contact with two devices gets a copy on each; a device added after the sender stored its
// sessions (the service answers 409, missing devices) and a device registered again under the same
// id (410, stale devices, then 409 once its session is gone) are repaired and the retry delivers.
TEST(SenderMock, EveryDeviceOfAContactGetsItsCopyAndDeviceChangesAreRepaired) {
  MockService mock;
  auto account = link_account(mock);
  ASSERT_TRUE(account) << account.error();
  auto alice = aci_of(mock.call("contact_create", {{"name", "alice"}}));
  EXPECT_EQ(mock.call("contact_add_device", {{"contact", "alice"}})["deviceId"], 2);

  run_on_socket(mock, **account, [&](MessageSender& sender) -> Task<void> {
    auto send = [&](std::string body, std::uint64_t timestamp) -> Task<SendResult> {
      OutgoingContent content = text(std::move(body), timestamp);
      auto sending = sender.try_send_message(alice, std::nullopt, content, timestamp, false, false);
      co_return co_await std::move(sending);
    };
    const std::map<int, std::string> fresh = {{1, "PreKey"}, {2, "PreKey"}};
    auto first = send("to both", 1700000000101);
    auto sent = co_await std::move(first);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    EXPECT_EQ(deliveries(mock, "alice", 1700000000101), fresh);
    // Without sessions only device 1 is addressed: the service names device 2 as missing.
    EXPECT_EQ(mock.call("send_judgements", {{"contact", "alice"}, {"timestamp", 1700000000101}}),
              nlohmann::json({"incomplete", "ok"}));
    EXPECT_EQ(mock.call("next_message", {{"contact", "alice"}})["body"], "to both");

    // Device 3 appears after the sessions with 1 and 2 were stored.
    EXPECT_EQ(mock.call("contact_add_device", {{"contact", "alice"}})["deviceId"], 3);
    auto second = send("to three", 1700000000102);
    sent = co_await std::move(second);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    auto got = deliveries(mock, "alice", 1700000000102);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got[3], "PreKey");  // a session made by the repair
    EXPECT_EQ(mock.call("send_judgements", {{"contact", "alice"}, {"timestamp", 1700000000102}}),
              nlohmann::json({"incomplete", "ok"}));

    // Device 3 registered again: the stored session names its old registration.
    EXPECT_EQ(mock.call("contact_reregister_device", {{"contact", "alice"}, {"deviceId", 3}})["deviceId"], 3);
    auto third = send("to the new three", 1700000000103);
    sent = co_await std::move(third);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().text());
    got = deliveries(mock, "alice", 1700000000103);
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got[3], "PreKey");
    // Stale: the session is dropped; then missing: a new one from the device's new keys.
    EXPECT_EQ(mock.call("send_judgements", {{"contact", "alice"}, {"timestamp", 1700000000103}}),
              nlohmann::json({"stale", "incomplete", "ok"}));
  });
}

// A file larger than a read chunk uploads streamed; what the CDN holds downloads, matches the
// digest and decrypts to the file byte for byte. A missing file fails before anything is sent.
TEST(SenderMock, AnAttachmentFileUploadsStreamedAndDecryptsAfterDownload) {
  MockService mock;
  auto account = link_account(mock);
  ASSERT_TRUE(account) << account.error();
  platform::test_support::TempDir dir("sender-upload");
  std::string contents(300'000, '\0');
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = char((i * 131) >> 3);
  platform::test_support::write_file(dir / "photo.bin", contents);

  run_on_socket(mock, **account, [&](MessageSender& sender) -> Task<void> {
    AttachmentSpec spec;
    spec.content_type = "image/jpeg";
    spec.file_name = "photo.bin";
    auto uploading = sender.upload_attachment_file(spec, dir / "photo.bin");
    auto pointer = co_await std::move(uploading);
    EXPECT_TRUE(pointer) << (pointer ? "" : pointer.error().text());
    if (!pointer) co_return;
    EXPECT_EQ(pointer->size, contents.size());
    EXPECT_EQ(pointer->content_type, "image/jpeg");
    EXPECT_EQ(pointer->file_name, "photo.bin");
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
    EXPECT_EQ(blob.size(), attachment_padded_length(contents.size()));
    EXPECT_TRUE(std::all_of(blob.begin() + std::ptrdiff_t(contents.size()), blob.end(), [](auto b) { return b == 0; }));
    blob.resize(contents.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), contents.begin(),
                           [](std::uint8_t a, char b) { return a == std::uint8_t(b); }));

    // Refused as unreadable: a missing file before any request; a file that changes while it is
    // sent (a /proc file says it is empty, then reads as text) during the upload.
    for (const std::filesystem::path& path : {dir / "gone.bin", std::filesystem::path("/proc/self/status")}) {
      auto uploading_bad = sender.upload_attachment_file(spec, path);
      auto refused = co_await std::move(uploading_bad);
      EXPECT_FALSE(refused) << path;
      if (!refused) {
        EXPECT_EQ(refused.error().text(), "Could not read attachment contents") << path;
      }
    }
  });
}

// An upload reader that fails, or ends before its declared length, fails the request with its
// reason instead of sending a short body.
TEST(SenderMock, AFailingUploadReaderFailsTheUpload) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  class Broken final : public UploadReader {
   public:
    explicit Broken(bool fails) : fails_(fails) {}
    std::uint64_t size() const override { return 200'000; }
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> out) override {
      if (position_ >= 100'000) {
        if (fails_) return std::unexpected(std::string("disk on fire"));
        return 0;
      }
      std::size_t n = std::min<std::size_t>(out.size(), 100'000 - position_);
      std::fill_n(out.begin(), n, 0x11);
      position_ += n;
      return n;
    }
    std::expected<void, std::string> rewind() override {
      position_ = 0;
      return {};
    }

   private:
    bool fails_;
    std::size_t position_ = 0;
  };
  auto client = mock.client(mock.credentials());
  for (bool fails : {true, false}) {
    auto form = run_task(get_attachment_upload_form(client));
    ASSERT_TRUE(form) << form.error().text();
    auto location = run_task(get_attachment_resumable_upload_url(client, *form));
    ASSERT_TRUE(location) << location.error().text();
    Broken reader(fails);
    auto uploaded = run_task(upload_attachment_v4(client, form->cdn, *location, form->headers, reader));
    ASSERT_FALSE(uploaded) << fails;
    EXPECT_NE(
        uploaded.error().text().find(fails ? "could not read request body: disk on fire" : "request body ended early"),
        std::string::npos)
        << uploaded.error().text();
  }
}

// The CDN 2 protocol resumes where the CDN stopped (the fixture takes 64 KiB per request): each
// round reads the file again from its start, and the digest still covers the whole ciphertext.
TEST(SenderMock, AStreamedFileResumesThroughPartialCdn2Rounds) {
  MockService mock;
  ASSERT_TRUE(mock.ok());
  platform::test_support::TempDir dir("sender-upload");
  std::string contents(200'000, 'q');
  platform::test_support::write_file(dir / "file", contents);
  AttachmentKey key;
  AttachmentIv iv;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 3);
  for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(i * 5);
  auto reader = AttachmentFileReader::open(dir / "file", iv, key);
  ASSERT_TRUE(reader);

  auto client = mock.client(mock.credentials());
  AttachmentUploadForm form;
  form.cdn = 2;
  form.key = "5e4de55e4de5";
  form.signed_upload_location =
      boost::urls::url("https://127.0.0.1:" + std::to_string(mock.port()) + "/cdn2-create/" + form.key);
  auto location = run_task(get_attachment_resumable_upload_url(client, form));
  ASSERT_TRUE(location) << location.error().text();
  auto digest = run_task(upload_attachment_v4(client, 2, *location, form.headers, **reader));
  ASSERT_TRUE(digest) << digest.error().text();

  std::vector<std::uint8_t> expected(contents.begin(), contents.end());
  expected.resize(attachment_padded_length(contents.size()), 0);
  attachment_encrypt_in_place(iv, key, expected);
  auto expected_digest = sha256(expected);
  EXPECT_TRUE(std::equal(digest->begin(), digest->end(), expected_digest.begin(), expected_digest.end()));
  proto::AttachmentPointer pointer;
  pointer.attachment_identifier = proto::AttachmentPointer::CdnKey{form.key};
  pointer.cdn_number = 2;
  pointer.size = std::uint32_t(contents.size());
  auto download = run_task(cdn_get_attachment(client, pointer));
  ASSERT_TRUE(download) << download.error().text();
  EXPECT_TRUE(std::equal(download->body.begin(), download->body.end(), expected.begin(), expected.end(),
                         [](char a, std::uint8_t b) { return std::uint8_t(a) == b; }));
}

}  // namespace
}  // namespace brenik::testing
