// The Signal backend of a device linked to the mock's account: a simulated contact's traffic
// becomes every kind of backend event, and every Backend operation reaches the contact (checked
// on the contact's side), group conversations included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/events/app_event.hpp"
#include "backend/convert/peer_times.hpp"
#include "backend/signal/signal_backend.hpp"
#include "core/store/open.hpp"
#include "main/loop/effects_worker.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/base/base64.hpp"
#include "platform/base/uuid.hpp"
#include "platform/log/capture.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/proto/attachment_id.hpp"
#include "tests/service/linked_account.hpp"
#include "tests/service/mock_service.hpp"
#include "tests/service/backend_mock_fixture.hpp"

namespace ovla::backend {
namespace {

using namespace mock_testing;

TEST_F(BackendMock, AContactsTrafficBecomesEveryKindOfEvent) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  const core::ServiceId alice = aci_of(alice_info["aci"]);
  const auto direct = ConversationId::direct(alice);

  // A first message: the sender is announced before the message itself.
  const std::uint64_t t1 = 1'800'000'000'000;
  mock.call("send_text", {{"from", "alice"}, {"text", "hello there"}, {"timestamp", t1}});
  auto announced = expect([&](const BackendEvent& e) {
    auto* c = as<BackendEvent::Contact>(e);
    return c && c->contact.service_id == alice;
  });
  (void)announced;
  auto first = expect(message_with_body("hello there"));
  EXPECT_EQ(as<BackendEvent::Message>(first)->message.conversation, direct);
  EXPECT_EQ(as<BackendEvent::Message>(first)->message.sent_at, t1);
  EXPECT_EQ(as<BackendEvent::Message>(first)->message.sender, alice);

  // A reply quoting it.
  mock.call("backend_send_data", {{"from", "alice"},
                                  {"text", "a reply"},
                                  {"timestamp", t1 + 1},
                                  {"quote", {{"id", t1}, {"author", alice_info["aci"]}, {"text", "hello there"}}}});
  auto reply = expect(message_with_body("a reply"));
  ASSERT_TRUE(as<BackendEvent::Message>(reply));
  ASSERT_TRUE(as<BackendEvent::Message>(reply)->message.quote);
  EXPECT_EQ(*as<BackendEvent::Message>(reply)->message.quote, (core::QuoteRecord{t1, alice, "hello there"}));

  // Reaction, edit and deletion of the first message.
  mock.call("send_reaction", {{"from", "alice"},
                              {"emoji", "👍"},
                              {"targetAuthor", alice_info["aci"]},
                              {"targetTimestamp", t1},
                              {"timestamp", t1 + 2}});
  auto reaction = expect([](const BackendEvent& e) { return as<BackendEvent::Reaction>(e) != nullptr; });
  EXPECT_EQ(*as<BackendEvent::Reaction>(reaction),
            (BackendEvent::Reaction{direct, alice, core::MessageRef{t1, alice}, std::string("👍")}));

  mock.call("send_edit", {{"from", "alice"}, {"targetTimestamp", t1}, {"text", "hello again"}, {"timestamp", t1 + 3}});
  auto edit = expect([](const BackendEvent& e) { return as<BackendEvent::Edit>(e) != nullptr; });
  EXPECT_EQ(as<BackendEvent::Edit>(edit)->body, "hello again");
  EXPECT_EQ(as<BackendEvent::Edit>(edit)->target, (core::MessageRef{t1, alice}));
  EXPECT_EQ(as<BackendEvent::Edit>(edit)->edited_at, t1 + 3);

  mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", t1}, {"timestamp", t1 + 4}});
  auto deletion = expect([](const BackendEvent& e) { return as<BackendEvent::RemoteDelete>(e) != nullptr; });
  EXPECT_EQ(*as<BackendEvent::RemoteDelete>(deletion),
            (BackendEvent::RemoteDelete{direct, core::MessageRef{t1, alice}}));

  // Typing.
  mock.call("send_typing", {{"from", "alice"}, {"started", true}});
  auto typing = expect([](const BackendEvent& e) { return as<BackendEvent::Typing>(e) != nullptr; });
  EXPECT_EQ(*as<BackendEvent::Typing>(typing), (BackendEvent::Typing{direct, alice, core::TypingAction::Started}));

  // Receipts of both kinds for a message of the account.
  const std::uint64_t sent_at = 1'800'000'001'000;
  core::OutgoingMessage outgoing;
  outgoing.sent_at = sent_at;
  outgoing.body = "for the receipts";
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, outgoing); }));
  mock.call("next_message", {{"contact", "alice"}});
  for (auto [type, status] :
       {std::pair{"delivery", core::MessageStatus::Delivered}, std::pair{"read", core::MessageStatus::Read}}) {
    mock.call("send_receipt", {{"from", "alice"}, {"type", type}, {"timestamps", {sent_at}}});
    auto receipt = expect([](const BackendEvent& e) { return as<BackendEvent::Receipt>(e) != nullptr; });
    EXPECT_EQ(as<BackendEvent::Receipt>(receipt)->message, (core::MessageRef{sent_at, own})) << type;
    EXPECT_EQ(as<BackendEvent::Receipt>(receipt)->recipient, alice) << type;
    EXPECT_EQ(as<BackendEvent::Receipt>(receipt)->status, status) << type;
  }

  // An attachment and a sticker.
  const std::string key64 = platform::base::base64_encode(std::vector<std::uint8_t>(64, 7));
  const std::string digest32 = platform::base::base64_encode(std::vector<std::uint8_t>(32, 9));
  nlohmann::json pointer = {{"cdnKey", "blob-1"}, {"cdnNumber", 3},     {"contentType", "image/png"}, {"key", key64},
                            {"size", 1234},       {"digest", digest32}, {"fileName", "cat.png"}};
  mock.call("backend_send_data",
            {{"from", "alice"}, {"text", "a picture"}, {"timestamp", t1 + 5}, {"attachments", {pointer}}});
  auto picture = expect(message_with_body("a picture"));
  const auto& attachments = as<BackendEvent::Message>(picture)->message.attachments;
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(attachments[0].content_type, "image/png");
  EXPECT_EQ(attachments[0].file_name, std::optional<std::string>("cat.png"));
  auto back = brenik::proto::attachment_pointer_from_id(attachments[0].backend_id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, std::optional<std::uint32_t>(1234));

  const std::string pack = platform::base::base64_encode(std::vector<std::uint8_t>(16, 1));
  const std::string pack_key = platform::base::base64_encode(std::vector<std::uint8_t>(32, 2));
  mock.call(
      "backend_send_data",
      {{"from", "alice"},
       {"timestamp", t1 + 6},
       {"sticker", {{"packId", pack}, {"packKey", pack_key}, {"stickerId", 3}, {"emoji", "😺"}, {"data", pointer}}}});
  auto sticker = expect([&](const BackendEvent& e) {
    auto* m = as<BackendEvent::Message>(e);
    return m && m->message.sent_at == t1 + 6;
  });
  EXPECT_EQ(as<BackendEvent::Message>(sticker)->message.body, std::optional<std::string>("\n[sticker] 😺"));
  EXPECT_EQ(as<BackendEvent::Message>(sticker)->message.attachments.size(), 1u);

  // The phone read the first message: a read marker from the account's own device.
  mock.call("backend_primary_read", {{"reads", {{{"sender", alice_info["aci"]}, {"timestamp", t1}}}}});
  auto read = expect([](const BackendEvent& e) { return as<BackendEvent::ReadElsewhere>(e) != nullptr; });
  EXPECT_EQ(as<BackendEvent::ReadElsewhere>(read)->messages, (std::vector<core::MessageRef>{{t1, alice}}));

  // A group message: the group is announced, then its message.
  auto group = mock.call("group_create", {{"title", "Climbers"}, {"members", {"alice"}}});
  mock.call("send_text", {{"from", "alice"}, {"text", "to the group"}, {"group", group["id"]}, {"timestamp", t1 + 7}});
  auto updated = expect([](const BackendEvent& e) { return as<BackendEvent::Group>(e) != nullptr; });
  EXPECT_EQ(as<BackendEvent::Group>(updated)->group.title, "Climbers");
  const auto& members = as<BackendEvent::Group>(updated)->group.members;
  EXPECT_NE(std::find(members.begin(), members.end(), alice), members.end());
  auto in_group = expect(message_with_body("to the group"));
  EXPECT_EQ(as<BackendEvent::Message>(in_group)->message.conversation,
            ConversationId::group(as<BackendEvent::Group>(updated)->group.id));

  EXPECT_TRUE(mock.call("send_failures").empty());
}

