// The C++ side of the session interop case: named parties, each with its own in-memory stores,
// that publish bundles, set up sessions, encrypt and decrypt on request (line protocol of
// tests/interop/tool/line_tool.hpp; a party's peer is always device 1 of the peer's name).
//
//   party <name> <registration id> [<identity private key>] -> <identity key>
//   bundle <name> <with one-time pre-key: 0|1>           -> <registration id> <opk id or -> <opk or ->
//        <signed id> <signed key> <signed signature> <identity key> <kyber id> <kyber key> <kyber signature>
//   process-bundle <name> <peer> <the ten bundle fields above, registration id first> <now ms>  -> ok
//   encrypt <name> <peer> <plaintext> <now ms>          -> <message type> <envelope type> <message>
//   decrypt <name> <peer> <message type> <message>      -> ok <plaintext>
//   session <name> <peer>                               -> <serialised record, or ->
//   set-session <name> <peer> <record>                  -> ok
//   state <name> <peer> <now ms>                        -> <usable 0|1> <version> <remote registration id>
//   has-pre-key <name> <id>                             -> <one-time 0|1> <kyber 0|1>
//   set-identity <name> <peer> <identity key>           -> ok   (stores a different key for the peer)
//   forge <name> <peer> <plaintext> <now ms> <changes>  -> as encrypt: the next message with its
//        post-quantum ratchet bytes changed and a correct MAC; the session is left as it was
//        unless the changes include `commit`. Changes, comma-separated: flip:<n> (byte n flipped),
//        empty (no bytes, classic keys), version:<v> (the version byte), chunk-index:<n> (the
//        chunk claims index n), classic (classic keys whatever the bytes), commit.
//   pq-reencode <post-quantum ratchet state>            -> the state decoded and encoded again by us
//   mlkem-first-half <header> <m>                       -> <ct1> <saved state>: our ML-KEM-768
//        encapsulation's first half for the 64-byte header and the 32-byte randomness m
// Failures answer "error <the library's message>".

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>

#include "platform/signal/aes.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/kem/ml_kem768.hpp"
#include "platform/signal/ratchet_keys.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/spqr/ratchet.hpp"
#include "tests/interop/tool/line_tool.hpp"

namespace sig = platform::signal;
using interop::Args;
using interop::hex;
using interop::unhex;

namespace {

template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*result);
}

struct Party {
  std::unique_ptr<sig::InMemorySignalProtocolStore> store;
  std::uint32_t registration_id = 0;
  std::uint32_t next_id = 1;
};
std::map<std::string, Party> parties;

std::string error(const sig::SignalError& e) { return "error " + e.text(); }

sig::ProtocolAddress address(const std::string& name) { return {name, *sig::DeviceId::create(1)}; }
sig::SessionClock::time_point at(const std::string& ms) {
  return sig::SessionClock::time_point(std::chrono::milliseconds(std::stoll(ms)));
}
std::string ok_or(const sig::Result<void>& r) { return r ? "ok" : error(r.error()); }

std::string party(const Args& a) {
  auto identity = sig::IdentityKeyPair::generate();
  if (a.size() > 2) {
    auto key = sig::PrivateKey::deserialize(unhex(a.at(2)));
    if (!key) return error(key.error());
    identity = sig::IdentityKeyPair(sig::IdentityKey(key->public_key()), *key);
  }
  auto reg = static_cast<std::uint32_t>(std::stoul(a.at(1)));
  parties[a.at(0)] = Party{std::make_unique<sig::InMemorySignalProtocolStore>(identity, reg), reg};
  return hex(identity.identity_key().serialize());
}

std::string bundle(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto identity = *run(p.store->get_identity_key_pair());
  const auto& id_key = identity.private_key();
  std::string opk = "- -";
  if (a.at(1) == "1") {
    const std::uint32_t id = p.next_id++;
    auto pair = sig::KeyPair::generate();
    (void)run(p.store->save_pre_key(id, sig::PreKeyRecord(id, pair)));
    opk = std::to_string(id) + " " + hex(pair.public_key.serialize());
  }
  const std::uint32_t signed_id = p.next_id++;
  auto signed_pair = sig::KeyPair::generate();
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
  if (a.at(3) != "-") {
    auto key = sig::PublicKey::deserialize(unhex(a.at(4)));
    if (!key) return error(key.error());
    b.pre_key = sig::PreKeyBundle::OneTimePreKey{static_cast<std::uint32_t>(std::stoul(a.at(3))), *key};
  }
  return ok_or(run(sig::process_prekey_bundle(b, address(a.at(1)), *p.store, *p.store, at(a.at(12)))));
}

