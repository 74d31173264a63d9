/*
 * Turns one message body into a ciphertext for each known device of a recipient, delivers the set
 * in one request and mirrors the send to the account's own other devices. The public send methods
 * all go through try_send_message, which encodes the Content once, has it encrypted per device,
 * sends it, and after a reply about wrong devices repairs the stored sessions and starts a new
 * round. Where a session lock is configured, it covers loading, creating, using and deleting
 * sessions, but no network fetch. An HTTP transport and an in-memory store implement the
 * interfaces the sender works through.
 */
#include "service/sender/sender.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/session.hpp"
#include "service/config/configuration.hpp"
#include "service/http/json.hpp"
#include "service/websocket/calls.hpp"

namespace brenik {

namespace sig = platform::signal;
namespace log = platform::log;
using platform::runtime::Task;

namespace {

constexpr std::string_view kTarget = "brenik::sender";

std::string base64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes.data(), bytes.size()); }

// Gives an unexpected value that converts to each of the result types used below, whatever their
// success type is.
std::unexpected<MessageSenderError> fail(MessageSenderError error) { return std::unexpected(std::move(error)); }

sig::ProtocolAddress address_of(const std::string& name, std::uint8_t device) {
  return sig::ProtocolAddress(name, *sig::DeviceId::create(device));
}

// Device ids as the log lines show them: [DeviceId(2), DeviceId(3)], the service's long list by its
// head.
std::string device_list(const std::vector<DeviceId>& ids) {
  return platform::base::list_head(ids, [](DeviceId id) { return fmt::format("DeviceId({})", unsigned(id)); });
}

std::string mismatched_debug(const MismatchedDevices& record) {
  return fmt::format("MismatchedDevices {{ missing_devices: {}, extra_devices: {} }}",
                     device_list(record.missing_devices), device_list(record.extra_devices));
}

std::string stale_debug(const StaleDevices& record) {
  return fmt::format("StaleDevices {{ stale_devices: {} }}", device_list(record.stale_devices));
}

// A session-not-found error of the library that names an address, inside a ServiceError.
bool is_session_corruption(const MessageSenderError& error) {
  // Matches only the wrapped form that encrypt() returns. Errors that a store or
  // process_prekey_bundle hands over directly have kind ProtocolError and fail this first test, so
  // they never lead to a deleted session.
  if (error.kind != MessageSenderError::Kind::ServiceError || !error.service) return false;
  if (error.service->kind() != ServiceErrorKind::SignalProtocolError) return false;
  const auto* inner = error.service->record<sig::SignalError>();
  return inner && inner->kind == sig::SignalErrorKind::SessionNotFound && !inner->context.empty();
}

// One bundle per reply entry, all decoded before any is used.
sig::Result<std::vector<sig::PreKeyBundle>> bundles_from(const PreKeyResponse& reply) {
  // The reply has one identity key for all its devices, so it is decoded once and copied into each
  // bundle. A key that doesn't decode in any entry fails the whole reply, and no session is then
  // built from the part before it. The result keeps the order of the reply's devices.
  auto identity = sig::IdentityKey::deserialize(reply.identity_key);
  if (!identity) return std::unexpected(identity.error());
  std::vector<sig::PreKeyBundle> out;
  for (const auto& item : reply.devices) {
    // Stays empty when the entry has no one-time key. The signed key and the Kyber key have no
    // such way out: both must decode.
    std::optional<sig::PreKeyBundle::OneTimePreKey> one_time;
    if (item.pre_key) {
      auto key = sig::PublicKey::deserialize(item.pre_key->public_key);
      if (!key) return std::unexpected(key.error());
      one_time = sig::PreKeyBundle::OneTimePreKey{item.pre_key->key_id, *key};
    }
    auto signed_key = sig::PublicKey::deserialize(item.signed_pre_key.public_key);
    if (!signed_key) return std::unexpected(signed_key.error());
    auto kyber = sig::KemPublicKey::deserialize(item.pq_pre_key.public_key);
    if (!kyber) return std::unexpected(kyber.error());
    sig::PreKeyBundle bundle{
        .registration_id = item.registration_id,
        .device_id = item.device_id,
        .pre_key = one_time,
        .signed_pre_key_id = item.signed_pre_key.key_id,
        .signed_pre_key = *signed_key,
        .signed_pre_key_signature = item.signed_pre_key.signature,
        .identity_key = *identity,
        .kyber_pre_key_id = item.pq_pre_key.key_id,
        .kyber_pre_key = *kyber,
        .kyber_pre_key_signature = item.pq_pre_key.signature,
    };
    out.push_back(std::move(bundle));
  }
  return out;
}

}  // namespace

// ----- Content