TEST_F(BackendMock, EveryOperationReachesTheContact) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  const core::ServiceId alice = aci_of(alice_info["aci"]);
  const auto direct = ConversationId::direct(alice);
  const std::string own_text = platform::base::uuid_text(own.uuid);

  // A text with a mention after an emoji and an accented letter: UTF-16 offsets on the wire.
  const std::uint64_t t1 = 1'800'000'002'000;
  core::OutgoingMessage message;
  message.sent_at = t1;
  message.body = "😀 é @alice!";  // the mention covers "@alice": bytes 8 to 14
  message.mentions = {core::MentionRecord{8, 6, alice}};
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, message); }));
  auto text = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(text["body"], "😀 é @alice!");
  EXPECT_EQ(text["source"], mock.info()["aci"]);
  ASSERT_EQ(text["dataMessage"]["bodyRanges"].size(), 1u);
  EXPECT_EQ(text["dataMessage"]["bodyRanges"][0]["start"], 5);
  EXPECT_EQ(text["dataMessage"]["bodyRanges"][0]["length"], 6);
  EXPECT_EQ(text["dataMessage"]["bodyRanges"][0]["associatedValue"]["mentionAci"], alice_info["aci"]);
  EXPECT_EQ(text["dataMessage"]["timestamp"], t1);

  // A reply.
  core::OutgoingMessage reply;
  reply.sent_at = t1 + 1;
  reply.body = "replying";
  reply.quote = core::QuoteRecord{1'700'000'000'000, alice, std::string("earlier")};
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, reply); }));
  auto quoted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(quoted["dataMessage"]["quote"]["id"], 1'700'000'000'000);
  EXPECT_EQ(quoted["dataMessage"]["quote"]["authorAci"], alice_info["aci"]);
  EXPECT_EQ(quoted["dataMessage"]["quote"]["text"], "earlier");

  // Reaction set and taken back.
  for (bool remove : {false, true}) {
    ASSERT_TRUE(call<void>([&] {
      return backend().send_reaction(direct, "🎉", remove, core::MessageRef{1'700'000'000'000, alice});
    }));
    outbox_settle();  // kept at once, then sent beside the caller
    auto reacted = mock.call("next_message", {{"contact", "alice"}});
    EXPECT_EQ(reacted["dataMessage"]["reaction"]["emoji"], "🎉");
    EXPECT_EQ(reacted["dataMessage"]["reaction"]["remove"], remove);
    EXPECT_EQ(reacted["dataMessage"]["reaction"]["targetAuthorAci"], alice_info["aci"]);
    EXPECT_EQ(reacted["dataMessage"]["reaction"]["targetSentTimestamp"], 1'700'000'000'000);
  }

  // Edit and deletion of the first text: kept at once, then sent beside the caller, which hears
  // once the service took each.
  const auto taken = [&](bool deletion) {
    return [&, deletion](const BackendEvent& e) {
      auto* c = as<BackendEvent::ChangeState>(e);
      return c && c->target == core::MessageRef{t1, own} && c->deletion == deletion && !c->state;
    };
  };
  ASSERT_TRUE(call<void>([&] {
    return backend().edit_message(direct, t1, "edited @alice", {core::MentionRecord{7, 6, alice}});
  }));
  expect(taken(false));
  auto edited = mock.call("next_edit", {{"contact", "alice"}});
  EXPECT_EQ(edited["edit"]["targetSentTimestamp"], t1);
  EXPECT_EQ(edited["edit"]["dataMessage"]["body"], "edited @alice");
  EXPECT_EQ(edited["edit"]["dataMessage"]["bodyRanges"][0]["start"], 7);

  ASSERT_TRUE(call<void>([&] { return backend().delete_message(direct, t1); }));
  expect(taken(true));
  auto deleted = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(deleted["dataMessage"]["delete"]["targetSentTimestamp"], t1);

  // Read receipts: one to the sender, and the read sync to the account's phone.
  ASSERT_TRUE(call<void>([&] {
    return backend().send_read_receipts(
        {core::MessageRef{1'700'000'000'000, alice}, core::MessageRef{1'700'000'000'001, alice}});
  }));
  auto receipt = mock.call("next_receipt", {{"contact", "alice"}});
  EXPECT_EQ(receipt["receipt"]["type"], 1);
  EXPECT_EQ(receipt["receipt"]["timestamp"], nlohmann::json({1'700'000'000'000, 1'700'000'000'001}));
  auto sync = mock.call("next_sync", nlohmann::json::object());
  while (!sync.is_null() && !sync["sync"].contains("read")) sync = mock.call("next_sync", nlohmann::json::object());
  ASSERT_EQ(sync["sync"]["read"].size(), 2u);
  EXPECT_EQ(sync["sync"]["read"][0]["senderAci"], alice_info["aci"]);

  // Typing: the simulated contact keeps no typing messages, so the envelope reaching it is checked.
  const int before = mock.call("backend_deliveries", {{"contact", "alice"}}).get<int>();
  ASSERT_TRUE(call<void>([&] { return backend().send_typing(direct, core::TypingAction::Started); }));
  EXPECT_GT(mock.call("backend_deliveries", {{"contact", "alice"}}).get<int>(), before);

  // An attachment, uploaded from a file and fetched back through its pointer.
  quarnet::testing::TempDir dir;
  std::vector<std::uint8_t> contents(3000);
  for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<std::uint8_t>(i * 7);
  {
    std::ofstream file(dir.path() / "photo.jpg", std::ios::binary);
    file.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
  }
  core::OutgoingMessage with_file;
  with_file.sent_at = t1 + 2;
  with_file.attachments = {
      core::OutgoingAttachment{(dir.path() / "photo.jpg").string(), "image/jpeg", "photo.jpg", 640, 480}};
  ASSERT_TRUE(call<void>([&] { return backend().send_message(direct, with_file); }));
  auto carried = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_FALSE(carried["dataMessage"].contains("body"));
  ASSERT_EQ(carried["dataMessage"]["attachments"].size(), 1u);
  nlohmann::json got = carried["dataMessage"]["attachments"][0];
  ASSERT_TRUE(got["attachmentIdentifier"].contains("cdnKey") && got.contains("key") && got.contains("digest"))
      << got.dump();
  EXPECT_EQ(got["contentType"], "image/jpeg");
  EXPECT_EQ(got["fileName"], "photo.jpg");
  EXPECT_EQ(got["width"], 640);
  EXPECT_EQ(got["height"], 480);
  EXPECT_FALSE(got.contains("flags") && got["flags"] != 0) << got.dump();
  brenik::proto::AttachmentPointer pointer;
  pointer.attachment_identifier =
      brenik::proto::AttachmentPointer::CdnKey{got["attachmentIdentifier"]["cdnKey"].get<std::string>()};
  pointer.cdn_number = got.value("cdnNumber", 0);
  pointer.key = bytes_of(got["key"]);
  pointer.digest = bytes_of(got["digest"]);
  pointer.size = got["size"].get<std::uint32_t>();
  auto fetched = call<std::vector<std::uint8_t>>(
      [&] { return backend().fetch_attachment(brenik::proto::attachment_id_from_pointer(pointer)); });
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(*fetched, contents);

  // A missing file fails before anything is uploaded or sent.
  core::OutgoingMessage missing;
  missing.sent_at = t1 + 3;
  missing.attachments = {core::OutgoingAttachment{(dir.path() / "gone.jpg").string(), "image/jpeg", std::nullopt,
                                                  std::nullopt, std::nullopt}};
  auto refused = call<void>([&] { return backend().send_message(direct, missing); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<core::BackendFailure::Storage>(refused.error().kind));

  // A malformed attachment id.
  auto malformed = call<std::vector<std::uint8_t>>([&] { return backend().fetch_attachment("mock:cat"); });
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(),
            (core::BackendFailure{core::BackendFailure::Protocol{"attachment pointer is missing or malformed"}}));

  EXPECT_EQ(mock.call("message_count", {{"contact", "alice"}}), 0);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

