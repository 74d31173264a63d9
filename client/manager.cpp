/*
 * Keeps a registered account online for its callers: it opens and reuses the account's websockets
 * and certificate, sends messages to contacts and groups and keeps the sent copies, and opens the
 * stream of incoming ones. Copies of the manager hold one Shared through a shared pointer, so
 * sockets, caches, locks and background work belong to the account rather than to one object. A
 * send assembles its stores, sockets and service client into a sender, settles timer and
 * timestamp, delivers, and then saves what went out. Opening a stream also starts the upload of
 * attributes and pre-keys beside it. stop() ends that work before it lets the sockets go.
 */
#include "client/manager.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "client/attachments.hpp"
#include "client/contact_details_answer.hpp"
#include "client/log_target.hpp"
#include "client/save.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/signal/zkgroup/profile_key.hpp"
#include "service/account/account_manager.hpp"
#include "service/account/attributes.hpp"
#include "service/account/link.hpp"
#include "service/contacts/contact_details.hpp"
#include "service/envelope/profile_cipher.hpp"
#include "service/websocket/calls.hpp"
#include "service/http/certificates.hpp"
#include "service/http/response.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/data_message_flags.hpp"
#include "service/sender/websocket_transport.hpp"
#include "service/websocket/request.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;
namespace rt = platform::runtime;
namespace sig = platform::signal;
// In milliseconds, so ten minutes: a certificate that expires within this time counts as used up
// already, which keeps one from running out between its choice here and its use in a send.
constexpr std::uint64_t certificate_renewal_margin_ms = 600'000;

// Any value other than Staging selects Production.
brenik::ServiceEnvironment environment_of(const RegistrationData& registration) {
  return registration.signal_servers == SignalServers::Staging ? brenik::ServiceEnvironment::Staging
                                                               : brenik::ServiceEnvironment::Production;
}

// A clock set before 1970 gives a negative count, which the cast to unsigned would turn into a
// huge time; the floor at 0 prevents that.
std::uint64_t now_millis() {
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.time_since_epoch().count()));
}

// The session listing and deletion of the client store, for the sender.
class StoreSessionDirectory final : public brenik::SessionDirectory {
 public:
  // Shares ownership of the store, so the directory stays usable however long the sender keeps it.
  explicit StoreSessionDirectory(std::shared_ptr<ClientProtocolStore> store) : store_(std::move(store)) {}
  sig::StoreTask<std::vector<sig::DeviceId>> sub_device_sessions(const std::string& name) override {
    auto id = ServiceId::parse(name);
    // A name that does not parse as a service id has no sessions here, so the answer is an empty
    // list rather than an error.
    if (!id) co_return std::vector<sig::DeviceId>{};
    auto task = store_->sub_device_sessions(*id);
    co_return co_await std::move(task);
  }
  sig::StoreTask<void> delete_session(const sig::ProtocolAddress& address) override {
    auto task = store_->delete_session(address);
    co_await std::move(task);
  }

 private:
  std::shared_ptr<ClientProtocolStore> store_;
};

// Writes the send timestamp into whatever data message the body carries.
void stamp(brenik::OutgoingContent& body, std::uint64_t timestamp) {
  // Bodies that are none of the three kinds below pass through unchanged. An edit has the
  // timestamp set on the message inside it, and a sync message on the message it reports as sent,
  // if it carries one.
  if (auto* data = std::get_if<proto::DataMessage>(&body)) {
    data->timestamp = timestamp;
  } else if (auto* edit = std::get_if<proto::EditMessage>(&body)) {
    if (edit->data_message) edit->data_message->timestamp = timestamp;
  } else if (auto* sync = std::get_if<proto::SyncMessage>(&body)) {
    if (sync->content) {
      if (auto* sent = std::get_if<proto::SyncMessage::Sent>(&*sync->content); sent && sent->value.message) {
        sent->value.message->timestamp = timestamp;
      }
    }
  }
}

}  // namespace

// Rebuilds the number's digits as country code, leading zeros, national number. The stored
// national field packs two values: the low 56 bits are the number and the top 8 bits count the
// zeros in front of it, which an integer would lose. With code 39 and a field of (1 << 56) +
// 612345, the digits are "39", "0" and "612345", giving 390612345.
std::optional<std::uint64_t> registration_e164(const PhoneNumber& phone) {
  const std::uint64_t national = phone.national & ((std::uint64_t{1} << 56) - 1);
  const unsigned zeros = static_cast<unsigned>(phone.national >> 56);
  const std::string digits = std::to_string(phone.code) + std::string(zeros, '0') + std::to_string(national);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Digits too long for 64 bits make from_chars report an error, and a value of 0 is no number at
  // all; both give nullopt, and credentials() then leaves the phone number out.
  if (error != std::errc() || end != digits.data() + digits.size() || value == 0) return std::nullopt;
  return value;
}

// Wraps a sender's failure with its text, and carries over the service error beneath it where
// there is one, so that callers can tell a refusal by the service from a local failure. For the
// other kinds the service field stays as wrapping() leaves it.
ClientManagerError manager_error_from_sender(const brenik::MessageSenderError& error) {
  auto wrapped = ClientManagerError::wrapping(ClientManagerError::Kind::MessageSenderError, error.text());
  using SenderKind = brenik::MessageSenderError::Kind;
  if (error.kind == SenderKind::ServiceError) {
    wrapped.service = error.service;
  } else if (error.kind == SenderKind::AttachmentUploadError && error.upload) {
    wrapped.service = error.upload->service;
  } else if (error.kind == SenderKind::ProofRequired) {
    // The service's challenge, as it answered it: it throttles the account until it is met.
    wrapped.service = brenik::ServiceError::with_detail(brenik::ServiceErrorKind::ProofRequiredError, error.text());
  }
  return wrapped;
}

