// The protocol stores of both identities over quarnet.db.

#include "client-store/protocol_store.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/base/hex.hpp"
#include "platform/log/capture.hpp"
#include "platform/signal/curve.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace signal = platform::signal;

// The text expected when a read that needs a row finds none: a missing identity key pair, one-time
// pre-key or Kyber pre-key. Signed pre-keys report the same ending behind a different context, so
// their test spells out its own text.
constexpr const char* no_rows =
    "invalid state for call to sqlite to succeed: no rows returned by a query that "
    "expected to return at least one row";

// Both stores work over the one `store` of the base fixture, so their rows share the same tables
// and only the identity tells them apart. Many tests lean on this: they write the same id or
// address through both stores, then check that neither reads, counts or deletes the other's row.
class ProtocolStore : public StoreFixture {
 protected:
  // Optional because each store takes `*store` when it is built, and that is there only once the
  // base SetUp has run.
  std::optional<ClientProtocolStore> aci;
  std::optional<ClientProtocolStore> pni;
  // One name with two devices: sessions and sender keys are kept for each device, while an
  // identity key is shared by all devices of the name.
  signal::ProtocolAddress bob_1{"5f0bc1a2-0000-4000-8000-000000000001", *signal::DeviceId::create(1)};
  signal::ProtocolAddress bob_2{"5f0bc1a2-0000-4000-8000-000000000001", *signal::DeviceId::create(2)};

  void SetUp() override {
    // Must come first, since the next lines dereference `store`.
    StoreFixture::SetUp();
    aci.emplace(*store, StoreIdentity::Aci);
    pni.emplace(*store, StoreIdentity::Pni);
  }

  // Builds a record that differs with the id in its public key and timestamp as well: id 20 gives
  // 33 bytes of 20 and timestamp 1020. The private key and signature are plain filler, which is
  // enough here because the tests store, count and read these records without computing anything
  // with the keys.
  static signal::SignedPreKeyRecordStructure structure(std::uint32_t id) {
    signal::SignedPreKeyRecordStructure s;
    s.id = id;
    s.public_key = signal::Bytes(33, static_cast<std::uint8_t>(id));
    s.private_key = signal::Bytes(32, 7);
    s.signature = signal::Bytes(64, 9);
    s.timestamp = 1000 + id;
    return s;
  }
  // Generates a new random key on each call, so two calls give two different keys; the tests of
  // changed identities and of reused base keys depend on that.
  static signal::PublicKey public_key() { return signal::KeyPair::generate().public_key; }
};

TEST_F(ProtocolStore, SessionsArePerDeviceAndIdentity) {
  // The `*` unwraps the call's result and leaves an optional: no session is an empty answer, not
  // an error. Where a session is expected, `**` unwraps both.
  EXPECT_FALSE(*run(aci->load_session(bob_1)));
  signal::SessionRecord first(signal::Bytes{1, 2, 3}, {});
  signal::SessionRecord second(signal::Bytes{4, 5}, {signal::Bytes{6}});
  ASSERT_TRUE(run(aci->store_session(bob_1, first)));
  ASSERT_TRUE(run(aci->store_session(bob_1, second)));
  ASSERT_TRUE(run(pni->store_session(bob_1, first)));
  // The second save for the address replaced the first, and the later save through the PNI store
  // did not touch it.
  EXPECT_EQ(**run(aci->load_session(bob_1)), second);
  EXPECT_EQ(**run(pni->load_session(bob_1)), first);
  EXPECT_FALSE(*run(aci->load_session(bob_2)));
  // Names are matched as text, so the same UUID in capitals is another address and finds nothing.
  signal::ProtocolAddress upper{"5F0BC1A2-0000-4000-8000-000000000001", *signal::DeviceId::create(1)};
  EXPECT_FALSE(*run(aci->load_session(upper)));
  // Three saves leave two rows, because the second ACI save overwrote the first.
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);

  // Undecodable bytes fail the load and stay.
  exec("UPDATE sessions SET record = x'ff' WHERE identity = 'pni'");
  auto broken = run(pni->load_session(bob_1));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, signal::SignalErrorKind::InvalidSession);
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 2);
}