TEST_F(BackendMock, GroupsAreSentToOnceKnownAndRefusedBefore) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  auto group = mock.call("group_create", {{"title", "Climbers"}, {"members", {"alice"}}});

  // Unknown yet: refused before anything is sent.
  core::OutgoingMessage early;
  early.sent_at = 1'800'000'003'000;
  early.body = "too early";
  const core::GroupId unknown{};
  auto refused = call<void>([&] { return backend().send_message(ConversationId::group(unknown), early); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<core::BackendFailure::NotFound>(refused.error().kind));

  // Learnt from a member's message, then sent to.
  mock.call("send_text", {{"from", "alice"}, {"text", "hi group"}, {"group", group["id"]}});
  auto updated = expect([](const BackendEvent& e) { return as<BackendEvent::Group>(e) != nullptr; });
  const auto conversation = ConversationId::group(as<BackendEvent::Group>(updated)->group.id);
  expect(message_with_body("hi group"));
  core::OutgoingMessage message;
  message.sent_at = 1'800'000'003'001;
  message.body = "hello climbers";
  ASSERT_TRUE(call<void>([&] { return backend().send_message(conversation, message); }));
  auto received = mock.call("next_message", {{"contact", "alice"}});
  EXPECT_EQ(received["body"], "hello climbers");
  EXPECT_EQ(received["dataMessage"]["groupV2"]["masterKey"], group["masterKey"]);

  // Groups and contacts at start-up list what the store keeps.
  auto groups = call<std::vector<core::GroupRecord>>([&] { return backend().groups(); });
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].title, "Climbers");
  auto contacts = call<std::vector<core::ContactRecord>>([&] { return backend().contacts(); });
  ASSERT_TRUE(contacts);
  const core::ServiceId alice = aci_of(alice_info["aci"]);
  EXPECT_NE(std::find_if(contacts->begin(), contacts->end(), [&](const auto& c) { return c.service_id == alice; }),
            contacts->end());
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({conversation}); });
  ASSERT_TRUE(kept);
  EXPECT_GE(kept->size(), 2u);
}

// The events the app is shown of a content: everything but announcements of people and groups.
std::vector<BackendEvent> shown(std::deque<BackendEvent>& events) {
  std::vector<BackendEvent> out;
  for (auto& e : events) {
    if (!as<BackendEvent::Contact>(e) && !as<BackendEvent::Group>(e) && !as<BackendEvent::Connection>(e)) {
      out.push_back(std::move(e));
    }
  }
  events.clear();
  return out;
}

// Whether `event` names the time `ms` (as a message's, a quote's, an edit's, a target's, a
// receipt's or a read mark's time).
bool names_time(const BackendEvent& event, std::uint64_t ms) {
  if (const auto* m = as<BackendEvent::Message>(event)) {
    return m->message.sent_at == ms || (m->message.quote && m->message.quote->sent_at == ms) ||
           m->message.edited_at == ms;
  }
  if (const auto* r = as<BackendEvent::Receipt>(event)) return r->message.sent_at == ms;
  if (const auto* r = as<BackendEvent::Reaction>(event)) return r->target.sent_at == ms;
  if (const auto* e = as<BackendEvent::Edit>(event)) return e->target.sent_at == ms || e->edited_at == ms;
  if (const auto* d = as<BackendEvent::RemoteDelete>(event)) return d->target.sent_at == ms;
  if (const auto* r = as<BackendEvent::ReadElsewhere>(event)) {
    return std::ranges::any_of(r->messages, [&](const core::MessageRef& m) { return m.sent_at == ms; });
  }
  return false;
}