// The state that copies of one manager have in common. Clients, sockets, locks and the certificate
// start empty and are made on first use. Coroutines and background tasks that hold a copy of the
// manager or of the shared pointer keep it alive.
struct ClientManager::Shared {
  ClientStore store;
  RegistrationData registration;
  brenik::ServiceConfiguration configuration;
  // Made by push_service() with the account's login and by unidentified_service() without one,
  // then kept for later calls.
  std::optional<brenik::ServiceClient> push;
  std::optional<brenik::ServiceClient> unidentified;
  // Optional because a mutex needs an executor, which is known once a coroutine runs and not yet
  // in the constructor. Each one guards the making of one cached value, so that callers arriving
  // together don't each open a socket or fetch a certificate.
  std::optional<rt::Mutex> identified_lock, unidentified_lock, certificate_lock;
  // The receive loop's and the senders' turns at the account's sessions (see ReceiveState).
  std::shared_ptr<rt::Mutex> session_lock;
  // The last socket opened of each kind. A closed one stays here until the next request for a
  // socket replaces it.
  std::optional<brenik::SignalWebSocket> identified_socket, unidentified_socket;
  // The copy in memory of what the store holds; sender_certificate() checks its expiry before each
  // use.
  std::optional<sig::SenderCertificate> certificate;
  // The account set-up of each opened stream, beside its caller; ended by stop().
  std::vector<rt::JoinHandle<void>> set_ups;
  // The answers, syncs, downloads and fetches beside the receive streams and saves; ended by stop().
  platform::runtime::TaskGroup tasks;
  // Read when a stream is opened, to fill that stream's state.
  std::optional<ReceiveAllowlist> receive_allowlist;
  // Set by stop() and not cleared again in this code. Once it is set, opening a stream no longer
  // starts the account set-up.
  bool stopped = false;
};

// The first call creates the mutex on the executor it is given; later calls get that same mutex
// and their executor is ignored. Senders and receive streams have to share this one object, since
// separate mutexes would let them change the same sessions at once.
std::shared_ptr<rt::Mutex> ClientManager::session_lock(rt::Executor executor) {
  if (!shared_->session_lock) shared_->session_lock = std::make_shared<rt::Mutex>(std::move(executor));
  return shared_->session_lock;
}

ClientManager::ClientManager(ClientStore store, RegistrationData registration,
                             brenik::ServiceConfiguration configuration)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  shared_->registration = std::move(registration);
  shared_->configuration = std::move(configuration);
}

ClientStore ClientManager::store() const { return shared_->store; }

void ClientManager::set_receive_allowlist(std::optional<ReceiveAllowlist> allowlist) {
  shared_->receive_allowlist = std::move(allowlist);
}
const RegistrationData& ClientManager::registration() const { return shared_->registration; }
const brenik::ServiceConfiguration& ClientManager::configuration() const { return shared_->configuration; }

// A missing id, or one outside 1 to 127, reads as 1: a stored 3 gives 3, while 0 and 128 both give
// 1. The range check comes before the cast, which would otherwise cut 257 down to 1 without
// notice.
std::uint8_t ClientManager::device_id() const {
  const auto id = shared_->registration.device_id;
  return id && *id >= 1 && *id <= 127 ? static_cast<std::uint8_t>(*id) : 1;
}

// Builds the login afresh from the registration record on each call. Both the HTTP client and the
// identified websocket use it, so the two present the same account and device.
brenik::ServiceCredentials ClientManager::credentials() const {
  const auto& r = shared_->registration;
  brenik::ServiceCredentials credentials;
  credentials.password = r.password.expose();
  // A record whose number has no E.164 form (never written by linking) logs in by its ACI alone.
  if (auto e164 = registration_e164(r.phone_number)) {
    if (auto phone = brenik::phone_number_from_e164(*e164)) credentials.phone_number = *phone;
  }
  credentials.aci = r.uuid;
  credentials.pni = r.pni;
  // Unlike device_id(), an id that is missing or out of range is not replaced by 1 here; the field
  // keeps its default.
  if (r.device_id && *r.device_id >= 1 && *r.device_id <= 127)
    credentials.device_id = static_cast<std::uint8_t>(*r.device_id);
  return credentials;
}

// Built once with the login the record gives at that time and reused afterwards. A change to the
// registration would not reach a client that already exists.
brenik::ServiceClient ClientManager::push_service() const {
  if (!shared_->push) {
    auto credentials = this->credentials();
    shared_->push =
        brenik::service_client_create(shared_->configuration, environment_of(shared_->registration),
                                      brenik::HttpAuth{brenik::credentials_login(credentials), credentials.password});
  }
  return *shared_->push;
}

// The same service configuration and environment as push_service(), but with no login, so that
// requests through it don't name the account.
brenik::ServiceClient ClientManager::unidentified_service() const {
  if (!shared_->unidentified) {
    shared_->unidentified =
        brenik::service_client_create(shared_->configuration, environment_of(shared_->registration), std::nullopt);
  }
  return *shared_->unidentified;
}

