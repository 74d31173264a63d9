// Our side of the platform/signal interop checks: one request per line (see line_tool.hpp),
// answered with hex results, "1"/"0" for checks, or "error <text>".
#include <cstdlib>

#include "platform/signal/aes_gcm_siv.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/kyber_pre_key_record.hpp"
#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/sender_key_record.hpp"
#include "platform/signal/session_record.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/signal/spqr/ratchet.hpp"
#include "platform/signal/signed_pre_key_record.hpp"
#include "tests/interop/tool/line_tool.hpp"

using namespace platform::signal;
using interop::Args;
using interop::hex;
using interop::unhex;

namespace {

// Library failures become an ordinary answer line here, so a handler can return early with the
// reason in place of a result.
std::string error(const SignalError& e) { return "error " + e.text(); }

// Ends the recursion of the variadic overload below and adds no trailing space. It has to be
// declared first: the arguments are std::string, so argument-dependent lookup searches namespace
// std and would not find a later overload in this namespace.
template <typename T>
std::string join(const T& first) {
  return first;
}
template <typename T, typename... Rest>
std::string join(const T& first, const Rest&... rest) {
  // The explicit std::string lets a string literal come first, as in session_roundtrip, where
  // adding " " to a char array would not compile. join("1", "2", "ab") gives "1 2 ab".
  return std::string(first) + " " + join(rest...);
}

std::string sign(const Args& a) {
  auto key = PrivateKey::deserialize(unhex(a.at(0)));
  if (!key) return error(key.error());
  return hex(key->calculate_signature(unhex(a.at(1))));
}

// A key that cannot be parsed answers "error ...", while a signature that does not match answers
// "0", so the two outcomes stay distinct for the requester.
std::string verify(const Args& a) {
  auto key = PublicKey::deserialize(unhex(a.at(0)));
  if (!key) return error(key.error());
  return key->verify_signature(unhex(a.at(1)), unhex(a.at(2))) ? "1" : "0";
}

std::string keypair(const Args&) {
  auto pair = KeyPair::generate();
  return join(hex(pair.private_key.serialize()), hex(pair.public_key.serialize()));
}

std::string public_of(const Args& a) {
  auto key = PrivateKey::deserialize(unhex(a.at(0)));
  if (!key) return error(key.error());
  return hex(key->public_key().serialize());
}

// Both keys are parsed before either is checked. If both are bad, the answer reports the private
// key's error.
std::string agree(const Args& a) {
  auto priv = PrivateKey::deserialize(unhex(a.at(0)));
  auto pub = PublicKey::deserialize(unhex(a.at(1)));
  if (!priv) return error(priv.error());
  if (!pub) return error(pub.error());
  auto shared = priv->calculate_agreement(*pub);
  if (!shared) return error(shared.error());
  return hex(*shared);
}

// Answers with the parsed key written out again rather than with the input, so the reply shows
// what the parser kept.
std::string public_key_parse(const Args& a) {
  auto key = PublicKey::deserialize(unhex(a.at(0)));
  if (!key) return error(key.error());
  return hex(key->serialize());
}

std::string identity_parse(const Args& a) {
  auto pair = IdentityKeyPair::deserialize(unhex(a.at(0)));
  if (!pair) return error(pair.error());
  return join(hex(pair->public_key().serialize()), hex(pair->private_key().serialize()), hex(pair->serialize()));
}

std::string identity_new(const Args&) { return hex(IdentityKeyPair::generate().serialize()); }

// The full pair in field 0 signs the public identity in field 1. alternate_verify takes only the
// signer's public identity in field 0, the same field 1, and the signature in field 2.
std::string alternate_sign(const Args& a) {
  auto pair = IdentityKeyPair::deserialize(unhex(a.at(0)));
  auto other = IdentityKey::deserialize(unhex(a.at(1)));
  if (!pair) return error(pair.error());
  if (!other) return error(other.error());
  return hex(pair->sign_alternate_identity(*other));
}

std::string alternate_verify(const Args& a) {
  auto key = IdentityKey::deserialize(unhex(a.at(0)));
  auto other = IdentityKey::deserialize(unhex(a.at(1)));
  if (!key) return error(key.error());
  if (!other) return error(other.error());
  return key->verify_alternate_identity(*other, unhex(a.at(2))) ? "1" : "0";
}

// Fields 0 to 2 mean the same in both directions. The output of siv_seal can therefore go into
// field 3 of siv_open, with the other fields unchanged, to get the input back.
std::string siv(const Args& a, bool seal) {
  auto cipher = Aes256GcmSiv::create(unhex(a.at(0)));
  if (!cipher) return error(cipher.error());
  auto out = seal ? cipher->encrypt(unhex(a.at(3)), unhex(a.at(1)), unhex(a.at(2)))
                  : cipher->decrypt(unhex(a.at(3)), unhex(a.at(1)), unhex(a.at(2)));
  if (!out) return error(out.error());
  return hex(*out);
}

std::string hkdf(const Args& a) {
  // The last field is the output length in decimal, unlike the hex fields before it; std::stoul
  // throws when it holds no number.
  auto out = hkdf_sha256(unhex(a.at(0)), unhex(a.at(1)), unhex(a.at(2)), std::stoul(a.at(3)));
  if (!out) return error(out.error());
  return hex(*out);
}

std::string pre_key_parse(const Args& a) {
  auto record = PreKeyRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  // Getting the key pair out can fail separately from parsing the record, so it needs a check of
  // its own before the dereference.
  auto pair = record->key_pair();
  if (!pair) return error(pair.error());
  return join(std::to_string(record->id()), hex(pair->public_key.serialize()), hex(pair->private_key.serialize()),
              hex(record->serialize()));
}

std::string pre_key_new(const Args& a) {
  // The id must fit in 32 bits, since the cast keeps just the low 32.
  return hex(PreKeyRecord(static_cast<std::uint32_t>(std::stoul(a.at(0))), KeyPair::generate()).serialize());
}

std::string signed_pre_key_parse(const Args& a) {
  auto record = SignedPreKeyRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  auto pair = record->key_pair();
  if (!pair) return error(pair.error());
  return join(std::to_string(record->id()), std::to_string(record->timestamp()), hex(pair->public_key.serialize()),
              hex(pair->private_key.serialize()), hex(record->signature()), hex(record->serialize()));
}

// A signed pre-key as the account makes one: the identity key signs the serialised public key.
std::string signed_pre_key_new(const Args& a) {
  // Request order is id, timestamp, identity pair. The identity is parsed first, so a bad one is
  // reported before the two numbers are read.
  auto identity = IdentityKeyPair::deserialize(unhex(a.at(2)));
  if (!identity) return error(identity.error());
  auto pair = KeyPair::generate();
  auto signature = identity->private_key().calculate_signature(pair.public_key.serialize());
  return hex(SignedPreKeyRecord(static_cast<std::uint32_t>(std::stoul(a.at(0))), std::stoull(a.at(1)), pair, signature)
                 .serialize());
}

std::string kyber_pre_key_parse(const Args& a) {
  auto record = KyberPreKeyRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  auto pair = record->key_pair();
  if (!pair) return error(pair.error());
  return join(std::to_string(record->id()), std::to_string(record->timestamp()), hex(pair->public_key().serialize()),
              hex(pair->secret_key().serialize()), hex(record->signature()), hex(record->serialize()));
}

std::string kyber_pre_key_new(const Args& a) {
  auto identity = IdentityKeyPair::deserialize(unhex(a.at(2)));
  if (!identity) return error(identity.error());
  // Generating a KEM pair returns a result that can hold an error, unlike KeyPair::generate, so it
  // is checked before use.
  auto pair = KemKeyPair::generate();
  if (!pair) return error(pair.error());
  // The identity's own signing key covers the serialised KEM public key, just as it covers the
  // curve key in signed_pre_key_new.
  auto signature = identity->private_key().calculate_signature(pair->public_key().serialize());
  return hex(KyberPreKeyRecord(static_cast<std::uint32_t>(std::stoul(a.at(0))), std::stoull(a.at(1)), *pair, signature)
                 .serialize());
}

std::string sender_key_roundtrip(const Args& a) {
  auto record = SenderKeyRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  return join(std::to_string(record->states().size()), hex(record->serialize()));
}

std::string session_roundtrip(const Args& a) {
  auto record = SessionRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  // A record with no current session and two previous ones answers "0 2 <record>".
  return join(record->current_session() ? "1" : "0", std::to_string(record->previous_sessions().size()),
              hex(record->serialize()));
}

// Decodes every state of a session record, and the post-quantum ratchet's state inside it, and
// writes them all again: the record's bytes come back unchanged when every field is kept.
std::string session_states_roundtrip(const Args& a) {
  auto record = SessionRecord::deserialize(unhex(a.at(0)));
  if (!record) return error(record.error());
  std::string failure;
  // Takes the state's bytes by reference and replaces them with the re-encoded form. On failure it
  // leaves them alone and sets the outer failure string. The loop below does not stop there, so
  // with several bad states the last error is the one reported.
  auto again = [&](Bytes& state_bytes) {
    auto state = SessionState::decode(state_bytes);
    if (!state) {
      failure = error(state.error());
      return;
    }
    // An empty ratchet state is left empty and not decoded, so a session without one keeps its
    // bytes and raises no error.
    if (!state->pq_ratchet_state.empty()) {
      auto pq = spqr::State::decode(state->pq_ratchet_state);
      if (!pq) {
        // The ratchet has its own error type, with text as a plain member, so error() above does
        // not apply.
        failure = "error " + pq.error().text;
        return;
      }
      state->pq_ratchet_state = pq->encode();
    }
    state_bytes = state->encode();
  };
  // These calls must reach the record's own bytes. Working on copies would make the final
  // serialize repeat the old states, and the round trip would prove nothing about them.
  if (record->current_session()) again(*record->current_session());
  for (auto& previous : record->previous_sessions()) again(previous);
  // Checked before serialising, because after a failure the record may hold a mix of rewritten and
  // untouched states.
  if (!failure.empty()) return failure;
  return hex(record->serialize());
}

}  // namespace