TEST_F(ProtocolStore, SubDeviceSessionsAndDeletion) {
  // Parsed from the very name the addresses use, so the lookup by service id has to arrive at the
  // same text the sessions were saved under.
  auto bob = ServiceId::aci(*uuid_parse_hyphenated(bob_1.name()));
  signal::SessionRecord record(signal::Bytes{1}, {});
  // Saved out of order on purpose; the test promises no order for the answer and sorts the ids
  // before comparing.
  for (std::uint32_t device : {1u, 3u, 2u}) {
    ASSERT_TRUE(run(aci->store_session({bob_1.name(), *signal::DeviceId::create(device)}, record)));
  }
  // Neither of these two may show up for Bob's ACI: device 5 belongs to the PNI store, and device
  // 4 is filed under the name with the "PNI:" prefix.
  ASSERT_TRUE(run(pni->store_session({bob_1.name(), *signal::DeviceId::create(5)}, record)));
  ASSERT_TRUE(run(aci->store_session({"PNI:" + bob_1.name(), *signal::DeviceId::create(4)}, record)));
  // Written in raw SQL because 0 and 128 lie outside the device ids 1 to 127. Bob's ACI then has
  // rows for 0, 1, 2, 3 and 128, and the answer is {2, 3}: the main device 1 is left out, and the
  // two impossible ids are skipped without failing the whole list.
  exec("INSERT INTO sessions VALUES ('" + bob_1.name() + "', 0, 'aci', x'00'), ('" + bob_1.name() +
       "', 128, 'aci', x'00')");
  auto devices = *run(aci->sub_device_sessions(bob));
  std::vector<std::uint8_t> ids;
  for (auto d : devices) ids.push_back(d.value());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint8_t>{2, 3}));
  // The same UUID asked for as a PNI matches only the prefixed name, so the two kinds of service
  // id never mix even when their UUIDs are equal.
  auto pni_devices = *run(aci->sub_device_sessions(ServiceId::pni(bob.uuid)));
  ASSERT_EQ(pni_devices.size(), 1u);
  EXPECT_EQ(pni_devices[0].value(), 4);

  ASSERT_TRUE(run(aci->delete_session(bob_2)));
  ASSERT_TRUE(run(aci->delete_session(bob_2)));  // nothing there: still fine
  ASSERT_TRUE(run(pni->delete_session(bob_1)));  // the PNI store leaves the ACI rows alone
  EXPECT_TRUE(*run(aci->load_session(bob_1)));
  EXPECT_FALSE(*run(aci->load_session(bob_2)));
}

