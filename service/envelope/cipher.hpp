#pragma once
// The service client's cryptographic front for one identity of the account (its ACI or its PNI):
// the identity's protocol stores, the sealed-sender trust roots and this device's own address.
// Receiving: `open_envelope` turns one envelope pushed by the service into its content and
// metadata (or nothing, or an error); `decrypt` is its decryption step (checks, dispatch on the
// envelope type, sealed sender, padding, Content decoding, PNI signature).
//
// Nothing is written for an envelope that fails before the library's decryption; the library
// itself stores a session, identity or pre-key change only once the message has decrypted.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/log/span.hpp"
#include "platform/signal/address.hpp"
#include "platform/signal/curve.hpp"
#include "platform/signal/stores.hpp"
#include "service/config/configuration.hpp"
#include "service/config/error.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/content_payload.hpp"
#include "service/proto/envelope.pb.hpp"

namespace brenik {

class StagedStores;

// The six protocol stores of one account identity, as views of one shared value (the client
// store's protocol store of that identity, or an in-memory one in tests), and its session delete.
struct ProtocolStores {
  std::shared_ptr<void> owner;
  platform::signal::SessionStore* sessions = nullptr;
  platform::signal::IdentityKeyStore* identities = nullptr;
  platform::signal::PreKeyStore* pre_keys = nullptr;
  platform::signal::SignedPreKeyStore* signed_pre_keys = nullptr;
  platform::signal::KyberPreKeyStore* kyber_pre_keys = nullptr;
  platform::signal::SenderKeyStore* sender_keys = nullptr;
  // Deletes one device's session; succeeds whether or not one was stored.
  std::function<platform::signal::StoreTask<void>(const platform::signal::ProtocolAddress&)> delete_session;
  // Writes one message's changes all or nothing, when the store can (else they are written one by one).
  std::function<platform::signal::StoreTask<void>(const platform::signal::StoreChanges&)> commit;

  template <class S>
  static ProtocolStores of(std::shared_ptr<S> store) {
    ProtocolStores s;
    S* raw = store.get();
    s.sessions = raw;
    s.identities = raw;
    s.pre_keys = raw;
    s.signed_pre_keys = raw;
    s.kyber_pre_keys = raw;
    s.sender_keys = raw;
    if constexpr (requires(S & x, const platform::signal::ProtocolAddress& a) { x.delete_session(a); }) {
      s.delete_session = [raw](const platform::signal::ProtocolAddress& a) { return raw->delete_session(a); };
    }
    if constexpr (requires(S & x, const platform::signal::StoreChanges& c) { x.commit_changes(c); }) {
      s.commit = [raw](const platform::signal::StoreChanges& c) { return raw->commit_changes(c); };
    }
    s.owner = std::move(store);
    return s;
  }
};

// A UTC time in milliseconds since the Unix epoch.
using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// "2024-05-01 12:00:00.250 UTC" (the fraction only when it is not zero).
std::string utc_text(UtcMillis at);

// Facts about one decrypted envelope.
struct Metadata {
  ServiceId sender;
  std::uint8_t sender_device = 0;
  ServiceId destination;
  UtcMillis timestamp{};
  UtcMillis server_timestamp{};
  bool needs_receipt = false;
  bool unidentified_sender = false;
  bool was_plaintext = false;
  std::optional<Uuid> server_guid;
  std::optional<Uuid> pni_verified;  // a PNI whose signature verified for this sender