proto::Content content_from_body(const OutgoingContent& body) {
  // Copies the body instead of moving it, so send_message can still turn the same body into a
  // transcript after the first send. A DecryptionErrorMessage is encoded first because its Content
  // member takes the encoded bytes. The last branch takes what the others leave, which is
  // EditMessage.
  proto::Content content;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, proto::NullMessage>)
          content.content = proto::Content::NullMessage{m};
        else if constexpr (std::is_same_v<T, proto::DataMessage>)
          content.content = proto::Content::DataMessage{m};
        else if constexpr (std::is_same_v<T, proto::SyncMessage>)
          content.content = proto::Content::SyncMessage{m};
        else if constexpr (std::is_same_v<T, proto::CallMessage>)
          content.content = proto::Content::CallMessage{m};
        else if constexpr (std::is_same_v<T, proto::ReceiptMessage>)
          content.content = proto::Content::ReceiptMessage{m};
        else if constexpr (std::is_same_v<T, proto::TypingMessage>)
          content.content = proto::Content::TypingMessage{m};
        else if constexpr (std::is_same_v<T, proto::DecryptionErrorMessage>)
          content.content = proto::Content::DecryptionErrorMessage{platform::proto::encode(m)};
        else if constexpr (std::is_same_v<T, proto::StoryMessage>)
          content.content = proto::Content::StoryMessage{m};
        else
          content.content = proto::Content::EditMessage{m};
      },
      body);
  return content;
}

// ----- Transport over HTTP

Task<std::expected<WebSocketResponse, ServiceError>> HttpSenderTransport::send(SenderSocket socket,
                                                                               proto::WebSocketRequestMessage request) {
  const std::string verb = request.verb.value_or("GET");
  // A verb other than PUT or POST, or none at all, goes out as GET. The sender itself asks for PUT
  // to send messages and GET to fetch pre-keys.
  HttpMethod method = verb == "PUT" ? HttpMethod::Put : verb == "POST" ? HttpMethod::Post : HttpMethod::Get;
  // Over HTTP there are no two sockets to choose from: the choice is expressed through the
  // request's auth alone.
  RequestAuth auth = socket == SenderSocket::Identified ? RequestAuth(NoOverride{}) : RequestAuth(Unidentified{});
  auto built = service_request(client_, method, ServicePathEndpoint{request.path.value_or("/")}, auth);
  if (!built) co_return std::unexpected(built.error());
  for (const auto& text : request.headers) {
    // Splits at the first colon, so "content-type:application/json" gives the name "content-type"
    // and the value "application/json", and further colons stay in the value. Text without a colon
    // is skipped.
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = text.substr(0, colon);
    // The comparison is case-sensitive and must match the spelling try_send_message writes, or the
    // access key is passed on without the sensitive mark.
    bool sensitive = name == "Unidentified-Access-Key";
    built->header(name, text.substr(colon + 1), sensitive);
  }
  if (request.body) built->body.assign(request.body->begin(), request.body->end());
  auto sending = client_.send(std::move(*built));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(reply.error());
  // An HTTP error status is still a successful result here; the caller maps the status to an
  // error. Headers go back to the "name:value" form that requests use.
  WebSocketResponse out;
  out.status = reply->status;
  for (const auto& [name, value] : reply->headers) out.headers.push_back(name + ":" + value);
  out.body = platform::proto::Bytes(reply->body.begin(), reply->body.end());
  co_return out;
}

// ----- Memory store

sig::StoreTask<std::optional<sig::SessionRecord>> MemorySenderStore::load_session(const sig::ProtocolAddress& address) {
  // Sessions are kept in serialized form, so each load yields a separate record and changes to it
  // count only after store_session. No entry is an empty optional, while bytes that don't
  // deserialize are an error.
  auto it = sessions_.find(address);
  if (it == sessions_.end()) co_return std::optional<sig::SessionRecord>();
  auto record = sig::SessionRecord::deserialize(it->second);
  if (!record) co_return std::unexpected(record.error());
  co_return std::optional<sig::SessionRecord>(std::move(*record));
}

sig::StoreTask<void> MemorySenderStore::store_session(const sig::ProtocolAddress& address,
                                                      const sig::SessionRecord& record) {
  sessions_[address] = record.serialize();
  co_return sig::Result<void>();
}

sig::StoreTask<sig::IdentityKeyPair> MemorySenderStore::get_identity_key_pair() { co_return identity_; }

sig::StoreTask<std::uint32_t> MemorySenderStore::get_local_registration_id() { co_return registration_id_; }

sig::StoreTask<sig::IdentityChange> MemorySenderStore::save_identity(const sig::ProtocolAddress& address,
                                                                     const sig::IdentityKey& identity) {
  // Keyed by name without the device, so all devices of one service id share an identity and a
  // lookup through any of them finds it. Saving the same key again also reports Replaced.
  auto [it, inserted] = identities_.insert_or_assign(address.name(), identity);
  co_return inserted ? sig::IdentityChange::New : sig::IdentityChange::Replaced;
}

sig::StoreTask<bool> MemorySenderStore::is_trusted_identity_given(const sig::ProtocolAddress& address,
                                                                  const sig::IdentityKey& identity,
                                                                  const std::optional<sig::IdentityKey>& known,
                                                                  sig::Direction) {
  // A listed name is refused whatever its key is. Otherwise an identity with no known key is
  // accepted, and a known one must be equal; the direction plays no part.
  for (const auto& name : untrusted_names)
    if (name == address.name()) co_return false;
  co_return !known || *known == identity;
}

sig::StoreTask<std::optional<sig::IdentityKey>> MemorySenderStore::get_identity(const sig::ProtocolAddress& address) {
  auto it = identities_.find(address.name());
  if (it == identities_.end()) co_return std::optional<sig::IdentityKey>();
  co_return std::optional<sig::IdentityKey>(it->second);
}

