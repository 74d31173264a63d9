/*
 * Drives a MessageSender against the fake service and checks which requests go out, what each
 * device decrypts, what stays in the session store, and which errors and log lines come back.
 * SenderTest sends as device 1 of our account; LinkedSenderTest remakes the sender as device 2,
 * where sends bring transcripts to the phone; LockedSenderTest runs another sender step by step on
 * its own loop to see when it touches sessions and whether the lock is held. Tests usually script
 * replies first, send, then read the service's record. Further tests cover transcripts, padding
 * and error texts without any sender.
 */
#include "service/sender/tests/sender_support.hpp"

#include <algorithm>

#include "platform/log/capture.hpp"
#include "platform/runtime/mutex.hpp"

namespace brenik::test {
namespace {

using Kind = MessageSenderError::Kind;

proto::DataMessage text_message(std::string body) {
  proto::DataMessage m;
  m.body = std::move(body);
  m.timestamp = 1700000000000;
  return m;
}

// Gives "" for any content that isn't a data message and for one without a body, so a copy of the
// wrong kind fails the text comparison instead of crashing. The content itself must be set, as it
// is dereferenced unchecked.
std::string body_of(const proto::Content& c) {
  const auto* data = std::get_if<proto::Content::DataMessage>(&*c.content);
  return data ? data->value.body.value_or("") : "";
}

// Our account: device `device` of its own ACI, talking to `bob` (two devices) by default.
struct SenderTest : ::testing::Test {
  Account self{ServiceId{ServiceIdKind::Aci, uuid_of(1)}};
  Account bob{ServiceId{ServiceIdKind::Aci, uuid_of(2)}};
  Account carol{ServiceId{ServiceIdKind::Aci, uuid_of(3)}};
  Account dave{ServiceId{ServiceIdKind::Aci, uuid_of(4)}};
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  // Declared before the sender and so destroyed after it, because the sender's stores are pointers
  // into this object.
  std::unique_ptr<MemorySenderStore> store;
  std::unique_ptr<MessageSender> sender;
  std::uint8_t own_device = 1;
  sig::IdentityKeyPair pni_identity = sig::IdentityKeyPair::generate();

  void SetUp() override {
    bob.add_device(1);
    bob.add_device(2);
    carol.add_device(1);
    dave.add_device(1);
    service->add(bob);
    service->add(carol);
    service->add(dave);
    // Registered without any device, so by default the service expects no copy for our own
    // account; tests that need own devices add them, and the service sees them through its
    // pointer.
    service->add(self);
    make_sender(1);
  }

  // Starts over with an empty store: sessions made by an earlier sender are gone. The service must
  // be told the same device number, or its device check would ask for a copy to the sending device
  // itself.
  void make_sender(std::uint8_t device) {
    own_device = device;
    store = std::make_unique<MemorySenderStore>(self.identity, 4242);
    service->self = self.id;
    service->self_device = device;
    SenderAccount account{self.id.uuid, uuid_of(9), device, self.identity, pni_identity};
    sender = std::make_unique<MessageSender>(service, store->stores(), account);
  }

  // Opens every copy of a recorded send for `to`.
  std::map<std::uint8_t, proto::Content> open_all(Account& to, const Sent& s) {
    // Decrypts as coming from own_device, so open the copies before make_sender changes that
    // number. Since each copy can be opened only once, call this once for each recorded send. A
    // copy that doesn't open is reported and left out of the map.
    std::map<std::uint8_t, proto::Content> out;
    for (const auto& m : s.body().messages) {
      auto c = to.open(m.destination_device_id, m, uuid_text(self.id.uuid), own_device);
      EXPECT_TRUE(c) << "device " << unsigned(m.destination_device_id);
      if (c) out.emplace(m.destination_device_id, std::move(*c));
    }
    return out;
  }

  // Sealed-sender access for any recipient: a made-up access key and a certificate for this device.
  SealedSenderAccess sealed_access() {
    // Builds the whole chain, root to server to sender certificate. Account::open unwraps the
    // sealed layer without being given a trust root, so a root made here and then dropped is
    // enough.
    auto server_key = sig::PrivateKey::generate();
    auto root = sig::PrivateKey::generate();
    auto server = sig::ServerCertificate::create(1, server_key.public_key(), root);
    auto certificate =
        sig::SenderCertificate::create(uuid_text(self.id.uuid), std::nullopt, self.identity.public_key(),
                                       *sig::DeviceId::create(own_device), 4102444800000, server, server_key);
    return SealedSenderAccess{std::vector<std::uint8_t>(16, 7), certificate};
  }

  SendResult send(const ServiceId& to, OutgoingContent content, std::optional<SealedSenderAccess> access = {}) {
    // Calls try_send_message, the layer below send_message, with both flags off, so no transcript
    // to our own devices gets into the counts of requests.
    return run(sender->try_send_message(to, std::move(access), content, 1700000000000, false, false));
  }
};

TEST_F(SenderTest, FirstSendFetchesAllBundlesAndEveryDeviceDecrypts) {
  auto result = send(bob.id, text_message("hello"));
  ASSERT_TRUE(result) << result.error().text();
  // Device 1's fetch brings every device's session, but only device 1 is addressed until the
  // service names device 2 as missing; its repair fetches device 2 alone.
  const std::string name = bob.id.text();
  EXPECT_EQ(service->key_paths(), (std::vector<std::string>{"/v2/keys/" + name + "/*", "/v2/keys/" + name + "/2"}));
  auto puts = service->messages();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body().messages.size(), 1u);
  // Drops the attempt that was answered with 409, so puts[0] is the accepted request from here on.
  // Its copy for device 1 is never opened; the ratchet lets the later copy be read without it.
  puts.erase(puts.begin());
  EXPECT_EQ(puts[0].path(), "/v1/messages/" + bob.id.text());
  EXPECT_EQ(puts[0].socket, SenderSocket::Identified);
  EXPECT_EQ(puts[0].request.headers, std::vector<std::string>{"content-type:application/json"});
  auto body = puts[0].body();
  ASSERT_EQ(body.messages.size(), 2u);
  // Both copies are pre-key messages because Bob hasn't answered yet. Each must carry the
  // registration id of its own device, 1007 for device 1 and 1014 for device 2, so a mix-up
  // between devices would show.
  for (const auto& m : body.messages) {
    EXPECT_EQ(m.type, kEnvelopePrekeyMessage);
    EXPECT_EQ(m.destination_registration_id, bob.devices.at(m.destination_device_id).registration_id);
  }
  auto opened = open_all(bob, puts[0]);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(body_of(opened[1]), "hello");
  EXPECT_EQ(body_of(opened[2]), "hello");
  EXPECT_FALSE(opened[1].pni_signature_message);
  EXPECT_EQ(result->identity_key, bob.identity.public_key().key_bytes());
  EXPECT_FALSE(result->unidentified);