// Returns the account's logged-in websocket, reusing the open one where it can. With
// `for_receiving`, a socket whose incoming side already has a reader won't do, and a new one is
// opened in its place; plain requests may share a socket with a stream.
rt::Task<std::expected<brenik::SignalWebSocket, ClientManagerError>> ClientManager::identified_websocket(
    bool for_receiving) {
  auto shared = shared_;
  if (!shared->identified_lock) shared->identified_lock.emplace(co_await boost::asio::this_coro::executor);
  auto locking = shared->identified_lock->lock();
  // The guard is held until the coroutine ends, across the connecting as well. A second caller
  // waits here and then finds the socket the first one stored, instead of opening another.
  auto guard = co_await std::move(locking);
  if (shared->identified_socket && !brenik::websocket_is_closed(*shared->identified_socket) &&
      !(for_receiving && brenik::websocket_incoming_taken(*shared->identified_socket))) {
    co_return *shared->identified_socket;
  }
  auto connecting = brenik::push_service_ws_connect(push_service(), "/v1/websocket/", "/v1/keepalive",
                                                    {{"X-Signal-Receive-Stories", "false"}}, credentials());
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(manager_error_from_service(socket.error()));
  // The new socket replaces the stored one, so later callers get this one. Anyone still holding a
  // handle to the former socket keeps it. After a failed connect the slot is left as it was and
  // the next call tries again.
  shared->identified_socket = *socket;
  OVLA_DEBUG(target, "initialized identified websocket");
  co_return std::move(*socket);
}

// Works as identified_websocket() does, under a lock of its own, but connects without credentials.
// It takes no account of a reader, since the streams opened here read from the identified socket.
rt::Task<std::expected<brenik::SignalWebSocket, ClientManagerError>> ClientManager::unidentified_websocket() {
  auto shared = shared_;
  if (!shared->unidentified_lock) shared->unidentified_lock.emplace(co_await boost::asio::this_coro::executor);
  auto locking = shared->unidentified_lock->lock();
  auto guard = co_await std::move(locking);
  if (shared->unidentified_socket && !brenik::websocket_is_closed(*shared->unidentified_socket)) {
    co_return *shared->unidentified_socket;
  }
  auto connecting =
      brenik::push_service_ws_connect(unidentified_service(), "/v1/websocket/", "/v1/keepalive", {}, std::nullopt);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(manager_error_from_service(socket.error()));
  shared->unidentified_socket = *socket;
  OVLA_DEBUG(target, "initialized unidentified websocket");
  co_return std::move(*socket);
}

// Looks for a certificate in memory, then in the store, then asks the service. The lock is held
// throughout, so callers who arrive together cause one request and share its result. It is safe to
// take identified_websocket()'s lock while holding this one because that function never asks for a
// certificate.
rt::Task<std::expected<sig::SenderCertificate, ClientManagerError>> ClientManager::sender_certificate() {
  auto shared = shared_;
  if (!shared->certificate_lock) shared->certificate_lock.emplace(co_await boost::asio::this_coro::executor);
  auto locking = shared->certificate_lock->lock();
  auto guard = co_await std::move(locking);
  auto fresh = [](const sig::SenderCertificate& c) {
    // With the clock at 1,000,000 the expiry has to be later than 1,600,000; one at exactly
    // 1,600,000 is renewed.
    return c.expiration() > now_millis() + certificate_renewal_margin_ms;
  };
  if (shared->certificate && fresh(*shared->certificate)) co_return *shared->certificate;
  // The store is read just when memory holds nothing. An expired certificate in memory goes
  // straight to the service.
  if (!shared->certificate) {
    auto load = shared->store.sender_certificate_load();
    auto stored = co_await std::move(load);
    // A store that fails to load, an entry that does not parse and one about to expire all fall
    // through to the request below, so a bad stored copy costs one fetch and not the send.
    if (stored && *stored) {
      if (auto parsed = sig::SenderCertificate::deserialize(**stored); parsed && fresh(*parsed)) {
        shared->certificate = *parsed;
        co_return *parsed;
      }
    }
  }
  auto opening = identified_websocket(false);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(socket.error());
  auto request = brenik::http_request(*socket, "GET", "/v1/certificate/delivery?includeE164=false").send();
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(manager_error_from_service(reply.error()));
  auto accepted = brenik::service_status_to_error(std::move(*reply));
  if (!accepted) co_return std::unexpected(manager_error_from_service(accepted.error()));
  auto bytes = brenik::sender_certificate_decode(std::move(*accepted));
  if (!bytes) co_return std::unexpected(manager_error_from_service(bytes.error()));
  // Parsed before it is stored, so bytes that don't form a certificate end here and are not
  // written to the store.
  auto certificate = sig::SenderCertificate::deserialize(*bytes);
  if (!certificate) {
    co_return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError, certificate.error().text()));
  }
  auto keep = shared->store.sender_certificate_store(*bytes);
  auto kept = co_await std::move(keep);
  // Memory is filled after the store has accepted the bytes. If the store fails, the caller gets
  // the error and the next call fetches again.
  if (!kept) co_return std::unexpected(ClientManagerError::store(kept.error()));
  shared->certificate = *certificate;
  co_return std::move(*certificate);
}