sig::StoreTask<std::vector<sig::DeviceId>> MemorySenderStore::sub_device_sessions(const std::string& name) {
  std::vector<sig::DeviceId> out;
  // Device 1 is left out of the listing. create_encrypted_messages adds it itself, and for the
  // primary device a non-empty list then means that other devices exist.
  for (const auto& [address, record] : sessions_)
    if (address.name() == name && address.device_id().value() != 1) out.push_back(address.device_id());
  co_return out;
}

sig::StoreTask<void> MemorySenderStore::delete_session(const sig::ProtocolAddress& address) {
  // A one-shot failure: the session stays stored and the next call deletes normally. The reset is
  // needed because an optional still holds a value after its content is moved out. Deleting an
  // address that has no session succeeds.
  if (fail_next_delete) {
    auto error = std::move(*fail_next_delete);
    fail_next_delete.reset();
    co_return std::unexpected(std::move(error));
  }
  sessions_.erase(address);
  co_return sig::Result<void>();
}

// ----- The sender

std::uint64_t MessageSender::now_millis() const {
  // Part milliseconds are cut off, not rounded: 1,500,999 microseconds give 1500.
  auto since = now().time_since_epoch();
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Counts both the ACI and the PNI as own. The note-to-self test in send_message is narrower and
// takes the ACI only.
bool MessageSender::is_own(const ServiceId& id) const {
  return (id.kind == ServiceIdKind::Aci && id.uuid == account_.aci) ||
         (id.kind == ServiceIdKind::Pni && id.uuid == account_.pni);
}

Task<bool> MessageSender::has_other_own_devices() {
  // A linked device can answer at once, since the primary is another device. The primary has to
  // ask the directory for sessions under its own ACI, and a listing that fails counts as no other
  // devices.
  if (account_.device_id != 1) co_return true;
  const std::string own = uuid_text(account_.aci);
  auto listing = stores_.directory->sub_device_sessions(own);
  auto devices = co_await std::move(listing);
  co_return devices && !devices->empty();
}

Task<std::expected<PreKeyResponse, ServiceError>> MessageSender::fetch_pre_keys(std::string path) {
  proto::WebSocketRequestMessage request;
  request.verb = "GET";
  request.path = std::move(path);
  auto sending = transport_->send(SenderSocket::Identified, std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(reply.error());
  // The transport reports only its own failures as errors, so the status has to be checked before
  // the body is decoded as a pre-key reply.
  auto mapped = service_status_to_error(std::move(*reply));
  if (!mapped) co_return std::unexpected(mapped.error());
  co_return pre_key_response_decode(std::move(*mapped));
}

Task<void> MessageSender::hold_sessions(SessionsHeld& held) {
  // Does nothing without a configured lock or when `held` already has it, so a caller can ask
  // again without knowing whether an earlier step let go. The lock lasts as long as the caller's
  // `held` keeps it.
  if (!stores_.session_lock || held) co_return;
  auto locking = stores_.session_lock->lock();
  held.emplace(co_await std::move(locking));
}

// Encrypts for one device, first creating sessions from fetched pre-keys if the device has none.
// The lock lives in the caller's `sessions_held`: it is still there after a success or a failed
// encryption, which lets the caller delete the session without a gap, but it has been released
// when the fetch fails.
Task<std::expected<OutgoingPushMessage, MessageSenderError>> MessageSender::create_encrypted_message(
    const ServiceId& recipient, const sig::SenderCertificate* certificate, std::uint8_t device_id,
    std::span<const std::uint8_t> content, SessionsHeld& sessions_held, const log::Span& span) {
  const std::string name = recipient.text();
  const sig::ProtocolAddress remote = address_of(name, device_id);
  OVLA_TRACE_IN(span, kTarget, "encrypting message for " + remote.to_string());

  auto holding = hold_sessions(sessions_held);
  co_await std::move(holding);
  auto loading = stores_.sessions->load_session(remote);
  auto session = co_await std::move(loading);
  if (!session) co_return fail(MessageSenderError::of(session.error()));
  if (!*session) {
    OVLA_INFO_IN(span, kTarget, "establishing new session with " + remote.to_string());
    std::string path = "/v2/keys/" + name + (device_id == 1 ? std::string("/*") : "/" + std::to_string(device_id));
    // Not held across the network: the sessions are read again under the lock below.
    sessions_held.reset();
    auto fetching = fetch_pre_keys(std::move(path));
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
      // No keys for the recipient is told apart from other fetch failures, so the caller gets
      // NotFound with the service id.
      if (fetched.error().kind() == ServiceErrorKind::NotFoundError)
        co_return fail(MessageSenderError::not_found(recipient));
      co_return fail(MessageSenderError::of(fetched.error()));
    }
    auto bundles = bundles_from(*fetched);
    if (!bundles) co_return fail(MessageSenderError::of(signal_protocol_error(bundles.error())));
    OVLA_TRACE_IN(span, kTarget, "Get prekeys OK");
    auto holding_again = hold_sessions(sessions_held);
    co_await std::move(holding_again);
    for (const auto& bundle : *bundles) {
      // The wildcard reply for the own ACI can include this very device. It is passed over, as the
      // device list in create_encrypted_messages leaves it out too.
      if (recipient.kind == ServiceIdKind::Aci && recipient.uuid == account_.aci &&
          bundle.device_id == account_.device_id) {
        OVLA_TRACE_IN(span, kTarget, "not establishing a session with myself!");
        continue;
      }
      // Device ids in a reply come from the service, so an id the library refuses becomes an error
      // here before an address is built from it.
      auto bundle_device = sig::DeviceId::create(bundle.device_id);
      if (!bundle_device)
        co_return fail(MessageSenderError::of(sig::SignalError::invalid_argument(bundle_device.error().text())));
      sig::ProtocolAddress bundle_address(name, *bundle_device);
      // Writes the new session and the peer's identity through the stores. A failure ends the
      // method, but sessions made from earlier bundles of the same reply remain stored.
      auto processing =
          sig::process_prekey_bundle(bundle, bundle_address, *stores_.sessions, *stores_.identities, now());
      auto processed = co_await std::move(processing);
      if (!processed) co_return fail(MessageSenderError::of(processed.error()));
    }
  }

  // encrypt() loads the session again from the store, so the record read above served only to tell
  // whether one exists. If the reply had no bundle for this device, the result is
  // session-not-found and the caller's second attempt follows.
  log::Span encrypting = span.child("encrypting message");
  auto encryption = encrypt(*stores_.sessions, *stores_.identities, remote, certificate, content, encrypting, clock_);
  auto encrypted = co_await std::move(encryption);
  if (!encrypted) co_return fail(MessageSenderError::of(encrypted.error()));
  co_return std::move(*encrypted);
}

Task<std::expected<std::optional<MessageSender::Encrypted>, MessageSenderError>>
MessageSender::create_encrypted_messages(const ServiceId& recipient, const sig::SenderCertificate* certificate,
                                         std::span<const std::uint8_t> content, const log::Span& span) {
  const std::string name = recipient.text();
  auto listing = stores_.directory->sub_device_sessions(name);
  auto subs = co_await std::move(listing);
  if (!subs) co_return fail(MessageSenderError::of(subs.error()));
  // The set removes duplicates and fixes an ascending order. Device 1 is added even without a
  // session, which starts first contact. For an own id this device is taken out: with sessions for
  // 2 and 3 and this device being 2, the set is {1, 3}. A primary without linked devices ends with
  // an empty set.
  std::set<std::uint8_t> devices;
  for (auto d : *subs) devices.insert(d.value());
  devices.insert(1);
  if (is_own(recipient)) devices.erase(account_.device_id);

  Encrypted out;
  for (std::uint8_t device : devices) {
    OVLA_TRACE_IN(span, kTarget, fmt::format("sending message to device {}", device));
    // Held from reading the device's session to storing it, and from a failed encryption on to
    // deleting the corrupt session and reading again: nobody else's step falls between.
    SessionsHeld sessions_held;
    // The second attempt exists for one case: the first one found the session unusable, it was
    // deleted, and create_encrypted_message now fetches fresh pre-keys. Any other error leaves at
    // once. A device that fails this way twice contributes no message, and the loop goes on to the
    // next.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      log::Span device_span =
          span.child("create_encrypted_message", {{"device_id", fmt::format("DeviceId({})", device)},
                                                  {"unidentified_access", certificate != nullptr},
                                                  {"recipient", name}});
      auto encryption = create_encrypted_message(recipient, certificate, device, content, sessions_held, device_span);
      auto message = co_await std::move(encryption);
      if (message) {
        out.messages.push_back(std::move(*message));
        break;
      }
      if (!is_session_corruption(message.error())) co_return fail(std::move(message.error()));
      // Both dereferences rely on is_session_corruption, which has checked the optional and the
      // record. The copy is kept because a failed deletion is reported with this first error, not
      // with the deletion's own.
      const sig::SignalError inner = *message.error().service->record<sig::SignalError>();
      OVLA_WARN_IN(span, kTarget, fmt::format("Potential session corruption for {}, deleting session", inner.context));
      sig::ProtocolAddress corrupt = address_of(name, device);
      auto holding = hold_sessions(sessions_held);
      co_await std::move(holding);
      auto deleting = stores_.directory->delete_session(corrupt);
      auto deleted = co_await std::move(deleting);
      if (!deleted) {
        OVLA_WARN_IN(span, kTarget, "failed to delete session", {"error", deleted.error().text()},
                     {"addr", corrupt.to_string()});
        co_return fail(MessageSenderError::of(inner));
      }
    }
  }
  // Nobody to encrypt for is not an error at this level; try_send_message turns the empty optional
  // into NoMessagesToSend.
  if (out.messages.empty()) co_return std::optional<Encrypted>();

  // One lookup stands for all devices, as they share the recipient's identity. It comes after the
  // encryption because a first contact stores the identity only while its bundle is processed. A
  // missing identity is reported as untrusted.
  const sig::ProtocolAddress first_device = address_of(name, 1);
  auto looking = stores_.identities->get_identity(first_device);
  auto identity = co_await std::move(looking);
  if (!identity) co_return fail(MessageSenderError::of(identity.error()));
  if (!*identity) co_return fail(MessageSenderError::untrusted_identity(recipient));
  out.identity_key = (*identity)->public_key().key_bytes();
  co_return std::optional<Encrypted>(std::move(out));
}

