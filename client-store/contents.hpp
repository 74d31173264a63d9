#pragma once
// The content half of quarnet.db: threads with the contents the client keeps, contacts with their
// verification state, profile keys and profiles, and sticker packs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client-store/client_store.hpp"
#include "client-store/timers_set.hpp"
#include "client-store/ids.hpp"
#include "service/proto/content_payload.hpp"

namespace quarnet {

// An envelope's time as a peer or the service gave it: milliseconds since the Unix epoch, which
// hold every time an envelope may name (platform/base/peer_time.hpp).
using Timestamp = std::chrono::sys_time<std::chrono::milliseconds>;

// What came with a content besides its body.
struct Metadata {
  ServiceId sender;
  std::uint8_t sender_device = 1;
  ServiceId destination;
  Timestamp timestamp{};
  Timestamp server_timestamp{};
  std::optional<Uuid> server_guid;
  std::optional<ServiceId> pni_verified;  // a PNI whose signature the sender proved
  bool needs_receipt = false;
  bool unidentified_sender = false;
  bool was_plaintext = false;
};

struct ReceivedContent {
  Metadata metadata;
  brenik::proto::ContentPayload body;
  // Read back from thread_messages: where the store placed it in the order it took contents (a
  // later one has a greater number; none for a content kept before places were given).
  std::optional<std::int64_t> arrival{};
};

// A row of thread_messages as the reading statements return it.
struct SqlThreadMessage {
  std::int64_t ts = 0;
  std::optional<std::int64_t> server_ts;
  std::string sender_service_id;
  std::int64_t sender_device_id = 0;
  std::string destination_service_id;
  bool needs_receipt = false;
  bool unidentified_sender = false;
  std::vector<std::uint8_t> content_body;
  bool was_plaintext = false;
  std::optional<std::string> pni_verified;
  std::optional<std::int64_t> arrival;
};

// Turns a stored row back into a content: InvalidFormat for a body, service id or PNI text that
// does not read, InvalidDeviceId for a device outside 1 to 127.
StoreResult<ReceivedContent> content_from_thread_message(SqlThreadMessage row);

// The body as the bytes of a Content message, as thread_messages keeps it.
std::vector<std::uint8_t> content_body_bytes(const brenik::proto::ContentPayload& body);

// Milliseconds since the Unix epoch.
std::int64_t timestamp_millis(Timestamp timestamp);
Timestamp timestamp_from_millis(std::int64_t millis);

// The rows of a range read, converted one at a time as they are taken (newest first).
class ThreadMessages {
 public:
  explicit ThreadMessages(std::vector<SqlThreadMessage> rows) : rows_(std::move(rows)) {}
  std::size_t remaining() const { return rows_.size() - next_; }
  // None once every row has been taken; a row that does not convert yields its error.
  std::optional<StoreResult<ReceivedContent>> next();

 private:
  std::vector<SqlThreadMessage> rows_;
  std::size_t next_ = 0;
};

struct Bound {
  std::int64_t value = 0;
  bool inclusive = true;
};

// A contact as the client layer keeps it.
struct ContactRecord {
  Uuid uuid{};
  std::optional<std::string> phone_number;  // E.164 text: "+", country code, national number
  std::string name;
  std::vector<std::uint8_t> profile_key;
  std::uint32_t expire_timer = 0;
  std::uint32_t expire_timer_version = 2;
  std::uint32_t inbox_position = 0;
  struct Verified {
    std::optional<std::string> destination_aci;
    std::optional<std::vector<std::uint8_t>> identity_key;
    std::optional<std::int32_t> state;  // 0 default, 1 verified, 2 unverified
    std::optional<std::vector<std::uint8_t>> destination_aci_binary;
    bool operator==(const Verified&) const = default;
  } verified;
  struct Avatar {
    std::string content_type;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Avatar&) const = default;
  };
  std::optional<Avatar> avatar;

  bool operator==(const ContactRecord&) const = default;
};

struct Profile {
  struct Name {
    std::string given_name;
    std::optional<std::string> family_name;
    bool operator==(const Name&) const = default;
  };
  std::optional<Name> name;
  std::optional<std::string> about;
  std::optional<std::string> about_emoji;
  std::optional<std::string> avatar;
  bool unrestricted_unidentified_access = false;
  bool operator==(const Profile&) const = default;
};