TEST_F(ProtocolStore, IdentityKeyPairsAndRegistrationIds) {
  auto missing = run(pni->get_identity_key_pair());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), no_rows);

  auto aci_pair = signal::IdentityKeyPair::generate();
  auto pni_pair = signal::IdentityKeyPair::generate();
  // Puts the key pairs straight into the kv table, one key name for each identity, as the stores
  // read them. The pairs differ, so a store that read the wrong name would return the wrong public
  // key below.
  run(store->run([&](platform::sqlite::Connection& connection) {
    for (auto [key, pair] :
         {std::pair{"identity_keypair_aci", &aci_pair}, std::pair{"identity_keypair_pni", &pni_pair}}) {
      auto bytes = pair->serialize();
      auto statement = *connection.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)");
      (*statement).bind(1, key).bind(2, std::span<const std::uint8_t>(bytes));
      EXPECT_TRUE((*statement).run());
    }
    return 0;
  }));
  EXPECT_EQ(run(aci->get_identity_key_pair())->public_key(), aci_pair.public_key());
  EXPECT_EQ(run(pni->get_identity_key_pair())->public_key(), pni_pair.public_key());
  // 0x0a opens a length-delimited protobuf field, but no length follows, so the bytes are cut
  // short and the decoding fails.
  exec("UPDATE kv SET value = x'0a' WHERE key = 'identity_keypair_pni'");
  EXPECT_EQ(run(pni->get_identity_key_pair()).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);

  // Before anything is registered, the lookup fails with an error that names the step; it does not
  // answer with a default id.
  auto none = run(aci->get_local_registration_id());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "invalid state for call to failed to load registration ID to succeed: no registration data");

  RegistrationData data;
  data.registration_id = 1111;
  data.pni_registration_id = 2222;
  data.password.expose() = "secret-password";
  ASSERT_TRUE(run(store->save_registration(data)));
  EXPECT_EQ(*run(aci->get_local_registration_id()), 1111u);
  EXPECT_EQ(*run(pni->get_local_registration_id()), 2222u);  // the PNI's own id, never the ACI's

  // With no PNI id saved, the PNI lookup fails and does not fall back to the ACI's 1111, which is
  // still there.
  data.pni_registration_id.reset();
  ASSERT_TRUE(run(store->save_registration(data)));
  EXPECT_EQ(run(pni->get_local_registration_id()).error().context, "failed to load registration ID");

  platform::log::LogCapture logged;
  // The row exists but holds JSON that is cut off. This is reported under another context than an
  // absent registration, and it is logged as an error too.
  exec("UPDATE kv SET value = '{' WHERE key = 'registration'");
  auto broken = run(aci->get_local_registration_id());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().context, "quarnet sqlite store error");
  EXPECT_TRUE(logged.contains("ERROR quarnet_store_sqlite::error: quarnet sqlite store error"));
}

TEST_F(ProtocolStore, RemoteIdentitiesTrustAndReplacement) {
  auto key1 = signal::IdentityKey(public_key());
  auto key2 = signal::IdentityKey(public_key());
  platform::log::LogCapture logged;

  // An address with no stored key is trusted on first sight, and the warning is the only trace of
  // it: the check itself saves nothing, as the first save below still reports New.
  EXPECT_TRUE(*run(aci->is_trusted_identity(bob_1, key1, signal::Direction::Receiving)));
  EXPECT_TRUE(
      logged.contains("WARN quarnet_store_sqlite::protocol: trusting new identity address=" + bob_1.name() + ".1"));
  // Cleared so that the later checks for an empty log, and for exactly one line, count only what
  // follows.
  logged.clear();

  // The identity belongs to the name, not the device: after device 1 saved the key, the save for
  // device 2 finds a row and reports Replaced. That holds even for an equal key, so Replaced alone
  // doesn't mean the key changed; the log line appears only when it did.
  EXPECT_EQ(*run(aci->save_identity(bob_1, key1)), signal::IdentityChange::New);
  EXPECT_EQ(*run(aci->save_identity(bob_2, key1)), signal::IdentityChange::Replaced);
  EXPECT_FALSE(logged.contains("identity key changed"));
  EXPECT_EQ(**run(aci->get_identity(bob_2)), key1);
  EXPECT_FALSE(*run(pni->get_identity(bob_1)));
  EXPECT_TRUE(*run(aci->is_trusted_identity(bob_1, key1, signal::Direction::Sending)));
  EXPECT_TRUE(logged.lines().empty());

  // A changed key is accepted, reported as a replacement and logged with the address only.
  EXPECT_TRUE(*run(aci->is_trusted_identity(bob_1, key2, signal::Direction::Sending)));
  EXPECT_EQ(*run(aci->save_identity(bob_1, key2)), signal::IdentityChange::Replaced);
  // Accepting the changed key in the trust check logs nothing; the one line comes from the save.
  ASSERT_EQ(logged.lines().size(), 1u);
  EXPECT_TRUE(
      logged.contains("INFO quarnet_store_sqlite::protocol: identity key changed address=" + bob_1.name() + ".1"));
  // Looks for the hex of both the old and the new key in each line, so that neither can slip into
  // the log.
  for (const auto& line : logged.lines()) {
    for (const auto& key : {key1, key2}) {
      EXPECT_EQ(line.find(platform::base::hex_encode(key.serialize())), std::string::npos);
    }
  }
  // Three saves, for two devices and with two keys, leave a single row.
  EXPECT_EQ(count("SELECT count(*) FROM identities"), 1);

  // The first byte of a serialized key is its type, and 6 is not the Curve25519 type 5. The trust
  // check has to pass this error on: treating an unreadable key as an absent one would trust any
  // key as new.
  exec("UPDATE identities SET record = x'0601'");
  EXPECT_EQ(run(aci->get_identity(bob_1)).error().kind, signal::SignalErrorKind::BadKeyType);
  EXPECT_EQ(run(aci->is_trusted_identity(bob_1, key1, signal::Direction::Sending)).error().kind,
            signal::SignalErrorKind::BadKeyType);
}