Task<std::expected<void, MessageSenderError>> MessageSender::drop_sessions(const std::string& name,
                                                                           const std::vector<DeviceId>& devices,
                                                                           const log::Span& span) {
  // An empty list returns before the lock is taken. Otherwise one lock covers the whole loop, and
  // the first failure stops it with the earlier sessions already gone.
  if (devices.empty()) co_return std::expected<void, MessageSenderError>();
  SessionsHeld held;
  auto holding = hold_sessions(held);
  co_await std::move(holding);
  for (DeviceId id : devices) {
    OVLA_DEBUG_IN(span, kTarget, fmt::format("dropping session with device {}", unsigned(id)));
    const sig::ProtocolAddress address = address_of(name, id);
    auto deleting = stores_.directory->delete_session(address);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return fail(MessageSenderError::of(deleted.error()));
  }
  co_return std::expected<void, MessageSenderError>();
}

// Brings the stored sessions in line with the service's device list, so that the next round
// encrypts for the right set. With extra device 3 and missing device 4, the session for 3 is
// deleted and one for 4 is created from its own fetch. A failure part way keeps what has been done
// so far.
Task<std::expected<void, MessageSenderError>> MessageSender::repair_mismatched(const ServiceId& recipient,
                                                                               const MismatchedDevices& record,
                                                                               const log::Span& span) {
  const std::string name = recipient.text();
  auto dropping = drop_sessions(name, record.extra_devices, span);
  auto dropped = co_await std::move(dropping);
  if (!dropped) co_return dropped;
  for (DeviceId id : record.missing_devices) {
    OVLA_DEBUG_IN(span, kTarget, fmt::format("creating session with missing device {}", unsigned(id)));
    auto fetching = fetch_pre_keys("/v2/keys/" + name + "/" + std::to_string(unsigned(id)));
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return fail(MessageSenderError::of(fetched.error()));
    // Must come before front() below, which has no meaning on an empty list.
    if (fetched->devices.empty())
      co_return fail(MessageSenderError::of(
          signal_protocol_error(sig::SignalError::invalid_argument("the pre-key reply lists no device"))));
    // Keeps only the first entry, so a bad key in a further one can't fail the repair, and the
    // decoded list has exactly one bundle. The session is stored under the id the service called
    // missing, not under the id inside the bundle.
    PreKeyResponse first{fetched->identity_key, {fetched->devices.front()}};
    auto bundles = bundles_from(first);
    if (!bundles) co_return fail(MessageSenderError::of(signal_protocol_error(bundles.error())));
    const sig::ProtocolAddress missing = address_of(name, id);
    // Taken after the fetch (never across the network), let go before the next one.
    SessionsHeld held;
    auto holding = hold_sessions(held);
    co_await std::move(holding);
    auto processing =
        sig::process_prekey_bundle(bundles->front(), missing, *stores_.sessions, *stores_.identities, now());
    auto processed = co_await std::move(processing);
    // Whatever the cause, the caller sees UntrustedIdentity; the library's own text goes only to
    // the log.
    if (!processed) {
      OVLA_ERROR_IN(span, kTarget, "failed to create session: " + processed.error().text());
      co_return fail(MessageSenderError::untrusted_identity(recipient));
    }
  }
  co_return std::expected<void, MessageSenderError>();
}