  // The second send reuses the sessions: no fetch.
  ASSERT_TRUE(send(bob.id, text_message("again")));
  EXPECT_EQ(service->key_paths().size(), 2u);
  EXPECT_EQ(service->messages().back().body().messages.size(), 2u);
}

TEST_F(SenderTest, SealedSenderAndFallBackToIdentifiedOn401) {
  const SealedSenderAccess access = sealed_access();

  auto sealed = send(carol.id, text_message("sealed"), access);
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_TRUE(sealed->unidentified);
  auto puts = service->messages();
  // One request is enough here, unlike the first send to Bob: Carol has a single device, so the
  // service finds none missing.
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].socket, SenderSocket::Unidentified);
  EXPECT_EQ(puts[0].request.headers, (std::vector<std::string>{"Unidentified-Access-Key:" + b64(access.access_key),
                                                               "content-type:application/json"}));
  EXPECT_EQ(puts[0].body().messages.at(0).type, kEnvelopeUnidentifiedSender);
  EXPECT_EQ(body_of(open_all(carol, puts[0]).at(1)), "sealed");

  platform::log::LogCapture logged;
  // Only the sealed attempt meets the scripted 401; the queue is then empty and the retry is
  // judged by the device check. With the request from the first half that makes three.
  service->message_replies = {{401, ""}};
  auto fallback = send(carol.id, text_message("plain"), access);
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_FALSE(fallback->unidentified);
  puts = service->messages();
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[1].socket, SenderSocket::Unidentified);
  EXPECT_EQ(puts[2].socket, SenderSocket::Identified);
  EXPECT_EQ(puts[2].request.headers, std::vector<std::string>{"content-type:application/json"});
  EXPECT_NE(puts[2].body().messages.at(0).type, kEnvelopeUnidentifiedSender);
  EXPECT_TRUE(logged.contains("unauthorized error using unidentified; retry over identified"));
}

TEST_F(SenderTest, MismatchedAndStaleDevicesAreRepairedThenRetried) {
  // Sessions with bob's devices 1 and 2.
  ASSERT_TRUE(send(bob.id, text_message("one")));
  open_all(bob, service->messages().back());
  // Bob gains device 3 and then loses device 2 without the sender being told. Its store still has
  // sessions with 1 and 2, so the next send addresses {1, 2} while the service expects {1, 3}.
  bob.add_device(3);
  const std::string name = bob.id.text();
  auto at = [&](std::uint8_t d) { return sig::ProtocolAddress(name, *sig::DeviceId::create(d)); };

  // Bob's device 2 went away and device 3 arrived: the service names both.
  bob.devices.erase(2);
  // Capture starts after the first send, whose own repair of device 2 would otherwise mix its
  // lines with the ones looked for here.
  platform::log::LogCapture logged;
  const std::size_t before = service->messages().size();
  auto repaired = send(bob.id, text_message("two"));
  ASSERT_TRUE(repaired) << repaired.error().text();
  EXPECT_FALSE(store->has_session(at(2)));
  EXPECT_TRUE(store->has_session(at(3)));
  EXPECT_EQ(service->key_paths().back(), "/v2/keys/" + name + "/3");
  auto puts = service->messages();
  // The refused request and the repaired one: both faults are mended in a single round.
  ASSERT_EQ(puts.size() - before, 2u);
  std::set<unsigned> devices;
  for (const auto& m : puts.back().body().messages) devices.insert(m.destination_device_id);
  EXPECT_EQ(devices, (std::set<unsigned>{1, 3}));
  EXPECT_EQ(body_of(open_all(bob, puts.back()).at(3)), "two");
  auto lines = logged.lines();
  // Gives the position of the first line that holds the text, or lines.size() when none does.
  auto index_of = [&](std::string_view needle) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return i;
    return lines.size();
  };
  EXPECT_LT(index_of("dropping session with device 2"), index_of("creating session with missing device 3"));
  // The order check above would also pass if this line were absent, since a missing line ranks
  // last; this one proves that it was logged.
  EXPECT_LT(index_of("creating session with missing device 3"), lines.size());
  EXPECT_LT(index_of("MismatchedDevices { missing_devices: [DeviceId(3)], extra_devices: [DeviceId(2)] }"),
            lines.size());

  // A stale session is dropped; device 1's stays.
  const std::size_t fetches = service->key_paths().size();
  service->message_replies = {{410, R"({"staleDevices":[3]})"}};
  ASSERT_TRUE(send(bob.id, text_message("three")));
  EXPECT_TRUE(logged.contains("dropping session with device 3"));
  EXPECT_TRUE(store->has_session(at(1)));
  // Without the session the next attempt leaves device 3 out; the service asks for it again.
  EXPECT_EQ(service->key_paths().size(), fetches + 1);
  EXPECT_EQ(service->messages().back().body().messages.size(), 2u);
}

