/*
 * Runs ServiceCipher against genuine protocol messages, with both parties' stores in memory.
 * Fixture gives the peer our pre-keys, and its message and envelope helpers then pad, encrypt and
 * wrap a Content. A test alters that envelope, opens it with decrypt, open_envelope or
 * open_envelope_uncommitted, and checks the result, the log or what our store holds. Plaintext
 * envelopes are put together by hand, and the last tests cover debug texts, account device ids and
 * session helpers without any message. As the peer gets no reply, its messages stay pre-key
 * messages, which is why a later one can still set up the session.
 */
#include "service/envelope/cipher.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/session.hpp"
#include "service/envelope/padding.hpp"
#include "service/envelope/staged_stores.hpp"
#include "platform/test_support/run.hpp"

namespace brenik {
namespace {

namespace sig = platform::signal;
using Bytes = std::vector<std::uint8_t>;

using platform::test_support::run;

// The byte and text forms name the same two UUIDs and must be changed together: the byte forms
// build service ids, the text forms addresses and envelope fields.
const Uuid kOurs{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
const Uuid kPeer{0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xcc, 0xcc, 0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0x01};
const std::string kOursText = "11111111-2222-3333-4444-555555555555";
const std::string kPeerText = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeee01";

sig::ProtocolAddress address(const std::string& name, std::uint32_t device = 1) {
  return {name, *sig::DeviceId::create(device)};
}

// Two parties with in-memory stores: the peer sends, ours receives through a ServiceCipher.
struct Fixture {
  std::shared_ptr<sig::InMemorySignalProtocolStore> ours =
      std::make_shared<sig::InMemorySignalProtocolStore>(sig::IdentityKeyPair::generate(), 7);
  std::shared_ptr<sig::InMemorySignalProtocolStore> peer =
      std::make_shared<sig::InMemorySignalProtocolStore>(sig::IdentityKeyPair::generate(), 8);
  // Built from ours, so it has to be declared after it: members are initialised in the order of
  // declaration. It shares the store, which lets a test look at ours to see what the cipher wrote.
  ServiceCipher cipher{ProtocolStores::of(ours), {}, address(kOursText)};

  // Saves a signed pre-key and a post-quantum one in our store, then gives the peer their public
  // halves as a bundle, so that it can encrypt to us before any message has gone the other way.
  // The ids 1 and 2 in the bundle must be those the records were saved under, or our side could
  // not find the private halves that the message names.
  Fixture() {
    auto identity = *run(ours->get_identity_key_pair());
    auto signed_pair = sig::KeyPair::generate();
    // Signed with our identity key over the serialized public key; process_prekey_bundle checks
    // this signature and the post-quantum one and refuses the bundle if either is wrong.
    auto signed_sig = identity.private_key().calculate_signature(signed_pair.public_key.serialize());
    (void)run(ours->save_signed_pre_key(1, sig::SignedPreKeyRecord(1, 1, signed_pair, signed_sig)));
    auto kyber = *sig::KemKeyPair::generate();
    auto kyber_sig = identity.private_key().calculate_signature(kyber.public_key().serialize());
    (void)run(ours->save_kyber_pre_key(2, sig::KyberPreKeyRecord(2, 1, kyber, kyber_sig)));
    sig::PreKeyBundle bundle{.registration_id = 7,
                             .device_id = 1,
                             .pre_key = std::nullopt,
                             .signed_pre_key_id = 1,
                             .signed_pre_key = signed_pair.public_key,
                             .signed_pre_key_signature = sig::Bytes(signed_sig.begin(), signed_sig.end()),
                             .identity_key = identity.identity_key(),
                             .kyber_pre_key_id = 2,
                             .kyber_pre_key = kyber.public_key(),
                             .kyber_pre_key_signature = sig::Bytes(kyber_sig.begin(), kyber_sig.end())};
    auto processed =
        run(sig::process_prekey_bundle(bundle, address(kOursText), *peer, *peer, std::chrono::system_clock::now()));
    EXPECT_TRUE(processed);
  }

  // The peer's next message of `content`, padded.
  sig::CiphertextMessage message(const proto::Content& content, bool padded = true) {
    Bytes plain = platform::proto::encode(content);
    // Any version from 3 up pads alike: an encoded content of 10 bytes becomes 160. With padded
    // false the bare encoding is encrypted, which the padding test needs. Each call moves the
    // peer's session on, so two calls give two different messages even for one content.
    if (padded) plain = *pad_message_body(4, plain);
    return *run(sig::message_encrypt(plain, address(kOursText), *peer, *peer, std::chrono::system_clock::now()));
  }

  proto::Envelope envelope(const proto::Content& content, bool padded = true) {
    auto m = message(content, padded);
    proto::Envelope e;
    e.type = static_cast<std::int32_t>(m.envelope_type());
    e.source_service_id = kPeerText;
    e.source_device_id = 1;
    e.destination_service_id = kOursText;
    e.client_timestamp = 1700000000123;
    e.server_timestamp = 1700000000456;
    e.content = platform::proto::Bytes(m.serialized.begin(), m.serialized.end());
    return e;
  }
};

proto::Content data_content(std::string body) {
  proto::Content c;
  proto::DataMessage d;
  d.body = std::move(body);
  c.content = proto::Content::DataMessage{std::move(d)};
  return c;
}

TEST(Cipher, PreKeyEnvelopeOpensToItsContentAndMetadata) {
  Fixture f;
  auto env = f.envelope(data_content("hi"));
  env.server_guid = "0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  auto opened = run(f.cipher.open_envelope(env));
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(*opened);
  const auto& m = (*opened)->metadata;
  EXPECT_EQ(m.sender.text(), kPeerText);
  EXPECT_EQ(m.sender_device, 1);
  EXPECT_EQ(m.destination.text(), kOursText);
  EXPECT_EQ(m.timestamp.time_since_epoch().count(), 1700000000123);
  EXPECT_EQ(m.server_timestamp.time_since_epoch().count(), 1700000000456);
  EXPECT_FALSE(m.needs_receipt || m.unidentified_sender || m.was_plaintext);
  EXPECT_EQ(m.display(),
            "Metadata { sender: " + kPeerText +
                ", guid: 0193a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b, server timestamp: 2023-11-14 22:13:20.456 UTC }");
  auto* data = std::get_if<proto::DataMessage>(&(*opened)->body);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->body, "hi");
}

// Envelope checks: each refusal comes before any decryption and stores nothing.
TEST(Cipher, EnvelopeChecksRefuseWithTheirReasons) {
  // The change is made to a finished, valid envelope, so the refusal can only come from the one
  // field it touches.
  struct Case {
    const char* name;
    std::function<void(proto::Envelope&)> change;
    std::string text;
  };
  // The device cases 0 and 128 sit just outside the valid range of 1 to 127, and an absent device
  // is refused with the same text. "our UUID as a PNI" shows that the kind of service id counts as
  // well as the UUID.
  const std::vector<Case> cases = {
      {"no destination", [](auto& e) { e.destination_service_id.reset(); },
       "Invalid frame: missing destination service id"},
      {"other destination", [](auto& e) { e.destination_service_id = kPeerText; },
       "Invalid frame: mismatch destination service id"},
      {"our UUID as a PNI", [](auto& e) { e.destination_service_id = "PNI:" + kOursText; },
       "Invalid frame: mismatch destination service id"},
      {"PNI source", [](auto& e) { e.source_service_id = "PNI:" + kPeerText; },
       "Invalid frame: PNI received a non-ServerDeliveryReceipt"},
      {"type 5", [](auto& e) { e.type = 5; }, "Invalid frame: envelope has unknown type"},
      {"type 0", [](auto& e) { e.type = 0; }, "Invalid frame: envelope has unknown type"},
      {"no type", [](auto& e) { e.type.reset(); }, "Invalid frame: envelope has unknown type"},
      {"device 0", [](auto& e) { e.source_device_id = 0; }, "invalid device id: device ID is out of range"},
      {"device 128", [](auto& e) { e.source_device_id = 128; }, "invalid device id: device ID is out of range"},
      {"no device", [](auto& e) { e.source_device_id.reset(); }, "invalid device id: device ID is out of range"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto env = f.envelope(data_content("x"));
    c.change(env);
    auto opened = run(f.cipher.open_envelope(env));
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.text) << c.name;
    EXPECT_FALSE(*run(f.ours->load_session(address(kPeerText)))) << c.name;
  }
}

TEST(Cipher, PniCipherRefusesEnvelopesWithoutSource) {
  Fixture f;
  ServiceCipher pni(ProtocolStores::of(f.ours), {}, address("PNI:" + kOursText));
  // The same refusal is expected for four envelope types. The content is three arbitrary bytes,
  // and yet the error speaks of a sealed sender: the missing source is noticed before the content
  // is parsed.
  for (std::int32_t type : {1, 3, 6, 8}) {
    proto::Envelope e;
    e.type = type;
    e.destination_service_id = "PNI:" + kOursText;
    e.content = platform::proto::Bytes{1, 2, 3};
    auto r = run(pni.decrypt(e));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Invalid frame: sealed sender received on our PNI");
  }
}

// Lack of content is not an error for open_envelope, which succeeds with an empty optional, while
// decrypt refuses it. The envelope has no destination either, so the content is looked at before
// the destination is checked.
TEST(Cipher, EnvelopeWithoutContentGivesNothing) {
  Fixture f;
  proto::Envelope e;
  e.type = 1;
  auto r = run(f.cipher.open_envelope(e));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(run(f.cipher.decrypt(e)).error().text(),
            "Invalid frame: envelope should have either a legacy message or content.");
  EXPECT_EQ(envelope_summary_display(e), "Envelope { empty }");
}

// An envelope's times are read as signed milliseconds and taken within about the years -262143 to
// 262142; outside them the envelope fails, only once decrypted, and nothing of it is stored. Each
// time taken is shown as its date, however far from now.
TEST(Cipher, EnvelopeTimesAreTakenWithinTheirYears) {
  constexpr std::uint64_t last = 8'210'266'876'799'999ULL;
  // Two's complement negation: inverting the bits and adding 1 gives 2^64 - 8334601315200000,
  // which reads as -8334601315200000 when taken as signed.
  constexpr std::uint64_t first = ~std::uint64_t{8'334'601'315'200'000ULL} + 1;  // reads as its negative
  constexpr std::uint64_t minus_one = ~std::uint64_t{0};
  struct Case {
    std::optional<std::uint64_t> client;
    std::optional<std::uint64_t> server;
    const char* error;       // none: opens
    const char* server_utc;  // when it opens: the server time as the metadata shows it
  };
  // The rows stand on both sides of each bound: last opens and last + 1 fails, first opens and
  // first - 1 fails. 2^63 and the value just below it read as the least and the greatest signed
  // number. Where one time is to fail alone, 5 is a valid value for the other; with both out of
  // range, the client time is the one reported.
  const Case cases[] = {
      {10'000'000'000'000ULL, 10'000'000'000'000ULL, nullptr, "2286-11-20 17:46:40 UTC"},
      {last, last, nullptr, "262142-12-31 23:59:59.999 UTC"},
      {minus_one, minus_one, nullptr, "1969-12-31 23:59:59.999 UTC"},
      {first, first, nullptr, "-262144-12-31 00:00:00 UTC"},
      {std::nullopt, std::nullopt, nullptr, "1970-01-01 00:00:00 UTC"},
      {last + 1, 5, "Invalid frame: unparseable timestamp", nullptr},
      {first - 1, 5, "Invalid frame: unparseable timestamp", nullptr},
      {std::uint64_t{1} << 63, 5, "Invalid frame: unparseable timestamp", nullptr},
      {(std::uint64_t{1} << 63) - 1, 5, "Invalid frame: unparseable timestamp", nullptr},
      {last + 1, last + 1, "Invalid frame: unparseable timestamp", nullptr},
      {5, last + 1, "Invalid frame: unparseable server timestamp", nullptr},
      {5, first - 1, "Invalid frame: unparseable server timestamp", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client.value_or(0));
    SCOPED_TRACE(c.server.value_or(0));
    Fixture f;
    auto env = f.envelope(data_content("x"));
    env.client_timestamp = c.client;
    env.server_timestamp = c.server;
    auto r = run(f.cipher.decrypt(env));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      // The message decrypted, but the envelope failed: nothing of it is stored.
      EXPECT_FALSE(*run(f.ours->load_session(address(kPeerText))));
      EXPECT_FALSE(*run(f.ours->get_identity(address(kPeerText))));
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // The cast reads the unsigned field as signed, as the cipher does: 2^64 - 1 becomes -1, one
      // millisecond before 1970.
      EXPECT_EQ(r->metadata.timestamp.time_since_epoch().count(), static_cast<std::int64_t>(c.client.value_or(0)));
      EXPECT_EQ(r->metadata.server_timestamp.time_since_epoch().count(),
                static_cast<std::int64_t>(c.server.value_or(0)));
      EXPECT_EQ(r->metadata.display(),
                "Metadata { sender: " + kPeerText + ", guid: None, server timestamp: " + c.server_utc + " }");
    }
  }
}

TEST(Cipher, MalformedPaddingAndContent) {
  Fixture f;
  // With no padding the encoding's last non-zero byte is not the 0x80 terminator, so decryption
  // succeeds and the padding step refuses.
  auto r = run(f.cipher.decrypt(f.envelope(data_content("unpadded"), false)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServiceErrorKind::Padding);
  EXPECT_FALSE(*run(f.ours->load_session(address(kPeerText))));

  Fixture g;
  // The padding is correct here, so the failure comes from decoding alone: 0x0a announces a field
  // of 5 bytes and only 0x01 follows.
  auto plain = *pad_message_body(4, Bytes{0x0a, 0x05, 0x01});  // field 1 runs past its end
  auto m = *run(sig::message_encrypt(plain, address(kOursText), *g.peer, *g.peer, std::chrono::system_clock::now()));
  // envelope encrypts a message of its own, but only its outer fields are used: the content is
  // replaced by m. Both are pre-key messages, so the type it set still fits.
  auto env = g.envelope(data_content("x"));
  env.content = platform::proto::Bytes(m.serialized.begin(), m.serialized.end());
  auto bad = run(g.cipher.decrypt(env));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ServiceErrorKind::ProtobufDecodeError);
  EXPECT_TRUE(bad.error().text().starts_with("Error decoding protobuf frame: "));
  EXPECT_FALSE(*run(g.ours->load_session(address(kPeerText))));
}

TEST(Cipher, AFailedEnvelopeStoresNothingAndASucceedingOneEverything) {
  Fixture f;
  auto c = data_content("x");
  // These bytes are no valid distribution message. The failure comes after the message itself has
  // been decrypted, when its store changes are already staged, which is what makes the untouched
  // store worth checking.
  c.sender_key_distribution_message = platform::proto::Bytes{0x33, 1, 2};
  auto env = f.envelope(c);
  ASSERT_FALSE(run(f.cipher.open_envelope(env)));
  EXPECT_FALSE(*run(f.ours->load_session(address(kPeerText))));
  EXPECT_TRUE(run(f.ours->get_kyber_pre_key(2)));  // the one-time post-quantum key is still there

  // The same sender's next (pre-key) message opens and then everything is written.
  auto ok = run(f.cipher.open_envelope(f.envelope(data_content("y"))));
  // Nothing of the first message was written, so this one sets up the session afresh from the same
  // pre-keys, stepping over the message number the lost one took.
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(*ok);
  EXPECT_TRUE(*run(f.ours->load_session(address(kPeerText))));
  EXPECT_TRUE(*run(f.ours->get_identity(address(kPeerText))));
  EXPECT_FALSE(run(f.ours->get_kyber_pre_key(2)));
}

// Envelopes opened together, each on top of the changes of those before it (nothing written): the
// second message of a new session decrypts on the session the first one set up, without using its
// pre-keys a second time, and the first one again is refused as a message seen before.
TEST(Cipher, EnvelopesOpenOnTopOfTheChangesOfTheOnesBeforeThem) {
  Fixture f;
  auto first = f.envelope(data_content("one"));
  auto second = f.envelope(data_content("two"));
  auto one = run(f.cipher.open_envelope_uncommitted(first));
  ASSERT_TRUE(one.result) << one.result.error().text();
  EXPECT_EQ(one.changes.kyber_uses.size(), 1u);

  // Only a pointer is passed, so one.changes must stay in place during the call. Without it the
  // second message would find no session and set one up again, and kyber_uses would not be empty.
  auto two = run(f.cipher.open_envelope_uncommitted(second, &one.changes));
  ASSERT_TRUE(two.result) << two.result.error().text();
  ASSERT_TRUE(*two.result);
  EXPECT_EQ(std::get<proto::DataMessage>((*two.result)->body).body, "two");
  EXPECT_TRUE(two.changes.kyber_uses.empty()) << "the session was set up a second time";
  EXPECT_EQ(two.changes.sessions.size(), 1u);

  // Merged in opening order, so that the session from two replaces that of one. The merged session
  // has already used up the key of the first message, so its repeat cannot be decrypted.
  sig::StoreChanges both = one.changes;
  merge_store_changes(both, two.changes);
  auto again = run(f.cipher.open_envelope_uncommitted(first, &both));
  EXPECT_FALSE(again.result) << "a message opened earlier in the batch opened again";
  EXPECT_FALSE(*run(f.ours->load_session(address(kPeerText)))) << "opening wrote to the store";
}

// What opening one envelope gave, for comparing two ways of opening the same envelopes.
std::string outcome_of(const std::expected<std::optional<ReceivedContent>, ServiceError>& result) {
  // Folds the three possible results into text so that whole runs can be compared with ==: a
  // refusal with its reason, an envelope dropped, or a data message with its body. Another kind of
  // body gives "opened: ?".
  if (!result) return "refused: " + result.error().text();
  if (!*result) return "nothing";
  const auto* data = std::get_if<proto::DataMessage>(&(*result)->body);
  return "opened: " + (data ? data->body.value_or("") : std::string("?"));
}

// Opens the envelopes as one batch: each on top of the changes of those before it that opened,
// nothing written.
std::vector<std::string> open_batched(ServiceCipher& cipher, const std::vector<proto::Envelope>& envelopes) {
  std::vector<std::string> outcomes;
  sig::StoreChanges staged;
  for (const auto& envelope : envelopes) {
    auto opened = run(cipher.open_envelope_uncommitted(envelope, &staged));
    // The changes of a refused envelope are left out, just as open_envelope writes nothing for
    // one; merging them could let a failure alter how later envelopes are judged. Only changes is
    // moved from, so result can still be read below.
    if (opened.result) merge_store_changes(staged, std::move(opened.changes));
    outcomes.push_back(outcome_of(opened.result));
  }
  return outcomes;
}

// Opens the envelopes one after the other, each written before the next.
std::vector<std::string> open_one_by_one(ServiceCipher& cipher, const std::vector<proto::Envelope>& envelopes) {
  std::vector<std::string> outcomes;
  for (const auto& envelope : envelopes) outcomes.push_back(outcome_of(run(cipher.open_envelope(envelope))));
  return outcomes;
}

// The store refuses a changed identity key. A copy of the peer's second pre-key message with its
// identity key changed names a key other than the one the first message brought: refused whether
// the first message was written already or only staged earlier in the batch.
TEST(Cipher, ABatchJudgesIdentityKeysAsOneEnvelopeAtATime) {
  Fixture f;
  const Bytes peer_key = run(f.peer->get_identity_key_pair())->identity_key().serialize();
  auto first = f.envelope(data_content("one"));
  auto forged = f.envelope(data_content("two"));
  // The serialized identity key stands unencrypted inside a pre-key message, which is why it can
  // be searched for in the envelope's content.
  auto key_at = std::search(forged.content->begin(), forged.content->end(), peer_key.begin(), peer_key.end());
  ASSERT_NE(key_at, forged.content->end());
  // One flipped bit in the last byte makes another key of the same form; the leading type byte is
  // left alone so that it still parses.
  key_at[peer_key.size() - 1] ^= 0x01;
  // Genuine again, to show that refusing the one before it leaves the session usable.
  auto third = f.envelope(data_content("three"));
  const std::vector<proto::Envelope> envelopes = {first, forged, third};

  // The batch has to run first: it leaves the store untouched, whereas the one-by-one run writes,
  // and the same envelopes would then be refused as repeats.
  const auto batched = open_batched(f.cipher, envelopes);
  EXPECT_FALSE(*run(f.ours->get_identity(address(kPeerText)))) << "the batch wrote to the store";
  const auto one_by_one = open_one_by_one(f.cipher, envelopes);
  EXPECT_EQ(one_by_one[0], "opened: one");
  EXPECT_NE(one_by_one[1].find("untrusted identity"), std::string::npos) << one_by_one[1];
  EXPECT_EQ(one_by_one[2], "opened: three");
  EXPECT_EQ(batched, one_by_one);
}

TEST(Cipher, DropsWhatMustNotReachTheApplication) {
  platform::log::LogCapture logged;
  {
    // A sync message from another account.
    Fixture f;
    proto::Content c;
    // A sync message is taken only from our own account, and the envelope's source is kPeerText.
    // It is dropped, not refused: the result succeeds with an empty optional.
    c.content = proto::Content::SyncMessage{};
    auto r = run(f.cipher.open_envelope(f.envelope(c)));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logged.contains("Source is not ourself."));
  }
  {
    // No body at all.
    Fixture f;
    // An empty Content encodes to no bytes and is padded to 0x80 and 159 zeros; removing the
    // padding leaves an empty plaintext that still decodes, so the drop comes later, for want of a
    // body.
    auto r = run(f.cipher.open_envelope(f.envelope(proto::Content{})));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(logged.contains("empty decrypted content"));
  }
  {
    // A malformed distribution message fails the whole envelope, data message or not.
    Fixture f;
    auto c = data_content("x");
    c.sender_key_distribution_message = platform::proto::Bytes{0x33, 1, 2};
    auto r = run(f.cipher.open_envelope(f.envelope(c)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ServiceErrorKind::SignalProtocolError);
  }
}

TEST(Cipher, DistributionMessageIsAppliedBeforeTheDrop) {
  platform::log::LogCapture logged;
  Fixture f;
  auto sender_keys = std::make_shared<sig::InMemorySignalProtocolStore>(sig::IdentityKeyPair::generate(), 9);
  sig::DistributionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The address is the envelope's sender, name and device, since the key is filed under that
  // address and the distribution id.
  auto skdm = *run(sig::create_sender_key_distribution_message(address(kPeerText), id, *sender_keys));
  proto::Content c;
  c.sender_key_distribution_message = platform::proto::Bytes(skdm.serialized().begin(), skdm.serialized().end());
  // A body that gets dropped, as the source is not our account: the distribution message beside it
  // must take effect all the same.
  c.content = proto::Content::SyncMessage{};
  auto r = run(f.cipher.open_envelope(f.envelope(c)));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(*run(f.ours->load_sender_key(address(kPeerText), id)));
  EXPECT_TRUE(logged.contains("applied sender key distribution message"));
  EXPECT_TRUE(logged.contains("Source is not ourself."));
}

// Puts an envelope together without any encryption: one leading byte, then the padded content. The
// padding counts the content alone, so a small content gives 161 bytes rather than 160. Device 2
// is the default, and tests that check the sender or look up its key rely on that number.
proto::Envelope plaintext_envelope(const proto::Content& content, std::uint32_t device = 2) {
  Bytes body{0xC0};
  auto padded = *pad_message_body(3, platform::proto::encode(content));
  body.insert(body.end(), padded.begin(), padded.end());
  proto::Envelope e;
  e.type = 8;
  e.source_service_id = kPeerText;
  e.source_device_id = device;
  e.destination_service_id = kOursText;
  e.content = platform::proto::Bytes(body.begin(), body.end());
  return e;
}

TEST(Cipher, PlaintextContentEnvelopes) {
  platform::log::LogCapture logged;
  Fixture f;
  // A data message in a plaintext envelope is dropped with an ERROR.
  auto dropped = run(f.cipher.open_envelope(plaintext_envelope(data_content("x"))));
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_FALSE(*dropped);
  EXPECT_TRUE(logged.contains("brenik::cipher: Received a plaintext envelope with a non-decryption error message."));

  // A decryption-error message is logged (its bytes as text, invalid UTF-8 replaced) and delivered.
  proto::Content c;
  proto::DecryptionErrorMessage dem;
  dem.timestamp = 5;
  dem.device_id = 2;
  // The content field holds the message in encoded form, so it is encoded once here and again with
  // the Content around it.
  c.content = proto::Content::DecryptionErrorMessage{platform::proto::encode(dem)};
  auto opened = run(f.cipher.open_envelope(plaintext_envelope(c)));
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(*opened);
  EXPECT_TRUE((*opened)->metadata.was_plaintext);
  EXPECT_EQ((*opened)->metadata.sender_device, 2);
  ASSERT_TRUE(std::holds_alternative<proto::DecryptionErrorMessage>((*opened)->body));
  EXPECT_TRUE(logged.contains("brenik::cipher: Received a decryption error message: "));

  // Bytes that are no DecryptionErrorMessage fail; so does a device outside 1..127 (after the padding).
  c.content = proto::Content::DecryptionErrorMessage{platform::proto::Bytes{0x0a, 0x09}};
  auto bad = run(f.cipher.open_envelope(plaintext_envelope(c)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ServiceErrorKind::ProtobufDecodeError);
  // The content is still the malformed one, so getting InvalidDeviceId shows that the device is
  // judged before the message is decoded.
  auto device = run(f.cipher.open_envelope(plaintext_envelope(c, 0)));
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), ServiceErrorKind::InvalidDeviceId);
}

// An envelope may be as large as a frame: its log line shows the head of each long value and how
// much it leaves out, not the whole of it.
TEST(Cipher, LoggedEnvelopesAreCut) {
  platform::log::LogCapture logged;
  Fixture f;
  proto::DecryptionErrorMessage dem;
  // The encoding has 1048582 bytes: 1048576 for the key, 4 for its tag and length and 2 for the
  // device id. With 256 shown, 1048326 are left out, the number expected below.
  dem.ratchet_key = Bytes(1 << 20, 'k');
  dem.device_id = 2;
  proto::Content c;
  c.content = proto::Content::DecryptionErrorMessage{platform::proto::encode(dem)};
  auto opened = run(f.cipher.open_envelope(plaintext_envelope(c)));
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<std::string> warned;
  for (const auto& line : logged.lines())
    if (line.find("Received a decryption error message: ") != std::string::npos) warned.push_back(line);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_LT(warned[0].size(), 4096u);
  // The message's text: its first 256 bytes; the envelope: its content's first 64 bytes.
  EXPECT_NE(warned[0].find("kkkk… 1048326 more bytes."), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find(", … 1048"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("source_service_id: Some(\\\"" + kPeerText), std::string::npos) << warned[0];
}

// A plaintext envelope is not authenticated: whoever sets its source could otherwise install any
// group member's sender key. Whatever its body, it changes no store, and a refused one is logged
// without its content.
TEST(Cipher, PlaintextEnvelopeCannotInstallASenderKey) {
  platform::log::LogCapture logged;
  Fixture f;
  auto forger = std::make_shared<sig::InMemorySignalProtocolStore>(sig::IdentityKeyPair::generate(), 9);
  sig::DistributionId id{9, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Made for device 2 of the peer, the very address the plaintext envelope claims, so an applied
  // key would be found by the look-up below.
  auto skdm = *run(sig::create_sender_key_distribution_message(address(kPeerText, 2), id, *forger));
  proto::DecryptionErrorMessage dem;
  dem.timestamp = 5;
  dem.device_id = 2;
  struct Case {
    const char* name;
    proto::Content content;
    bool delivered;
  };
  std::vector<Case> cases{{"data message", data_content("forged words"), false},
                          {"decryption-error message", {}, true},
                          {"no body", {}, false}};
  cases[1].content.content = proto::Content::DecryptionErrorMessage{platform::proto::encode(dem)};
  for (auto& [name, content, delivered] : cases) {
    content.sender_key_distribution_message =
        platform::proto::Bytes(skdm.serialized().begin(), skdm.serialized().end());
    auto opened = run(f.cipher.open_envelope(plaintext_envelope(content)));
    ASSERT_TRUE(opened) << name << ": " << opened.error().text();
    EXPECT_EQ(opened->has_value(), delivered) << name;
    EXPECT_FALSE(*run(f.ours->load_sender_key(address(kPeerText, 2), id))) << name;
  }
  EXPECT_FALSE(logged.contains("applied sender key distribution message"));
  EXPECT_TRUE(logged.contains("ignored a sender key distribution message in a plaintext envelope"));
  EXPECT_TRUE(logged.contains("Received a plaintext envelope with a non-decryption error message."));
  // Searches the whole log, since the refused body could turn up in any line and not only in the
  // warning.
  for (const auto& line : logged.lines()) EXPECT_EQ(line.find("forged words"), std::string::npos) << line;
}

TEST(Cipher, DebugTextsHideKeys) {
  Fixture f;
  EXPECT_EQ(f.cipher.debug(),
            "ServiceCipher { protocol_store: \"...\", trust_root: \"...\", local_address: " + kOursText + ".1 }");
  Metadata m;
  m.sender = ServiceId{ServiceIdKind::Aci, kPeer};
  EXPECT_EQ(m.display(),
            "Metadata { sender: " + kPeerText + ", guid: None, server timestamp: 1970-01-01 00:00:00 UTC }");
  proto::Envelope e;
  e.content = platform::proto::Bytes(5, 0);
  e.source_service_id = kPeerText;
  e.source_device_id = 2;
  e.server_guid = "g";
  e.client_timestamp = 9;
  EXPECT_EQ(envelope_summary_display(e),
            "Envelope { source_address: Some(<ACI:" + kPeerText +
                ">), source_device: 2, server_guid: \"g\", client_timestamp: 9, content: 5 bytes, }");
  // The service's GUID text by its head.
  e.server_guid = std::string(1 << 20, 'g');
  // 256 bytes are shown, so 1048576 - 256 = 1048320 are left out.
  EXPECT_NE(envelope_summary_display(e).find("gg\"… 1048320 more bytes, client_timestamp: 9"), std::string::npos);
}

TEST(Cipher, AccountCipherDeviceIds) {
  ServiceConfiguration configuration;
  auto store = std::make_shared<sig::InMemorySignalProtocolStore>(sig::IdentityKeyPair::generate(), 1);
  struct Case {
    std::optional<std::uint32_t> stored;
    std::uint8_t device;
  };
  // An id that is absent or outside 1 to 127 falls back to device 1. 200 fits in eight bits but
  // not in the range; 70000 cut to eight bits would be 112, a valid device, so the range has to be
  // checked before any narrowing.
  for (Case c :
       {Case{2, 2}, Case{std::nullopt, 1}, Case{0, 1}, Case{127, 127}, Case{128, 1}, Case{200, 1}, Case{70000, 1}}) {
    auto cipher = service_cipher_for_account(ProtocolStores::of(store), configuration, kOurs, c.stored);
    EXPECT_EQ(cipher.local_address().name(), kOursText);
    EXPECT_EQ(cipher.local_address().device_id().value(), c.device);
  }
  EXPECT_EQ(service_cipher_for_pni(ProtocolStores::of(store), configuration, kOurs, 3).local_address().to_string(),
            "PNI:" + kOursText + ".3");
}

// A session store that answers as told, for the address helpers.
struct ScriptedSessions final : sig::SessionStore {
  std::optional<sig::SignalError> load_error;
  std::vector<std::string> loaded;
  sig::StoreTask<std::optional<sig::SessionRecord>> load_session(const sig::ProtocolAddress& a) override {
    // Noted before the error is looked at, so failed look-ups are recorded too.
    loaded.push_back(a.to_string());
    if (load_error) co_return std::unexpected(*load_error);
    co_return std::nullopt;
  }
  sig::StoreTask<void> store_session(const sig::ProtocolAddress&, const sig::SessionRecord&) override {
    co_return sig::Result<void>{};
  }
};

TEST(Cipher, ProtocolAddressesAndSessionDeletion) {
  ScriptedSessions sessions;
  auto device = *sig::DeviceId::create(3);
  auto pni = run(preferred_protocol_address(sessions, ServiceId{ServiceIdKind::Pni, kPeer}, device));
  ASSERT_TRUE(pni);
  EXPECT_EQ(pni->to_string(), "PNI:" + kPeerText + ".3");
  EXPECT_EQ(sessions.loaded, std::vector<std::string>{"PNI:" + kPeerText + ".3"});
  sessions.load_error = sig::SignalError::invalid_state("load_session", "sqlite: disk I/O error");
  auto failed = run(preferred_protocol_address(sessions, ServiceId{ServiceIdKind::Aci, kPeer}, device));
  ASSERT_FALSE(failed);
  // A store failure comes back unchanged rather than counting as no session.
  EXPECT_EQ(failed.error(), *sessions.load_error);

  ProtocolStores stores;
  std::optional<sig::SignalError> answer;
  // The closure captures answer by reference, so changing answer between calls changes the reply.
  // It is a coroutine whose captures live in the closure, so stores has to outlive the running
  // task.
  stores.delete_session = [&](const sig::ProtocolAddress&) -> sig::StoreTask<void> {
    if (answer) co_return std::unexpected(*answer);
    co_return sig::Result<void>{};
  };
  auto addr = address(kPeerText);
  // The result counts the sessions deleted: 1 for a success, 0 when there was none, which is not
  // an error. The other failure tried here is passed on as it is.
  EXPECT_EQ(*run(session_store_helper(stores, addr)), 1u);
  answer = sig::SignalError::session_not_found(addr.to_string());
  EXPECT_EQ(*run(session_store_helper(stores, addr)), 0u);
  answer = sig::SignalError::invalid_state("delete_session", "sqlite");
  EXPECT_EQ(run(session_store_helper(stores, addr)).error(), *answer);
}

}  // namespace
}  // namespace brenik