// Sends one body to one recipient, without any copy to the own devices. `access` is a copy owned
// by this call, so giving it up during a retry changes nothing for the caller. `body` is a
// reference held across suspensions and must outlive the task.
Task<SendResult> MessageSender::try_send_message(ServiceId recipient, std::optional<SealedSenderAccess> access,
                                                 const OutgoingContent& body, std::uint64_t timestamp,
                                                 bool include_pni_signature, bool online) {
  const std::string name = recipient.text();
  log::Span span("try_send_message", {{"timestamp", timestamp},
                                      {"include_pni_signature", include_pni_signature},
                                      {"online", online},
                                      {"unidentified_access", access.has_value()},
                                      {"recipient", name}});
  OVLA_TRACE_IN(span, kTarget, "trying to send a message");

  proto::Content content = content_from_body(body);
  // The signature becomes part of the Content, so it has to be added before encoding and is then
  // encrypted for each device along with the body.
  if (include_pni_signature) {
    log::Span signing = span.child("create_pni_signature");
    (void)signing;
    if (!account_.pni_identity)
      co_return fail(
          MessageSenderError::of(sig::SignalError::invalid_state("create_pni_signature", "no PNI identity key pair")));
    // The PNI identity signs the public key of the ACI identity, which links the two. Without a
    // PNI key pair the send has already ended with an error.
    auto signature = account_.pni_identity->sign_alternate_identity(account_.aci_identity.identity_key());
    proto::PniSignatureMessage pni_signature;
    // The field holds 0x01 followed by the 16 bytes of the PNI's UUID, 17 in all.
    pni_signature.pni = platform::proto::Bytes{0x01};
    pni_signature.pni->insert(pni_signature.pni->end(), account_.pni.begin(), account_.pni.end());
    pni_signature.signature = platform::proto::Bytes(signature.begin(), signature.end());
    content.pni_signature_message = std::move(pni_signature);
  }
  // Encoded once: all rounds and all devices encrypt these same bytes, whatever changes in the
  // sessions or in the access.
  const std::vector<std::uint8_t> encoded = platform::proto::encode(content);

  // Each pass is one complete round of encrypting and sending, and each `continue` below uses one
  // up, the fallback to identified sending included. The limit is tested before the count goes up,
  // so exactly kMaxSendAttempts rounds can run before the error.
  for (int attempt = 0;;) {
    if (attempt == kMaxSendAttempts)
      co_return fail(MessageSenderError::simple(MessageSenderError::Kind::MaximumRetriesLimitExceeded));
    ++attempt;

    log::Span encrypting =
        span.child("create_encrypted_messages", {{"unidentified_access", access.has_value()}, {"recipient", name}});
    // Encrypted anew in each round, because a repair may have changed the device list and a
    // fallback drops the certificate.
    auto encryption =
        create_encrypted_messages(recipient, access ? &access->certificate : nullptr, encoded, encrypting);
    auto encrypted = co_await std::move(encryption);
    if (!encrypted) co_return fail(std::move(encrypted.error()));
    if (!*encrypted) co_return fail(MessageSenderError::simple(MessageSenderError::Kind::NoMessagesToSend));
    const auto identity_key = (*encrypted)->identity_key;

    OutgoingPushMessages messages{recipient, timestamp, std::move((*encrypted)->messages), online};
    proto::WebSocketRequestMessage request;
    request.verb = "PUT";
    request.path = "/v1/messages/" + name;
    // Fixed for this round before anything can reset `access`, so the header, the socket, the
    // error handling and the reported result all agree on how the message was sent.
    const bool unidentified = access.has_value();
    if (unidentified) {
      OVLA_DEBUG_IN(span, kTarget, "sending via unidentified");
      request.headers.push_back("Unidentified-Access-Key:" + base64(access->access_key));
    } else {
      OVLA_DEBUG_IN(span, kTarget, "sending identified");
    }

    // Collects a failure from serializing, from the transport or from the reply's status, so that
    // one switch decides what happens next.
    std::optional<ServiceError> failure;
    auto serialized = outgoing_push_messages_serialize(std::move(request), messages);
    if (!serialized) {
      failure = ServiceError::json_decode(serialized.error().text());
    } else {
      auto sending = transport_->send(unidentified ? SenderSocket::Unidentified : SenderSocket::Identified,
                                      std::move(*serialized));
      auto reply = co_await std::move(sending);
      if (!reply) {
        failure = std::move(reply.error());
      } else {
        auto mapped = service_status_to_error_with(std::move(*reply), service_status_to_error_sender);
        if (!mapped) {
          failure = std::move(mapped.error());
        } else {
          // The service has the message from here on: a reply body that doesn't read is
          // logged and the send still counts as done.
          bool needs_sync = false;
          if (auto decoded = send_message_response_decode(std::move(*mapped))) {
            needs_sync = decoded->needs_sync;
          } else {
            OVLA_WARN_IN(span, kTarget, "the service accepted the message but its reply did not read",
                         {"error", decoded.error().text()});
          }
          OVLA_DEBUG_IN(span, kTarget, "message sent!");
          // `unidentified` tells how the accepted round went: after a fallback it is false, though
          // the caller passed an access. The last member is for send_message, which fills it if
          // the copy to the own devices fails.
          co_return SendSuccess{recipient, unidentified, needs_sync, identity_key, std::nullopt};
        }
      }
    }

    const ServiceError& error = *failure;
    switch (error.kind()) {
      case ServiceErrorKind::Unauthorized:
        // The service refused the access key, so the rest of the call goes identified: the next
        // round has no certificate and no key header. The same error on an identified send isn't
        // retried and is returned as it is.
        if (unidentified) {
          OVLA_TRACE_IN(span, kTarget, "unauthorized error using unidentified; retry over identified");
          access.reset();
          continue;
        }
        break;
      case ServiceErrorKind::MismatchedDevicesException: {
        const auto* record = error.record<MismatchedDevices>();
        // Without its record there is nothing to repair, so the error leaves the switch and is
        // returned as a plain ServiceError. The stale-devices and proof-required cases do the
        // same.
        if (!record) break;
        OVLA_DEBUG_IN(span, kTarget, mismatched_debug(*record));
        auto repairing = repair_mismatched(recipient, *record, span);
        auto repaired = co_await std::move(repairing);
        if (!repaired) co_return fail(std::move(repaired.error()));
        continue;
      }
      case ServiceErrorKind::StaleDevices: {
        const auto* record = error.record<StaleDevices>();
        if (!record) break;
        OVLA_DEBUG_IN(span, kTarget, stale_debug(*record));
        // Only deletes. Device 1 is always tried again and then fetches new keys. With
        // MemorySenderStore, a linked device without a session drops out of the listing, and its
        // session comes back through repair_mismatched if the service then names it as missing.
        auto repairing = drop_sessions(name, record->stale_devices, span);
        auto repaired = co_await std::move(repairing);
        if (!repaired) co_return fail(std::move(repaired.error()));
        continue;
      }
      case ServiceErrorKind::ProofRequiredError: {
        const auto* record = error.record<ProofRequired>();
        if (!record) break;
        OVLA_DEBUG_IN(span, kTarget, record->debug());
        // Not retried: the token and the options go to the caller.
        co_return fail(MessageSenderError::proof_required(record->token, record->options));
      }
      // Gives the same NotFound as a pre-key fetch that finds no such recipient, so callers have
      // one kind to test for.
      case ServiceErrorKind::UnregisteredRecipient:
        OVLA_DEBUG_IN(span, kTarget, "recipient is not registered", {"recipient", service_id_debug(recipient)});
        co_return fail(MessageSenderError::not_found(recipient));
      default: break;
    }
    OVLA_DEBUG_IN(span, kTarget, "Default error handler for ws.send_messages: " + error.text());
    co_return fail(MessageSenderError::of(error));
  }
}