// Assembles a sender from both websockets, the stores of both identities and the logged-in client.
// Each call makes new store objects, yet all of them work on the same client store and take turns
// through the one session lock. A missing socket or identity key pair is an error before anything
// is sent.
rt::Task<std::expected<std::shared_ptr<AssembledSender>, ClientManagerError>> ClientManager::message_sender() {
  auto opening = identified_websocket(false);
  auto identified = co_await std::move(opening);
  if (!identified) co_return std::unexpected(identified.error());
  auto opening_unidentified = unidentified_websocket();
  auto unidentified = co_await std::move(opening_unidentified);
  if (!unidentified) co_return std::unexpected(unidentified.error());

  // The two identities have separate views of the client store. The PNI one is needed just for its
  // key pair here; sessions are kept through the ACI one.
  auto aci_store = std::make_shared<ClientProtocolStore>(shared_->store, StoreIdentity::Aci);
  auto pni_store = std::make_shared<ClientProtocolStore>(shared_->store, StoreIdentity::Pni);
  auto aci_pair_task = aci_store->get_identity_key_pair();
  auto aci_pair = co_await std::move(aci_pair_task);
  auto pni_pair_task = pni_store->get_identity_key_pair();
  auto pni_pair = co_await std::move(pni_pair_task);
  if (!aci_pair) {
    co_return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError, aci_pair.error().text()));
  }
  if (!pni_pair) {
    co_return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError, pni_pair.error().text()));
  }
  auto directory = std::make_shared<StoreSessionDirectory>(aci_store);
  brenik::SenderAccount account{shared_->registration.uuid, shared_->registration.pni, device_id(), *aci_pair,
                                *pni_pair};
  auto transport = std::make_shared<brenik::WebSocketSenderTransport>(*identified, *unidentified);
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<rt::Mutex> sessions = session_lock(executor);
  // The sender gets plain pointers to the store and the directory, so AssembledSender holds the
  // shared pointers beside it. Whoever uses the sender must keep the whole object alive, not just
  // the part that sends.
  auto assembled = std::make_shared<AssembledSender>(AssembledSender{
      aci_store, directory,
      brenik::MessageSender(transport,
                            brenik::SenderStores{aci_store.get(), aci_store.get(), directory.get(), sessions},
                            std::move(account), push_service())});
  co_return assembled;
}

// Parses the server parameters from the configuration on each call and returns a new manager that
// callers own. Nothing is kept between calls, the last member included, which starts empty.
std::expected<GroupsManager, ClientManagerError> ClientManager::groups_manager() const {
  auto server = sig::zkgroup::ServerPublicParams::deserialize(shared_->configuration.group_server_public_params);
  // Parameters that don't parse would make every group credential fail later, and less clearly.
  if (!server) {
    return std::unexpected(ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError,
                                                        "group server public params: " + server.error().text()));
  }
  return GroupsManager{push_service(), shared_->registration.uuid, shared_->registration.pni, std::move(*server), {}};
}

// Gives the saving code what it needs without a dependency on the manager: the store, a way to
// fetch a profile name, and the task group that stop() ends.
SaveContext ClientManager::save_context() {
  // The closure holds a copy of the manager, so the shared state outlives the object this was
  // called on. The closure's coroutine takes uuid and key by reference: the caller has to keep
  // both, and the closure itself, until the task has ended.
  ClientManager manager = *this;
  return SaveContext{shared_->store,
                     [manager](const Uuid& uuid, const std::array<std::uint8_t, 32>& key) mutable
                     -> rt::Task<std::expected<std::optional<Profile::Name>, ClientManagerError>> {
                       auto opening = manager.identified_websocket(false);
                       auto socket = co_await std::move(opening);
                       if (!socket) co_return std::unexpected(socket.error());
                       auto fetch = brenik::profile_fetch_ws(*socket, uuid, key);
                       auto profile = co_await std::move(fetch);
                       if (!profile) co_return std::unexpected(manager_error_from_service(profile.error()));
                       auto decrypted = brenik::profile_cipher_decrypt(std::move(*profile), key);
                       if (!decrypted) {
                         co_return std::unexpected(ClientManagerError::wrapping(
                             ClientManagerError::Kind::ProfileCipherError, decrypted.error().text()));
                       }
                       // A profile without a name is a success with an empty value, which the
                       // caller can tell apart from a failed fetch or decryption.
                       if (!decrypted->name) co_return std::optional<Profile::Name>{};
                       co_return std::optional<Profile::Name>(
                           Profile::Name{decrypted->name->given_name, decrypted->name->family_name});
                     },
                     shared_->tasks};
}