TEST_F(SenderTest, RepairsAreBoundedToFourAttempts) {
  ASSERT_TRUE(send(bob.id, text_message("one")));
  const std::size_t before = service->messages().size();
  // Empty lists leave nothing to repair, so each attempt is refused just like the one before. Five
  // replies are queued, one more than the limit, so that a fifth attempt would be refused too and
  // show up in the count of requests.
  for (int i = 0; i < 5; ++i) service->message_replies.push_back({409, R"({"missingDevices":[],"extraDevices":[]})"});
  auto result = send(bob.id, text_message("loop"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Exceeded maximum number of retries");
  EXPECT_EQ(service->messages().size() - before, 4u);

  // 401 under sealed sender, then three 410: four requests, the first unidentified.
}

TEST_F(SenderTest, RepairFailuresEndTheSend) {
  ASSERT_TRUE(send(bob.id, text_message("one")));
  bob.add_device(3);
  bob.add_device(4);
  // The first missing device gets its session, the second's fetch fails.
  service->message_replies = {{409, R"({"missingDevices":[3,4],"extraDevices":[]})"}};
  // Key replies are used up in the order of the missing devices: device 3 gets a real bundle,
  // device 4 the 404.
  service->key_replies = {{200, bob.keys_json("3")}, {404, ""}};
  auto result = send(bob.id, text_message("x"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::ServiceError);
  EXPECT_EQ(result.error().text(), "service error: Not found.");
  // Work done before the failure is kept: device 3's session stays although the send as a whole
  // failed.
  EXPECT_TRUE(store->has_session(sig::ProtocolAddress(bob.id.text(), *sig::DeviceId::create(3))));

  // A bundle the library refuses: ERROR and UntrustedIdentity naming the recipient.
  platform::log::LogCapture logged;
  // Carol's pre-keys and signatures under Bob's identity key: the signatures don't verify against
  // the named key, so the library refuses the bundle.
  auto forged = *json::parse(carol.keys_json("1"));
  forged["identityKey"] = b64(bob.identity.identity_key().serialize());
  service->message_replies = {{409, R"({"missingDevices":[4],"extraDevices":[]})"}};
  service->key_replies = {{200, forged.dump()}};
  result = send(bob.id, text_message("y"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "Untrusted identity key with " + service_id_debug(bob.id));
  EXPECT_TRUE(logged.contains("failed to create session: "));

  // An empty device list in the reply is an error, not a crash.
  service->message_replies = {{409, R"({"missingDevices":[4],"extraDevices":[]})"}};
  // A 200 with valid JSON and a valid identity key, so that the missing device entry is the only
  // thing left to fail on.
  service->key_replies = {
      {200, R"({"identityKey":")" + b64(bob.identity.identity_key().serialize()) + R"(","devices":[]})"}};
  result = send(bob.id, text_message("z"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::ServiceError);

  // A failing session deletion ends a stale repair with a protocol error.
  store->fail_next_delete = sig::SignalError::invalid_state("delete_session", "disk full");
  service->message_replies = {{410, R"({"staleDevices":[2]})"}};
  result = send(bob.id, text_message("w"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::ProtocolError);
}

// `item` `count` times, separated by ", ".
std::string repeated(const std::string& item, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? ", " : "") + item;
  return out;
}

TEST_F(SenderTest, RepliesThatEndTheSend) {
  // Sets up the session first, so that the 404 below answers the message itself and not a key
  // fetch.
  ASSERT_TRUE(send(carol.id, text_message("one")));
  struct Case {
    Reply reply;
    std::string text;
  };
  // The long row shows where the texts are cut: of 70 options the first 64 are printed and "6
  // more" counted, and of a 300-byte token the first 256 with "44 more bytes". The 401 ends the
  // send in this table because no sealed access is given, so there is no other way left to try.
  std::vector<Case> cases = {
      {{404, ""}, "Recipient not found: " + service_id_debug(carol.id)},
      {{413, ""}, "service error: Rate limit exceeded: retry after unspecified"},
      {{428, R"({"token":"tok","options":["captcha","pushChallenge"]})"},
       R"(Proof of type ["captcha", "pushChallenge"] required using token tok)"},
      // The service's long token and list: their heads.
      {{428, R"({"token":")" + std::string(300, 't') + R"(","options":[)" + repeated(R"("o")", 70) + "]}"},
       "Proof of type [" + repeated(R"("o")", 64) + ", … 6 more] required using token " + std::string(256, 't') +
           "… 44 more bytes"},
      {{429, ""}, "service error: Rate limit exceeded: retry after unspecified"},
      {{401, ""}, "service error: Authorization failed"},
  };
  for (const auto& c : cases) {
    const std::size_t before = service->messages().size();
    service->message_replies = {c.reply};
    auto result = send(carol.id, text_message("x"));
    ASSERT_FALSE(result) << c.reply.status;
    EXPECT_EQ(result.error().text(), c.text);
    // Exactly one request for each reply: none of these statuses is repaired or tried again.
    EXPECT_EQ(service->messages().size() - before, 1u) << c.reply.status;
  }
  // Has to come after the loop, because the transport failure stays set for every later request.
  service->fail_transport = ServiceError::with_detail(ServiceErrorKind::WsClosing, "gone");
  auto closed = send(carol.id, text_message("x"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "service error: Websocket closing: gone");
}

TEST_F(SenderTest, AnAcceptedMessageWithAnUnreadableReplyCountsAsSent) {
  platform::log::LogCapture logged;
  service->message_replies = {{200, "not json"}};
  auto result = send(carol.id, text_message("x"));
  // The 200 alone decides. An error here would make the caller take a delivered message for a lost
  // one, so the unreadable body costs only a log line and needs_sync falls back to false.
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->needs_sync);
  EXPECT_TRUE(logged.contains("the service accepted the message but its reply did not read"));
}

TEST_F(SenderTest, PniSignatureIsTheSameInEveryCopy) {
  // Both flags are on, unlike in the send helper: one adds the signature to the content, the other
  // sets the body's online field.
  auto result = run(sender->try_send_message(bob.id, std::nullopt, text_message("sig"), 1, true, true));
  ASSERT_TRUE(result) << result.error().text();
  // The last request is the accepted one with copies for both devices; the first reached device 1
  // only.
  auto s = service->messages().back();
  EXPECT_TRUE(s.body().online);
  auto opened = open_all(bob, s);
  ASSERT_EQ(opened.size(), 2u);
  const auto& sig1 = opened[1].pni_signature_message;
  ASSERT_TRUE(sig1 && sig1->pni && sig1->signature);
  ASSERT_EQ(sig1->pni->size(), 17u);
  EXPECT_EQ((*sig1->pni)[0], 0x01);
  // Signatures of this kind contain fresh randomness, so two equal ones mean that it was made once
  // for the send and shared by the copies.
  EXPECT_EQ(opened[2].pni_signature_message, sig1);
  // The PNI identity vouches for the ACI identity, not the other way round: the PNI key verifies a
  // signature made over our ACI identity key.
  EXPECT_TRUE(pni_identity.identity_key().verify_alternate_identity(self.identity.identity_key(), *sig1->signature));
}

TEST_F(SenderTest, CorruptSessionIsDeletedAndRebuiltOnce) {
  const sig::ProtocolAddress carol1(carol.id.text(), *sig::DeviceId::create(1));
  // An empty record counts as a session in the store's listing but can't encrypt anything. The
  // sender has to notice this when it encrypts, delete the record, fetch Carol's keys and encrypt
  // again.
  ASSERT_TRUE(run(store->store_session(carol1, sig::SessionRecord())));
  platform::log::LogCapture logged;
  auto result = send(carol.id, text_message("fresh"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(logged.contains("Potential session corruption for " + carol1.to_string() + ", deleting session"));
  // The very first request already holds a copy that Carol can read: the rebuild takes place
  // before anything is sent, not after a refusal.
  EXPECT_EQ(body_of(open_all(carol, service->messages().at(0)).at(1)), "fresh");
}

TEST_F(SenderTest, OwnDevicesTest) {
  EXPECT_FALSE(run(sender->has_other_own_devices()));
  const std::string own = uuid_text(self.id.uuid);
  // A session with our own device number doesn't count as another device; only the one with device
  // 2 below turns the answer to true.
  ASSERT_TRUE(run(store->store_session(sig::ProtocolAddress(own, *sig::DeviceId::create(1)), sig::SessionRecord())));
  EXPECT_FALSE(run(sender->has_other_own_devices()));
  ASSERT_TRUE(run(store->store_session(sig::ProtocolAddress(own, *sig::DeviceId::create(2)), sig::SessionRecord())));
  EXPECT_TRUE(run(sender->has_other_own_devices()));
  // The new store is empty, yet the answer is true: a sender that isn't device 1 takes for granted
  // that the primary device exists.
  make_sender(3);
  EXPECT_TRUE(run(sender->has_other_own_devices()));
}

TEST_F(SenderTest, SendingToOwnAccountFromThePrimaryWithNoOtherDeviceSendsNothing) {
  // The only device of the account is the sending one, which never gets a copy, so no recipient is
  // left and the send fails before any message request.
  self.add_device(1);
  auto result = send(self.id, text_message("me"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::NoMessagesToSend);
  EXPECT_TRUE(service->messages().empty());
}

// ----- Direct sends with their sync copies; we are device 2, the phone is device 1.

struct LinkedSenderTest : SenderTest {
  void SetUp() override {
    // The base must run first, since it registers the accounts and makes a sender for device 1;
    // make_sender(2) then replaces that sender and its store. Devices added in between reach the
    // service through its pointer to self.
    SenderTest::SetUp();
    self.add_device(1);
    self.add_device(2);
    make_sender(2);
  }
  std::optional<proto::SyncMessage_Sent> transcript_of(const Sent& s) {
    // Opens the copies and so may be called only once for a given request. It returns nullopt at
    // the first layer that doesn't fit: no copy for the phone, content that isn't a sync message,
    // or a sync message that isn't a transcript.
    auto opened = open_all(self, s);
    EXPECT_FALSE(opened.contains(2));  // never to this device
    if (!opened.contains(1)) return std::nullopt;
    auto* sync = std::get_if<proto::Content::SyncMessage>(&*opened[1].content);
    if (!sync || !sync->value.content) return std::nullopt;
    auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->value.content);
    if (!sent) return std::nullopt;
    EXPECT_TRUE(sync->value.padding && !sync->value.padding->empty() && sync->value.padding->size() <= 512);
    return sent->value;
  }
};

TEST_F(LinkedSenderTest, DirectSendIsFollowedByOneTranscript) {
  auto result = run(sender->send_message(carol.id, std::nullopt, text_message("hi"), 77, false, true));
  ASSERT_TRUE(result) << result.error().text();
  auto puts = service->messages();
  // One request to Carol and one to our own account. Each has a single other device, so neither
  // needs a repair.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1].path(), "/v1/messages/" + uuid_text(self.id.uuid));
  auto body = puts[1].body();
  EXPECT_EQ(body.timestamp, 77u);
  EXPECT_FALSE(body.online);
  auto sent = transcript_of(puts[1]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->destination_service_id, carol.id.text());
  EXPECT_EQ(sent->destination_service_id_binary, carol.id.binary());
  EXPECT_EQ(sent->timestamp, 77u);
  ASSERT_TRUE(sent->message);
  EXPECT_EQ(sent->message->body, "hi");
  EXPECT_FALSE(sent->expiration_start_timestamp);
  ASSERT_EQ(sent->unidentified_status.size(), 1u);
  auto key = *sent->unidentified_status[0].destination_pni_identity_key;
  // The transcript carries the serialized key, a type byte 0x05 before the 32 key bytes, while the
  // send result holds the bare key bytes.
  ASSERT_EQ(key.size(), 33u);
  EXPECT_EQ(key[0], 0x05);
}

TEST_F(LinkedSenderTest, NoteToSelfIsOneTranscriptDelivery) {
  auto result = run(sender->send_message(self.id, std::nullopt, text_message("note"), 5, false, false));
  ASSERT_TRUE(result) << result.error().text();
  auto puts = service->messages();
  // No message goes to our own account as a normal recipient; the transcript is the delivery. With
  // no send result behind it, its status list is empty.
  ASSERT_EQ(puts.size(), 1u);
  auto sent = transcript_of(puts[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->message->body, "note");
  EXPECT_TRUE(sent->unidentified_status.empty());

  platform::log::LogCapture logged;
  // A typing message has no transcript form, so a note to self of this kind leaves nothing to
  // deliver and is an error. The count of requests below stays at one.
  auto typing = run(sender->send_message(self.id, std::nullopt, proto::TypingMessage{}, 6, false, false));
  ASSERT_FALSE(typing);
  EXPECT_EQ(typing.error().kind, Kind::NoMessagesToSend);
  EXPECT_TRUE(logged.contains("could not create sync message from message to self"));
  EXPECT_EQ(service->messages().size(), 1u);
}

TEST_F(LinkedSenderTest, ReceiptsGetNoTranscript) {
  platform::log::LogCapture logged;
  ASSERT_TRUE(run(sender->send_message(carol.id, std::nullopt, proto::ReceiptMessage{}, 5, false, false)));
  EXPECT_EQ(service->messages().size(), 1u);
  EXPECT_TRUE(logged.contains("not syncing to self"));
}

TEST_F(LinkedSenderTest, FailedMainSendStillSyncsAndFailedSyncKeepsTheSend) {
  // Only the request to Carol meets the 404. The transcript finds the queue empty and is accepted
  // by the device check, so the phone still learns of the message.
  service->message_replies = {{404, ""}};
  auto result = run(sender->send_message(carol.id, std::nullopt, text_message("lost"), 5, false, false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::NotFound);
  auto puts = service->messages();
  ASSERT_EQ(puts.size(), 2u);
  auto sent = transcript_of(puts[1]);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->unidentified_status.empty());

  // The recipient accepted the message; the copy to the own devices fails: still sent, with the
  // copy's error beside the success and told once, here.
  platform::log::LogCapture logged;
  // Used in order of sending: the 200 goes to Carol's message, the 500 to the transcript that
  // follows it.
  service->message_replies = {{200, R"({"needsSync":false})"}, {500, ""}};
  auto kept = run(sender->send_message(carol.id, std::nullopt, text_message("kept"), 6, false, false));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->sync_error);
  auto events = logged.events();
  // Leaves warnings and errors only, so the size check below proves that the failed copy is logged
  // once and not again at a lower layer.
  std::erase_if(events, [](const auto& e) { return e.level < platform::log::Level::Warn; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, platform::log::Level::Error);
  EXPECT_EQ(events[0].target, "brenik::sender");
  EXPECT_EQ(events[0].message, "failed to send a synchronization message");
  EXPECT_TRUE(events[0].line.ends_with("error=\"" + kept->sync_error->text() + "\"")) << events[0].line;
}

TEST_F(SenderTest, SingleDeviceAccountSyncsOnlyWhenAsked) {
  // A primary device without a session with another own device, and a reply that doesn't ask for a
  // copy, so neither reason for a transcript holds and Carol's request stays alone.
  ASSERT_TRUE(run(sender->send_message(carol.id, std::nullopt, text_message("a"), 5, false, false)));
  EXPECT_EQ(service->messages().size(), 1u);
  // needsSync: a transcript follows; with no other own device it has nobody to go to, which
  // doesn't undo the accepted send.
  service->message_replies = {{200, R"({"needsSync":true})"}};
  auto result = run(sender->send_message(carol.id, std::nullopt, text_message("b"), 6, false, false));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->needs_sync);
  // The main send is reported as a success and the copy's failure beside it; a caller that looks
  // only at the result itself won't see that the own devices got nothing.
  ASSERT_TRUE(result->sync_error);
  EXPECT_EQ(result->sync_error->kind, Kind::NoMessagesToSend);
}

// A session directory whose first listing fails (a busy store), later ones answered by `inner`.
struct FirstListingFails final : SessionDirectory {
  explicit FirstListingFails(SessionDirectory& inner) : inner(inner) {}
  SessionDirectory& inner;
  bool failed = false;

  sig::StoreTask<std::vector<sig::DeviceId>> sub_device_sessions(const std::string& name) override {
    if (!failed) {
      // Set before the error is returned, so exactly one listing fails, whatever name it asks for.
      failed = true;
      co_return std::unexpected(sig::SignalError::invalid_state("sub_device_sessions", "the store is busy"));
    }
    auto listing = inner.sub_device_sessions(name);
    co_return co_await std::move(listing);
  }
  sig::StoreTask<void> delete_session(const sig::ProtocolAddress& address) override {
    auto deleting = inner.delete_session(address);
    co_return co_await std::move(deleting);
  }
};

// A sync message to the account's own ACI (a contacts request to the phone) is sent, never sealed,
// with the caller's flags, and then sent again unchanged as the copy to the own devices: always
// from a linked device; from the primary device when it knows another own device, or else when the
// service asks for the copy. The primary device knows none when its store holds no session with
// another own device (then nothing can be sent) or when that lookup fails.
TEST_F(SenderTest, ASyncMessageToTheOwnAciIsSentThenSentAgainAsTheCopy) {
  struct Case {
    const char* name;
    std::uint8_t device;
    bool session_with_device_2;  // the primary device's store knows the linked device
    bool lookup_fails;           // the primary device's first look for other own devices fails
    bool needs_sync;             // the service's reply to the first send
    std::size_t sends;           // 0: the send fails, with nobody to send to
  };
  const Case cases[] = {
      {"linked device", 2, false, false, false, 2},
      {"primary device knowing the linked one", 1, true, false, false, 2},
      {"primary device whose lookup failed", 1, true, true, false, 1},
      {"primary device whose lookup failed, the service asks for the copy", 1, true, true, true, 2},
      {"primary device without a session with another own device", 1, false, false, false, 0},
  };
  // Its padding is random but made once for all cases, so the comparison with the received message
  // proves that the send and the copy carry the same sync message, padding included.
  proto::SyncMessage sync = random_padding();
  proto::SyncMessage_Request request;
  request.type = proto::SyncMessage_Request_Type::Contacts;
  sync.content = proto::SyncMessage::Request{request};
  const std::string own = uuid_text(self.id.uuid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an account with a new identity and unused device stores. The service sees it
    // through its pointer, while the sender copies the identity, so make_sender has to come
    // afterwards.
    self = Account{self.id};
    self.add_device(1);
    self.add_device(2);
    service->sent.clear();
    make_sender(c.device);
    // An empty record stands for the session with the linked device: the first send rebuilds it
    // from the service's keys.
    if (c.session_with_device_2) {
      ASSERT_TRUE(
          run(store->store_session(sig::ProtocolAddress(own, *sig::DeviceId::create(2)), sig::SessionRecord())));
    }
    std::optional<FirstListingFails> flaky;
    // The single failure is spent on the question whether other own devices exist. The listing
    // that picks the recipients comes later and works, which is why this case still sends once.
    if (c.lookup_fails) {
      flaky.emplace(*store);
      // Only the directory is swapped; the sessions and keys stay those of the fixture's store.
      // The sender holds a pointer to flaky, which therefore has to live until the case's sends
      // are over.
      SenderStores stores = store->stores();
      stores.directory = &*flaky;
      sender = std::make_unique<MessageSender>(service, stores, sender->account());
    }
    // One reply, for the first send only. The copy is answered by the device check, so it can't
    // ask for yet another copy.
    if (c.needs_sync) service->message_replies = {{200, R"({"needsSync":true})"}};

    auto result = run(sender->send_message(self.id, sealed_access(), sync, 5, true, true));
    auto puts = service->messages();
    ASSERT_EQ(puts.size(), c.sends);
    if (c.sends == 0) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, Kind::NoMessagesToSend);
      continue;
    }
    ASSERT_TRUE(result) << result.error().text();
    // Sealed access was passed in, but a message to our own account goes out identified all the
    // same.
    EXPECT_FALSE(result->unidentified);
    EXPECT_FALSE(result->sync_error);
    // The other own device: the phone for a linked device, the linked one for the phone.
    const std::uint8_t other = c.device == 1 ? 2 : 1;
    for (std::size_t i = 0; i < puts.size(); ++i) {
      SCOPED_TRACE(i == 0 ? "the send" : "the copy");
      const bool copy = i > 0;
      EXPECT_EQ(puts[i].path(), "/v1/messages/" + own);
      EXPECT_EQ(puts[i].socket, SenderSocket::Identified);
      EXPECT_EQ(puts[i].request.headers, std::vector<std::string>{"content-type:application/json"});
      const auto body = puts[i].body();
      EXPECT_EQ(body.timestamp, 5u);
      // The flags belong to the first send alone: the copy is neither online nor signed, though
      // its sync message and timestamp are the same.
      EXPECT_EQ(body.online, !copy);
      ASSERT_EQ(body.messages.size(), 1u);
      EXPECT_EQ(body.messages[0].destination_device_id, other);
      EXPECT_NE(body.messages[0].type, kEnvelopeUnidentifiedSender);
      auto opened = open_all(self, puts[i]);
      ASSERT_TRUE(opened.contains(other));
      const auto* received = std::get_if<proto::Content::SyncMessage>(&*opened[other].content);
      ASSERT_TRUE(received);
      EXPECT_EQ(received->value, sync);
      EXPECT_EQ(opened[other].pni_signature_message.has_value(), !copy);
    }
  }
}

TEST_F(LinkedSenderTest, GroupSendOneResultPerMemberAndOneTranscript) {
  // The middle member is an account the service doesn't know, placed there to show that a failure
  // doesn't stop the members after it and that the results keep the order of the list.
  std::vector<GroupRecipient> members = {{std::nullopt, dave.id, false},
                                         {std::nullopt, ServiceId{ServiceIdKind::Aci, uuid_of(7)}, false},
                                         {std::nullopt, carol.id, false}};
  auto results = run(sender->send_message_to_group(members, text_message("group"), 9, false));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().kind, Kind::NotFound);
  EXPECT_TRUE(results[2]);
  auto puts = service->messages();
  // Dave, Carol and the transcript. The unknown member already fails at the key fetch with 404, so
  // no message request is made for it.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(body_of(open_all(dave, puts[0]).at(1)), "group");
  EXPECT_EQ(body_of(open_all(carol, puts[1]).at(1)), "group");
  auto sent = transcript_of(puts[2]);
  ASSERT_TRUE(sent);
  EXPECT_FALSE(sent->destination_service_id);
  EXPECT_FALSE(sent->destination_service_id_binary);
  // Lists the members whose send succeeded, in list order, so the unknown one is absent.
  ASSERT_EQ(sent->unidentified_status.size(), 2u);
  EXPECT_EQ(sent->unidentified_status[0].destination_service_id, dave.id.text());
  EXPECT_EQ(sent->unidentified_status[1].destination_service_id, carol.id.text());

  platform::log::LogCapture logged;
  auto typing =
      run(sender->send_message_to_group({{std::nullopt, carol.id, false}}, proto::TypingMessage{}, 10, false));
  ASSERT_EQ(typing.size(), 1u);
  EXPECT_TRUE(typing[0]);
  EXPECT_TRUE(logged.contains("could not create sync message from a group message"));
  // Three from before plus the typing message; no transcript follows, and that doesn't spoil the
  // member's result.
  EXPECT_EQ(service->messages().size(), 4u);

  // An empty member list still tells the own devices.
  auto none = run(sender->send_message_to_group({}, text_message("nobody"), 11, false));
  EXPECT_TRUE(none.empty());
  // The added request is the transcript itself, since there was no member to send to.
  EXPECT_EQ(service->messages().size(), 5u);
}

TEST_F(LinkedSenderTest, SyncToOwnDevicesUsesTheCurrentTime) {
  // A sync message sent this way takes its timestamp from the sender's clock and not from the
  // caller; with the clock fixed, the body must carry exactly 1234567 milliseconds.
  sender->set_clock([] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1234567)); });
  proto::SyncMessage sync = random_padding();
  sync.content = proto::SyncMessage::Request{proto::SyncMessage_Request{}};
  platform::log::LogCapture logged;
  ASSERT_TRUE(run(sender->send_sync_to_own_devices(sync)));
  auto puts = service->messages();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].body().timestamp, 1234567u);
  // The log names the content's kind around the sync message.
  EXPECT_TRUE(
      logged.contains("DEBUG brenik::sender: sending multi-device sync message with content "
                      "SynchronizeMessage(SyncMessage { read: [], sticker_pack_operation: [], viewed: [], "
                      "padding: Some(["))
      << ::testing::PrintToString(logged.lines());
}

