#pragma once
// The message sender: delivers one content to one recipient (every device, one request per
// attempt, device-list repair on the service's complaints, at most 4 attempts), copies what was
// sent to the account's own other devices as sync transcripts, sends to the members of a group
// one after another, uploads attachments and answers a contacts sync request.
//
// Requests go through a SenderTransport: the identified and unidentified websockets in the
// program, plain HTTP requests to the chat service where no socket is at hand (tests). The
// protocol records come from the stores of the account's ACI identity through the library's
// session and identity store interfaces and a SessionDirectory for listing and deleting sessions.
//
// One operation of a sender runs at a time: its caller serialises them (the client manager holds
// it under its own lock; an answer task works on a copy).

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/span.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/stores.hpp"
#include "service/http/client.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/response.hpp"
#include "service/http/send_replies.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/attachment_pointer.pb.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/content_payload.hpp"
#include "service/sender/encrypt.hpp"
#include "service/sender/error.hpp"
#include "service/sender/outgoing.hpp"
#include "service/sender/upload.hpp"

namespace brenik {

// What the sender is asked to send: exactly one content kind.
using OutgoingContent = proto::ContentPayload;

// A Content with the member of the body's kind set (a decryption-error message as its bytes).
proto::Content content_from_body(const OutgoingContent& body);

enum class SenderSocket : std::uint8_t { Identified, Unidentified };

// Carries one request and its reply: a websocket in the program.
class SenderTransport {
 public:
  virtual ~SenderTransport() = default;
  virtual platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send(
      SenderSocket socket, proto::WebSocketRequestMessage request) = 0;
};

// The same requests as HTTP requests to the chat service: identified ones with the account's
// credentials, unidentified ones without; the reply's headers become "name:value" texts.
class HttpSenderTransport final : public SenderTransport {
 public:
  explicit HttpSenderTransport(ServiceClient client) : client_(std::move(client)) {}
  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send(
      SenderSocket socket, proto::WebSocketRequestMessage request) override;