// Uploads this device's attributes, then the pre-keys of both identities. It runs beside a stream
// with nobody to take an error, so failures are logged and go no further. A failure with the
// attributes does not hold up the pre-keys.
rt::Task<void> ClientManager::start_up_work() {
  const auto& r = shared_->registration;
  // The account attributes of this device.
  {
    OVLA_TRACE(target, "setting account attributes");
    // A lambda of its own, so that any step can leave early with an error that is logged in one
    // place below. It captures by reference, which holds because it is awaited to its end inside
    // this block.
    auto set = [&]() -> rt::Task<std::expected<void, ClientManagerError>> {
      if (!r.pni_registration_id)
        co_return std::unexpected(ClientManagerError::plain(ClientManagerError::Kind::RelinkNecessary));
      std::optional<brenik::EncryptedDeviceName> name;
      // The name is encrypted to the account's own ACI public key before it leaves the device.
      // Without a name in the record the attributes go out with none.
      if (r.device_name) {
        ClientProtocolStore aci_store(shared_->store, StoreIdentity::Aci);
        auto pair_task = aci_store.get_identity_key_pair();
        auto pair = co_await std::move(pair_task);
        if (!pair)
          co_return std::unexpected(
              ClientManagerError::wrapping(ClientManagerError::Kind::ProtocolError, pair.error().text()));
        auto encrypted = brenik::device_name_encrypt(*r.device_name, pair->public_key());
        if (!encrypted) co_return std::unexpected(manager_error_from_service(encrypted.error()));
        name = std::move(*encrypted);
      }
      auto attributes = brenik::account_attributes_of_this_client(r.registration_id, *r.pni_registration_id,
                                                                  r.profile_key.expose(), std::move(name));
      auto opening = identified_websocket(false);
      auto socket = co_await std::move(opening);
      if (!socket) co_return std::unexpected(socket.error());
      auto request = brenik::http_request(*socket, "PUT", "/v1/accounts/attributes")
                         .send_json(brenik::account_attributes_json(attributes));
      auto reply = co_await std::move(request);
      if (!reply) co_return std::unexpected(manager_error_from_service(reply.error()));
      auto mapped = brenik::service_status_to_error(std::move(*reply));
      if (!mapped) co_return std::unexpected(manager_error_from_service(mapped.error()));
      co_return std::expected<void, ClientManagerError>{};
    };
    auto setting = set();
    auto done = co_await std::move(setting);
    if (done) {
      OVLA_TRACE(target, "done setting account attributes");
    } else {
      OVLA_ERROR(target, "failed to set account attributes, this is problematic and should never happen!",
                 {"error", done.error().text()});
    }
  }
  // The pre-keys of both identities.
  OVLA_TRACE(target, "registering pre keys");
  auto opening = identified_websocket(false);
  // Asked for again because the attributes may have failed before they got a socket, or the socket
  // may have closed since. If it is still open this returns the same one.
  auto socket = co_await std::move(opening);
  if (!socket) {
    OVLA_ERROR(target, "failed to register pre-keys, this is problematic and should never happen!",
               {"error", socket.error().text()});
    co_return;
  }
  // The callback keeps its own handle to the socket, so the account manager's requests travel over
  // it for as long as `account` exists.
  brenik::AccountManager account{push_service(), [socket = *socket](brenik::WebSocketRequest request) {
                                   return brenik::websocket_request_send(socket, std::move(request));
                                 }};
  // ACI goes first, and a failure ends the work: if the ACI bundle fails, the PNI bundle is not
  // tried until a later stream starts the set-up again.
  for (auto [identity, kind] : {std::pair{StoreIdentity::Aci, brenik::ServiceIdKind::Aci},
                                std::pair{StoreIdentity::Pni, brenik::ServiceIdKind::Pni}}) {
    ClientProtocolStore store(shared_->store, identity);
    auto update = brenik::update_pre_key_bundle(account, store, kind, true);
    auto updated = co_await std::move(update);
    if (!updated) {
      OVLA_ERROR(target, "failed to register pre-keys, this is problematic and should never happen!",
                 {"error", manager_error_from_service(updated.error()).text()});
      co_return;
    }
  }
  OVLA_TRACE(target, "registered pre keys");
}

// Gathers all that a stream needs, opens it, and starts the account set-up beside it. Anything
// that fails before the opening is returned as an error, and then no set-up is started either.
rt::Task<std::expected<std::unique_ptr<ReceiveStream>, ClientManagerError>> ClientManager::receive_messages() {
  // The receiving socket has to come first. It is stored as the current one, so the sender
  // assembled below finds it and its answers share the stream's connection; in the other order the
  // sender might hold an older socket.
  auto opening = identified_websocket(true);
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(socket.error());
  auto groups = groups_manager();
  if (!groups) co_return std::unexpected(groups.error());
  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());

  // The account entropy pool: a linked device waits for its phone to send it.
  auto load = shared_->store.account_entropy_pool_load();
  auto stored_pool = co_await std::move(load);
  if (!stored_pool) co_return std::unexpected(ClientManagerError::store(stored_pool.error()));
  std::optional<std::string> pool;
  // No stored pool is normal and leaves `pool` empty. A stored pool that does not parse is an
  // error that blames the data, so that damage is not mistaken for a pool still to come.
  if (*stored_pool) {
    auto parsed = brenik::account_entropy_pool_parse((*stored_pool)->expose());
    if (!parsed) {
      co_return std::unexpected(ClientManagerError::store(
          ClientStoreError{ClientStoreError::Kind::InvalidFormat, "the stored account entropy pool is not valid",
                           ClientStoreError::Blame::Data}));
    }
    pool = std::move(*parsed);
  }

  const auto& r = shared_->registration;
  auto aci_store = std::make_shared<ClientProtocolStore>(shared_->store, StoreIdentity::Aci);
  auto pni_store = std::make_shared<ClientProtocolStore>(shared_->store, StoreIdentity::Pni);
  auto sender = *assembled;
  // The replies the stream can send to the account's other devices. Each closure holds the
  // assembled sender by shared pointer, so the sender lasts as long as the answers do. They return
  // failures as plain text.
  SyncAnswers answers;
  const Uuid own_aci = r.uuid;
  answers.contacts = [sender, own_aci](std::vector<ContactRecord> contacts) -> SyncAnswers::Result {
    auto send =
        sender->sender.send_contact_details(brenik::ServiceId{brenik::ServiceIdKind::Aci, own_aci}, std::nullopt,
                                            contact_details_list(std::move(contacts)), false, true);
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return std::expected<void, std::string>{};
  };
  // The common path of the three sync answers below. They copy this closure, since its coroutine
  // reads the captured sender from the closure while it runs and the local one is gone once this
  // function returns.
  auto send_sync = [sender](proto::SyncMessage sync) -> SyncAnswers::Result {
    auto send = sender->sender.send_sync_to_own_devices(std::move(sync));
    auto sent = co_await std::move(send);
    if (!sent) co_return std::unexpected(sent.error().text());
    co_return std::expected<void, std::string>{};
  };
  answers.blocked = [send_sync]() {
    auto sync = brenik::random_padding();
    // Each sync message starts from random padding, with its content set afterwards.
    sync.content = proto::SyncMessage::Blocked{};
    return send_sync(std::move(sync));
  };
  // An empty pool is sent on as an empty field, so the asking device still gets an answer.
  answers.keys = [send_sync](std::optional<std::string> pool) {
    auto sync = brenik::random_padding();
    proto::SyncMessage_Keys keys;
    keys.account_entropy_pool = std::move(pool);
    sync.content = proto::SyncMessage::Keys{std::move(keys)};
    return send_sync(std::move(sync));
  };
  answers.request_keys = [send_sync]() {
    auto sync = brenik::random_padding();
    proto::SyncMessage_Request request;
    request.type = proto::SyncMessage_Request_Type::Keys;
    sync.content = proto::SyncMessage::Request{std::move(request)};
    return send_sync(std::move(sync));
  };

  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  // The stream's state is complete before it opens. The ACI and PNI ciphers work on separate
  // stores, and the session lock is the same one the senders take.
  ReceiveState state{
      brenik::MessagePipe(*socket),
      attachment_fetch_of(push_service()),
      brenik::service_cipher_for_account(brenik::ProtocolStores::of(aci_store), shared_->configuration, r.uuid,
                                         r.device_id),
      brenik::service_cipher_for_pni(brenik::ProtocolStores::of(pni_store), shared_->configuration, r.pni, r.device_id),
      std::move(*groups),
      push_service(),
      save_context(),
      std::move(answers),
      r.uuid,
      r.pni,
      std::move(pool),
      r.device_name.has_value(),
      shared_->receive_allowlist,
      {},
      session_lock(executor),
  };
  auto open = ReceiveStream::open(std::move(state));
  auto stream = co_await std::move(open);

  // The account's attributes and pre-keys, brought up to date beside the stream.
  if (!shared_->stopped) {
    // A copy, so the background work keeps the shared state alive even if the caller drops its
    // manager while the upload runs.
    ClientManager manager = *this;
    // Finished handles are dropped first, otherwise the list would grow by one with each stream
    // that is opened.
    std::erase_if(shared_->set_ups, [](const rt::JoinHandle<void>& set_up) { return set_up.is_finished(); });
    shared_->set_ups.push_back(rt::spawn(executor, [manager]() mutable -> rt::Task<void> {
      auto work = manager.start_up_work();
      co_await std::move(work);
    }));
  }
  co_return std::move(stream);
}