// The strings are the request names of the line protocol, so renaming one breaks its callers.
// Handlers keep nothing between requests: whatever a request needs comes in its fields. The two
// lambdas fix the direction flag of siv, because a handler takes the arguments alone.
int main() {
  return interop::run_line_tool({
      {"sign", sign},
      {"verify", verify},
      {"keypair", keypair},
      {"public", public_of},
      {"agree", agree},
      {"public_key_parse", public_key_parse},
      {"identity_parse", identity_parse},
      {"identity_new", identity_new},
      {"alternate_sign", alternate_sign},
      {"alternate_verify", alternate_verify},
      {"siv_seal", [](const Args& a) { return siv(a, true); }},
      {"siv_open", [](const Args& a) { return siv(a, false); }},
      {"hkdf", hkdf},
      {"pre_key_parse", pre_key_parse},
      {"pre_key_new", pre_key_new},
      {"signed_pre_key_parse", signed_pre_key_parse},
      {"signed_pre_key_new", signed_pre_key_new},
      {"kyber_pre_key_parse", kyber_pre_key_parse},
      {"kyber_pre_key_new", kyber_pre_key_new},
      {"sender_key_roundtrip", sender_key_roundtrip},
      {"session_roundtrip", session_roundtrip},
      {"session_states_roundtrip", session_states_roundtrip},
  });
}
