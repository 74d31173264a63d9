// The C++ side of the client-store persistence case: named parties whose protocol state lives in
// their own quarnet.db (the client store's ACI protocol store), which can be closed and opened
// again between any two requests (line protocol of tests/interop/tool/line_tool.hpp; a party's
// peer is always device 1 of the peer's name).
//
//   party <name> <registration id>                      -> <identity key>
//   bundle <name> <with one-time pre-key: 0|1>          -> as the session tool's bundle
//   process-bundle <name> <peer> <ten bundle fields> <now ms> -> ok
//   encrypt <name> <peer> <plaintext> <now ms>          -> <message type> <envelope type> <message>
//   decrypt <name> <peer> <message type> <message>      -> ok <plaintext>
//   reopen <name>                                       -> ok: the database closed and opened again
// Failures answer "error <message>".

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>

#include "client-store/protocol_store.hpp"
#include "platform/signal/session.hpp"
#include "tests/interop/tool/line_tool.hpp"

namespace sig = platform::signal;
using interop::Args;
using interop::hex;
using interop::unhex;

namespace {

// Blocks until one coroutine has finished, using an io_context made for this call, so handlers can
// stay plain functions. The value travels through an optional, which spares T a default
// constructor but rules out void; tasks with nothing to return yield a Result<void> instead.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  // The coroutine uses the captures through this closure, so body must stay alive until io.run()
  // returns. Spawning a temporary lambda here would leave the coroutine with dangling references.
  auto body = [&result, &task]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    // Rethrowing inside the completion handler carries the task's exception out of io.run() to the
    // caller, so the empty optional below is not read.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

struct Party {
  std::filesystem::path dir;
  quarnet::ClientStore store;
  std::unique_ptr<quarnet::ClientProtocolStore> protocol;
  // One counter serves one-time, signed and Kyber pre-keys. A first bundle with a one-time key
  // uses 1, 2 and 3, and a next one without uses 4 and 5. It lives in memory and survives reopen,
  // so new ids do not overwrite keys already in the database.
  std::uint32_t next_id = 1;
};
// Looked up with at() by the handlers that need an existing party, so an unknown name throws and
// guarded turns it into an error answer.
std::map<std::string, Party> parties;

std::string error(const sig::SignalError& e) { return "error " + e.text(); }
// The device number has to agree with the device_id that process_bundle puts in the bundle.
sig::ProtocolAddress address(const std::string& name) { return {name, *sig::DeviceId::create(1)}; }
// Time comes from the request in milliseconds, not from the system clock, so the requester decides
// what "now" is.
sig::SessionClock::time_point at(const std::string& ms) {
  return sig::SessionClock::time_point(std::chrono::milliseconds(std::stoll(ms)));
}
std::string ok_or(const sig::Result<void>& r) { return r ? "ok" : error(r.error()); }

// Shared by party and reopen, and needs p.dir set beforehand. The path is the same each time,
// which is how reopen finds the earlier data. The protocol store is built last because it is
// constructed from the newly assigned p.store.
std::string open_store(Party& p) {
  auto opened = run(quarnet::ClientStore::open(p.dir / "quarnet.db"));
  if (!opened) return "error " + opened.error().text();
  p.store = std::move(*opened);
  p.protocol = std::make_unique<quarnet::ClientProtocolStore>(p.store, quarnet::StoreIdentity::Aci);
  return "ok";
}

std::string party(const Args& a) {
  Party p;
  // mkdtemp replaces the six X characters in place, so the pattern must be a writable string and
  // not a literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "quarnet-interop-XXXXXX").string();
  p.dir = ::mkdtemp(pattern.data());
  if (auto opened = open_store(p); opened != "ok") return opened;
  auto identity = sig::IdentityKeyPair::generate();
  quarnet::RegistrationData registration;
  registration.registration_id = static_cast<std::uint32_t>(std::stoul(a.at(1)));
  // Derived from the first id so that the two differ: 5 gives 6.
  registration.pni_registration_id = registration.registration_id + 1;
  if (auto saved = run(p.store.save_registration(registration)); !saved) return "error " + saved.error().text();
  // The pair is written directly into the kv table, and bundle later reads it back through
  // get_identity_key_pair. The job owns its copy of the bytes, so it does not depend on locals of
  // this function.
  auto job = [bytes = identity.serialize()](platform::sqlite::Connection& connection) {
    auto statement = connection.prepare("INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)");
    if (!statement) return false;
    (**statement).bind(1, "identity_keypair_aci").bind(2, std::span<const std::uint8_t>(bytes));
    return (**statement).run().has_value();
  };
  if (!run(p.store.run(std::move(job)))) return "error cannot store the identity key pair";
  std::string answer = hex(identity.identity_key().serialize());
  // Reached after every step has succeeded, so a failed request adds no party to the map.
  parties[a.at(0)] = std::move(p);
  return answer;
}

std::string bundle(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto& store = *p.protocol;
  auto identity = run(store.get_identity_key_pair());
  if (!identity) return error(identity.error());
  auto registration_id = run(store.get_local_registration_id());
  if (!registration_id) return error(registration_id.error());
  const auto& id_key = identity->private_key();
  // Two placeholders stand in for the missing id and key, which keeps the bundle at ten fields;
  // process_bundle tests the first one for "-".
  std::string opk = "- -";
  if (a.at(1) == "1") {
    const std::uint32_t id = p.next_id++;
    auto pair = sig::KeyPair::generate();
    // The private half is stored before the public half is handed out, so a message that uses this
    // key can be decrypted, even after a reopen.
    if (auto saved = run(store.save_pre_key(id, sig::PreKeyRecord(id, pair))); !saved) return error(saved.error());
    opk = std::to_string(id) + " " + hex(pair.public_key.serialize());
  }
  const std::uint32_t signed_id = p.next_id++;
  auto signed_pair = sig::KeyPair::generate();
  // Signed with the identity key stored by party, whose public half goes out in the same bundle.
  auto signed_sig = id_key.calculate_signature(signed_pair.public_key.serialize());
  if (auto saved =
          run(store.save_signed_pre_key(signed_id, sig::SignedPreKeyRecord(signed_id, 1, signed_pair, signed_sig)));
      !saved) {
    return error(saved.error());
  }
  const std::uint32_t kyber_id = p.next_id++;
  auto kyber_pair = *sig::KemKeyPair::generate();
  auto kyber_sig = id_key.calculate_signature(kyber_pair.public_key().serialize());
  if (auto saved = run(store.save_kyber_pre_key(kyber_id, sig::KyberPreKeyRecord(kyber_id, 1, kyber_pair, kyber_sig)));
      !saved) {
    return error(saved.error());
  }
  return std::to_string(*registration_id) + " " + opk + " " + std::to_string(signed_id) + " " +
         hex(signed_pair.public_key.serialize()) + " " + hex(signed_sig) + " " +
         hex(identity->identity_key().serialize()) + " " + std::to_string(kyber_id) + " " +
         hex(kyber_pair.public_key().serialize()) + " " + hex(kyber_sig);
}

// Fields 2 to 11 are the answer of bundle in its own order: registration id, one-time id and key,
// signed id, key and signature, identity, then Kyber id, key and signature. Field 12 is the time.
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
  // With "-" here, field 4 is not decoded and pre_key stays empty.
  if (a.at(3) != "-") {
    auto key = sig::PublicKey::deserialize(unhex(a.at(4)));
    if (!key) return error(key.error());
    b.pre_key = sig::PreKeyBundle::OneTimePreKey{static_cast<std::uint32_t>(std::stoul(a.at(3))), *key};
  }
  return ok_or(run(sig::process_prekey_bundle(b, address(a.at(1)), *p.protocol, *p.protocol, at(a.at(12)))));
}