TEST_F(ProtocolStore, OneTimePreKeysAndKeyIds) {
  // With no rows the next id is 1, so numbering does not begin at 0.
  EXPECT_EQ(*run(aci->next_pre_key_id()), 1u);
  EXPECT_EQ(run(aci->get_pre_key(5)).error().text(), no_rows);
  auto pair = signal::KeyPair::generate();
  signal::PreKeyRecord five(5, pair);
  signal::PreKeyRecord nine(9, signal::KeyPair::generate());
  // The row goes by the id passed in, not by the one inside the record: this files record 9 under
  // 5, and the next save replaces it there.
  ASSERT_TRUE(run(aci->save_pre_key(5, nine)));
  ASSERT_TRUE(run(aci->save_pre_key(5, five)));
  ASSERT_TRUE(run(aci->save_pre_key(9, nine)));
  ASSERT_TRUE(run(pni->save_pre_key(20, nine)));
  EXPECT_EQ(run(aci->get_pre_key(5))->serialize(), five.serialize());
  // One past the highest row id of that identity: ACI rows 5 and 9 give 10, and PNI row 20 gives
  // 21 although the record in it says 9.
  EXPECT_EQ(*run(aci->next_pre_key_id()), 10u);
  EXPECT_EQ(*run(pni->next_pre_key_id()), 21u);
  EXPECT_FALSE(run(pni->get_pre_key(5)));
  ASSERT_TRUE(run(pni->remove_pre_key(5)));  // the ACI row stays
  EXPECT_TRUE(run(aci->get_pre_key(5)));
  ASSERT_TRUE(run(aci->remove_pre_key(5)));
  // Removing a key that is already gone succeeds, so a removal can be repeated.
  ASSERT_TRUE(run(aci->remove_pre_key(5)));
  EXPECT_FALSE(run(aci->get_pre_key(5)));

  // Three records at the edge of the encoding: no bytes at all, a complete varint field numbered 7
  // (0x38, then 1), and a varint tag (0x08) whose value is missing.
  exec("INSERT INTO pre_keys VALUES (30, 'aci', x''), (31, 'aci', x'3801'), (32, 'aci', x'08')");
  EXPECT_EQ(run(aci->get_pre_key(30))->id(), 0u);  // empty: the default record
  EXPECT_TRUE(run(aci->get_pre_key(31)));          // an unknown field is skipped
  EXPECT_EQ(run(aci->get_pre_key(32)).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);

  // 4294967295 is the highest 32-bit id and now the PNI's maximum, above the 20 from before, so
  // one past it comes out as 0 and not as an error.
  exec("INSERT INTO pre_keys VALUES (4294967295, 'pni', x'')");
  EXPECT_EQ(*run(pni->next_pre_key_id()), 0u);  // wraps in 32 bits
}