 private:
  ServiceClient client_;
};

// The session listing and deletion the sender needs beside the library's store interfaces.
class SessionDirectory {
 public:
  virtual ~SessionDirectory() = default;
  // Device ids other than 1 of `name` (a service-id text) with a stored session.
  virtual platform::signal::StoreTask<std::vector<platform::signal::DeviceId>> sub_device_sessions(
      const std::string& name) = 0;
  // Deleting a session that isn't stored is no error.
  virtual platform::signal::StoreTask<void> delete_session(const platform::signal::ProtocolAddress& address) = 0;
};

struct SenderStores {
  platform::signal::SessionStore* sessions = nullptr;
  platform::signal::IdentityKeyStore* identities = nullptr;
  SessionDirectory* directory = nullptr;
  // Held from reading a device's session to storing it again, and around each session the
  // device-list repair sets up or deletes (never across a request to the service), so that
  // whoever else advances the same sessions (the receive loop, another send) never writes over
  // this send's step nor has its own written over: two messages under one message key, or a
  // deleted session back again, would follow. None: this sender alone uses the stores.
  std::shared_ptr<platform::runtime::Mutex> session_lock{};
};

// Sessions and identities in memory with the listing and deletion (tests and benchmarks).
class MemorySenderStore final : public platform::signal::SessionStore,
                                public platform::signal::IdentityKeyStore,
                                public SessionDirectory {
 public:
  MemorySenderStore(platform::signal::IdentityKeyPair identity, std::uint32_t registration_id)
      : identity_(std::move(identity)), registration_id_(registration_id) {}
  SenderStores stores() { return {this, this, this, {}}; }

  platform::signal::StoreTask<std::optional<platform::signal::SessionRecord>> load_session(
      const platform::signal::ProtocolAddress& address) override;
  platform::signal::StoreTask<void> store_session(const platform::signal::ProtocolAddress& address,
                                                  const platform::signal::SessionRecord& record) override;
  platform::signal::StoreTask<platform::signal::IdentityKeyPair> get_identity_key_pair() override;
  platform::signal::StoreTask<std::uint32_t> get_local_registration_id() override;
  platform::signal::StoreTask<platform::signal::IdentityChange> save_identity(
      const platform::signal::ProtocolAddress& address, const platform::signal::IdentityKey& identity) override;
  platform::signal::StoreTask<std::optional<platform::signal::IdentityKey>> get_identity(
      const platform::signal::ProtocolAddress& address) override;
  platform::signal::StoreTask<bool> is_trusted_identity_given(const platform::signal::ProtocolAddress& address,
                                                              const platform::signal::IdentityKey& identity,
                                                              const std::optional<platform::signal::IdentityKey>& known,
                                                              platform::signal::Direction direction) override;
  platform::signal::StoreTask<std::vector<platform::signal::DeviceId>> sub_device_sessions(
      const std::string& name) override;
  platform::signal::StoreTask<void> delete_session(const platform::signal::ProtocolAddress& address) override;

  // Test hooks: a failure the next session deletion reports; names whose identity is refused.
  std::optional<platform::signal::SignalError> fail_next_delete;
  std::vector<std::string> untrusted_names;
  bool has_session(const platform::signal::ProtocolAddress& address) const { return sessions_.contains(address); }

 private:
  platform::signal::IdentityKeyPair identity_;
  std::uint32_t registration_id_;
  std::map<platform::signal::ProtocolAddress, platform::signal::Bytes> sessions_;
  std::map<std::string, platform::signal::IdentityKey> identities_;
};

// Sealed-sender delivery to one recipient: its access key and the account's sender certificate.
struct SealedSenderAccess {
  std::vector<std::uint8_t> access_key;
  platform::signal::SenderCertificate certificate;
};

struct SendSuccess {
  ServiceId recipient;
  bool unidentified = false;
  bool needs_sync = false;
  std::array<std::uint8_t, 32> identity_key{};
  // The recipient has the message, but its copy to the account's own devices failed (logged by
  // the sender when it failed).
  std::optional<MessageSenderError> sync_error;
};
using SendOutcome = SendSuccess;
using SendResult = std::expected<SendSuccess, MessageSenderError>;

struct GroupRecipient {
  std::optional<SealedSenderAccess> unidentified_access;
  ServiceId recipient;
  bool include_pni_signature = false;
};

// The account as the sender sees it.
struct SenderAccount {
  Uuid aci{};
  Uuid pni{};
  std::uint8_t device_id = 1;
  platform::signal::IdentityKeyPair aci_identity;
  std::optional<platform::signal::IdentityKeyPair> pni_identity;
};

// The most attempts one delivery makes.
inline constexpr int kMaxSendAttempts = 4;

// 1 to 512 random bytes of padding and nothing else: every sync message starts from it.
proto::SyncMessage random_padding();

// The sent transcript of a message to one person, or nothing (TRACE "not syncing to self") when
// the body is neither a data message nor an edit. One delivery status entry for a successful result.
std::optional<OutgoingContent> create_sync_transcript(const ServiceId& recipient, OutgoingContent content,
                                                      std::uint64_t timestamp, const SendResult* result);

class MessageSender {
 public:
  MessageSender(std::shared_ptr<SenderTransport> transport, SenderStores stores, SenderAccount account,
                std::optional<ServiceClient> uploads = std::nullopt)
      : transport_(std::move(transport)), stores_(stores), account_(std::move(account)), uploads_(std::move(uploads)) {}

  // Tests fix the clocks: the wall clock of the encryption and the millisecond clock of bare
  // sync messages and upload timestamps.
  void set_clock(EncryptClock clock) { clock_ = std::move(clock); }

  const SenderAccount& account() const { return account_; }

  // Whether the account has devices besides this one; never fails.
  platform::runtime::Task<bool> has_other_own_devices();

  // One delivery to one recipient, at most 4 attempts.
  platform::runtime::Task<SendResult> try_send_message(ServiceId recipient,
                                                       std::optional<SealedSenderAccess> unidentified_access,
                                                       const OutgoingContent& content, std::uint64_t timestamp,
                                                       bool include_pni_signature, bool online);

  // The direct send with its note-to-self case and its sync copy.
  platform::runtime::Task<SendResult> send_message(ServiceId recipient,
                                                   std::optional<SealedSenderAccess> unidentified_access,
                                                   OutgoingContent content, std::uint64_t timestamp,
                                                   bool include_pni_signature, bool online);

