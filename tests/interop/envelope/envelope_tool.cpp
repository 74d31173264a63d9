// The C++ side of the envelope interop case: parties named by their service id text, each with
// in-memory protocol stores and a ServiceCipher over them, that open whole envelopes the way the
// receive loop does (line protocol of tests/interop/tool/line_tool.hpp).
//
//   party <service id> <registration id>              -> <identity key>
//   bundle <name> <with one-time pre-key: 0|1>         -> as the session tool's bundle
//   process-bundle <name> <peer> <ten bundle fields> <now ms> -> ok
//   encrypt <name> <peer> <plaintext> <now ms>         -> <message type> <envelope type> <message>
//   trust <root key> ...                                -> ok  (the sealed-sender trust roots)
//   open <name> <device> <envelope>                     -> ok <sender> <sender device> <destination>
//        <timestamp ms> <server timestamp ms> <needs receipt> <unidentified> <plaintext> <guid|->
//        <pni verified|-> <body kind> <body>   |   none   |   error <text>
//   session <name> <peer name> <peer device>            -> <record or ->
//   sender-key <name> <sender name> <device> <distribution id hex> -> 1|0
//   set-identity <name> <address name> <device> <identity key> -> ok
// Body kinds count from 0 in the order NullMessage, DataMessage, SyncMessage, CallMessage,
// ReceiptMessage, TypingMessage, DecryptionErrorMessage, StoryMessage, EditMessage; the body is
// the message encoded again.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "platform/proto/message.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/session.hpp"
#include "service/envelope/cipher.hpp"
#include "tests/interop/tool/line_tool.hpp"

namespace sig = platform::signal;
using interop::Args;
using interop::hex;
using interop::unhex;

