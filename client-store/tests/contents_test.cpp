// Threads and stored contents, contacts and profiles, sticker packs.

#include <functional>

#include "client-store/contents.hpp"
#include "client-store/tests/test_support.hpp"
#include "platform/base/hex.hpp"
#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace proto = brenik::proto;

// Gives all 16 bytes the same value, so the text and hex forms of a UUID can be written by hand in
// SQL and in expectations: uuid(0xa1) reads as A1A1A1A1-A1A1-A1A1-A1A1-A1A1A1A1A1A1, and
// uuid(0xcc) is a blob of 32 hex digits c.
Uuid uuid(std::uint8_t fill) {
  Uuid u{};
  u.fill(fill);
  return u;
}

// Builds a content as if received from sender. A row is looked up by thread, time and optionally
// sender, so tests vary these and the body, while device, destination and receipt flag stay fixed
// for the read-back checks.
ReceivedContent text_message(const ServiceId& sender, std::int64_t millis, std::string body) {
  ReceivedContent content;
  content.metadata.sender = sender;
  content.metadata.sender_device = 2;
  content.metadata.destination = ServiceId::aci(uuid(0xee));
  content.metadata.timestamp = timestamp_from_millis(millis);
  // Differs from the timestamp on purpose: if a read returns both times equal, the server's time
  // can't have come from the row.
  content.metadata.server_timestamp = content.metadata.timestamp + std::chrono::seconds(5);
  content.metadata.needs_receipt = true;
  proto::DataMessage message;
  message.body = std::move(body);
  content.body = message;
  return content;
}

// Gives an empty string both for a body of another kind and for a data message without text, so a
// test that must tell these apart has to look at the variant itself.
std::string body_of(const ReceivedContent& content) {
  const auto* data = std::get_if<proto::DataMessage>(&content.body);
  return data && data->body ? *data->body : "";
}

// Fixture with one ACI for each of two people, a thread with the first and a group thread. Tests
// drive ContentStore and then look at the tables directly with SQL, which shows how a value is
// stored as well as how it reads back.
class Contents : public StoreFixture {
 protected:
  // Optional because it is built from the store, which is ready only once the base SetUp has run.
  std::optional<ContentStore> contents;
  ServiceId alice = ServiceId::aci(uuid(0xa1));
  ServiceId bob = ServiceId::aci(uuid(0xb0));
  Thread alice_thread = Thread::contact(alice);
  Thread group_thread = Thread::group(GroupMasterKey{1, 2, 3});

  void SetUp() override {
    // Must come first: the next line dereferences the store that this call prepares.
    StoreFixture::SetUp();
    contents.emplace(ContentStore{*store});
  }
};

TEST_F(Contents, SavedContentReadsBackWithItsMetadata) {
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, 1000, "hi"))));
  auto read = run(contents->thread_message(alice_thread, 1000));
  // A lookup has two layers: the outer result says whether the read worked, the inner optional
  // whether a row was found. The error text may be taken only when the outer one failed.
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  const auto& m = (*read)->metadata;
  EXPECT_EQ(body_of(**read), "hi");
  EXPECT_EQ(m.sender, alice);
  EXPECT_EQ(m.sender_device, 2);
  EXPECT_EQ(m.destination, ServiceId::aci(uuid(0xee)));
  EXPECT_EQ(m.timestamp, timestamp_from_millis(1000));
  EXPECT_EQ(m.server_timestamp, m.timestamp);  // not stored: equals the timestamp
  EXPECT_FALSE(m.server_guid);
  EXPECT_TRUE(m.needs_receipt);
  EXPECT_FALSE(m.unidentified_sender);
  // A miss is a successful read with an empty optional, whether the time is off by one or the
  // thread is another.
  EXPECT_FALSE(*run(contents->thread_message(alice_thread, 1001)));
  EXPECT_FALSE(*run(contents->thread_message(group_thread, 1000)));

  // A PNI thread with the same UUID is the same row; the thread reads back as the ACI's.
  ASSERT_TRUE(run(
      contents->save_thread_message(Thread::contact(ServiceId::pni(alice.uuid)), text_message(alice, 2000, "pni"))));
  // Still one row after two saves under ACI and PNI; the failed lookup in group_thread above
  // created no thread either.
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);
  EXPECT_EQ(**run(contents->thread_of_message(alice, 2000)), alice_thread);

  // Negative timestamps round-trip.
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(bob, -1, "old"))));
  auto old = run(contents->thread_message(group_thread, -1));
  EXPECT_EQ((*old)->metadata.timestamp, timestamp_from_millis(-1));
  EXPECT_EQ(**run(contents->thread_of_message(bob, -1)), group_thread);
  // The thread is found by sender and time together: the row at -1 is Bob's, so Alice's lookup
  // finds nothing.
  EXPECT_FALSE(*run(contents->thread_of_message(alice, -1)));

  // So do the first and last times an envelope may carry, far past any clock's end.
  for (std::int64_t ts : {-8'334'601'315'200'000, 10'000'000'000'000, 8'210'266'876'799'999}) {
    SCOPED_TRACE(ts);
    ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, ts, "far"))));
    auto far = run(contents->thread_message(alice_thread, ts));
    ASSERT_TRUE(far && *far) << (far ? "" : far.error().text());
    // A 64-bit count of nanoseconds could hold none of these three: even 10'000'000'000'000 ms is
    // 10^19 ns, above the limit of about 9.22 * 10^18. A change of clock type or unit on the way
    // to the row would show here.
    EXPECT_EQ((*far)->metadata.timestamp, timestamp_from_millis(ts));
  }
}