  // "Metadata { sender: <id>, guid: <uuid|None>, server timestamp: <utc> }".
  std::string display() const;
  bool operator==(const Metadata&) const = default;
};

// What opening an envelope yields: its metadata and exactly one body.
struct ReceivedContent {
  Metadata metadata;
  proto::ContentPayload body;
};

// The decrypted Content of an envelope with its metadata.
struct DecryptedEnvelope {
  proto::Content content;
  Metadata metadata;
};

// What opening an envelope gave, with the protocol store changes it made still unwritten (none
// when it failed): the caller writes them together with what it keeps of the envelope.
struct OpenedEnvelope {
  std::expected<std::optional<ReceivedContent>, ServiceError> result;
  platform::signal::StoreChanges changes;
};

class ServiceCipher {
 public:
  ServiceCipher(ProtocolStores protocol_store, std::vector<platform::signal::PublicKey> trust_root,
                platform::signal::ProtocolAddress local_address)
      : protocol_store_(std::move(protocol_store)),
        trust_root_(std::move(trust_root)),
        local_address_(std::move(local_address)) {}

  const ProtocolStores& protocol_store() const { return protocol_store_; }
  const std::vector<platform::signal::PublicKey>& trust_root() const { return trust_root_; }
  const platform::signal::ProtocolAddress& local_address() const { return local_address_; }

  // ServiceCipher { protocol_store: "...", trust_root: "...", local_address: <name>.<device> }
  std::string debug() const;

  // The envelope's content and metadata, nothing for an envelope that carries nothing for the
  // application (or must be ignored), or the error.
  boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> open_envelope(
      proto::Envelope envelope);

  // As open_envelope, but the store changes are handed back instead of written. With `earlier`
  // (the changes of envelopes opened before it and not written yet), the envelope opens on top of
  // them; the changes handed back are then its own only.
  boost::asio::awaitable<OpenedEnvelope> open_envelope_uncommitted(
      proto::Envelope envelope, const platform::signal::StoreChanges* earlier = nullptr);

  // The decryption step of open_envelope; what it changes in the stores is written only when
  // it succeeds.
  boost::asio::awaitable<std::expected<DecryptedEnvelope, ServiceError>> decrypt(const proto::Envelope& envelope);

 private:
  boost::asio::awaitable<std::expected<DecryptedEnvelope, ServiceError>> decrypt_staged(
      const proto::Envelope& envelope, StagedStores& stores, const platform::log::Span& span);
  boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> open_staged(
      proto::Envelope envelope, StagedStores& stores);
  boost::asio::awaitable<std::expected<std::optional<ReceivedContent>, ServiceError>> open_decrypted(
      proto::Envelope envelope, DecryptedEnvelope decrypted, StagedStores& stores, platform::log::Span& span,
      const std::string& summary);

  ProtocolStores protocol_store_;
  std::vector<platform::signal::PublicKey> trust_root_;
  platform::signal::ProtocolAddress local_address_;
};

// The trust roots of a configuration as keys; a malformed one is skipped with an ERROR.
std::vector<platform::signal::PublicKey> trust_roots_of(const ServiceConfiguration& configuration);

// The ACI cipher of the account: its stores, the trust roots of its environment, and the
// address (ACI text, device id), where a device id outside 1 to 127, or none, counts as 1.
ServiceCipher service_cipher_for_account(ProtocolStores aci_store, const ServiceConfiguration& configuration,
                                         const Uuid& aci, std::optional<std::uint32_t> device_id);
// The PNI cipher alike ("PNI:<uuid>").
ServiceCipher service_cipher_for_pni(ProtocolStores pni_store, const ServiceConfiguration& configuration,
                                     const Uuid& pni, std::optional<std::uint32_t> device_id);

// "Envelope { empty }" or "Envelope { source_address: ..., content: N bytes, }".
std::string envelope_summary_display(const proto::Envelope& envelope);

// The protocol address of one device of `service_id`, after checking that the store answers.
boost::asio::awaitable<platform::signal::Result<platform::signal::ProtocolAddress>> preferred_protocol_address(
    platform::signal::SessionStore& sessions, const ServiceId& service_id, platform::signal::DeviceId device);

// Deletes the session of one device: 1 when deleted, 0 when the store had none.
boost::asio::awaitable<platform::signal::Result<std::uint32_t>> session_store_helper(
    const ProtocolStores& stores, const platform::signal::ProtocolAddress& address);

}  // namespace brenik