std::string encrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto plaintext = unhex(a.at(2));
  auto m = run(sig::message_encrypt(plaintext, address(a.at(1)), *p.store, *p.store, at(a.at(3))));
  if (!m) return error(m.error());
  return std::to_string(static_cast<int>(m->type)) + " " + std::to_string(m->envelope_type()) + " " +
         hex(m->serialized);
}

std::string decrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto bytes = unhex(a.at(3));
  sig::Result<sig::Bytes> plaintext;
  if (a.at(2) == "3") {
    auto m = sig::PreKeySignalMessage::deserialize(bytes);
    if (!m) return error(m.error());
    plaintext =
        run(sig::message_decrypt_prekey(*m, address(a.at(1)), *p.store, *p.store, *p.store, *p.store, *p.store));
  } else {
    auto m = sig::SignalMessage::deserialize(bytes);
    if (!m) return error(m.error());
    plaintext = run(sig::message_decrypt_signal(*m, address(a.at(1)), *p.store, *p.store));
  }
  if (!plaintext) return error(plaintext.error());
  return "ok " + hex(*plaintext);
}

std::string session(const Args& a) {
  auto record = run(parties.at(a.at(0)).store->load_session(address(a.at(1))));
  if (!record) return error(record.error());
  return *record ? hex((*record)->serialize()) : "-";
}

std::string set_session(const Args& a) {
  auto record = sig::SessionRecord::deserialize(unhex(a.at(2)));
  if (!record) return error(record.error());
  return ok_or(run(parties.at(a.at(0)).store->store_session(address(a.at(1)), *record)));
}

std::string state(const Args& a) {
  auto record = run(parties.at(a.at(0)).store->load_session(address(a.at(1))));
  if (!record || !*record) return "error no session";
  auto usable = sig::has_usable_sender_chain(**record, at(a.at(2)));
  auto version = sig::session_version(**record);
  auto remote = sig::remote_registration_id(**record);
  if (!usable || !version || !remote) return "error bad record";
  return std::string(*usable ? "1" : "0") + " " + std::to_string(*version) + " " + std::to_string(*remote);
}

std::string has_pre_key(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto id = static_cast<std::uint32_t>(std::stoul(a.at(1)));
  return std::string(run(p.store->get_pre_key(id)) ? "1" : "0") + " " +
         (run(p.store->get_kyber_pre_key(id)) ? "1" : "0");
}

std::string set_identity(const Args& a) {
  auto key = sig::IdentityKey::deserialize(unhex(a.at(2)));
  if (!key) return error(key.error());
  auto saved = run(parties.at(a.at(0)).store->save_identity(address(a.at(1)), *key));
  return saved ? "ok" : error(saved.error());
}