// A stored content is identified by thread, timestamp and sender together; these checks change one
// of the three at a time.
TEST_F(Contents, SameTimestampOfAnotherSenderIsKeptBeside) {
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(alice, 5000, "first"))));
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(bob, 5000, "second"))));
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000, alice))), "first");
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000, bob))), "second");
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000))), "first");  // the first stored
  // The same sender replaces its own content; another thread has its own row.
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(bob, 5000, "edited"))));
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000, bob))), "edited");
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000, alice))), "first");
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(bob, 5000, "elsewhere"))));
  // Alice's and Bob's rows in the group, and Bob's in the other thread. The edited text replaced a
  // row and added none.
  EXPECT_EQ(count("SELECT count(*) FROM thread_messages"), 3);
  // A deletion removes only its sender's row.
  EXPECT_TRUE(*run(contents->delete_thread_message(group_thread, 5000, bob)));
  EXPECT_EQ(body_of(**run(contents->thread_message(group_thread, 5000))), "first");
  EXPECT_FALSE(*run(contents->thread_message(group_thread, 5000, bob)));
  // What a deletion for everyone left of a row (its body a null message) stands for good: a copy of
  // the message written afterwards (the account's own send saved once it ended) leaves it be.
  ReceivedContent deleted = text_message(alice, 5000, "");
  deleted.body = proto::NullMessage{};
  // Same thread, sender and time as "first", so the null message takes over that row.
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, deleted)));
  // The save reports success although the stored null message stays, so a caller can't tell from
  // the result that its text was not written.
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(alice, 5000, "first"))));
  // No sender is needed here: Bob's row at 5000 was deleted above, which leaves Alice's as the
  // only one.
  EXPECT_TRUE(std::holds_alternative<proto::NullMessage>((**run(contents->thread_message(group_thread, 5000))).body));
}