  // One result per recipient, in order; then one transcript to the own devices.
  platform::runtime::Task<std::vector<SendResult>> send_message_to_group(std::vector<GroupRecipient> recipients,
                                                                         OutgoingContent content,
                                                                         std::uint64_t timestamp, bool online);

  // A ready sync message to the own devices, with the current time as its timestamp.
  platform::runtime::Task<std::expected<void, MessageSenderError>> send_sync_to_own_devices(proto::SyncMessage sync);

  // Pads, encrypts and uploads one attachment; the pointer to the blob.
  platform::runtime::Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> upload_attachment(
      AttachmentSpec spec, std::vector<std::uint8_t> contents);

  // The file at `path` (a regular file of at most kAttachmentFileCap bytes) padded, encrypted and
  // uploaded like upload_attachment, streamed: read in chunks, encrypted and sent as it goes, never
  // whole in memory. A missing, special or oversized file, or one that changes its length or fails
  // while it is read, is an IoError ("Could not read attachment contents").
  platform::runtime::Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> upload_attachment_file(
      AttachmentSpec spec, std::filesystem::path path);

  // The contacts blob, uploaded.
  platform::runtime::Task<std::expected<proto::AttachmentPointer, AttachmentUploadError>> upload_contact_details(
      std::vector<Contact> contacts);

  // The contacts sync message to the own devices.
  platform::runtime::Task<std::expected<void, MessageSenderError>> send_contact_details(
      ServiceId recipient, std::optional<SealedSenderAccess> unidentified_access, std::vector<Contact> contacts,
      bool online, bool complete);

 private:
  struct Encrypted {
    std::vector<OutgoingPushMessage> messages;
    std::array<std::uint8_t, 32> identity_key{};
  };
  platform::runtime::Task<std::expected<std::optional<Encrypted>, MessageSenderError>> create_encrypted_messages(
      const ServiceId& recipient, const platform::signal::SenderCertificate* certificate,
      std::span<const std::uint8_t> content, const platform::log::Span& span);
  // The account's sessions while it holds a guard (SenderStores::session_lock).
  using SessionsHeld = std::optional<platform::runtime::MutexGuard>;
  // Takes the sessions into `held` unless it holds them already (or there is no lock).
  platform::runtime::Task<void> hold_sessions(SessionsHeld& held);

  // One device's copy: reads, sets up and advances its session under `sessions_held`, which it
  // lets go only across the pre-key fetch.
  platform::runtime::Task<std::expected<OutgoingPushMessage, MessageSenderError>> create_encrypted_message(
      const ServiceId& recipient, const platform::signal::SenderCertificate* certificate, std::uint8_t device_id,
      std::span<const std::uint8_t> content, SessionsHeld& sessions_held, const platform::log::Span& span);
  // Deletes the sessions of `devices` of `name` (a stale or extra device), holding the sessions.
  platform::runtime::Task<std::expected<void, MessageSenderError>> drop_sessions(const std::string& name,
                                                                                 const std::vector<DeviceId>& devices,
                                                                                 const platform::log::Span& span);
  platform::runtime::Task<std::expected<void, MessageSenderError>> repair_mismatched(const ServiceId& recipient,
                                                                                     const MismatchedDevices& record,
                                                                                     const platform::log::Span& span);
  platform::runtime::Task<std::expected<PreKeyResponse, ServiceError>> fetch_pre_keys(std::string path);
  std::chrono::system_clock::time_point now() const { return clock_ ? clock_() : std::chrono::system_clock::now(); }
  std::uint64_t now_millis() const;
  bool is_own(const ServiceId& id) const;

  std::shared_ptr<SenderTransport> transport_;
  SenderStores stores_;
  SenderAccount account_;
  std::optional<ServiceClient> uploads_;
  EncryptClock clock_;
};

// The answer to another device's contacts sync request, run as a detached task on a copy of the
// sender: the contacts (a snapshot, or empty when they couldn't all be read) go to the own devices
// as a complete list; a failure is logged as WARN "Error sending contact details to other devices".
platform::runtime::Task<void> sync_contact_details(MessageSender sender, std::vector<Contact> contacts, Uuid aci);

}  // namespace brenik