TEST_F(ProtocolStore, SignedPreKeys) {
  // An empty table has no maximum, yet it still has a next id.
  EXPECT_FALSE(*run(aci->max_signed_pre_key_id()));
  EXPECT_EQ(*run(aci->next_signed_pre_key_id()), 1u);
  ASSERT_TRUE(run(aci->save_signed_pre_key(7, signal::SignedPreKeyRecord(structure(1)))));
  ASSERT_TRUE(run(aci->save_signed_pre_key(7, signal::SignedPreKeyRecord(structure(2)))));
  ASSERT_TRUE(run(aci->save_signed_pre_key(3, signal::SignedPreKeyRecord(structure(3)))));
  EXPECT_EQ(run(aci->get_signed_pre_key(7))->structure().id, 2u);  // inner id is not compared
  // Three saves gave rows 7 and 3, as the second replaced the first. The maximum is then 7, the
  // highest row id, and not 3, the last one saved.
  EXPECT_EQ(*run(aci->signed_pre_key_count()), 2u);
  EXPECT_EQ(**run(aci->max_signed_pre_key_id()), 7u);
  EXPECT_EQ(*run(aci->next_signed_pre_key_id()), 8u);
  EXPECT_EQ(*run(pni->signed_pre_key_count()), 0u);

  platform::log::LogCapture logged;
  // The ACI store has a row 7 and the PNI store has none. Unlike one-time pre-keys, a missing
  // signed pre-key is wrapped in the store's own context and logged as an error.
  auto missing = run(pni->get_signed_pre_key(7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().text(),
      "invalid state for call to quarnet sqlite store error to succeed: no rows returned by a query that expected "
      "to return at least one row");
  EXPECT_TRUE(logged.contains("ERROR quarnet_store_sqlite::error: quarnet sqlite store error"));

  exec("INSERT INTO signed_pre_keys VALUES (8, 'aci', x'08')");
  EXPECT_EQ(run(aci->get_signed_pre_key(8)).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);
}

TEST_F(ProtocolStore, KyberPreKeysLastResortAndMarkUsed) {
  using Kyber = signal::KyberPreKeyRecord;
  EXPECT_EQ(*run(aci->next_kyber_pre_key_id()), 1u);
  EXPECT_FALSE(*run(aci->max_last_resort_kyber_pre_key_id()));
  // Signed pre-keys 1 and 2 have to exist before a last-resort use names them, since each recorded
  // use refers to its signed pre-key through a foreign key.
  ASSERT_TRUE(run(aci->save_signed_pre_key(1, signal::SignedPreKeyRecord(structure(1)))));
  ASSERT_TRUE(run(aci->save_signed_pre_key(2, signal::SignedPreKeyRecord(structure(2)))));
  ASSERT_TRUE(run(aci->save_kyber_pre_key(10, Kyber(structure(10)))));
  ASSERT_TRUE(run(aci->save_last_resort_kyber_pre_key(20, Kyber(structure(20)))));
  ASSERT_TRUE(run(pni->save_kyber_pre_key(20, Kyber(structure(21)))));
  // The count and the next id take one-time and last-resort keys together (10 and 20, so 2 and
  // 21); the two last-resort queries after them see only 20.
  EXPECT_EQ(*run(aci->kyber_pre_key_count()), 2u);
  EXPECT_EQ(*run(aci->next_kyber_pre_key_id()), 21u);
  EXPECT_EQ(**run(aci->max_last_resort_kyber_pre_key_id()), 20u);
  EXPECT_EQ(run(aci->last_resort_kyber_pre_keys())->size(), 1u);
  EXPECT_TRUE(run(pni->last_resort_kyber_pre_keys())->empty());

  // One-time key: removed on use.
  auto base1 = public_key();
  auto base2 = public_key();
  ASSERT_TRUE(run(aci->mark_kyber_pre_key_used(10, 1, base1)));
  EXPECT_EQ(run(aci->get_kyber_pre_key(10)).error().text(), no_rows);
  // The key went with its first use, so a second use fails as a missing row and not as a reused
  // base key.
  EXPECT_EQ(run(aci->mark_kyber_pre_key_used(10, 1, base1)).error().text(), no_rows);

  // Last-resort key: each use recorded once.
  ASSERT_TRUE(run(aci->mark_kyber_pre_key_used(20, 1, base1)));
  // A use is the Kyber id, the signed pre-key id and the base key together. Repeating (20, 1,
  // base1) is refused, while (20, 1, base2) and (20, 2, base1) each differ in one part and are
  // accepted.
  auto reused = run(aci->mark_kyber_pre_key_used(20, 1, base1));
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error(), signal::SignalError::invalid_message("PreKey", "reused base key"));
  ASSERT_TRUE(run(aci->mark_kyber_pre_key_used(20, 1, base2)));
  ASSERT_TRUE(run(aci->mark_kyber_pre_key_used(20, 2, base1)));
  // No signed pre-key 9 was saved. The base key and ids are a new combination, so the failure must
  // not be mistaken for a replay.
  auto unknown_signed = run(aci->mark_kyber_pre_key_used(20, 9, base2));
  ASSERT_FALSE(unknown_signed);
  EXPECT_EQ(unknown_signed.error().context, "sqlite");  // a foreign-key failure, not a reuse
  // The three accepted uses; the refused one and the failed one left no row. The last-resort key
  // itself stays, ready for further senders.
  EXPECT_EQ(count("SELECT count(*) FROM base_keys_seen WHERE identity = 'aci'"), 3);
  EXPECT_TRUE(run(aci->get_kyber_pre_key(20)));

  // The PNI key of the same id is a one-time key of its own.
  ASSERT_TRUE(run(pni->mark_kyber_pre_key_used(20, 1, base1)));
  EXPECT_TRUE(run(aci->get_kyber_pre_key(20)));
  EXPECT_FALSE(run(pni->get_kyber_pre_key(20)));

  // Saving over a last-resort key keeps it one; a last-resort save turns a one-time key into one.
  ASSERT_TRUE(run(aci->save_kyber_pre_key(20, Kyber(structure(22)))));
  ASSERT_TRUE(run(aci->save_kyber_pre_key(30, Kyber(structure(30)))));
  ASSERT_TRUE(run(aci->save_last_resort_kyber_pre_key(30, Kyber(structure(31)))));
  // Key 20 kept its mark through the plain save, and key 30 gained it from the second save.
  EXPECT_EQ(run(aci->last_resort_kyber_pre_keys())->size(), 2u);
  EXPECT_EQ(**run(aci->max_last_resort_kyber_pre_key_id()), 30u);

  // One undecodable record fails the whole list, although key 20 still decodes; the list doesn't
  // quietly come back shorter.
  exec("UPDATE kyber_pre_keys SET record = x'08' WHERE id = 30");
  EXPECT_EQ(run(aci->last_resort_kyber_pre_keys()).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);
  EXPECT_EQ(run(aci->get_kyber_pre_key(30)).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);

  // Clearing the registration cascades to the seen base keys.
  ASSERT_TRUE(run(store->clear_registration()));
  EXPECT_EQ(count("SELECT count(*) FROM base_keys_seen"), 0);
}