platform::runtime::TaskGroup ClientManager::tasks() const { return shared_->tasks; }

// Ends the set-ups now running but leaves the manager in use: `stopped` stays as it is, so a
// stream opened later starts a new one.
rt::Task<void> ClientManager::end_set_ups() {
  // The handles are moved out before the first await, so a stream opened meanwhile adds to an
  // empty list and does not disturb the loops below.
  std::vector<rt::JoinHandle<void>> set_ups = std::move(shared_->set_ups);
  shared_->set_ups.clear();
  // All are told to end before any is waited for, so the wait is as long as the slowest one and
  // not the sum of them.
  for (auto& set_up : set_ups) set_up.abort();
  for (auto& set_up : set_ups) {
    auto joining = set_up.join();
    (void)co_await std::move(joining);
  }
}

// Ends the account's background work for good and then releases the sockets. Awaiting it matters:
// the tasks are joined inside, and a caller that goes on earlier may still have them running.
rt::Task<void> ClientManager::stop() {
  auto shared = shared_;
  // Set before the first await, so that a stream being opened during the stop does not add a
  // set-up after the list was taken. The local `shared` keeps the state alive to the end.
  shared->stopped = true;
  std::vector<rt::JoinHandle<void>> set_ups = std::move(shared->set_ups);
  shared->set_ups.clear();
  for (auto& set_up : set_ups) set_up.abort();
  // The work beside the callers goes first: it refuses new tasks from here on, so none can start
  // once this returns, and each task it held has ended (aborted at its next await) before the
  // sockets it may be using are let go.
  auto stopping = shared->tasks.stop();
  co_await std::move(stopping);
  // The set-ups were aborted above and are joined before the sockets go, since they may still hold
  // or be asking for one.
  for (auto& set_up : set_ups) {
    auto joining = set_up.join();
    (void)co_await std::move(joining);
  }
  // A socket's task ends once the last handle to it is gone.
  shared->identified_socket.reset();
  shared->unidentified_socket.reset();
}

namespace {

// The content went out: a failure to keep the sent copy is the send's failure all the same, marked
// as coming after the service took it.
std::expected<void, ClientManagerError> sent_copy_kept(std::expected<void, ClientManagerError> saved) {
  if (!saved) saved.error().went_out = true;
  return saved;
}

}  // namespace

// Files a message this device sent as if it had been received from the account itself, so that the
// sent copy goes through the same saving code as incoming content.
rt::Task<std::expected<void, ClientManagerError>> ClientManager::save_sent(std::optional<Thread> thread,
                                                                           ServiceId destination,
                                                                           brenik::OutgoingContent body,
                                                                           std::uint64_t timestamp) {
  ReceivedContent content;
  content.metadata.sender = ServiceId::aci(shared_->registration.uuid);
  content.metadata.sender_device = device_id();
  content.metadata.destination = destination;
  content.metadata.timestamp = timestamp_from_millis(static_cast<std::int64_t>(timestamp));
  // There is no time from the service for an own message, so the send timestamp stands for both.
  content.metadata.server_timestamp = content.metadata.timestamp;
  content.body = std::move(body);
  auto context = save_context();
  auto save = manager_save_message(context, std::move(content), std::move(thread));
  co_return co_await std::move(save);
}