// ----- Sync transcripts

proto::SyncMessage random_padding() {
  std::uint32_t value = 0;
  sig::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
  // The shift leaves the top 9 bits, 0 to 511, and adding one gives 1 to 512 bytes, so the padding
  // is never empty. A value of 0x00800000 gives 1 + 1 = 2 bytes and 0xffffffff gives 512.
  std::size_t length = (value >> 23) + 1;
  proto::SyncMessage sync;
  sync.padding = sig::random_bytes(length);
  return sync;
}

namespace {

proto::SyncMessage_Sent_UnidentifiedDeliveryStatus delivery_status(const SendSuccess& success) {
  proto::SyncMessage_Sent_UnidentifiedDeliveryStatus status;
  status.destination_service_id = success.recipient.text();
  status.unidentified = success.unidentified;
  // SendSuccess keeps the key as key_bytes() returned it; the leading 0x05 is added here, for the
  // transcript alone.
  platform::proto::Bytes key{0x05};
  key.insert(key.end(), success.identity_key.begin(), success.identity_key.end());
  status.destination_pni_identity_key = std::move(key);
  status.destination_service_id_binary = success.recipient.binary();
  return status;
}

// The transcript's message fields from the body, or false for a body without a transcript.
bool fill_transcript_body(proto::SyncMessage_Sent& sent, OutgoingContent& content, std::uint64_t timestamp) {
  // Moves the message out of `content`, which is spent after a true result and untouched after a
  // false one. The timer has to be looked at before the move; if there is one, it counts from the
  // message's own timestamp.
  if (auto* data = std::get_if<proto::DataMessage>(&content)) {
    if (data->expire_timer) sent.expiration_start_timestamp = timestamp;
    sent.message = std::move(*data);
    return true;
  }
  if (auto* edit = std::get_if<proto::EditMessage>(&content)) {
    sent.edit_message = std::move(*edit);
    return true;
  }
  OVLA_TRACE(kTarget, "not syncing to self", {"content_body", proto::debug_log_safe(content)});
  return false;
}

// Puts the transcript in a sync message that already has its random padding.
OutgoingContent sync_body(proto::SyncMessage_Sent sent) {
  proto::SyncMessage sync = random_padding();
  sync.content = proto::SyncMessage::Sent{std::move(sent)};
  return OutgoingContent(std::in_place_type<proto::SyncMessage>, std::move(sync));
}

}  // namespace