// Each time a peer sends, read by the real receive loop and backend, at 10^13 ms (the year 2286,
// past the end of the system clock's nanoseconds in 2262), at the last millisecond an envelope may
// name (the year 262142) and one past it, and at 64-bit values that read as negative. An envelope's
// own times are taken within their years (a negative one too) and refused past them ("unparseable
// timestamp"); every other time is taken as far as the stores' signed 64-bit integers reach, and
// an event naming one beyond is refused with one line (a quote alone is dropped). Nothing
// overflows (the sanitizer build stops the test on that), what is taken is shown with its time,
// and the next message arrives. What the store kept converts again without a time it can't hold.
TEST_F(BackendMock, PeersTimesAreTakenWithinTheirRangesAndTheNextMessageArrives) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  const auto direct = ConversationId::direct(aci_of(alice_info["aci"]));
  std::uint64_t t = 1'800'000'004'000;
  const std::uint64_t first = t;
  mock.call("send_text", {{"from", "alice"}, {"text", "first"}, {"timestamp", first}});
  expect(message_with_body("first"));
  shown(events);

  constexpr std::uint64_t past_clocks = 10'000'000'000'000;
  constexpr std::uint64_t last = 8'210'266'876'799'999;
  constexpr std::uint64_t after_last = last + 1;
  constexpr std::uint64_t minus_one = ~std::uint64_t{0};
  constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;
  struct Case {
    const char* field;
    std::uint64_t value;
    std::size_t lines;  // WARN or ERROR lines it logs
    std::size_t shown;  // events it shows
    bool named;         // whether what it shows names the value
    bool envelope;      // whether its envelope carries the value too
  };
  const Case cases[] = {
      // An envelope's own times, read as signed numbers.
      {"envelope client", past_clocks, 0, 1, false, false},
      {"envelope client", last, 0, 1, false, false},
      {"envelope client", after_last, 1, 0, false, false},
      {"envelope client", minus_one, 0, 1, false, false},
      {"envelope client", sign_bit, 1, 0, false, false},
      {"envelope server", past_clocks, 0, 1, false, false},
      {"envelope server", last, 0, 1, false, false},
      {"envelope server", after_last, 1, 0, false, false},
      {"envelope server", minus_one, 0, 1, false, false},
      {"envelope server", sign_bit, 1, 0, false, false},
      // A message's time, and the same in its envelope as far as an envelope may carry it: the
      // messages the edits and deletions below name.
      {"message", past_clocks, 0, 1, true, true},
      {"message", last, 0, 1, true, true},
      {"message", after_last, 0, 1, true, false},
      {"message", minus_one, 1, 0, false, false},
      {"message", sign_bit, 1, 0, false, false},
      {"quote", past_clocks, 0, 1, true, false},
      {"quote", after_last, 0, 1, true, false},
      {"quote", minus_one, 1, 1, false, false},  // shown without its quote
      {"reaction", past_clocks, 0, 1, true, false},
      {"reaction", after_last, 0, 1, true, false},
      {"reaction", minus_one, 1, 0, false, false},
      {"edit target", past_clocks, 0, 1, true, false},
      {"edit target", last, 0, 1, true, false},
      {"edit target", minus_one, 1, 0, false, false},
      {"edit time", past_clocks, 0, 1, true, false},
      {"edit time", after_last, 0, 1, true, false},
      {"edit time", sign_bit, 1, 0, false, false},
      {"receipt", past_clocks, 0, 1, true, false},
      {"receipt", after_last, 0, 1, true, false},
      {"receipt", minus_one, 1, 0, false, false},
      {"transcript", past_clocks, 0, 1, true, false},
      {"transcript", after_last, 0, 1, true, false},
      {"transcript", minus_one, 1, 0, false, false},
      {"read", past_clocks, 0, 1, true, false},
      {"read", after_last, 0, 1, true, false},
      {"read", minus_one, 1, 0, false, false},
      {"deletion", past_clocks, 0, 1, true, false},
      {"deletion", last, 0, 1, true, false},
      {"deletion", sign_bit, 1, 0, false, false},
      // (The client keeps no message of the account's at these times, and says so.)
      {"transcript deletion", past_clocks, 1, 1, true, false},
      {"transcript deletion", after_last, 1, 1, true, false},
      {"transcript deletion", minus_one, 1, 0, false, false},
      {"delete for me", after_last, 0, 1, false, false},  // names nothing kept, which may still come
      {"delete for me", minus_one, 1, 0, false, false},
      // Times nothing reads.
      {"typing", minus_one, 0, 1, false, false},
      {"story reply", minus_one, 0, 1, false, false},
      {"attachment upload", minus_one, 0, 1, false, false},
      {"transcript expiry start", minus_one, 0, 1, false, false},
      {"call event", minus_one, 0, 0, false, false},
  };
  // The warnings and errors of the receive stream and the conversion (the receipts the backend
  // sends meanwhile log their own).
  auto problems = [&] {
    std::vector<std::string> out;
    for (const auto& line : logged.lines()) {
      const bool level = line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos;
      const bool receiving = line.find(" quarnet::manager") != std::string::npos ||
                             line.find(" ovla_quarnet::convert") != std::string::npos;
      if (level && receiving) out.push_back(line);
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " at " + std::to_string(c.value));
    const std::size_t before = problems().size();
    nlohmann::json send = {{"from", "alice"},
                           {"field", c.field},
                           {"value", std::to_string(c.value)},
                           {"timestamp", ++t},
                           {"target", first}};
    if (c.envelope) send["envelope"] = std::to_string(c.value);
    mock.call("times_send", send);
    const std::string next = "after " + std::string(c.field) + " " + std::to_string(c.value);
    mock.call("send_text", {{"from", "alice"}, {"text", next}, {"timestamp", ++t}});
    expect(message_with_body(next));
    const auto lines = problems();
    std::string logged_now;
    for (std::size_t i = before; i < lines.size(); ++i) logged_now += lines[i] + "\n";
    EXPECT_EQ(lines.size() - before, c.lines) << logged_now;
    if (std::string_view(c.field) == "envelope client" && c.lines > 0) {
      EXPECT_NE(logged_now.find("unparseable timestamp"), std::string::npos) << logged_now;
    }
    if (std::string_view(c.field) == "envelope server" && c.lines > 0) {
      EXPECT_NE(logged_now.find("unparseable server timestamp"), std::string::npos) << logged_now;
    }
    const auto events_shown = shown(events);
    EXPECT_EQ(events_shown.size(), c.shown);
    for (const BackendEvent& e : events_shown) {
      EXPECT_EQ(out_of_range_time(e), std::nullopt);
      EXPECT_EQ(names_time(e, c.value), c.named);
    }
  }

  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(kept);
  for (const BackendEvent& e : *kept) EXPECT_EQ(out_of_range_time(e), std::nullopt);
  EXPECT_TRUE(mock.call("send_failures").empty());
}

// The phone knows alice and bob before this device is linked (the mock reads the list when it
// starts); later tests of the program start the mock without it.
struct ContactsOnThePhone {
  ContactsOnThePhone() { ::setenv("OVLA_MOCK_CONTACTS", "alice,bob", 1); }
};

class BackendMockWithContacts : ContactsOnThePhone, public BackendMock {
 protected:
  BackendMockWithContacts() { ::unsetenv("OVLA_MOCK_CONTACTS"); }
};

// The contacts request reaches the phone twice (the send and its copy to the own devices), so the
// phone sends its list twice: the second answer replaces the first, and each contact is kept once.
TEST_F(BackendMockWithContacts, ThePhonesTwoContactsAnswersKeepEachContactOnce) {
  std::map<std::string, core::ServiceId> phone_contacts;
  for (const auto& contact : mock.call("contact_list")) phone_contacts.emplace(contact["name"], aci_of(contact["aci"]));
  ASSERT_EQ(phone_contacts.size(), 2u);
  // Each answer reports every contact kept: two answers, each contact twice.
  for (int answer = 0; answer < 2; ++answer) {
    for (const auto& [name, id] : phone_contacts) {
      SCOPED_TRACE(name);
      expect([id](const BackendEvent& e) {
        auto* c = as<BackendEvent::Contact>(e);
        return c && c->contact.service_id == id;
      });
    }
  }
  EXPECT_EQ(std::ranges::count_if(logged.lines(),
                                  [](const std::string& line) {
                                    return line.find("contacts synced from the phone") != std::string::npos;
                                  }),
            2);

  auto contacts = call<std::vector<core::ContactRecord>>([&] { return backend().contacts(); });
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  for (const auto& [name, id] : phone_contacts) {
    EXPECT_EQ(std::ranges::count(*contacts, id, &core::ContactRecord::service_id), 1) << name;
  }
}

// Quitting right after connecting: the account set-up of the connection, the queue, the contacts
// request and a profile fetch are still under way when the backend is stopped.
TEST_F(BackendMock, StoppingWhileTheStartUpWorkIsInFlightEndsEverything) {
  mock.call("contact_create", {{"name", "alice"}});
  mock.call("send_text", {{"from", "alice"}, {"text", "queued"}});
  auto contacts = call<std::vector<core::ContactRecord>>([&] { return backend().contacts(); });
  ASSERT_TRUE(contacts);
  std::shared_ptr<SignalShared> shared = started->shared;
  rt::JoinHandle<void> task = started->task;
  stop();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(shared->side_tasks.running(), 0u);
  EXPECT_TRUE(shared->side_tasks.stopped());
  // The client store is closed: nothing is left to write to it or post back from its thread.
  std::optional<quarnet::StoreResult<std::optional<quarnet::RegistrationData>>> read;
  run([&]() -> rt::Task<void> {
    auto store = shared->manager.store();
    auto reading = store.load_registration();
    read.emplace(co_await std::move(reading));
  });
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read) << "the client store still answers";
  // The account set-up cut short ended quietly instead of failing against the closed store.
  for (const auto& line : logged.lines())
    EXPECT_EQ(line.find("failed to register pre-keys"), std::string::npos) << line;
}