// ----- Transcripts

TEST(SyncTranscript, FieldsByBodyAndRecipient) {
  const ServiceId aci{ServiceIdKind::Aci, uuid_of(4)};
  const ServiceId pni{ServiceIdKind::Pni, uuid_of(4)};
  proto::DataMessage with_timer;
  // Zero but set: the presence of a timer decides whether the start of expiration is written, not
  // its value. The message without the field, further down, gets none.
  with_timer.expire_timer = 0;
  auto t = create_sync_transcript(pni, with_timer, 99, nullptr);
  ASSERT_TRUE(t);
  auto& sync = std::get<proto::SyncMessage>(*t);
  auto& sent = std::get<proto::SyncMessage::Sent>(*sync.content).value;
  EXPECT_EQ(sent.expiration_start_timestamp, 99u);
  EXPECT_EQ(sent.destination_service_id, pni.text());
  // 17 bytes because the PNI form has a prefix byte; the ACI recipient below gives 16.
  EXPECT_EQ(sent.destination_service_id_binary->size(), 17u);
  EXPECT_FALSE(sent.destination_e164);
  EXPECT_FALSE(sent.is_recipient_update);

  auto plain = create_sync_transcript(aci, proto::DataMessage{}, 99, nullptr);
  auto& plain_sent = std::get<proto::SyncMessage::Sent>(*std::get<proto::SyncMessage>(*plain).content).value;
  EXPECT_FALSE(plain_sent.expiration_start_timestamp);
  EXPECT_EQ(plain_sent.destination_service_id_binary->size(), 16u);

  // An edit goes into a field of its own and leaves message empty, so a reader of transcripts has
  // to look at both.
  auto edit = create_sync_transcript(aci, proto::EditMessage{}, 99, nullptr);
  auto& edit_sent = std::get<proto::SyncMessage::Sent>(*std::get<proto::SyncMessage>(*edit).content).value;
  EXPECT_TRUE(edit_sent.edit_message);
  EXPECT_FALSE(edit_sent.message);
  EXPECT_FALSE(edit_sent.expiration_start_timestamp);

  // A result that holds an error must be treated like no result: the transcript is still made, but
  // its status list stays empty.
  SendResult failed = std::unexpected(MessageSenderError::simple(MessageSenderError::Kind::NoMessagesToSend));
  auto after_failure = create_sync_transcript(aci, proto::DataMessage{}, 1, &failed);
  EXPECT_TRUE(std::get<proto::SyncMessage::Sent>(*std::get<proto::SyncMessage>(*after_failure).content)
                  .value.unidentified_status.empty());

  for (OutgoingContent none : {OutgoingContent(proto::TypingMessage{}), OutgoingContent(proto::ReceiptMessage{}),
                               OutgoingContent(proto::NullMessage{}), OutgoingContent(proto::CallMessage{}),
                               OutgoingContent(proto::SyncMessage{}), OutgoingContent(proto::StoryMessage{})})
    EXPECT_FALSE(create_sync_transcript(aci, none, 1, nullptr));
}