TEST_F(ProtocolStore, SenderKeys) {
  // One byte is set and fifteen are zero, so the check of the column's type and length below shows
  // that the id is kept whole, as 16 raw bytes.
  signal::DistributionId group{};
  group[0] = 0xab;
  EXPECT_FALSE(*run(aci->load_sender_key(bob_1, group)));
  signal::SenderKeyRecord empty;
  ASSERT_TRUE(run(aci->store_sender_key(bob_1, group, empty)));
  // An empty record is still a stored one: it comes back as a value, unlike the empty optional for
  // a missing row.
  EXPECT_EQ(run(aci->load_sender_key(bob_1, group))->value().serialize(), empty.serialize());
  ASSERT_TRUE(run(aci->store_sender_key(bob_1, group, empty)));
  ASSERT_TRUE(run(pni->store_sender_key(bob_1, group, empty)));
  ASSERT_TRUE(run(aci->store_sender_key(bob_2, group, empty)));
  // Four saves make three rows: the ACI store saved twice for device 1, the PNI store once for it,
  // and the ACI store once for device 2.
  EXPECT_EQ(count("SELECT count(*) FROM sender_keys"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM sender_keys WHERE typeof(distribution_id) = 'blob' AND "
                  "length(distribution_id) = 16"),
            3);
  exec("UPDATE sender_keys SET record = x'08' WHERE identity = 'pni'");
  EXPECT_EQ(run(pni->load_sender_key(bob_1, group)).error().kind, signal::SignalErrorKind::InvalidProtobufEncoding);
}