// Each content takes its place in the order the store took them: a content written again keeps
// its own, and no place is given twice, even after the newest row was deleted (where SQLite would
// give its rowid again). A content kept before places were given has none, and keeps none.
TEST_F(Contents, ContentsReadBackInTheOrderTheStoreTookThem) {
  // Returns -1 when the read fails or finds no row, which keeps that apart from nullopt, the
  // answer for a row that exists but has no place.
  const auto arrival = [&](const Thread& thread, std::int64_t ts, const ServiceId& sender) {
    auto read = run(contents->thread_message(thread, ts, sender));
    return read && *read ? (*read)->arrival : std::optional<std::int64_t>(-1);
  };
  // The later timestamp is saved first, so a place derived from message time would put the two
  // rows the wrong way round.
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, 3000, "late in time"))));
  ASSERT_TRUE(run(contents->save_thread_message(group_thread, text_message(bob, 1000, "early in time"))));
  const auto first = arrival(alice_thread, 3000, alice);
  ASSERT_TRUE(first);
  // An empty optional compares less than one with a value, so this also fails if the second row
  // got no place.
  EXPECT_GT(arrival(group_thread, 1000, bob), first);

  // Written again (a deletion for everyone, a quote's text taken out): the same place.
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, 3000, "written again"))));
  EXPECT_EQ(arrival(alice_thread, 3000, alice), first);

  // The newest row deleted: the next content still comes after it.
  const auto deleted = arrival(group_thread, 1000, bob);
  ASSERT_TRUE(*run(contents->delete_thread_message(group_thread, 1000, bob)));
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, 500, "after the deletion"))));
  EXPECT_GT(arrival(alice_thread, 500, alice), deleted);

  // Ranges and lookups by name read it alike.
  auto range = *run(contents->thread_messages(alice_thread, std::nullopt, std::nullopt));
  std::vector<std::optional<std::int64_t>> ranged;
  while (auto item = range.next()) ranged.push_back((*item)->arrival);
  // A range runs from the newest timestamp to the oldest, not by arrival: 3000 comes before 500
  // although its place is the earlier one.
  EXPECT_EQ(ranged, (std::vector<std::optional<std::int64_t>>{first, arrival(alice_thread, 500, alice)}));

  // Puts the row into the state of one kept before places were given; the save below then rewrites
  // it under the same sender and time.
  exec("UPDATE thread_messages SET arrival = NULL WHERE ts = 3000");
  ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, 3000, "kept before"))));
  EXPECT_EQ(arrival(alice_thread, 3000, alice), std::nullopt);
}