TEST(SyncTranscript, PaddingLengthsStayWithinBounds) {
  std::size_t shortest = 1000, longest = 0;
  // Tests a random length by its extremes. If all 512 lengths are equally likely, the chance that
  // 3000 draws miss the 19 values below 20 is (493/512)^3000, about e^-113, and missing the 22
  // values above 490 is rarer still. A failure therefore points to the range and not to bad luck.
  for (int i = 0; i < 3000; ++i) {
    auto n = random_padding().padding->size();
    shortest = std::min(shortest, n);
    longest = std::max(longest, n);
  }
  EXPECT_GE(shortest, 1u);
  EXPECT_LE(longest, 512u);
  EXPECT_LT(shortest, 20u);
  EXPECT_GT(longest, 490u);
}

// The account's sessions as a sender reaches them through a lock: each read, write and deletion
// of a session is noted with whether the lock was held then.
struct WatchedSessions final : sig::SessionStore, SessionDirectory {
  WatchedSessions(MemorySenderStore& store, const platform::runtime::Mutex& lock) : store(store), lock(lock) {}
  MemorySenderStore& store;
  const platform::runtime::Mutex& lock;
  std::vector<std::pair<std::string, bool>> touches;  // "store <address>", and whether locked

  void touch(std::string what, const sig::ProtocolAddress& address) {
    // Tells whether the lock was held at that moment, not by whom. While a test holds the lock
    // itself, a stray access would still be noted as locked, so such tests compare the number of
    // touches instead.
    touches.emplace_back(what + " " + address.to_string(), lock.is_locked());
  }
  sig::StoreTask<std::optional<sig::SessionRecord>> load_session(const sig::ProtocolAddress& address) override {
    touch("load", address);
    auto loading = store.load_session(address);
    co_return co_await std::move(loading);
  }
  sig::StoreTask<void> store_session(const sig::ProtocolAddress& address, const sig::SessionRecord& record) override {
    touch("store", address);
    auto storing = store.store_session(address, record);
    co_return co_await std::move(storing);
  }
  sig::StoreTask<void> delete_session(const sig::ProtocolAddress& address) override {
    touch("delete", address);
    auto deleting = store.delete_session(address);
    co_return co_await std::move(deleting);
  }
  // Listings are passed on without being noted, so these tests say nothing about whether a listing
  // happens under the lock.
  sig::StoreTask<std::vector<sig::DeviceId>> sub_device_sessions(const std::string& name) override {
    auto listing = store.sub_device_sessions(name);
    co_return co_await std::move(listing);
  }
  // The touches made without the lock.
  std::vector<std::string> unlocked() const {
    std::vector<std::string> out;
    for (const auto& [what, locked] : touches)
      if (!locked) out.push_back(what);
    return out;
  }
};