TEST_F(ProtocolStore, DatabaseFailuresBecomeInvalidState) {
  platform::log::LogCapture logged;
  // Makes the query itself fail, which must not look like a sender key that isn't there: that case
  // gives an empty optional and no error.
  exec("DROP TABLE sender_keys");
  auto failed = run(aci->load_sender_key(bob_1, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().context, "sqlite");
  EXPECT_NE(failed.error().detail.find("no such table"), std::string::npos);
  EXPECT_TRUE(failed.error().store_failure) << "the store failed, whatever SQLite's code";
  EXPECT_TRUE(logged.lines().empty());
}

// A message's changes (a one-time pre-key used, the sender's identity, ...) are written all or
// nothing: a failure part-way must not leave the pre-key removed with no session to show for it.
TEST_F(ProtocolStore, AMessagesChangesAreWrittenAllOrNothing) {
  ASSERT_TRUE(run(aci->save_pre_key(5, signal::PreKeyRecord(5, signal::KeyPair::generate()))));
  signal::StoreChanges changes;
  // The removal would succeed by itself; only the identity that goes with it is made to fail,
  // which is what puts the rollback to the test.
  changes.removed_pre_keys.push_back(5);
  changes.identities.emplace(bob_1, signal::IdentityKey(public_key()));

  // The trigger aborts each insert into identities, so the commit fails part-way on a database
  // that is otherwise in order.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON identities BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = run(aci->commit_changes(changes));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().store_failure) << "the store's failure, whatever its code, is not the message's";
  EXPECT_EQ(count("SELECT COUNT(*) FROM pre_keys WHERE id = 5"), 1) << "the pre-key went without the rest";

  exec("DROP TRIGGER refuse");
  // The same changes go through once the trigger is gone: the failed attempt left nothing behind
  // that blocks a retry.
  ASSERT_TRUE(run(aci->commit_changes(changes)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM pre_keys WHERE id = 5"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities"), 1);
}

// A database that can't take writes is a failure of the storage (the work can be done again once it
// can); a record that isn't there (one the message names) is not.
TEST_F(ProtocolStore, StorageFailuresAreMarkedAsSuch) {
  // Both lookups fail for want of a row. The flag must stay false here, as trying again later
  // would not bring the record back.
  auto missing = run(aci->get_pre_key(77));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().store_failure);
  auto missing_signed = run(aci->get_signed_pre_key(77));
  ASSERT_FALSE(missing_signed);
  EXPECT_FALSE(missing_signed.error().store_failure);

  // query_only makes SQLite refuse writes while reads go on working. It holds for a single
  // connection, so it is set through the store's own `run`, on the connection that the commits
  // use.
  auto read_only = [](platform::sqlite::Connection& connection) {
    return connection.execute("PRAGMA query_only = ON");
  };
  ASSERT_TRUE(run(store->run(read_only)));
  signal::StoreChanges changes;
  changes.identities.emplace(bob_1, signal::IdentityKey(public_key()));
  auto failed = run(aci->commit_changes(changes));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().store_failure) << failed.error().text();
  // A single save has to carry the mark as well, not just a commit of several changes.
  auto single = run(aci->save_identity(bob_2, signal::IdentityKey(public_key())));
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().store_failure) << single.error().text();
}

}  // namespace
}  // namespace quarnet