std::string forge(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto record = run(p.store->load_session(address(a.at(1))));
  if (!record || !*record) return "error no session";
  auto current = sig::current_session_state(**record);
  if (!current || !*current) return "error no current state";
  sig::SessionState& s = **current;
  const sig::ChainState& chain = *s.sender_chain;
  auto pq = sig::spqr::State::decode(s.pq_ratchet_state);
  if (!pq) return "error " + pq.error().text;
  auto sent = sig::spqr::send(*pq);
  if (!sent) return "error " + sent.error().text;
  sig::Bytes pq_bytes = sent->message;
  sig::Bytes salt(sent->key.begin(), sent->key.end());
  bool commit = false;
  std::istringstream changes(a.at(4));
  for (std::string change; std::getline(changes, change, ',');) {
    if (change.starts_with("flip:")) {
      pq_bytes.at(std::stoul(change.substr(5))) ^= 0x01;
    } else if (change == "empty") {
      pq_bytes.clear();
      salt.clear();
    } else if (change.starts_with("version:")) {
      pq_bytes.at(0) = static_cast<std::uint8_t>(std::stoul(change.substr(8)));
    } else if (change.starts_with("chunk-index:")) {
      auto m = sig::spqr::decode_message(pq_bytes);
      if (!m) return "error " + m.error().text;
      m->chunk_index = static_cast<std::uint16_t>(std::stoul(change.substr(12)));
      pq_bytes = sig::spqr::encode_message(*m);
    } else if (change == "classic") {
      salt.clear();
    } else if (change == "commit") {
      commit = true;
    } else {
      return "error unknown change " + change;
    }
  }
  const sig::Bytes seed = sig::chain_message_seed(chain.chain_key);
  const auto keys = sig::MessageKeys::derive(seed, salt);
  auto ciphertext = sig::aes256_cbc_encrypt(keys.cipher_key, keys.iv, unhex(a.at(2)));
  auto local = s.local_identity_key();
  auto remote = s.remote_identity_key();
  auto ratchet_key = sig::PublicKey::deserialize(chain.ratchet_key);
  if (!ciphertext || !local || !remote || !ratchet_key) return "error bad state";
  auto message = sig::SignalMessage::create(static_cast<std::uint8_t>(s.session_version), keys.mac_key, *ratchet_key,
                                            chain.index, s.previous_counter, *ciphertext, *local, *remote, pq_bytes);
  if (commit) {  // the session moves on as after encrypting
    sig::SessionState next = s;
    next.sender_chain->chain_key = sig::chain_next_key(chain.chain_key);
    next.sender_chain->index += 1;
    next.pq_ratchet_state = pq->encode();
    sig::SessionRecord updated = **record;
    updated.current_session() = next.encode();
    if (!run(p.store->store_session(address(a.at(1)), updated))) return "error store";
  }
  if (const auto& pending = s.pending_pre_key) {
    auto base_key = sig::PublicKey::deserialize(pending->base_key);
    std::optional<sig::KyberPayload> kyber;
    if (const auto& k = s.pending_kyber_pre_key) kyber = sig::KyberPayload{k->pre_key_id, k->ciphertext};
    auto pre_key_message = sig::PreKeySignalMessage::create(
        static_cast<std::uint8_t>(s.session_version), s.local_registration_id, pending->pre_key_id,
        pending->signed_pre_key_id, std::move(kyber), *base_key, *local, std::move(message));
    return "3 3 " + hex(pre_key_message.serialized());
  }
  return "2 1 " + hex(message.serialized());
}

std::string pq_reencode(const Args& a) {
  auto state = sig::spqr::State::decode(unhex(a.at(0)));
  if (!state) return "error " + state.error().text;
  return hex(state->encode());
}

std::string mlkem_first_half(const Args& a) {
  namespace mlkem = platform::signal::kem::ml_kem768;
  const auto header = unhex(a.at(0)), m = unhex(a.at(1));
  if (header.size() != mlkem::header_size || m.size() != mlkem::randomness_size) return "error sizes";
  auto first = mlkem::encapsulate_first_half(std::span<const std::uint8_t, mlkem::header_size>(header.data(), 64),
                                             std::span<const std::uint8_t, mlkem::randomness_size>(m.data(), 32));
  if (!first) return "error " + std::string(platform::signal::kem::error_text(first.error()));
  return hex(first->ct1) + " " + hex(first->state);
}

// Bad requests from the script answer an error line instead of ending the tool.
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
  // The script talks to the tool line by line: every answer must leave at once.
  std::cout << std::unitbuf;
  return interop::run_line_tool({{"party", guarded(party)},
                                 {"bundle", guarded(bundle)},
                                 {"process-bundle", guarded(process_bundle)},
                                 {"encrypt", guarded(encrypt)},
                                 {"decrypt", guarded(decrypt)},
                                 {"session", guarded(session)},
                                 {"set-session", guarded(set_session)},
                                 {"state", guarded(state)},
                                 {"has-pre-key", guarded(has_pre_key)},
                                 {"set-identity", guarded(set_identity)},
                                 {"forge", guarded(forge)},
                                 {"pq-reencode", guarded(pq_reencode)},
                                 {"mlkem-first-half", guarded(mlkem_first_half)}});
}