std::string encrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto plaintext = unhex(a.at(2));
  auto m = run(sig::message_encrypt(plaintext, address(a.at(1)), *p.protocol, *p.protocol, at(a.at(3))));
  if (!m) return error(m.error());
  // The first number is the one decrypt expects as its message type; the envelope type is a
  // separate value.
  return std::to_string(static_cast<int>(m->type)) + " " + std::to_string(m->envelope_type()) + " " +
         hex(m->serialized);
}

std::string decrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto& s = *p.protocol;
  auto bytes = unhex(a.at(3));
  sig::Result<sig::Bytes> plaintext;
  // Type "3" selects the pre-key message, and any other value is parsed as a SignalMessage. A
  // pre-key message can start a session, so its call also needs the stores holding the keys that
  // bundle saved. One object fills all these roles.
  if (a.at(2) == "3") {
    auto m = sig::PreKeySignalMessage::deserialize(bytes);
    if (!m) return error(m.error());
    plaintext = run(sig::message_decrypt_prekey(*m, address(a.at(1)), s, s, s, s, s));
  } else {
    auto m = sig::SignalMessage::deserialize(bytes);
    if (!m) return error(m.error());
    plaintext = run(sig::message_decrypt_signal(*m, address(a.at(1)), s, s));
  }
  if (!plaintext) return error(plaintext.error());
  return "ok " + hex(*plaintext);
}

// The protocol store is released before the database it was built on is closed. Directory and id
// counter stay in the Party, so the same file is opened again.
std::string reopen(const Args& a) {
  Party& p = parties.at(a.at(0));
  p.protocol.reset();
  if (auto closed = run(p.store.close()); !closed) return "error " + closed.error().text();
  return open_store(p);
}

// Turns exceptions from a handler, such as an unknown party, a malformed number or one rethrown by
// run, into an answer line, so one bad request does not end the process and lose the other
// parties. The handler is captured by value because the returned function outlives this call.
interop::Handler guarded(interop::Handler h) {
  return [h](const Args& a) -> std::string {
    try {
      return h(a);
    } catch (const std::exception& e) {
      return std::string("error bad-request ") + e.what();
    }
  };
}

}  // namespace

int main() {
  // Flushes after each write to std::cout. On a pipe, an answer could otherwise sit in the buffer
  // while the requester waits for it.
  std::cout << std::unitbuf;
  int status = interop::run_line_tool({{"party", guarded(party)},
                                       {"bundle", guarded(bundle)},
                                       {"process-bundle", guarded(process_bundle)},
                                       {"encrypt", guarded(encrypt)},
                                       {"decrypt", guarded(decrypt)},
                                       {"reopen", guarded(reopen)}});
  // Databases are closed before their directories are deleted. The error_code overload keeps a
  // failed removal from throwing, so the exit status remains that of the line tool.
  for (auto& [name, p] : parties) {
    p.protocol.reset();
    run(p.store.close());
    std::error_code ignored;
    std::filesystem::remove_all(p.dir, ignored);
  }
  return status;
}