// Work that never notices its abort (a request still waiting for its reply) holds the stop up for
// the stop's limit only: the client store closes anyway and quitting goes on.
TEST_F(BackendMock, StoppingGivesUpOnWorkThatIgnoresItsAbort) {
  std::optional<boost::asio::any_completion_handler<void()>> parked;
  auto stubborn = [&parked]() -> rt::Task<void> {
    auto never = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [&parked](auto handler) { parked.emplace(std::move(handler)); }, boost::asio::use_awaitable);
    co_await std::move(never);
  };
  std::shared_ptr<SignalShared> shared = started->shared;
  shared->side_tasks.spawn(io.get_executor(), stubborn());
  stop();
  EXPECT_TRUE(parked.has_value());
  bool warned = false;
  for (const auto& line : logged.lines()) warned = warned || line.find("did not end in time") != std::string::npos;
  EXPECT_TRUE(warned);
  std::optional<quarnet::StoreResult<std::optional<quarnet::RegistrationData>>> read;
  run([&]() -> rt::Task<void> {
    auto store = shared->manager.store();
    auto reading = store.load_registration();
    read.emplace(co_await std::move(reading));
  });
  ASSERT_TRUE(read);
  EXPECT_FALSE(*read) << "the client store still answers";
  parked.reset();
}

// The phone unlinks this device: the service closes its socket and refuses its login from then on,
// which the backend reports as unlinked, and ends.
TEST_F(BackendMock, APhoneThatUnlinksThisDeviceEndsTheBackendUnlinked) {
  const auto unlinked = mock.call("shutdown_unlink_device", {{"deviceId", account->device_id}});
  ASSERT_TRUE(unlinked.is_object()) << unlinked;
  EXPECT_EQ(unlinked["closed"], 1) << unlinked;
  expect([](const BackendEvent& e) {
    auto* c = as<BackendEvent::Connection>(e);
    return c && c->state == ConnectionState::Unlinked;
  });
  auto failure = expect([](const BackendEvent& e) {
    auto* error = as<BackendEvent::Error>(e);
    return error && std::holds_alternative<core::BackendFailure::Unlinked>(error->error.kind);
  });
  EXPECT_TRUE(as<BackendEvent::Error>(failure));
  // The task has ended: nothing more is tried.
  run([]() -> rt::Task<void> { co_return; });
  EXPECT_TRUE(started->task.is_finished());
}

// The backend's events on their way to the history store (ovla.db) through the effects worker, as
// the app hands them on, with the history store on a disk that fills up when the test says so (the
// client store, opened before, is not on it). The worker has the backend keep the readings made
// here that the history can't take at once, as the program's does.
class BackendHistory : public BackendMock {
 protected:
  void SetUp() override {
    platform::sqlite::testing::full_disk_install();
    BackendMock::SetUp();
    if (HasFatalFailure()) return;
    store = history_open(history_path());
    ASSERT_TRUE(store);
    auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
    loop::ReadingKeeper keep = [this](std::vector<core::MessageRef> read, std::uint64_t at) {
      return reading_keep(&backend(), std::move(read), at);
    };
    effects.emplace(loop::effects_channel_new(io.get_executor(), *store, std::move(sender), clock, std::move(keep)));
    app_events.emplace(std::move(receiver));
  }

  static rt::Task<bool> reading_keep(core::Backend* backend, std::vector<core::MessageRef> read, std::uint64_t at) {
    auto keeping = backend->keep_reading(std::move(read), at);
    co_return (co_await std::move(keeping)).has_value();
  }

  void TearDown() override {
    platform::sqlite::testing::full_disk_set(history_path(), false);
    if (effects) {
      { auto closing = std::move(effects->sender); }
      run([&]() -> rt::Task<void> { co_await effects->worker.join(); });
    }
    if (store) {
      run([&]() -> rt::Task<void> {
        auto closing = store->close();
        co_await std::move(closing);
      });
    }
    BackendMock::TearDown();
  }

  std::filesystem::path history_path() const { return history_dir.path() / "ovla.db"; }

  // Hands the backend's events to the effects worker, as the app does (every kind: the store has
  // nothing to write for some), until `done` holds; counts the storage failures the app hears of.
  void forward_until(const std::function<bool()>& done) {
    run([&]() -> rt::Task<void> {
      boost::asio::steady_timer tick(io);
      for (;;) {
        for (; !events.empty(); events.pop_front()) forward(std::move(events.front()));
        while (auto event = started->events.try_recv()) forward(std::move(*event));
        while (auto event = app_events->try_recv()) {
          storage_failures += std::holds_alternative<app::event::StorageFailed>(*event) ? 1 : 0;
          const auto* expired = std::get_if<app::event::MessagesExpired>(&*event);
          passes_failed += expired && expired->error ? 1 : 0;
          readings_answered += std::holds_alternative<app::event::NextExpiry>(*event) ||
                                       std::holds_alternative<app::event::ReadMarked>(*event)
                                   ? 1
                                   : 0;
        }
        if (done()) co_return;
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    });
  }

  // Runs until `done` holds, keeping the backend's events back from the effects worker (the next
  // forward_until hands them on first): what the client store took the app has not heard of yet.
  void hold_until(const std::function<bool()>& done) {
    run([&]() -> rt::Task<void> {
      boost::asio::steady_timer tick(io);
      for (;;) {
        while (auto event = started->events.try_recv()) events.push_back(std::move(*event));
        if (done()) co_return;
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(boost::asio::use_awaitable);
      }
    });
  }

  // The run ends with the history still full: the worker's last try fails.
  void run_end_full() {
    { auto closing = std::move(effects->sender); }
    run([&]() -> rt::Task<void> { co_await effects->worker.join(); });
    effects.reset();
  }

  // The next start's catch-up of the conversations, with room: what the client store kept, written.
  void kept_write(std::vector<ConversationId> conversations) {
    platform::sqlite::testing::full_disk_set(history_path(), false);
    auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events(std::move(conversations)); });
    ASSERT_TRUE(kept);
    run([&]() -> rt::Task<void> {
      auto writing = store->apply_events(std::move(*kept));
      auto written = co_await std::move(writing);
      EXPECT_TRUE(written) << (written ? "" : written.error().text());
    });
  }

  void forward(BackendEvent event) {
    if (auto* message = as<BackendEvent::Message>(event)) forwarded.push_back(message->message.sent_at);
    (void)effects->sender.send(app::effect::StoreBackendEvent{std::move(event)});
  }

  // The sent times of the messages in a store's table from `first` on, in order (once each, or
  // more than once if a message were written twice).
  static std::vector<std::int64_t> times(const std::filesystem::path& database, const std::string& table,
                                         const std::string& column, std::uint64_t first) {
    return integers(database, "SELECT " + column + " FROM " + table + " WHERE " + column +
                                  " >= " + std::to_string(first) + " ORDER BY " + column);
  }
  // The first column of a query's rows.
  static std::vector<std::int64_t> integers(const std::filesystem::path& database, const std::string& sql) {
    auto db = quarnet::testing::raw_connection(database);
    auto statement = db.prepare_uncached(sql);
    std::vector<std::int64_t> found;
    while (statement && statement->step().value_or(false)) found.push_back(statement->read_int(0).value_or(0));
    return found;
  }
  std::vector<std::int64_t> in_history(std::uint64_t first) const {
    return times(history_path(), "messages", "sent_at", first);
  }
  std::vector<std::int64_t> in_client_store(std::uint64_t first) const {
    return times(account->directory / "quarnet.db", "thread_messages", "ts", first);
  }

  quarnet::testing::TempDir history_dir;
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::optional<core::Store> store;
  std::optional<loop::EffectsChannel> effects;
  std::optional<rt::Receiver<app::AppEvent>> app_events;
  std::vector<std::uint64_t> forwarded;  // the sent times of the messages handed on
  int storage_failures = 0;
  int readings_answered = 0;  // the readings the store applied (NextExpiry, ReadMarked)
  int passes_failed = 0;      // the expiry passes the store failed
};