std::optional<OutgoingContent> create_sync_transcript(const ServiceId& recipient, OutgoingContent content,
                                                      std::uint64_t timestamp, const SendResult* result) {
  proto::SyncMessage_Sent sent;
  // `content` is this function's own copy, so emptying it is fine. Bodies other than a data or
  // edit message have no transcript and give nullopt.
  if (!fill_transcript_body(sent, content, timestamp)) return std::nullopt;
  // A null result means a note to self, which has no delivery to report. A failed send adds no
  // status either, but the transcript is still made.
  if (result && result->has_value()) sent.unidentified_status.push_back(delivery_status(**result));
  sent.destination_service_id = recipient.text();
  sent.destination_service_id_binary = recipient.binary();
  sent.timestamp = timestamp;
  return sync_body(std::move(sent));
}

Task<SendResult> MessageSender::send_message(ServiceId recipient, std::optional<SealedSenderAccess> access,
                                             OutgoingContent content, std::uint64_t timestamp,
                                             bool include_pni_signature, bool online) {
  log::Span span("send_message", {{"timestamp", timestamp},
                                  {"include_pni_signature", include_pni_signature},
                                  {"online", online},
                                  {"unidentified_access", access.has_value()},
                                  {"recipient", recipient.text()}});
  // Sends to the recipient and then, if there are other own devices or the service asks for it,
  // sends them a copy. The PNI is not treated as self here, so a message to it takes the ordinary
  // way.
  const bool to_self = recipient.kind == ServiceIdKind::Aci && recipient.uuid == account_.aci;
  const bool sync_content = std::holds_alternative<proto::SyncMessage>(content);
  auto checking = has_other_own_devices();
  const bool other_devices = co_await std::move(checking);
  const ServiceId own{ServiceIdKind::Aci, account_.aci};

  // A note to self goes out once, as a transcript, and needs no second send. Without other devices
  // it falls through to the ordinary send, which on a primary finds no device to encrypt for and
  // ends as NoMessagesToSend.
  if (to_self && other_devices && !sync_content) {
    OVLA_DEBUG_IN(span, kTarget, "sending note to self");
    auto transcript = create_sync_transcript(recipient, std::move(content), timestamp, nullptr);
    if (!transcript) {
      OVLA_ERROR_IN(span, kTarget, "could not create sync message from message to self");
      co_return fail(MessageSenderError::simple(MessageSenderError::Kind::NoMessagesToSend));
    }
    auto sending = try_send_message(recipient, std::nullopt, *transcript, timestamp, include_pni_signature, online);
    co_return co_await std::move(sending);
  }
  // Sync messages go out identified even if the caller passed an access.
  if (sync_content) access.reset();

  // Takes `content` by reference, so the body may be moved into the copy only after this task has
  // finished.
  auto first_sending =
      try_send_message(recipient, std::move(access), content, timestamp, include_pni_signature, online);
  SendResult first = co_await std::move(first_sending);

  // Either reason is enough for a copy: the service's flag or another own device known here. Known
  // devices get one even when the first send failed, and the transcript then has no delivery
  // status.
  const bool needs_sync = first && first->needs_sync;
  if (!needs_sync && !other_devices) co_return first;

  // A sync body is its own copy, also when the first send went to the own ACI: it then reaches the
  // own devices twice, and the phone answers a request twice, its second answer replacing the first.
  std::optional<OutgoingContent> sync;
  if (sync_content)
    sync = std::move(content);
  else
    sync = create_sync_transcript(recipient, std::move(content), timestamp, &first);
  // Some bodies, a typing message for example, have no transcript; the first result then stands
  // alone.
  if (!sync) co_return first;

  OVLA_DEBUG_IN(span, kTarget, "sending multi-device sync message");
  // Uses the timestamp of the original message, always goes identified, and carries neither a PNI
  // signature nor the online flag.
  auto second_sending = try_send_message(own, std::nullopt, *sync, timestamp, false, false);
  SendResult second = co_await std::move(second_sending);
  if (!second) {
    // The copy's failure doesn't replace the first send's success: it goes beside it. The
    // recipient has the message, and a delivered message must not be reported unsent (nor be
    // sent again). This line is the one report of the failed copy; callers don't log it again.
    if (first) {
      OVLA_ERROR_IN(span, kTarget, "failed to send a synchronization message", {"error", second.error().text()});
      first->sync_error = std::move(second.error());
      co_return first;
    }
    // Both sends failed, and the error of the copy is the one returned.
    co_return second;
  }
  co_return first;
}