// Sends to one contact and then saves the copy. The order counts: a failure before the send leaves
// nothing saved, and a failure to save afterwards is returned with went_out set, so that the
// caller does not take it for an unsent message.
rt::Task<std::expected<void, ClientManagerError>> ClientManager::send_message(ServiceId recipient,
                                                                              brenik::OutgoingContent body,
                                                                              std::uint64_t timestamp) {
  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());

  ContentStore contents{shared_->store};
  auto lookup = contents.contact_by_id(recipient);
  auto contact = co_await std::move(lookup);
  std::optional<std::pair<std::uint32_t, std::uint32_t>> timer;
  // A failed lookup is treated like a missing contact: the message still goes out, just without a
  // known timer.
  if (contact && *contact) timer = std::pair{(*contact)->expire_timer, (*contact)->expire_timer_version};
  if (auto* data = std::get_if<proto::DataMessage>(&body)) {
    // A message that brings a timer changes the conversation's setting and takes the next version;
    // others repeat the present one. With a contact at 3600 seconds, version 4, a body setting 60
    // goes out as 60 with version 5, and a plain one as 3600 with version 4. Without a contact the
    // versions are 1 and 0.
    if (data->expire_timer) {
      data->expire_timer_version = timer ? timer->second + 1 : 1;
    } else {
      if (timer && timer->first != 0) data->expire_timer = timer->first;
      data->expire_timer_version = timer ? timer->second : 0;
    }
  }

  auto certifying = sender_certificate();
  auto certificate = co_await std::move(certifying);
  if (!certificate) co_return std::unexpected(certificate.error());
  auto key_lookup = contents.profile_key(recipient);
  auto profile_key = co_await std::move(key_lookup);
  if (!profile_key) co_return std::unexpected(ClientManagerError::store(profile_key.error()));
  // Sealed sending needs an access key derived from the recipient's profile key. Where none is
  // stored, access stays empty and the sender gets no sealed access for this message.
  std::optional<brenik::SealedSenderAccess> access;
  if (*profile_key) {
    auto access_key = sig::zkgroup::derive_access_key(**profile_key);
    access = brenik::SealedSenderAccess{{access_key.begin(), access_key.end()}, *certificate};
  }
  if (auto* data = std::get_if<proto::DataMessage>(&body)) {
    // The own profile key goes along unless the caller has set one, which lets the recipient read
    // this account's profile.
    if (!data->profile_key) {
      const auto& own = shared_->registration.profile_key.expose();
      data->profile_key = platform::proto::Bytes(own.begin(), own.end());
    }
    data->required_protocol_version = 0;
  }
  stamp(body, timestamp);

  // The body is not moved here, because the saved copy below needs it with the same timer, key and
  // timestamp that went out.
  auto send = (*assembled)->sender.send_message(recipient, std::move(access), body, timestamp, false, false);
  auto sent = co_await std::move(send);
  // A failed copy to the own devices comes back beside a success; the sender has logged it.
  if (!sent) co_return std::unexpected(manager_error_from_sender(sent.error()));
  auto saving = save_sent(Thread::contact(recipient), recipient, std::move(body), timestamp);
  co_return sent_copy_kept(co_await std::move(saving));
}

// Sends to each member but the own account, then saves one copy under the group. `reach` may be
// null; otherwise it lists members already served, who are skipped, and gains those reached now. A
// caller can pass the same vector again after a failure to try just the rest, and must keep it
// alive until the task ends.
rt::Task<std::expected<void, ClientManagerError>> ClientManager::send_message_to_group(GroupMasterKey master_key,
                                                                                       brenik::OutgoingContent body,
                                                                                       std::uint64_t timestamp,
                                                                                       std::vector<Uuid>* reach) {
  GroupStore groups_store{shared_->store};
  {
    // The timer comes from the group as stored, and a failed read counts as no timer. The block
    // ends the use of this copy; the members are taken from the upsert further down.
    auto read = groups_store.group(master_key);
    auto stored = co_await std::move(read);
    std::optional<std::uint32_t> group_timer;
    if (stored && *stored && (*stored)->disappearing_messages_timer)
      group_timer = (*stored)->disappearing_messages_timer->duration;
    if (auto* data = std::get_if<proto::DataMessage>(&body)) {
      // Groups keep no counted version as contacts do. With a stored timer of 86400, a plain
      // message goes out as 86400 with version 1, and one that sets its own timer takes version 2.
      // With no stored timer the versions are 0 and 1.
      if (data->expire_timer) {
        data->expire_timer_version = group_timer ? 2 : 1;
      } else {
        if (group_timer && *group_timer != 0) data->expire_timer = *group_timer;
        data->expire_timer_version = group_timer ? 1 : 0;
      }
    }
  }
  stamp(body, timestamp);

  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());
  auto groups = groups_manager();
  if (!groups) co_return std::unexpected(groups.error());
  auto upsert = manager_upsert_group(shared_->store, *groups, master_key, 0);
  auto group = co_await std::move(upsert);
  if (!group) co_return std::unexpected(group.error());
  if (!group->group) co_return std::unexpected(ClientManagerError::plain(ClientManagerError::Kind::UnknownGroup));
  auto certifying = sender_certificate();
  auto certificate = co_await std::move(certifying);
  if (!certificate) co_return std::unexpected(certificate.error());

  std::vector<brenik::GroupRecipient> recipients;
  ContentStore contents{shared_->store};
  for (const auto& member : group->group->members) {
    // The own account is no recipient of its own message. In a group of five that includes it,
    // with one member already in `reach`, three recipients remain.
    if (member.aci == shared_->registration.uuid) continue;
    if (reach && std::ranges::find(*reach, member.aci) != reach->end()) continue;
    const ServiceId id = ServiceId::aci(member.aci);
    auto key_lookup = contents.profile_key(id);
    auto key = co_await std::move(key_lookup);
    // A store failure here ends the whole send before anyone has been addressed. A member without
    // a stored key is still added, with no sealed access.
    if (!key) co_return std::unexpected(ClientManagerError::store(key.error()));
    std::optional<brenik::SealedSenderAccess> access;
    if (*key) {
      auto access_key = sig::zkgroup::derive_access_key(**key);
      access = brenik::SealedSenderAccess{{access_key.begin(), access_key.end()}, *certificate};
    }
    recipients.push_back(brenik::GroupRecipient{std::move(access), id, false});
  }
  // The recipients are moved into the send, so their ids are noted first. Results are matched to
  // them by position, which relies on one result per recipient in the same order.
  std::vector<Uuid> addressed;
  for (const auto& recipient : recipients) addressed.push_back(recipient.recipient.uuid);
  auto send = (*assembled)->sender.send_message_to_group(std::move(recipients), body, timestamp, false);
  auto results = co_await std::move(send);
  // Noted before the results are checked for errors, so that a failed send still tells the caller
  // who was reached. An account that was not found counts as reached, since trying it again would
  // not help.
  if (reach) {
    for (std::size_t i = 0; i < results.size() && i < addressed.size(); ++i) {
      const bool reached = results[i] || results[i].error().kind == brenik::MessageSenderError::Kind::NotFound;
      if (reached) reach->push_back(addressed[i]);
    }
  }
  // The first failure other than an account not found is returned, and the sent copy is then not
  // saved, even if other members got the message. If each result is a success or not found, the
  // send as a whole succeeds.
  for (const auto& result : results) {
    if (result) continue;
    if (result.error().kind == brenik::MessageSenderError::Kind::NotFound) {
      OVLA_DEBUG(target, "recipient not found, skipping sent message result",
                 {"service_id", result.error().service_id.text()});
      continue;
    }
    co_return std::unexpected(manager_error_from_sender(result.error()));
  }
  const ServiceId own = ServiceId::aci(shared_->registration.uuid);
  auto saving = save_sent(Thread::group(master_key), own, std::move(body), timestamp);
  co_return sent_copy_kept(co_await std::move(saving));
}