// The history store full while the client store has room: the messages that arrive meanwhile are
// kept by the client and handed on, the app hears that storage has a problem, and once the history
// has room it takes every one of them, once, at its next try, within the run; what comes after is
// written at once.
TEST_F(BackendHistory, WhatTheFullHistoryMissedItTakesOnceItHasRoomWithinTheRun) {
  mock.call("contact_create", {{"name", "alice"}});
  const std::uint64_t t = 1'800'000'050'000;
  const auto sent = [&](std::uint64_t from, std::uint64_t to) {
    std::vector<std::int64_t> all;
    for (std::uint64_t at = from; at <= to; ++at) all.push_back(static_cast<std::int64_t>(at));
    return all;
  };
  const auto send = [&](std::uint64_t at) {
    mock.call("send_text", {{"from", "alice"}, {"text", "text " + std::to_string(at - t)}, {"timestamp", at}});
  };

  platform::sqlite::testing::full_disk_set(history_path(), true);
  for (std::uint64_t at = t; at < t + 3; ++at) send(at);
  forward_until(
      [&] { return std::ranges::count_if(forwarded, [&](auto at) { return at >= t; }) == 3 && storage_failures > 0; });
  EXPECT_EQ(in_client_store(t), sent(t, t + 2));
  EXPECT_TRUE(in_history(t).empty());
  send(t + 3);  // held behind the others
  forward_until([&] { return std::ranges::count(forwarded, t + 3) == 1; });
  EXPECT_TRUE(in_history(t).empty());

  platform::sqlite::testing::full_disk_set(history_path(), false);
  const auto retry = clock->next_deadline();
  ASSERT_TRUE(retry) << "the effects worker set no time to try again";
  clock->advance(*retry - clock->steady_now());
  forward_until([&] { return in_history(t).size() >= 4; });
  EXPECT_EQ(in_history(t), sent(t, t + 3));
  send(t + 4);
  forward_until([&] { return in_history(t).size() >= 5; });
  EXPECT_EQ(in_history(t), sent(t, t + 4));
  EXPECT_EQ(in_client_store(t), sent(t, t + 4));
}