TEST_F(Contents, RangesAndDeletion) {
  for (std::int64_t ts : {10, 20, 30, 40}) {
    ASSERT_TRUE(run(contents->save_thread_message(alice_thread, text_message(alice, ts, std::to_string(ts)))));
  }
  // Collects the timestamps in the order the range yields them, so the expected lists check the
  // order as well as the bounds.
  auto times = [&](std::optional<Bound> lower, std::optional<Bound> upper) {
    auto range = *run(contents->thread_messages(alice_thread, lower, upper));
    std::vector<std::int64_t> out;
    // Asking for the count twice must give the same number: remaining() may not use up items.
    EXPECT_EQ(range.remaining(), range.remaining());
    while (auto item = range.next()) out.push_back(timestamp_millis((*item)->metadata.timestamp));
    return out;
  };
  struct Case {
    std::optional<Bound> lower, upper;
    std::vector<std::int64_t> expected;
  };
  // The flag in Bound says whether the bound itself belongs to the range: from 20 with false gives
  // 40 and 30, with true also 20. Results are newest first, and a bound past the last message
  // gives an empty range.
  std::vector<Case> cases{
      {std::nullopt, std::nullopt, {40, 30, 20, 10}},   {Bound{20, false}, std::nullopt, {40, 30}},
      {Bound{20, true}, std::nullopt, {40, 30, 20}},    {std::nullopt, Bound{30, false}, {20, 10}},
      {Bound{10, true}, Bound{30, true}, {30, 20, 10}}, {Bound{50, true}, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(times(c.lower, c.upper), c.expected);
  // A thread that was never written gives an empty range, not an error.
  EXPECT_EQ(run(contents->thread_messages(group_thread, std::nullopt, std::nullopt))->remaining(), 0u);

  // A broken row is one error item among good ones.
  exec("UPDATE thread_messages SET sender_device_id = 128 WHERE ts = 30");
  exec("UPDATE thread_messages SET content_body = x'' WHERE ts = 20");
  auto range = *run(contents->thread_messages(alice_thread, std::nullopt, std::nullopt));
  // Broken rows count too, because a row's error comes out only when next() reaches it. The order
  // is 40, 30 (device 128), 20 (empty body), 10.
  EXPECT_EQ(range.remaining(), 4u);
  EXPECT_TRUE(*range.next());
  EXPECT_EQ(range.next()->error().text(), "invalid device ID: device ID is out of range");
  EXPECT_EQ(range.next()->error().text(), "conversation error");
  EXPECT_TRUE(*range.next());
  // The end is an empty optional, distinct from an item that holds an error.
  EXPECT_FALSE(range.next());

  EXPECT_TRUE(*run(contents->delete_thread_message(alice_thread, 40, alice)));
  // The result tells whether a row was removed, so deleting again succeeds but answers false.
  EXPECT_FALSE(*run(contents->delete_thread_message(alice_thread, 40, alice)));
  EXPECT_EQ(count("SELECT count(*) FROM threads"), 1);
}

// Calls the conversion directly, without the store. One valid row is the base and each case spoils
// a single field, so the error can only come from that field.
TEST_F(Contents, RowConversionRules) {
  SqlThreadMessage row;
  row.ts = 1;
  row.sender_service_id = "A1A1A1A1-A1A1-A1A1-A1A1-A1A1A1A1A1A1";  // upper case reads
  row.destination_service_id = "PNI:" + uuid_text(uuid(3));
  // The highest device ID accepted; 0 below and 128 in the range test are refused.
  row.sender_device_id = 127;
  row.content_body = platform::proto::encode([] {
    proto::Content content;
    content.content = proto::Content::NullMessage{};
    return content;
  }());
  // The base row must convert, otherwise the failures below would prove nothing about the changed
  // fields.
  EXPECT_TRUE(content_from_thread_message(row));
  struct Case {
    std::string name;
    std::function<void(SqlThreadMessage&)> change;
    std::string error;
  };
  std::vector<Case> cases{
      {"device 0", [](auto& r) { r.sender_device_id = 0; }, "invalid device ID: device ID is out of range"},
      {"bad sender", [](auto& r) { r.sender_service_id = "alice"; }, "conversation error"},
      {"bad destination", [](auto& r) { r.destination_service_id = "pni:x"; }, "conversation error"},
      {"pni verified as aci", [](auto& r) { r.pni_verified = uuid_text(uuid(4)); }, "conversation error"},
      {"only field 7",
       [](auto& r) {
         // Well-formed protobuf: tag 0x3a is 7 * 8 + 2, field 7 with a length, followed by one
         // byte. It parses, yet yields no content that the conversion accepts.
         r.content_body = {0x3a, 0x01, 0x00};
       },
       "conversation error"},
      {"not protobuf",
       [](auto& r) {
         // The tag announces 5 bytes and none follow, so parsing itself fails.
         r.content_body = {0x0a, 0x05};
       },
       "conversation error"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so changes don't add up.
    SqlThreadMessage changed = row;
    c.change(changed);
    auto converted = content_from_thread_message(changed);
    ASSERT_FALSE(converted) << c.name;
    EXPECT_EQ(converted.error().text(), c.error) << c.name;
  }
  // With the prefix the field is accepted; the bare UUID, which reads as an ACI, was refused
  // above.
  row.pni_verified = "PNI:" + uuid_text(uuid(4));
  EXPECT_EQ(content_from_thread_message(row)->metadata.pni_verified, ServiceId::pni(uuid(4)));
}

TEST_F(Contents, ContactsWithVerificationAndPhoneNumbers) {
  EXPECT_EQ(run(contents->contacts())->remaining(), 0u);
  EXPECT_FALSE(*run(contents->contact_by_id(alice)));
  ContactRecord contact;
  contact.uuid = alice.uuid;
  contact.phone_number = "+44020123456";
  contact.name = "Alice";
  contact.profile_key = {1, 2, 3};
  contact.expire_timer = 60;
  contact.inbox_position = 2;
  contact.verified.destination_aci = uuid_text(alice.uuid);
  contact.verified.identity_key = std::vector<std::uint8_t>(33, 5);
  contact.verified.state = 1;
  contact.avatar = ContactRecord::Avatar{"image/png", {9, 9}};
  ASSERT_TRUE(run(contents->save_contact(contact)));
  // The record gives the ACI as text, but the row holds it as a blob.
  EXPECT_EQ(count("SELECT count(*) FROM contacts_verification_state WHERE typeof(destination_aci) = 'blob'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);

  auto read = run(contents->contact_by_id(ServiceId::pni(alice.uuid)));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().text());
  ContactRecord expected = contact;
  // The avatar's content type is not kept, so every avatar reads back with this generic one.
  expected.avatar->content_type = "application/octet-stream";
  // Reading fills in both forms of the ACI, text and binary, although only the text was given.
  expected.verified.destination_aci_binary = std::vector<std::uint8_t>(alice.uuid.begin(), alice.uuid.end());
  EXPECT_EQ(**read, expected);

  // Default state is stored as NULL; a record with only one of the two verification fields
  // leaves the earlier row alone.
  ContactRecord bare;
  bare.uuid = bob.uuid;
  bare.name = "Bob";
  bare.inbox_position = 1;
  // An ACI without an identity key: the contact is saved, but no verification row is written, so
  // the count stays at Alice's one.
  bare.verified.destination_aci = uuid_text(bob.uuid);
  ASSERT_TRUE(run(contents->save_contact(bare)));
  EXPECT_EQ(count("SELECT count(*) FROM contacts_verification_state"), 1);

  // Written by SQL to get values the test needs in the row as they are: a phone number without
  // country code and a timer of 4294967297, which is 2^32 + 1.
  exec("INSERT INTO contacts VALUES (x'" + std::string(32, 'c') + "', '020123', 'Carol', x'', 4294967297, 2, 0, NULL)");
  // Contacts come ordered by inbox position: Carol 0, Bob 1, Alice 2. A row that can't be read is
  // an error item and doesn't stop the rest.
  auto all = *run(contents->contacts());
  ASSERT_EQ(all.remaining(), 3u);
  auto first = all.next();
  ASSERT_FALSE(*first);  // Carol, position 0: no country code
  EXPECT_EQ(first->error().kind, ClientStoreError::Kind::PhoneNumber);
  EXPECT_EQ((*all.next())->name, "Bob");
  EXPECT_EQ((*all.next())->name, "Alice");
  EXPECT_FALSE(all.next());
  // Without the phone number the row can be read, which lets the timer be checked.
  exec("UPDATE contacts SET phone_number = NULL WHERE name = 'Carol'");
  auto carol = run(contents->contact_by_id(ServiceId::aci(uuid(0xcc))));
  EXPECT_EQ((*carol)->expire_timer, 1u);  // low 32 bits

  // A failing verification statement leaves the contact as it was.
  contact.name = "Changed";
  contact.verified.destination_aci = uuid_text(uuid(0x77));  // no such contact: foreign key fails
  auto failed = run(contents->save_contact(contact));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientStoreError::Kind::Db);
  // The new name was part of the same save, so the old one shows that both statements are undone
  // together.
  EXPECT_EQ((*run(contents->contact_by_id(alice)))->name, "Alice");
}

// Whether a failed save may succeed later decides whether a received message is dropped or kept
// for the next try: only the data's own refusal (here a trigger's) is final; a
// full store, a table that can't be read, and a closed store are the store's failures.
TEST_F(Contents, OnlyARefusalOfTheDataIsNoFailureOfTheStore) {
  // Runs SQL on the store's own connection. SQLite keeps max_page_count per connection, so the
  // limit has to be lifted on the one that the store writes with.
  const auto on_store = [&](std::string sql) {
    auto done = run(store->run([sql](platform::sqlite::Connection& connection) { return connection.execute(sql); }));
    ASSERT_TRUE(done) << done.error().message;
  };
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::function<void()> mend;
    // What is_storage_failure() must answer: false means that trying the same data again is no
    // use.
    bool store_failure;
  };
  const Case cases[] = {
      {"a trigger refuses the row",
       [&] {
         // RAISE(ABORT) makes SQLite report a constraint error, the kind that blames the data.
         exec("CREATE TRIGGER refuse BEFORE INSERT ON thread_messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
       },
       [&] { exec("DROP TRIGGER refuse"); }, false},
      {"the table can't be read", [&] { exec("ALTER TABLE thread_messages RENAME TO thread_messages_away"); },
       [&] { exec("ALTER TABLE thread_messages_away RENAME TO thread_messages"); }, true},
      {"the store is full", [&] { hold_to_page_count(*store); },
       [&] { on_store("PRAGMA max_page_count = 1073741823"); }, true},
  };
  std::int64_t t = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fail();
    // Each case uses a new timestamp, 5001 to 5003, so no save meets an earlier row. The long body
    // makes the insert ask for new pages; a short one might still fit into a page the full store
    // already has.
    auto failed = run(contents->save_thread_message(alice_thread, text_message(alice, ++t, std::string(8000, 'x'))));
    // The outcome is already held in failed, so the cause can be removed before the checks, and
    // the next case starts from a working store.
    c.mend();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().is_storage_failure(), c.store_failure) << failed.error().text();
  }
}

TEST_F(Contents, ProfileKeysAndProfiles) {
  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  EXPECT_FALSE(*run(contents->profile_key(alice)));
  EXPECT_TRUE(*run(contents->upsert_profile_key(alice.uuid, key)));
  // Only the UUID counts for the lookup: the key saved for the ACI is found through the PNI.
  EXPECT_EQ(**run(contents->profile_key(ServiceId::pni(alice.uuid))), key);
  // A profile needs the key row of its UUID.
  auto connection = raw_connection(path);
  // The UUID of 16 bytes 0xbb has no key row, so the foreign key refuses the insert.
  EXPECT_FALSE(connection.execute("INSERT INTO profiles (uuid) VALUES (x'" + std::string(32, 'b') + "')"));
}

TEST_F(Contents, ProfilesAnswerOnlyForTheirKey) {
  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  auto other = key;
  other[0] = 5;
  // Comes before the profile's insert, because the profile row refers to this key row.
  ASSERT_TRUE(*run(contents->upsert_profile_key(alice.uuid, key)));
  exec("INSERT OR REPLACE INTO profiles VALUES (x'" + platform::base::hex_encode(alice.uuid) +
       "', 'Ann', 'Lee', 'hi', NULL, 'av', 1)");
  auto profile = run(contents->profile(alice.uuid, key));
  ASSERT_TRUE(profile && *profile);
  EXPECT_EQ((*profile)->name, (Profile::Name{"Ann", "Lee"}));
  EXPECT_TRUE((*profile)->unrestricted_unidentified_access);
  // Asking with a key that differs in one byte gives an empty answer, not an error: a profile
  // counts only for the key stored beside it.
  EXPECT_FALSE(*run(contents->profile(alice.uuid, other)));
  exec("UPDATE profiles SET given_name = NULL");
  // The given name decides: without it there is no name at all, even though the family name 'Lee'
  // is still in the row.
  EXPECT_FALSE((*run(contents->profile(alice.uuid, key)))->name);
  // Upserting the key again drops the profile through the cascade.
  ASSERT_TRUE(*run(contents->upsert_profile_key(alice.uuid, key)));
  EXPECT_FALSE(*run(contents->profile(alice.uuid, key)));
  exec("UPDATE profile_keys SET key = x'0102'");
  // A stored key of 2 bytes instead of 32 reads as no key, and the read itself still succeeds.
  EXPECT_FALSE(*run(contents->profile_key(alice)));
}

TEST_F(Contents, StickerPacks) {
  StickerPackManifest manifest;
  manifest.title = "Say \"hi\"";
  manifest.author = "me";
  // The JSON is compared as exact text, so field order, missing spaces, escaped quotes and null
  // for an absent cover are all fixed here.
  EXPECT_EQ(sticker_pack_manifest_json(manifest), R"({"title":"Say \"hi\"","author":"me","cover":null,"stickers":[]})");
  manifest.cover = ManifestSticker{0, "😀", "image/webp", std::vector<std::uint8_t>{1, 255}};
  manifest.stickers.push_back(ManifestSticker{3, std::nullopt, std::nullopt, std::nullopt});
  // The emoji stays as plain UTF-8, and bytes become an array of decimal numbers: {1, 255} gives
  // [1,255].
  EXPECT_EQ(sticker_pack_manifest_json(manifest),
            "{\"title\":\"Say \\\"hi\\\"\",\"author\":\"me\",\"cover\":{\"id\":0,\"emoji\":\"😀\",\"content_type\":"
            "\"image/webp\",\"bytes\":[1,255]},\"stickers\":[{\"id\":3,\"emoji\":null,\"content_type\":null,"
            "\"bytes\":null}]}");
  std::vector<std::uint8_t> id{1, 2}, key{3, 4};
  ASSERT_TRUE(run(contents->save_sticker_pack(id, key, manifest)));
  // The same id again replaces the pack instead of failing or adding a row, as the count of 1
  // below shows.
  ASSERT_TRUE(run(contents->save_sticker_pack(id, key, StickerPackManifest{})));
  EXPECT_EQ(count("SELECT count(*) FROM sticker_packs WHERE typeof(manifest) = 'text' AND typeof(id) = 'blob'"), 1);
  ASSERT_TRUE(run(contents->remove_sticker_pack(id)));
  // Removing a pack that is already gone succeeds, so callers need not check first.
  ASSERT_TRUE(run(contents->remove_sticker_pack(id)));
  EXPECT_EQ(count("SELECT count(*) FROM sticker_packs"), 0);
}

}  // namespace
}  // namespace quarnet