namespace {

// Drives one coroutine to completion from ordinary code, on an io_context of its own. The spawned
// lambda moves the task in, awaits it and stores its value in `result`; the completion handler
// rethrows whatever the task threw.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  // `io` and `result` are locals the spawned lambda refers to, so both must outlive `io.run()`.
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        // Rethrowing here makes the exception leave through `io.run()`, so the empty `result` is
        // not dereferenced and the caller sees the original exception.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

// One named party. `next_id` is a single counter for one-time, signed and Kyber pre-keys, so ids
// don't repeat across kinds: a first bundle with a one-time key takes 1, 2 and 3, a second without
// one takes 4 and 5.
struct Party {
  std::shared_ptr<sig::InMemorySignalProtocolStore> store;
  std::uint32_t registration_id = 0;
  std::uint32_t next_id = 1;
};
// Lives as long as the process, so later requests build on earlier ones. Handlers look parties up
// with `at`, so an unknown name throws and `guarded` answers with an error line.
std::map<std::string, Party> parties;
std::vector<sig::PublicKey> trust_roots;

std::string error(const sig::SignalError& e) { return "error " + e.text(); }
// The default of device 1 serves `process_bundle` and `encrypt`, whose requests carry no device;
// the other callers pass their own.
sig::ProtocolAddress address(const std::string& name, std::uint32_t device = 1) {
  return {name, *sig::DeviceId::create(device)};
}
// Times come from the script as milliseconds since the clock's epoch, so session steps don't
// depend on the machine's time.
sig::SessionClock::time_point at(const std::string& ms) {
  return sig::SessionClock::time_point(std::chrono::milliseconds(std::stoll(ms)));
}

// Naming an existing party again replaces it: new identity, new stores and ids starting from 1.
std::string party(const Args& a) {
  auto identity = sig::IdentityKeyPair::generate();
  auto reg = static_cast<std::uint32_t>(std::stoul(a.at(1)));
  parties[a.at(0)] = Party{std::make_shared<sig::InMemorySignalProtocolStore>(identity, reg), reg};
  return hex(identity.identity_key().serialize());
}

// Generates fresh pre-keys, saves the full pairs in the party's store and answers with the public
// halves only. The saved records are what the party needs later to open a first message built on
// this bundle.
std::string bundle(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto identity = *run(p.store->get_identity_key_pair());
  const auto& id_key = identity.private_key();
  // Two placeholders, one for the id and one for the key, keep the answer at ten fields whether or
  // not a one-time key is included.
  std::string opk = "- -";
  if (a.at(1) == "1") {
    const std::uint32_t id = p.next_id++;
    auto pair = sig::KeyPair::generate();
    (void)run(p.store->save_pre_key(id, sig::PreKeyRecord(id, pair)));
    opk = std::to_string(id) + " " + hex(pair.public_key.serialize());
  }
  const std::uint32_t signed_id = p.next_id++;
  auto signed_pair = sig::KeyPair::generate();
  // The signature covers the serialized public key, the same bytes that go into the answer; the
  // Kyber key below is signed in the same way.
  auto signed_sig = id_key.calculate_signature(signed_pair.public_key.serialize());
  (void)run(p.store->save_signed_pre_key(signed_id, sig::SignedPreKeyRecord(signed_id, 1, signed_pair, signed_sig)));
  const std::uint32_t kyber_id = p.next_id++;
  auto kyber_pair = *sig::KemKeyPair::generate();
  auto kyber_sig = id_key.calculate_signature(kyber_pair.public_key().serialize());
  (void)run(p.store->save_kyber_pre_key(kyber_id, sig::KyberPreKeyRecord(kyber_id, 1, kyber_pair, kyber_sig)));
  return std::to_string(p.registration_id) + " " + opk + " " + std::to_string(signed_id) + " " +
         hex(signed_pair.public_key.serialize()) + " " + hex(signed_sig) + " " +
         hex(identity.identity_key().serialize()) + " " + std::to_string(kyber_id) + " " +
         hex(kyber_pair.public_key().serialize()) + " " + hex(kyber_sig);
}

// The ten fields from `bundle` start at argument 2: registration id 2, one-time id and key 3 and
// 4, signed pre-key 5 to 7, identity 8, Kyber pre-key 9 to 11. The time follows at 12.
std::string process_bundle(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto signed_key = sig::PublicKey::deserialize(unhex(a.at(6)));
  auto identity = sig::IdentityKey::deserialize(unhex(a.at(8)));
  auto kyber_key = sig::KemPublicKey::deserialize(unhex(a.at(10)));
  if (!signed_key || !identity || !kyber_key) return "error bad bundle keys";
  sig::PreKeyBundle b{
      .registration_id = static_cast<std::uint32_t>(std::stoul(a.at(2))),
      .device_id = 1,
      .pre_key = std::nullopt,
      .signed_pre_key_id = static_cast<std::uint32_t>(std::stoul(a.at(5))),
      .signed_pre_key = *signed_key,
      .signed_pre_key_signature = unhex(a.at(7)),
      .identity_key = *identity,
      .kyber_pre_key_id = static_cast<std::uint32_t>(std::stoul(a.at(9))),
      .kyber_pre_key = *kyber_key,
      .kyber_pre_key_signature = unhex(a.at(11)),
  };
  // The id alone decides whether there is a one-time key; with "-" argument 4 is not read and
  // `pre_key` stays empty.
  if (a.at(3) != "-") {
    auto key = sig::PublicKey::deserialize(unhex(a.at(4)));
    if (!key) return error(key.error());
    b.pre_key = sig::PreKeyBundle::OneTimePreKey{static_cast<std::uint32_t>(std::stoul(a.at(3))), *key};
  }
  auto r = run(sig::process_prekey_bundle(b, address(a.at(1)), *p.store, *p.store, at(a.at(12))));
  return r ? "ok" : error(r.error());
}

// Needs a session with device 1 of the peer, normally set up by `process_bundle`. Encrypting
// advances the stored session, so repeating a request gives a different message.
std::string encrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto plaintext = unhex(a.at(2));
  auto m = run(sig::message_encrypt(plaintext, address(a.at(1)), *p.store, *p.store, at(a.at(3))));
  if (!m) return error(m.error());
  return std::to_string(static_cast<int>(m->type)) + " " + std::to_string(m->envelope_type()) + " " +
         hex(m->serialized);
}

// Replaces the whole list instead of adding to it. A key that fails to parse ends the request with
// the keys before it already in the list.
std::string trust(const Args& a) {
  trust_roots.clear();
  for (const auto& k : a) {
    auto key = sig::PublicKey::deserialize(unhex(k));
    if (!key) return error(key.error());
    trust_roots.push_back(*key);
  }
  return "ok";
}