Task<std::vector<SendResult>> MessageSender::send_message_to_group(std::vector<GroupRecipient> recipients,
                                                                   OutgoingContent content, std::uint64_t timestamp,
                                                                   bool online) {
  log::Span span("send_message_to_group",
                 {{"timestamp", timestamp}, {"online", online}, {"recipients", recipients.size()}});
  std::vector<SendResult> results;
  results.reserve(recipients.size());
  bool needs_sync = false;
  // Sends one after another. A failure is stored and the loop goes on, so there is one result per
  // recipient, in the order given. The access is moved out of each entry, while the body is only
  // read and serves them all.
  for (auto& entry : recipients) {
    auto sending = try_send_message(entry.recipient, std::move(entry.unidentified_access), content, timestamp,
                                    entry.include_pni_signature, online);
    SendResult result = co_await std::move(sending);
    if (result && result->needs_sync) needs_sync = true;
    results.push_back(std::move(result));
  }
  // One reply that asks for a sync is enough; the own devices are looked up only if none did.
  if (!needs_sync) {
    auto checking = has_other_own_devices();
    if (!co_await std::move(checking)) co_return results;
  }
  proto::SyncMessage_Sent sent;
  OutgoingContent copy = content;
  if (!fill_transcript_body(sent, copy, timestamp)) {
    OVLA_ERROR_IN(span, kTarget, "could not create sync message from a group message");
    co_return results;
  }
  // One transcript covers the whole group. It lists only the recipients that were reached and,
  // unlike the one for a single recipient, leaves the destination fields unset.
  for (const auto& result : results)
    if (result) sent.unidentified_status.push_back(delivery_status(*result));
  sent.timestamp = timestamp;
  OutgoingContent transcript = sync_body(std::move(sent));
  auto sending =
      try_send_message(ServiceId{ServiceIdKind::Aci, account_.aci}, std::nullopt, transcript, timestamp, false, false);
  SendResult sync_result = co_await std::move(sending);
  // A failed copy is only logged here: the results describe the recipients and stay as they are,
  // whereas send_message attaches the error to its result.
  if (!sync_result)
    OVLA_ERROR_IN(span, kTarget, "failed to send a synchronization message", {"error", sync_result.error().text()});
  co_return results;
}

Task<std::expected<void, MessageSenderError>> MessageSender::send_sync_to_own_devices(proto::SyncMessage sync) {
  auto checking = has_other_own_devices();
  // With no other device there is nothing to do, and that counts as success.
  if (!co_await std::move(checking)) co_return std::expected<void, MessageSenderError>();
  OutgoingContent content(std::in_place_type<proto::SyncMessage>, std::move(sync));
  // The message stands for no earlier one, so it gets the current time as its timestamp.
  const std::uint64_t timestamp = now_millis();
  OVLA_DEBUG(kTarget, "sending multi-device sync message with content " + proto::debug_log_safe(content));
  // Calls try_send_message directly, since send_message would follow a sync body with a second
  // copy. The padding is whatever the caller put in.
  auto sending =
      try_send_message(ServiceId{ServiceIdKind::Aci, account_.aci}, std::nullopt, content, timestamp, false, false);
  auto result = co_await std::move(sending);
  if (!result) co_return fail(std::move(result.error()));
  co_return std::expected<void, MessageSenderError>();
}

}  // namespace brenik
