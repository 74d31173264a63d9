// Contacts sync: retrieval with time-outs retried, decryption failures, records saved in order.

#include <gtest/gtest.h>

#include "client-store/tests/test_support.hpp"
#include "client/contacts_sync.hpp"
#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "service/attachments/attachment_cipher.hpp"
#include "service/proto/contact_details.pb.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;
namespace proto = brenik::proto;
using brenik::ServiceError;

// Appends one record in the framing the sync reads: the encoded length as a base-128 varint, then
// the encoded bytes. Repeated calls on the same vector put records back to back, so the order of
// calls is the order of records.
void append_record(std::vector<std::uint8_t>& blob, const proto::ContactDetails& details) {
  auto encoded = platform::proto::encode(details);
  std::uint64_t n = encoded.size();
  // Low seven bits go first. A length of 300 gives 0xac (44 with the high bit set), leaves n at 2,
  // and then gives 0x02. The test comes after the body so that a length of 0 still writes one
  // byte.
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    // n is already shifted here, so the high bit is set just when more length bytes follow.
    blob.push_back(n ? (b | 0x80) : b);
  } while (n);
  blob.insert(blob.end(), encoded.begin(), encoded.end());
}

proto::ContactDetails contact(std::string aci, std::string name, std::string number = {}) {
  proto::ContactDetails details;
  details.aci = std::move(aci);
  details.name = std::move(name);
  // Without a number the field stays unset, which is different from a field set to an empty
  // string.
  if (!number.empty()) details.number = std::move(number);
  return details;
}

const std::string ann = "6da8b0aa-9373-4576-b39c-641625c92b81";
const std::string bo = "d45113e5-56b0-42d3-a29a-05f44289d273";

struct Blob {
  std::vector<std::uint8_t> bytes;
  proto::AttachmentPointer pointer;
};

// Takes the plaintext by value because it is encrypted in place and then moved into the blob. The
// pointer carries the same key, so the code under test can decrypt the bytes; tests spoil one or
// the other to make that fail.
Blob encrypted_blob(std::vector<std::uint8_t> plain) {
  brenik::AttachmentKey key{};
  key.fill(5);
  brenik::AttachmentIv iv{};
  brenik::attachment_encrypt_in_place(iv, key, plain);
  Blob blob{std::move(plain), {}};
  blob.pointer.attachment_identifier = proto::AttachmentPointer::CdnKey{"abc"};
  blob.pointer.key = platform::proto::Bytes(key.begin(), key.end());
  return blob;
}

// Answers from a script: time-outs first, then the blob.
struct ScriptedFetch {
  // Time-outs are used up before failure or body is looked at, so a script with both set times out
  // first.
  int timeouts = 0;
  std::optional<ServiceError> failure;
  std::vector<std::uint8_t> body;
  int calls = 0;

  // The task captures this, so the script has to outlive the run. Tests keep it as a local
  // variable and read calls from it afterwards.
  AttachmentFetch fetch() {
    return
        [this](
            const proto::AttachmentPointer&) -> platform::runtime::Task<std::expected<brenik::Download, ServiceError>> {
          ++calls;
          // calls was raised just before, so with timeouts at 2 the first and second calls time
          // out and the third goes on to the answer.
          if (calls <= timeouts) co_return std::unexpected(ServiceError::timeout("deadline has elapsed"));
          if (failure) co_return std::unexpected(*failure);
          co_return brenik::Download{std::nullopt, std::string(body.begin(), body.end())};
        };
  }
};

class ContactsSync : public StoreFixture {
 protected:
  std::expected<std::size_t, ClientManagerError> sync(ScriptedFetch& script,
                                                      std::optional<proto::AttachmentPointer> pointer) {
    return run(contacts_sync_run(*store, script.fetch(), std::move(pointer)));
  }
  // Sorted so that the tests compare who is stored and don't depend on the order in which the
  // store hands contacts out.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto all = run(ContentStore{*store}.contacts());
    EXPECT_TRUE(all);
    while (auto next = all->next()) out.push_back((*next)->name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ContactsSync, SavesEveryReadableRecordAfterTwoTimeouts) {
  std::vector<std::uint8_t> plain;
  append_record(plain, contact(ann, "Ann", "+14155550100"));
  // An id that doesn't parse, placed between two good records: the one after it must still be read
  // and saved.
  append_record(plain, contact("not a uuid", "Broken"));
  append_record(plain, contact(bo, "Bo"));
  auto blob = encrypted_blob(plain);
  // Two time-outs and then the blob, which makes three calls in all.
  ScriptedFetch script{2, std::nullopt, blob.bytes};

  platform::log::LogCapture logged;
  auto saved = sync(script, blob.pointer);
  ASSERT_TRUE(saved) << saved.error().text();
  // Two of the three records count; the unreadable one is left out of the number and doesn't fail
  // the sync.
  EXPECT_EQ(*saved, 2u);
  EXPECT_EQ(script.calls, 3);
  EXPECT_EQ(names(), (std::vector<std::string>{"Ann", "Bo"}));
  auto stored = *run(ContentStore{*store}.contact_by_id(*ServiceId::parse(ann)));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->phone_number, "+14155550100");