// Builds a new cipher for each request, so what carries over between envelopes is the party's
// store and the trust roots of the latest `trust` request.
std::string open(const Args& a) {
  Party& p = parties.at(a.at(0));
  brenik::ServiceCipher cipher(brenik::ProtocolStores::of(p.store), trust_roots,
                               address(a.at(0), static_cast<std::uint32_t>(std::stoul(a.at(1)))));
  auto bytes = unhex(a.at(2));
  auto envelope = platform::proto::decode<brenik::proto::Envelope>(bytes);
  if (!envelope) return "error envelope: " + envelope.error().text();
  auto opened = run(cipher.open_envelope(std::move(*envelope)));
  if (!opened) return "error " + opened.error().text();
  // Two layers: a failed result was answered above, while a successful but empty one means the
  // envelope yielded no content to report.
  if (!*opened) return "none";
  const auto& m = (*opened)->metadata;
  const auto& body = (*opened)->body;
  // Encodes whichever message type the variant holds, so the script compares what was parsed, not
  // the bytes that arrived.
  std::string encoded = std::visit([](const auto& message) { return hex(platform::proto::encode(message)); }, body);
  auto ms = [](brenik::UtcMillis t) { return std::to_string(t.time_since_epoch().count()); };
  return "ok " + m.sender.text() + " " + std::to_string(m.sender_device) + " " + m.destination.text() + " " +
         ms(m.timestamp) + " " + ms(m.server_timestamp) + " " + (m.needs_receipt ? "1" : "0") + " " +
         (m.unidentified_sender ? "1" : "0") + " " + (m.was_plaintext ? "1" : "0") + " " +
         (m.server_guid ? brenik::uuid_text(*m.server_guid) : "-") + " " +
         (m.pni_verified ? brenik::uuid_text(*m.pni_verified) : "-") + " " + std::to_string(body.index()) + " " +
         encoded;
}

std::string session(const Args& a) {
  auto record = run(parties.at(a.at(0)).store->load_session(address(a.at(1), std::stoul(a.at(2)))));
  if (!record) return error(record.error());
  return *record ? hex((*record)->serialize()) : "-";
}

std::string sender_key(const Args& a) {
  sig::DistributionId id{};
  auto bytes = unhex(a.at(3));
  // Copies at most 16 bytes and never more than were given. A 4-byte id fills the first 4 and
  // leaves the other 12 zero; anything past 16 is ignored.
  std::copy_n(bytes.begin(), std::min<std::size_t>(16, bytes.size()), id.begin());
  auto record = run(parties.at(a.at(0)).store->load_sender_key(address(a.at(1), std::stoul(a.at(2))), id));
  if (!record) return error(record.error());
  // Reports only whether a record exists; the record itself is not sent.
  return *record ? "1" : "0";
}

// Stores the key for the exact name and device given, so other devices of that name need their own
// request.
std::string set_identity(const Args& a) {
  auto key = sig::IdentityKey::deserialize(unhex(a.at(3)));
  if (!key) return error(key.error());
  auto saved = run(parties.at(a.at(0)).store->save_identity(address(a.at(1), std::stoul(a.at(2))), *key));
  return saved ? "ok" : error(saved.error());
}

// Turns exceptions from missing arguments, bad numbers, unknown parties or `run` into an answer
// line, so one bad request doesn't end the process and lose all parties.
interop::Handler guarded(std::string (*f)(const Args&)) {
  return [f](const Args& a) -> std::string {
    try {
      return f(a);
    } catch (const std::exception& e) {
      return std::string("error exception: ") + e.what();
    }
  };
}

}  // namespace

int main() {
  return interop::run_line_tool({{"party", guarded(party)},
                                 {"bundle", guarded(bundle)},
                                 {"process-bundle", guarded(process_bundle)},
                                 {"encrypt", guarded(encrypt)},
                                 {"trust", guarded(trust)},
                                 {"open", guarded(open)},
                                 {"session", guarded(session)},
                                 {"sender-key", guarded(sender_key)},
                                 {"set-identity", guarded(set_identity)}});
}