// The sequence of a contacts read; each row converts when taken.
class Contacts {
 public:
  struct Row {
    ContactRecord contact;  // everything but the phone number, already read
    std::optional<std::string> phone_text;
  };
  explicit Contacts(std::vector<Row> rows) : rows_(std::move(rows)) {}
  std::size_t remaining() const { return rows_.size() - next_; }
  std::optional<StoreResult<ContactRecord>> next();

 private:
  std::vector<Row> rows_;
  std::size_t next_ = 0;
};

struct ManifestSticker {
  std::uint32_t id = 0;
  std::optional<std::string> emoji;
  std::optional<std::string> content_type;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct StickerPackManifest {
  std::string title;
  std::string author;
  std::optional<ManifestSticker> cover;
  std::vector<ManifestSticker> stickers;
};

// Appends one sticker's compact JSON object to `out`.
void sticker_json_write(const ManifestSticker& sticker, std::string& out);
std::string sticker_pack_manifest_json(const StickerPackManifest& manifest);

// The operations, on a store handle.
struct ContentStore {
  ClientStore store;

  // Keeps a content in its thread (creating the thread's row the first time). A content is named
  // by its thread, its timestamp and its sender: the same sender's content replaces its own, while
  // another sender's content of the same millisecond is kept beside it.
  boost::asio::awaitable<StoreResult<void>> save_thread_message(const Thread& thread, const ReceivedContent& content);
  // The content `sender` sent at `ts` in `thread`.
  boost::asio::awaitable<StoreResult<std::optional<ReceivedContent>>> thread_message(const Thread& thread,
                                                                                     std::int64_t ts,
                                                                                     const ServiceId& sender);
  // A content sent at `ts` in `thread` by anyone (the first stored, when several were).
  boost::asio::awaitable<StoreResult<std::optional<ReceivedContent>>> thread_message(const Thread& thread,
                                                                                     std::int64_t ts);
  boost::asio::awaitable<StoreResult<bool>> delete_thread_message(const Thread& thread, std::int64_t ts,
                                                                  const ServiceId& sender);
  // The first thread (by its row) holding a content `sender` sent at `ts`.
  boost::asio::awaitable<StoreResult<std::optional<Thread>>> thread_of_message(const ServiceId& sender,
                                                                               std::int64_t ts);
  // Every thread holding a content `sender` sent at `ts` (the account's own contents of one
  // millisecond may lie in several: a reading it kept, a message it sent).
  boost::asio::awaitable<StoreResult<std::vector<Thread>>> threads_of_message(const ServiceId& sender, std::int64_t ts);
  boost::asio::awaitable<StoreResult<ThreadMessages>> thread_messages(const Thread& thread, std::optional<Bound> lower,
                                                                      std::optional<Bound> upper);
  // The kept contents that are or name one of `messages` (by their names: content_named_keys), each
  // once, with its thread; a row that doesn't read yields its error.
  struct Naming {
    Thread thread;
    StoreResult<ReceivedContent> content;
  };
  boost::asio::awaitable<StoreResult<std::vector<Naming>>> contents_naming(std::vector<MessageKey> messages);
  // The people of every one-to-one thread kept here, contacts or not (a stranger who wrote first
  // has a thread and no contact row).
  boost::asio::awaitable<StoreResult<std::vector<Uuid>>> direct_thread_peers();

  // Writes the contact, and with it the timer a message set in passing in the contact's
  // conversation, when `set` names one (client-store/timers_set.hpp).
  boost::asio::awaitable<StoreResult<void>> save_contact(const ContactRecord& contact,
                                                         std::optional<TimerSetInPassing> set = std::nullopt);
  boost::asio::awaitable<StoreResult<Contacts>> contacts();
  boost::asio::awaitable<StoreResult<std::optional<ContactRecord>>> contact_by_id(const ServiceId& id);
  boost::asio::awaitable<StoreResult<std::optional<std::array<std::uint8_t, 32>>>> profile_key(const ServiceId& id);
  boost::asio::awaitable<StoreResult<bool>> upsert_profile_key(const Uuid& uuid,
                                                               const std::array<std::uint8_t, 32>& key);
  boost::asio::awaitable<StoreResult<std::optional<Profile>>> profile(const Uuid& uuid,
                                                                      const std::array<std::uint8_t, 32>& key);

  boost::asio::awaitable<StoreResult<void>> save_sticker_pack(const std::vector<std::uint8_t>& id,
                                                              const std::vector<std::uint8_t>& key,
                                                              const StickerPackManifest& manifest);
  boost::asio::awaitable<StoreResult<void>> remove_sticker_pack(const std::vector<std::uint8_t>& id);
};

}  // namespace quarnet
