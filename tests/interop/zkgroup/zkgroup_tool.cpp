// Our side of the group-credential interop checks: one request per line (see line_tool.hpp),
// answered with hex results or "error <text>".
#include <cstring>

#include "platform/signal/zkgroup/auth_credential.hpp"
#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/signal/zkgroup/profile_key.hpp"
#include "platform/signal/zkgroup/username.hpp"
#include "tests/interop/tool/line_tool.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;
using interop::Args;
using interop::hex;
using interop::unhex;

namespace {

// Puts a library failure on the answer line behind the word "error", so a refused input is an
// ordinary answer and the loop goes on to the next request.
std::string error(const SignalError& e) { return "error " + e.text(); }

// Decodes hex that must be exactly N bytes. unhex stops at the first bad pair instead of failing,
// so the length is what exposes bad digits: 64 characters with a bad pair at the eleventh place
// give 10 bytes, and fixed<32> returns nullopt.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const std::string& text) {
  auto b = unhex(text);
  // Has to come before the copy, which reads N bytes from b whatever its size.
  if (b.size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

// The tool keeps nothing between requests, so each group operation brings the serialised secret
// params as one of its words and parses them afresh here.
Result<GroupSecretParams> secret_of(const std::string& text) { return GroupSecretParams::deserialize(unhex(text)); }

// Answers two words, the secret params and then the public ones. The first is the form secret_of
// takes back in later requests.
std::string params(const Args& a) {
  auto mk = fixed<32>(a.at(0));
  if (!mk) return "error master key";
  auto s = GroupSecretParams::derive_from_master_key(*mk);
  return hex(s.serialize()) + " " + hex(s.public_params().serialize());
}

std::string enc_sid(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  auto id = ServiceId::from_fixed_width(unhex(a.at(1)));
  if (!id) return error(id.error());
  return hex(s->encrypt_service_id(*id).serialize());
}

// The reverse of enc_sid. Bytes that don't parse as a ciphertext and a ciphertext that doesn't
// decrypt under these params both end in an error answer, from separate checks.
std::string dec_sid(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  auto ct = UuidCiphertext::deserialize(unhex(a.at(1)));
  if (!ct) return error(ct.error());
  auto id = s->decrypt_service_id(*ct);
  if (!id) return error(id.error());
  return hex(id->fixed_width());
}

// The ACI goes into the encryption along with the key, and dec_pk has to be given one again as its
// third word.
std::string enc_pk(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  auto pk = fixed<32>(a.at(1));
  auto aci = fixed<16>(a.at(2));
  if (!pk || !aci) return "error input";
  return hex(s->encrypt_profile_key(*pk, *aci).serialize());
}

std::string dec_pk(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  auto ct = ProfileKeyCiphertext::deserialize(unhex(a.at(1)));
  if (!ct) return error(ct.error());
  auto aci = fixed<16>(a.at(2));
  if (!aci) return "error input";
  auto pk = s->decrypt_profile_key(*ct, *aci);
  if (!pk) return error(pk.error());
  return hex(*pk);
}

std::string enc_blob(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  // The words are passed in swapped order: the request's third is the first argument, its second
  // the second.
  auto blob = s->encrypt_blob(unhex(a.at(2)), unhex(a.at(1)));
  if (!blob) return error(blob.error());
  return hex(*blob);
}

std::string dec_blob(const Args& a) {
  auto s = secret_of(a.at(0));
  if (!s) return error(s.error());
  auto plain = s->decrypt_blob(unhex(a.at(1)));
  if (!plain) return error(plain.error());
  // An empty plaintext comes out as "-", so the answer line is never blank.
  return hex(*plain);
}

// The commitment, the version (hex of its ASCII form) and the access key.
std::string pk_values(const Args& a) {
  auto pk = fixed<32>(a.at(0));
  auto aci = fixed<16>(a.at(1));
  if (!pk || !aci) return "error input";
  auto version = profile_key_version(*pk, *aci);
  return hex(ProfileKeyCommitment::of(*pk, *aci).serialize()) + " " + hex(as_bytes(version)) + " " +
         hex(derive_access_key(*pk));
}

// "0" means the check ran and the signature didn't hold; server params that don't parse give an
// error instead.
std::string verify_sig(const Args& a) {
  auto server = ServerPublicParams::deserialize(unhex(a.at(0)));
  if (!server) return error(server.error());
  return server->verify_signature(unhex(a.at(1)), unhex(a.at(2))) ? "1" : "0";
}

// Receives a day credential: the credential's serialised form.
std::string auth_receive(const Args& a) {
  auto server = ServerPublicParams::deserialize(unhex(a.at(0)));
  if (!server) return error(server.error());
  auto aci = fixed<16>(a.at(1));
  auto pni = fixed<16>(a.at(2));
  if (!aci || !pni) return "error input";
  auto response = AuthCredentialWithPniResponse::deserialize(unhex(a.at(4)));
  if (!response) return error(response.error());
  // The fourth word is the one number in the request: decimal text, not hex.
  auto credential = AuthCredentialWithPni::receive(*server, *aci, *pni, std::stoull(a.at(3)), *response);
  if (!credential) return error(credential.error());
  return hex(credential->serialize());
}

// Takes the credential in the serialised form auth_receive answers with, so the two can be chained
// across requests.
std::string auth_present(const Args& a) {
  auto server = ServerPublicParams::deserialize(unhex(a.at(0)));
  if (!server) return error(server.error());
  auto credential = AuthCredentialWithPni::deserialize(unhex(a.at(1)));
  if (!credential) return error(credential.error());
  auto group = secret_of(a.at(2));
  if (!group) return error(group.error());
  auto presentation = credential->present(*server, *group, unhex(a.at(3)));
  if (!presentation) return error(presentation.error());
  return hex(*presentation);
}

// The username's hash, or "error" and the reason; the text comes in hex.
std::string username_hash(const Args& a) {
  // Hex keeps the text in one piece, since the request line is split at whitespace.
  auto text = unhex(a.at(0));
  auto u = Username::parse(std::string(text.begin(), text.end()));
  // This failure carries its own reason text, so it is put together here and not through error().
  if (!u) return "error " + u.error().reason;
  return hex(u->hash());
}

std::string username_proof(const Args& a) {
  auto text = unhex(a.at(0));
  auto u = Username::parse(std::string(text.begin(), text.end()));
  if (!u) return "error " + u.error().reason;
  return hex(u->proof(unhex(a.at(1))));
}

// Has no error answer: whatever the check refuses is "0".
std::string username_verify(const Args& a) { return verify_username_proof(unhex(a.at(0)), unhex(a.at(1))) ? "1" : "0"; }

}  // namespace

// Each op is spelled like its handler. The map is a temporary, which lives until run_line_tool
// returns at the end of input.
int main() {
  return interop::run_line_tool({
      {"params", params},
      {"enc_sid", enc_sid},
      {"dec_sid", dec_sid},
      {"enc_pk", enc_pk},
      {"dec_pk", dec_pk},
      {"enc_blob", enc_blob},
      {"dec_blob", dec_blob},
      {"pk_values", pk_values},
      {"verify_sig", verify_sig},
      {"auth_receive", auth_receive},
      {"auth_present", auth_present},
      {"username_hash", username_hash},
      {"username_proof", username_proof},
      {"username_verify", username_verify},
  });
}