// Changes the timer by sending an update message, and leaves the version to send_message(), which
// adds one to the contact's. A contact at version 4 gives an update with version 5; a contact
// first created here starts at 1, so its update carries 2.
rt::Task<std::expected<void, ClientManagerError>> ClientManager::set_expire_timer(ServiceId recipient,
                                                                                  std::uint32_t seconds,
                                                                                  std::uint64_t timestamp) {
  ContentStore contents{shared_->store};
  auto lookup = contents.contact_by_id(recipient);
  auto contact = co_await std::move(lookup);
  // Here a failed read is an error, unlike in send_message(): going on would look like a missing
  // contact, and the save below could replace a row that exists.
  if (!contact) co_return std::unexpected(ClientManagerError::store(contact.error()));
  if (!*contact) {
    // Nobody's timer is kept without a contact row: one with the first version, which the update
    // then follows.
    ContactRecord record;
    record.uuid = recipient.uuid;
    record.expire_timer_version = 1;
    auto save = contents.save_contact(record);
    auto saved = co_await std::move(save);
    if (!saved) co_return std::unexpected(ClientManagerError::store(saved.error()));
  }
  proto::DataMessage update;
  update.flags = proto::data_message_expiration_timer_update;
  update.expire_timer = seconds;  // set, so that the send takes the next version
  auto sending = send_message(recipient, std::move(update), timestamp);
  co_return co_await std::move(sending);
}

// Makes the change to the group first and then tells the members, since the message has to name
// the new revision and carry the signed change.
rt::Task<std::expected<ChangedGroup, ClientManagerError>> ClientManager::set_group_expire_timer(
    GroupMasterKey master_key, std::uint32_t seconds, std::uint64_t timestamp) {
  auto groups = groups_manager();
  if (!groups) co_return std::unexpected(groups.error());
  auto changing = manager_set_group_timer(shared_->store, *groups, master_key, shared_->registration.uuid, seconds);
  auto changed = co_await std::move(changing);
  // An error, or a change the account is not allowed to make, goes back as it is and no message is
  // sent.
  if (!changed || !changed->allowed) co_return changed;
  proto::DataMessage update;
  update.group_v2.emplace();
  update.group_v2->master_key = platform::proto::Bytes(master_key.begin(), master_key.end());
  update.group_v2->revision = changed->group.revision;
  update.group_v2->group_change = platform::proto::Bytes(changed->signed_change.begin(), changed->signed_change.end());
  auto sending = send_message_to_group(master_key, std::move(update), timestamp);
  auto sent = co_await std::move(sending);
  // The change is made whatever becomes of the message: members who miss it learn the new revision
  // from the next message of the group that names it.
  if (!sent) OVLA_WARN(target, "telling the group's members of its change failed", {"error", sent.error().text()});
  co_return changed;
}

// The client is a local copy that lives in this coroutine until the download has ended. `pointer`
// is taken by reference, so the caller has to keep it for that long.
rt::Task<std::expected<std::vector<std::uint8_t>, ClientManagerError>> ClientManager::get_attachment(
    const proto::AttachmentPointer& pointer) {
  auto client = push_service();
  auto download = manager_get_attachment(client, pointer);
  co_return co_await std::move(download);
}

}  // namespace quarnet