// A sender that shares the account's session lock with someone else (the receive loop), run step
// by step on a loop of its own.
struct LockedSenderTest : SenderTest {
  // Declared before the lock and the sender and so destroyed after them; the lock works on this
  // loop's executor.
  boost::asio::io_context io;
  std::shared_ptr<platform::runtime::Mutex> lock = std::make_shared<platform::runtime::Mutex>(io.get_executor());
  std::unique_ptr<WatchedSessions> sessions;
  std::unique_ptr<MessageSender> locked_sender;

  void SetUp() override {
    SenderTest::SetUp();
    // Refers to the fixture's store, so don't call make_sender after this: it would replace the
    // store under the watcher.
    sessions = std::make_unique<WatchedSessions>(*store, *lock);
    // The watcher serves both as session store and as directory, so deletions made through either
    // one are noted; the other keys come straight from the fixture's store.
    SenderStores stores{sessions.get(), store.get(), sessions.get(), lock};
    SenderAccount account{self.id.uuid, uuid_of(9), own_device, self.identity, pni_identity};
    locked_sender = std::make_unique<MessageSender>(service, stores, account);
  }

  // Starts a send to `to` on the loop; `result` is set when it ends.
  void start_send(const ServiceId& to, const OutgoingContent& content, std::optional<SendResult>& result) {
    // The coroutine keeps references to content and result, so both have to live until the loop
    // has finished it; only the recipient is copied. An exception that escapes the send is thrown
    // again out of the loop's run call and fails the test.
    boost::asio::co_spawn(
        io,
        [&, to]() -> platform::runtime::Task<void> {
          auto sending = locked_sender->try_send_message(to, std::nullopt, content, 1700000000001, false, false);
          result.emplace(co_await std::move(sending));
        },
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
  }

  // Runs everything that can run without the lock (a waiter keeps the loop from running out of work).
  void run_until_blocked() {
    for (int i = 0; i < 10; ++i) {
      // A loop that ran out of work is stopped, and poll would then return at once; restart makes
      // the next round count.
      io.restart();
      io.poll();
    }
  }

  SendResult send_locked(const ServiceId& to, const OutgoingContent& content) {
    std::optional<SendResult> result;
    start_send(to, content, result);
    platform::test_support::drain(io);
    EXPECT_TRUE(result);
    // The fallback error only avoids reading an empty optional; the failed expectation above is
    // what reports a send that never ended.
    return result ? std::move(*result)
                  : SendResult(std::unexpected(MessageSenderError::simple(Kind::NoMessagesToSend)));
  }

  sig::ProtocolAddress bob_device(std::uint8_t device) const {
    return sig::ProtocolAddress(bob.id.text(), *sig::DeviceId::create(device));
  }
};

// Someone else holds the account's sessions (the receive loop writing what a batch changed): the
// send neither reads nor writes a session until they are let go, then goes out as usual.
TEST_F(LockedSenderTest, ASendWaitsForTheSessionsHeldElsewhere) {
  ASSERT_TRUE(send_locked(bob.id, text_message("first")));  // sessions set up
  const std::size_t sent_before = service->messages().size();

  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  std::optional<SendResult> result;
  const OutgoingContent content = text_message("second");
  // Only queues the send: nothing of it runs until the loop is polled on the next line.
  start_send(bob.id, content, result);
  run_until_blocked();
  EXPECT_FALSE(result);
  // Compares requests rather than sessions: without the lock the send can't encrypt, so nothing
  // may have reached the service either.
  EXPECT_EQ(service->messages().size(), sent_before);

  // Letting go of the guard is what wakes the waiting send; drain then runs it to its end.
  held.reset();
  platform::test_support::drain(io);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << (*result).error().text();
  auto opened = open_all(bob, service->messages().back());
  EXPECT_EQ(body_of(opened[1]), "second");
  EXPECT_FALSE(lock->is_locked());
}

// The service names stale, missing or extra devices while the receive loop has taken the sessions
// (between the send's encryption and its reply): the repair deletes and sets up no session until
// they are let go, else the loop's commit would write over the repair or the repair over the loop.
TEST_F(LockedSenderTest, RepairsWaitForTheSessionsHeldElsewhere) {
  ASSERT_TRUE(send_locked(bob.id, text_message("first")));  // sessions with devices 1 and 2
  struct Case {
    std::string name;
    std::function<void()> arrange;  // what makes the service complain
    std::uint8_t device;            // whose session the repair changes
    bool session_after;             // whether that device has a session once repaired
  };
  // The cases build on each other. The stale device 2 is dropped, then named as missing and set up
  // again, so it ends with a session. Device 3 goes from none to one. Device 2 is then removed
  // from Bob's account and its session goes for good.
  const std::vector<Case> cases = {
      {"stale device",
       [&] {
         service->message_replies = {{410, R"({"staleDevices":[2]})"}};
       },
       2, true},
      {"missing device", [&] { bob.add_device(3); }, 3, true},
      {"extra device", [&] { bob.devices.erase(2); }, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const bool session_before = store->has_session(bob_device(c.device));
    // Taken at the first send's arrival, before the service complains.
    std::optional<platform::runtime::MutexGuard> held;
    std::size_t touched_before = 0;
    service->on_message = [&] {
      // The first request takes the sessions; any later arrival while they are held leaves the
      // guard and the count as they are.
      if (held) return;
      held = lock->try_lock();
      touched_before = sessions->touches.size();
    };
    std::optional<SendResult> result;
    const OutgoingContent content = text_message(c.name);
    start_send(bob.id, content, result);
    run_until_blocked();
    // The guard is empty if the sender kept the lock across its wait for the reply, so this also
    // proves that encryption lets go of the sessions before the request goes out.
    ASSERT_TRUE(held) << "the sessions were not free while the send waited for the service";
    EXPECT_FALSE(result);
    // The count is compared because the test itself holds the lock: a touch made now would be
    // noted as locked and unlocked() would miss it.
    EXPECT_EQ(sessions->touches.size(), touched_before) << sessions->touches.back().first;
    EXPECT_EQ(store->has_session(bob_device(c.device)), session_before);

    // Must be cleared before the guard is released, or the retry's request would take the lock
    // again and a second repair would wait for it without end.
    service->on_message = nullptr;
    held.reset();
    platform::test_support::drain(io);
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().text();
    EXPECT_EQ(store->has_session(bob_device(c.device)), c.session_after);
    // Covers every touch since the fixture was set up, the first send and the earlier cases
    // included.
    EXPECT_EQ(sessions->unlocked(), std::vector<std::string>{});
  }
}

// A session that turns out corrupt is deleted and set up again within the send's own hold of the
// sessions: nobody's step falls between the failed encryption and the deletion.
TEST_F(LockedSenderTest, ACorruptSessionIsDeletedUnderTheLock) {
  const sig::ProtocolAddress carol1(carol.id.text(), *sig::DeviceId::create(1));
  // Written straight to the store and not through the watcher, so that this unlocked write isn't
  // counted against the sender.
  ASSERT_TRUE(run(store->store_session(carol1, sig::SessionRecord())));
  auto result = send_locked(carol.id, text_message("fresh"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(std::any_of(sessions->touches.begin(), sessions->touches.end(),
                          [&](const auto& t) { return t.first == "delete " + carol1.to_string(); }));
  EXPECT_EQ(sessions->unlocked(), std::vector<std::string>{});
}

// Fixes the whole wording, since other tests and the logs match on it. The upload error's text is
// a fixed lead followed by the text of its kind, here without any further detail.
TEST(SenderErrors, Texts) {
  const ServiceId aci{ServiceIdKind::Aci, uuid_of(4)};
  EXPECT_EQ(MessageSenderError::simple(MessageSenderError::Kind::NoMessagesToSend).text(),
            "no messages were encrypted: this should not really happen and most likely implies a logic error");
  EXPECT_EQ(MessageSenderError::not_found(aci).text(), "Recipient not found: <ACI:" + uuid_text(aci.uuid) + ">");
  EXPECT_EQ(MessageSenderError::of(AttachmentUploadError{AttachmentUploadError::Kind::IoError, std::nullopt}).text(),
            "Failed to upload attachment Could not read attachment contents");
}

}  // namespace
}  // namespace brenik::test

namespace brenik::test {
namespace {

// Takes the sender by value, so the coroutine's own frame keeps it until the task has ended. The
// true tells the caller only that the task finished, not that anything was sent.
platform::runtime::Task<bool> answer_contacts(MessageSender sender, Uuid aci) {
  auto task = sync_contact_details(std::move(sender), {}, aci);
  co_await std::move(task);
  co_return true;
}

TEST_F(LinkedSenderTest, ContactsAnswerWhoseUploadFailsSendsNothing) {
  platform::log::LogCapture logged;
  EXPECT_TRUE(run(answer_contacts(*sender, self.id.uuid)));
  // The failed upload ends as a warning: it isn't passed on as an error, the task still completes,
  // and no sync message goes out to the other devices.
  EXPECT_TRUE(logged.contains("WARN quarnet::manager::registered: Error sending contact details to other devices"));
  EXPECT_TRUE(logged.contains("error=\"Failed to upload attachment "));
  EXPECT_TRUE(service->messages().empty());
}

}  // namespace
}  // namespace brenik::test