// A reading of a timed message the full history holds back, the app's own or the phone's read
// sync, waits behind it in the effects worker: once the history has room, the message is written,
// then read, its timer started at the reading's time.
TEST_F(BackendHistory, AReadingOfAHeldMessageAppliesToItOnceItIsWritten) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  const core::ServiceId alice = aci_of(alice_info["aci"]);
  const ConversationId direct = ConversationId::direct(alice);
  const std::string conversation_row = "id = '" + core::conversation_id_display(direct) + "'";
  const std::uint64_t t = 1'800'000'070'000;
  struct Case {
    const char* name;
    std::function<app::Effect(std::uint64_t sent_at, std::uint64_t read_at)> reading;
  };
  const Case cases[] = {
      {"read here",
       [&](std::uint64_t, std::uint64_t at) {
         return app::effect::MarkConversationRead{direct, at};
       }},
      {"read on the phone",
       [&](std::uint64_t sent_at, std::uint64_t at) {
         return app::effect::MarkMessagesRead{{core::MessageRef{sent_at, alice}}, at, false};
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::uint64_t sent_at = t + i * 1000, read_at = sent_at + 500;
    platform::sqlite::testing::full_disk_set(history_path(), true);
    const int failures_before = storage_failures;
    mock.call("backend_send_data", {{"from", "alice"}, {"text", "timed"}, {"timestamp", sent_at}, {"expireTimer", 10}});
    forward_until([&] { return std::ranges::count(forwarded, sent_at) == 1 && storage_failures > failures_before; });
    (void)effects->sender.send(cases[i].reading(sent_at, read_at));

    platform::sqlite::testing::full_disk_set(history_path(), false);
    const auto retry = clock->next_deadline();
    ASSERT_TRUE(retry) << "the effects worker set no time to try again";
    clock->advance(*retry - clock->steady_now());
    forward_until([&] { return in_history(sent_at).size() == 1; });
    // A reading of nobody's conversation, queued last: once it is answered, everything before it ran.
    const int answered = readings_answered;
    (void)effects->sender.send(
        app::effect::MarkConversationRead{ConversationId::direct(core::ServiceId::aci({})), read_at});
    forward_until([&] { return readings_answered > answered; });
    EXPECT_EQ(integers(history_path(), "SELECT expires_at FROM messages WHERE sent_at = " + std::to_string(sent_at)),
              std::vector<std::int64_t>{static_cast<std::int64_t>(read_at + 10'000)});
    EXPECT_EQ(integers(history_path(), "SELECT unread_count FROM conversations WHERE " + conversation_row),
              std::vector<std::int64_t>{0});
  }
}

// The phone reads a timed message of alice's and the account reads bob's conversation here, while
// the history is full; a message of alice's dated a minute before the one the phone read comes
// after the reading; the run ends before the history has room. The client store keeps both
// readings (the one made here as the read sync it would be). The next start's catch-up, with room,
// applies them to what had arrived before them only: the messages they name are read, their time
// started at the readings' times; alice's late message stays unread, its time not started. The
// readings are then forgotten.
TEST_F(BackendHistory, ReadingsKeptOverARunThatEndedFullReadOnlyWhatCameBeforeThem) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  const core::ServiceId bob = aci_of(mock.call("contact_create", {{"name", "bob"}})["aci"]);
  const std::uint64_t t = 1'800'000'090'000;
  const std::uint64_t named = t, late = t - 60'000, bobs = t + 1, read_here = t + 2, synced_at = t + 3;
  const auto send = [&](const char* from, std::uint64_t at) {
    mock.call("backend_send_data", {{"from", from}, {"text", "timed"}, {"timestamp", at}, {"expireTimer", 10}});
  };
  const auto in_client = [&](std::uint64_t at) {
    return integers(account->directory / "quarnet.db",
                    "SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(at));
  };
  platform::sqlite::testing::full_disk_set(history_path(), true);
  send("alice", named);
  send("bob", bobs);
  forward_until([&] { return std::ranges::count(forwarded, bobs) == 1 && storage_failures > 0; });
  mock.call("backend_primary_read", {{"reads", {{{"sender", core::service_id_display(alice)}, {"timestamp", named}}}},
                                     {"timestamp", synced_at}});
  (void)effects->sender.send(app::effect::MarkConversationRead{ConversationId::direct(bob), read_here});
  forward_until([&] {
    return in_client(synced_at) == std::vector<std::int64_t>{1} && in_client(read_here) == std::vector<std::int64_t>{1};
  });
  send("alice", late);
  forward_until([&] { return std::ranges::count(forwarded, late) == 1; });
  // The run ends with the history still full: the worker's last try fails.
  { auto closing = std::move(effects->sender); }
  run([&]() -> rt::Task<void> { co_await effects->worker.join(); });
  effects.reset();
  ASSERT_TRUE(in_history(late).empty()) << "the history took them: the test proves nothing";

  platform::sqlite::testing::full_disk_set(history_path(), false);
  auto kept = call<std::vector<BackendEvent>>([&] {
    return backend().kept_events(
        {ConversationId::direct(alice), ConversationId::direct(bob), ConversationId::direct(own)});
  });
  ASSERT_TRUE(kept);
  std::vector<std::uint64_t> syncs;
  for (const BackendEvent& e : *kept) {
    if (const auto* r = as<BackendEvent::ReadElsewhere>(e); r && r->at) syncs.push_back(*r->at);
  }
  std::ranges::sort(syncs);
  EXPECT_EQ(syncs, (std::vector<std::uint64_t>{read_here, synced_at}));
  run([&]() -> rt::Task<void> {
    auto writing = store->apply_events(std::move(*kept));
    auto written = co_await std::move(writing);
    EXPECT_TRUE(written) << (written ? "" : written.error().text());
  });
  const auto started_at = [&](std::uint64_t sent_at) {
    return integers(history_path(),
                    "SELECT coalesce(expire_started_at, 0) FROM messages WHERE sent_at = " + std::to_string(sent_at));
  };
  EXPECT_EQ(started_at(named), std::vector<std::int64_t>{static_cast<std::int64_t>(synced_at)});
  EXPECT_EQ(started_at(late), std::vector<std::int64_t>{0});
  EXPECT_EQ(started_at(bobs), std::vector<std::int64_t>{static_cast<std::int64_t>(read_here)});
  const auto unread = [&](const core::ServiceId& person) {
    return integers(history_path(), "SELECT unread_count FROM conversations WHERE id = '" +
                                        core::conversation_id_display(ConversationId::direct(person)) + "'");
  };
  EXPECT_EQ(unread(alice), std::vector<std::int64_t>{1});
  EXPECT_EQ(unread(bob), std::vector<std::int64_t>{0});

  ASSERT_TRUE(call<void>([&] { return backend().forget_read_syncs(syncs); }));
  EXPECT_EQ(in_client(synced_at), std::vector<std::int64_t>{0});
  EXPECT_EQ(in_client(read_here), std::vector<std::int64_t>{0});
}

// The account reads bob's conversation here while the history is full and holds his timed
// message; his next, dated a minute before, had reached the client store but not the app, so the
// client store keeps the reading after it. The next start's catch-up reads what the reading named
// alone: the late message stays unread, its time not started.
TEST_F(BackendHistory, AReadingKeptHereReadsNothingThatCameAfterItWhereverItsCopyLies) {
  const core::ServiceId bob = aci_of(mock.call("contact_create", {{"name", "bob"}})["aci"]);
  const std::uint64_t bobs = 1'800'000'190'000, late = bobs - 60'000, read_here = bobs + 1;
  const auto in_client = [&](std::uint64_t at) {
    return integers(account->directory / "quarnet.db",
                    "SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(at));
  };
  platform::sqlite::testing::full_disk_set(history_path(), true);
  mock.call("backend_send_data", {{"from", "bob"}, {"text", "timed"}, {"timestamp", bobs}, {"expireTimer", 10}});
  forward_until([&] { return std::ranges::count(forwarded, bobs) == 1 && storage_failures > 0; });
  mock.call("backend_send_data", {{"from", "bob"}, {"text", "late"}, {"timestamp", late}, {"expireTimer", 10}});
  hold_until([&] { return in_client(late) == std::vector<std::int64_t>{1}; });
  (void)effects->sender.send(app::effect::MarkConversationRead{ConversationId::direct(bob), read_here});
  forward_until(
      [&] { return in_client(read_here) == std::vector<std::int64_t>{1} && std::ranges::count(forwarded, late) == 1; });
  run_end_full();
  ASSERT_TRUE(in_history(late).empty()) << "the history took them: the test proves nothing";
  kept_write({ConversationId::direct(bob), ConversationId::direct(own)});
  const auto column = [&](const char* name, std::uint64_t sent_at) {
    return integers(history_path(), std::string("SELECT coalesce(") + name +
                                        ", 0) FROM messages WHERE sent_at = " + std::to_string(sent_at));
  };
  EXPECT_EQ(column("expire_started_at", bobs), std::vector<std::int64_t>{static_cast<std::int64_t>(read_here)});
  EXPECT_EQ(column("expire_started_at", late), std::vector<std::int64_t>{0});
  EXPECT_EQ(column("unread", late), std::vector<std::int64_t>{1});
  EXPECT_EQ(integers(history_path(), "SELECT unread_count FROM conversations WHERE id = '" +
                                         core::conversation_id_display(ConversationId::direct(bob)) + "'"),
            std::vector<std::int64_t>{1});
}

// The account reads alice's conversation here while the history is full: it holds her older timed
// message, and her newest waits behind the full disk. Before there is room, the newest is deleted
// (on the phone for the account alone, or by alice for everyone) and the run ends. The next start,
// with room, still applies the reading the client store kept: the older message is read, its time
// started at the reading's time.
TEST_F(BackendHistory, AReadingKeptOverARunOutlivesTheDeletionOfTheMessageItReached) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  const ConversationId direct = ConversationId::direct(alice);
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> delete_newest;
  };
  const Case cases[] = {
      {"deleted on the phone",
       [&](std::uint64_t at) {
         mock.call(
             "backend_primary_delete_for_me",
             {{"messages", {{{"author", core::service_id_display(alice)}, {"timestamp", at}}}}, {"contact", "alice"}});
       }},
      {"deleted for everyone",
       [&](std::uint64_t at) {
         mock.call("send_delete", {{"from", "alice"}, {"targetTimestamp", at}, {"timestamp", at + 1}});
       }},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::uint64_t older = 1'800'000'095'000 + i * 1000, newest = older + 10, read_at = older + 20;
    if (!effects) {
      auto [sender, receiver] = rt::unbounded_channel<app::AppEvent>(io.get_executor());
      loop::ReadingKeeper keep = [this](std::vector<core::MessageRef> read, std::uint64_t at) {
        return reading_keep(&backend(), std::move(read), at);
      };
      effects.emplace(loop::effects_channel_new(io.get_executor(), *store, std::move(sender), clock, std::move(keep)));
      app_events.emplace(std::move(receiver));
    }
    mock.call("backend_send_data", {{"from", "alice"}, {"text", "older"}, {"timestamp", older}, {"expireTimer", 10}});
    forward_until([&] { return in_history(older).size() == 1; });
    platform::sqlite::testing::full_disk_set(history_path(), true);
    const int failures_before = storage_failures;
    mock.call("backend_send_data", {{"from", "alice"}, {"text", "newest"}, {"timestamp", newest}});
    forward_until([&] { return std::ranges::count(forwarded, newest) == 1 && storage_failures > failures_before; });
    (void)effects->sender.send(app::effect::MarkConversationRead{direct, read_at});
    forward_until([&] {
      return integers(account->directory / "quarnet.db", "SELECT COUNT(*) FROM thread_messages WHERE ts = " +
                                                             std::to_string(read_at)) == std::vector<std::int64_t>{1};
    });
    cases[i].delete_newest(newest);
    forward_until([&] {
      return integers(account->directory / "quarnet.db", "SELECT COUNT(*) FROM gone_messages WHERE ts = " +
                                                             std::to_string(newest)) == std::vector<std::int64_t>{1};
    });
    run_end_full();
    platform::sqlite::testing::full_disk_set(history_path(), false);
    restart();
    kept_write({direct});
    EXPECT_EQ(integers(history_path(),
                       "SELECT coalesce(expire_started_at, 0) FROM messages WHERE sent_at = " + std::to_string(older)),
              std::vector<std::int64_t>{static_cast<std::int64_t>(read_at)});
    EXPECT_EQ(integers(history_path(), "SELECT unread_count FROM conversations WHERE id = '" +
                                           core::conversation_id_display(direct) + "'"),
              std::vector<std::int64_t>{0});
  }
}

// Alice's timed message falls due while the history is full: the expiry pass fails, and she reacts
// to it before the next, so the reaction waits behind the full disk too. Once there is room the
// reaction is written, then the pass removes the message with it, and the client store forgets
// both: neither comes back at the next start.
TEST_F(BackendHistory, AReactionToAMessageDueWhileTheHistoryIsFullGoesWithIt) {
  const core::ServiceId alice = aci_of(mock.call("contact_create", {{"name", "alice"}})["aci"]);
  const ConversationId direct = ConversationId::direct(alice);
  const std::uint64_t t = 1'800'000'097'000, due = t + 10'000;
  mock.call("backend_send_data", {{"from", "alice"}, {"text", "timed"}, {"timestamp", t}, {"expireTimer", 10}});
  forward_until([&] { return in_history(t).size() == 1; });
  int answered = readings_answered;
  (void)effects->sender.send(app::effect::MarkConversationRead{direct, t});
  forward_until([&] { return readings_answered > answered; });

  platform::sqlite::testing::full_disk_set(history_path(), true);
  (void)effects->sender.send(app::effect::ExpireMessages{due, false});
  forward_until([&] { return passes_failed > 0; });
  ASSERT_EQ(in_history(t).size(), 1u) << "the pass ran: the test proves nothing";
  mock.call("send_reaction", {{"from", "alice"},
                              {"emoji", "🔥"},
                              {"targetAuthor", core::service_id_display(alice)},
                              {"targetTimestamp", t},
                              {"timestamp", t + 1}});
  const auto in_client = [&](std::uint64_t at) {
    return integers(account->directory / "quarnet.db",
                    "SELECT COUNT(*) FROM thread_messages WHERE ts = " + std::to_string(at));
  };
  forward_until([&] { return in_client(t + 1) == std::vector<std::int64_t>{1} && storage_failures > 0; });

  platform::sqlite::testing::full_disk_set(history_path(), false);
  const auto retry = clock->next_deadline();
  ASSERT_TRUE(retry) << "the effects worker set no time to try again";
  clock->advance(*retry - clock->steady_now());
  const int failed = passes_failed;
  (void)effects->sender.send(app::effect::ExpireMessages{due, false});
  forward_until([&] { return in_history(t).empty() || passes_failed > failed; });
  EXPECT_TRUE(in_history(t).empty());
  EXPECT_EQ(integers(history_path(), "SELECT count(*) FROM reactions"), std::vector<std::int64_t>{0});

  ASSERT_TRUE(call<void>([&] { return backend().forget_messages({core::MessageRef{t, alice}}); }));
  EXPECT_EQ(in_client(t), std::vector<std::int64_t>{0});
  EXPECT_EQ(in_client(t + 1), std::vector<std::int64_t>{0});
  restart();
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(kept);
  run([&]() -> rt::Task<void> {
    auto writing = store->apply_events(std::move(*kept));
    EXPECT_TRUE(co_await std::move(writing));
  });
  EXPECT_TRUE(in_history(t).empty());
  EXPECT_EQ(integers(history_path(), "SELECT count(*) FROM reactions"), std::vector<std::int64_t>{0});
}

// Messages dated far past the end of the system clock's nanoseconds (2262), up to the last time
// an envelope may carry and beyond it in the message itself, or sent with an envelope time that
// reads as negative: each is kept by the client (with its envelope's time), read again from there,
// handed on and written to the history with its own time, and a deletion naming one applies.
TEST_F(BackendHistory, MessagesDatedPastTheClocksEndAreKeptAndWrittenToTheHistory) {
  auto alice_info = mock.call("contact_create", {{"name", "alice"}});
  const auto direct = ConversationId::direct(aci_of(alice_info["aci"]));
  constexpr std::uint64_t past_clocks = 10'000'000'000'000;
  constexpr std::uint64_t last = 8'210'266'876'799'999;
  constexpr std::uint64_t after_last = last + 1;
  std::uint64_t t = 1'800'000'060'000;
  const std::uint64_t negative_envelope = t;
  mock.call("times_send", {{"from", "alice"},
                           {"field", "envelope client"},
                           {"value", std::to_string(~std::uint64_t{0})},
                           {"timestamp", negative_envelope}});
  for (std::uint64_t at : {past_clocks, last}) {
    mock.call("times_send", {{"from", "alice"},
                             {"field", "message"},
                             {"value", std::to_string(at)},
                             {"envelope", std::to_string(at)},
                             {"timestamp", ++t}});
  }
  // Past what an envelope may carry: its envelope carries another time.
  mock.call("times_send",
            {{"from", "alice"}, {"field", "message"}, {"value", std::to_string(after_last)}, {"timestamp", ++t}});
  forward_until([&] { return in_history(negative_envelope).size() >= 4; });
  EXPECT_EQ(forwarded, (std::vector<std::uint64_t>{negative_envelope, past_clocks, last, after_last}));
  EXPECT_EQ(in_history(negative_envelope),
            (std::vector<std::int64_t>{static_cast<std::int64_t>(negative_envelope), past_clocks, last, after_last}));
  EXPECT_EQ(in_client_store(past_clocks), (std::vector<std::int64_t>{past_clocks, last}));
  // The envelope time that reads as negative is kept as it reads.
  EXPECT_EQ(integers(account->directory / "quarnet.db", "SELECT ts FROM thread_messages WHERE ts < 0"),
            (std::vector<std::int64_t>{-1}));

  // The client's kept messages convert again with their times.
  auto kept = call<std::vector<BackendEvent>>([&] { return backend().kept_events({direct}); });
  ASSERT_TRUE(kept);
  std::vector<std::uint64_t> kept_times;
  for (const BackendEvent& e : *kept) {
    if (const auto* m = as<BackendEvent::Message>(e)) kept_times.push_back(m->message.sent_at);
  }
  std::ranges::sort(kept_times);
  EXPECT_EQ(kept_times, (std::vector<std::uint64_t>{negative_envelope, past_clocks, last, after_last}));

  // A deletion for everyone naming a message of 2286 finds it and applies.
  mock.call("times_send",
            {{"from", "alice"}, {"field", "deletion"}, {"value", std::to_string(past_clocks)}, {"timestamp", ++t}});
  const auto deleted = [&] { return integers(history_path(), "SELECT sent_at FROM messages WHERE deleted = 1"); };
  forward_until([&] { return !deleted().empty(); });
  EXPECT_EQ(deleted(), (std::vector<std::int64_t>{past_clocks}));
}

}  // namespace
}  // namespace ovla::backend