  // A later sync that doesn't mention them keeps them.
  ScriptedFetch empty;
  // Without a pointer there is nothing to retrieve: the sync succeeds, the script is not called,
  // and the two contacts saved above stay.
  ASSERT_TRUE(sync(empty, std::nullopt));
  EXPECT_EQ(empty.calls, 0);
  EXPECT_EQ(names().size(), 2u);
}

// With an allowlist only the people it lists are saved; the rest of the phone's list is skipped.
TEST_F(ContactsSync, UnderAnAllowlistOnlyListedPeopleAreSaved) {
  std::vector<std::uint8_t> plain;
  append_record(plain, contact(ann, "Ann"));
  append_record(plain, contact(bo, "Bo"));
  auto blob = encrypted_blob(plain);
  ScriptedFetch script{0, std::nullopt, blob.bytes};
  // Runs the sync directly because the fixture's helper passes no allowlist. Bo is the second
  // record, so skipping Ann must not end the reading.
  auto saved = run(contacts_sync_run(*store, script.fetch(), blob.pointer, std::set<ServiceId>{*ServiceId::parse(bo)}));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(*saved, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{"Bo"}));
}

// The phone's list names each contact's timer as the phone knows it: a timer stored from a newer
// update stands against it, an older one gives way, as against a timer update of that version.
TEST_F(ContactsSync, ATimerStoredFromANewerUpdateStandsAgainstThePhonesList) {
  struct Case {
    const char* name;
    std::uint32_t listed_timer;
    std::uint32_t listed_version;
    std::uint32_t timer;  // stored afterwards
    std::uint32_t version;
  };
  const Case cases[] = {
      {"older version", 0, 1, 300, 3},
      {"same version, other timer", 60, 3, 300, 3},
      {"same version and timer", 300, 3, 300, 3},
      {"newer version", 60, 4, 60, 4},
      {"newer version, turned off", 0, 5, 0, 5},
  };
  for (const auto& c : cases) {
    // The cases share one store, so each first puts the contact back to timer 300 at version 3.
    // Without this, a case that takes the listed timer would change the starting point of the
    // next.
    ContactRecord stored;
    stored.uuid = ServiceId::parse(ann)->uuid;
    stored.name = "Ann";
    stored.expire_timer = 300;
    stored.expire_timer_version = 3;
    ASSERT_TRUE(run(ContentStore{*store}.save_contact(stored)));

    auto listed = contact(ann, "Ann");
    listed.expire_timer = c.listed_timer;
    listed.expire_timer_version = c.listed_version;
    std::vector<std::uint8_t> plain;
    append_record(plain, listed);
    auto blob = encrypted_blob(plain);
    ScriptedFetch script{0, std::nullopt, blob.bytes};
    ASSERT_TRUE(sync(script, blob.pointer)) << c.name;

    auto after = *run(ContentStore{*store}.contact_by_id(*ServiceId::parse(ann)));
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->expire_timer, c.timer) << c.name;
    EXPECT_EQ(after->expire_timer_version, c.version) << c.name;
  }
}

TEST_F(ContactsSync, RetrievalFailuresSaveNothing) {
  std::vector<std::uint8_t> plain;
  append_record(plain, contact(ann, "Ann"));
  struct Case {
    const char* name;
    int timeouts;
    std::optional<ServiceError> failure;
    // Damages the finished blob: either the key in its pointer or the encrypted bytes.
    void (*spoil)(Blob&);
    int calls;
    std::string text;
  };
  // Time-outs are given up on after the third call, while another failure ends the retrieval at
  // the first. A short key or a bad MAC shows only after a successful download, so those count one
  // call too.
  const Case cases[] = {
      {"three time-outs", 3, std::nullopt, [](Blob&) {}, 3,
       "brenik error: Service request timed out: too many retries"},
      {"other failure not retried", 0, ServiceError::io("connection reset"), [](Blob&) {}, 1,
       "brenik error: " + ServiceError::io("connection reset").text()},
      {"short key", 0, std::nullopt, [](Blob& b) { b.pointer.key->resize(32); }, 1,
       "brenik error: Invalid frame: key material for attachments is ought to be 64 bytes"},
      {"bad MAC", 0, std::nullopt, [](Blob& b) { b.bytes[3] ^= 1; }, 1, "brenik error: MAC error"},
  };
  for (const auto& c : cases) {
    auto blob = encrypted_blob(plain);
    // Has to come before the script is built, since the script takes its own copy of the bytes and
    // a later change would not reach the download.
    c.spoil(blob);
    ScriptedFetch script{c.timeouts, c.failure, blob.bytes};
    platform::log::LogCapture logged;
    auto saved = sync(script, blob.pointer);
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().text(), c.text) << c.name;
    EXPECT_EQ(script.calls, c.calls) << c.name;
    EXPECT_TRUE(logged.contains("failed to retrieve contacts")) << c.name;
    // The store is shared by the cases, so a contact saved wrongly in one would also show in those
    // after it.
    EXPECT_TRUE(names().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quarnet
