// The C++ side of the sealed-sender and sender-key interop case: the session tool's parties and
// requests (session/session_tool.cpp, whose handlers this tool reuses), plus:
//
//   server-cert <key id> <server public key> <trust root private key>          -> <certificate>
//   sender-cert <uuid> <e164 or -> <device> <identity key> <expires> <server certificate>
//        <server private key>                                                   -> <certificate>
//   cert-validate <sender certificate> <time> <root> [<root> ...]               -> 1 | 0
//   cert-read <sender certificate>         -> <uuid> <e164 or -> <device> <identity key> <expires>
//   skdm-create <party> <sender name> <sender device> <distribution id>         -> <message>
//   skdm-process <party> <sender name> <sender device> <message>                -> ok
//   group-encrypt <party> <sender name> <sender device> <distribution id> <plaintext> -> <message>
//   group-decrypt <party> <sender name> <sender device> <message>               -> ok <plaintext>
//   sender-key <party> <sender name> <sender device> <distribution id>          -> <record or ->
//   set-sender-key <party> <sender name> <sender device> <distribution id> <record or -> -> ok
//   usmc <type> <sender certificate> <contents> <hint> <group id or ->          -> <content>
//   seal-v1 <party> <recipient identity key> <content>                          -> <sealed>
//   seal-session <party> <peer> <plaintext> <sender certificate> <now ms>       -> <type> <sealed>
//        (encrypts for the peer's session, then seals for the peer's stored identity)
//   seal-v2 <party> <content> <destination> [<destination> ...]                 -> <sent form>
//        (destinations "<name>.<device>"; excluded ones "-<service id>")
//   unseal <party> <sealed>       -> ok <type> <hint> <group id or -> <certificate> <contents>
//   sealed-decrypt <party> <local name> <local device> <time> <local e164 or -> <sealed> <root>...
//        -> ok <uuid> <e164 or -> <device> <plaintext> | error <text>
// Failures answer "error <the library's message>".

#define main session_tool_main
#include "tests/interop/session/session_tool.cpp"
#undef main

#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/sender_keys.hpp"

namespace {

sig::ProtocolAddress address_of(const std::string& name, const std::string& device) {
  return {name, *sig::DeviceId::create(static_cast<std::uint32_t>(std::stoul(device)))};
}

sig::DistributionId distribution(const std::string& text) {
  auto bytes = unhex(text);
  sig::DistributionId id{};
  if (bytes.size() != id.size()) throw std::invalid_argument("distribution id");
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

std::string server_cert(const Args& a) {
  auto key = sig::PublicKey::deserialize(unhex(a.at(1)));
  auto root = sig::PrivateKey::deserialize(unhex(a.at(2)));
  if (!key) return error(key.error());
  if (!root) return error(root.error());
  return hex(sig::ServerCertificate::create(static_cast<std::uint32_t>(std::stoul(a.at(0))), *key, *root).serialized());
}

std::string sender_cert(const Args& a) {
  auto key = sig::PublicKey::deserialize(unhex(a.at(3)));
  auto server = sig::ServerCertificate::deserialize(unhex(a.at(5)));
  auto server_key = sig::PrivateKey::deserialize(unhex(a.at(6)));
  if (!key) return error(key.error());
  if (!server) return error(server.error());
  if (!server_key) return error(server_key.error());
  std::optional<std::string> e164;
  if (a.at(1) != "-") e164 = a.at(1);
  auto device = sig::DeviceId::create(static_cast<std::uint32_t>(std::stoul(a.at(2))));
  if (!device) return "error " + device.error().text();
  return hex(sig::SenderCertificate::create(a.at(0), e164, *key, *device, std::stoull(a.at(4)), *server, *server_key)
                 .serialized());
}

std::vector<sig::PublicKey> roots_from(const Args& a, std::size_t first) {
  std::vector<sig::PublicKey> roots;
  for (std::size_t i = first; i < a.size(); ++i) {
    auto k = sig::PublicKey::deserialize(unhex(a[i]));
    if (!k) throw std::invalid_argument("trust root");
    roots.push_back(*k);
  }
  return roots;
}

std::string cert_validate(const Args& a) {
  auto c = sig::SenderCertificate::deserialize(unhex(a.at(0)));
  if (!c) return error(c.error());
  auto valid = c->validate(roots_from(a, 2), std::stoull(a.at(1)));
  if (!valid) return error(valid.error());
  return *valid ? "1" : "0";
}

std::string cert_read(const Args& a) {
  auto c = sig::SenderCertificate::deserialize(unhex(a.at(0)));
  if (!c) return error(c.error());
  return c->sender_uuid() + " " + c->sender_e164().value_or("-") + " " + std::to_string(c->sender_device().value()) +
         " " + hex(c->identity_key().serialize()) + " " + std::to_string(c->expiration());
}

std::string skdm_create(const Args& a) {
  auto m = run(sig::create_sender_key_distribution_message(address_of(a.at(1), a.at(2)), distribution(a.at(3)),
                                                           *parties.at(a.at(0)).store));
  return m ? hex(m->serialized()) : error(m.error());
}

std::string skdm_process(const Args& a) {
  auto m = sig::SenderKeyDistributionMessage::deserialize(unhex(a.at(3)));
  if (!m) return error(m.error());
  return ok_or(
      run(sig::process_sender_key_distribution_message(address_of(a.at(1), a.at(2)), *m, *parties.at(a.at(0)).store)));
}

std::string group_encrypt(const Args& a) {
  auto m = run(sig::group_encrypt(address_of(a.at(1), a.at(2)), distribution(a.at(3)), unhex(a.at(4)),
                                  *parties.at(a.at(0)).store));
  return m ? hex(*m) : error(m.error());
}

std::string group_decrypt(const Args& a) {
  auto p = run(sig::group_decrypt(unhex(a.at(3)), address_of(a.at(1), a.at(2)), *parties.at(a.at(0)).store));
  return p ? "ok " + hex(*p) : error(p.error());
}

std::string sender_key(const Args& a) {
  auto r = run(parties.at(a.at(0)).store->load_sender_key(address_of(a.at(1), a.at(2)), distribution(a.at(3))));
  if (!r) return error(r.error());
  return *r ? hex((*r)->serialize()) : "-";
}

std::string set_sender_key(const Args& a) {
  auto record = sig::SenderKeyRecord::deserialize(unhex(a.at(4)));
  if (!record) return error(record.error());
  return ok_or(
      run(parties.at(a.at(0)).store->store_sender_key(address_of(a.at(1), a.at(2)), distribution(a.at(3)), *record)));
}

std::string usmc(const Args& a) {
  auto c = sig::SenderCertificate::deserialize(unhex(a.at(1)));
  if (!c) return error(c.error());
  auto type = static_cast<sig::CiphertextMessageType>(std::stoul(a.at(0)));
  return hex(sig::UnidentifiedSenderMessageContent::create(
                 type, *c, unhex(a.at(2)), static_cast<std::uint32_t>(std::stoul(a.at(3))), unhex(a.at(4)))
                 .serialized());
}

std::string seal_v1(const Args& a) {
  auto identity = run(parties.at(a.at(0)).store->get_identity_key_pair());
  auto recipient = sig::IdentityKey::deserialize(unhex(a.at(1)));
  auto content = sig::UnidentifiedSenderMessageContent::deserialize(unhex(a.at(2)));
  if (!recipient) return error(recipient.error());
  if (!content) return error(content.error());
  auto sealed = sig::sealed_sender_encrypt_v1(*recipient, *content, *identity);
  return sealed ? hex(*sealed) : error(sealed.error());
}

std::string seal_session(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto cert = sig::SenderCertificate::deserialize(unhex(a.at(3)));
  if (!cert) return error(cert.error());
  auto m = run(sig::message_encrypt(unhex(a.at(2)), address(a.at(1)), *p.store, *p.store, at(a.at(4))));
  if (!m) return error(m.error());
  auto content =
      sig::UnidentifiedSenderMessageContent::create(m->type, *cert, m->serialized, sig::content_hint::kDefault, {});
  auto sealed = run(sig::sealed_sender_encrypt(address(a.at(1)), content, *p.store));
  if (!sealed) return error(sealed.error());
  return std::to_string(static_cast<int>(m->type)) + " " + hex(*sealed);
}

std::string seal_v2(const Args& a) {
  Party& p = parties.at(a.at(0));
  auto content = sig::UnidentifiedSenderMessageContent::deserialize(unhex(a.at(1)));
  if (!content) return error(content.error());
  std::vector<sig::ProtocolAddress> destinations;
  std::vector<sig::ServiceIdBinary> excluded;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (a[i].starts_with("-")) {
      auto id = sig::parse_service_id(a[i].substr(1));
      if (!id) return "error bad excluded service id";
      excluded.push_back(*id);
      continue;
    }
    const auto dot = a[i].rfind('.');
    destinations.push_back(address_of(a[i].substr(0, dot), a[i].substr(dot + 1)));
  }
  auto sent = run(sig::sealed_sender_multi_recipient_encrypt(destinations, excluded, *content, *p.store, *p.store));
  return sent ? hex(*sent) : error(sent.error());
}

std::string unseal(const Args& a) {
  auto identity = run(parties.at(a.at(0)).store->get_identity_key_pair());
  auto content = sig::sealed_sender_decrypt_to_usmc(unhex(a.at(1)), *identity);
  if (!content) return error(content.error());
  return "ok " + std::to_string(static_cast<int>(content->message_type())) + " " +
         std::to_string(content->content_hint()) + " " + hex(content->group_id().value_or(sig::Bytes{})) + " " +
         hex(content->sender().serialized()) + " " + hex(content->contents());
}

std::string sealed_decrypt(const Args& a) {
  Party& p = parties.at(a.at(0));
  std::optional<std::string> e164;
  if (a.at(4) != "-") e164 = a.at(4);
  const auto roots = roots_from(a, 6);
  const auto message = unhex(a.at(5));
  auto r = run(sig::sealed_sender_decrypt(message, roots, std::stoull(a.at(3)), e164, address_of(a.at(1), a.at(2)),
                                          *p.store, *p.store, *p.store, *p.store, *p.store, *p.store));
  if (!r) return "error " + r.error().text();
  return "ok " + r->sender_uuid + " " + r->sender_e164.value_or("-") + " " + std::to_string(r->sender_device.value()) +
         " " + hex(r->plaintext);
}

}  // namespace

int main() {
  std::cout << std::unitbuf;
  return interop::run_line_tool({{"party", guarded(party)},
                                 {"bundle", guarded(bundle)},
                                 {"process-bundle", guarded(process_bundle)},
                                 {"encrypt", guarded(encrypt)},
                                 {"decrypt", guarded(decrypt)},
                                 {"session", guarded(session)},
                                 {"server-cert", guarded(server_cert)},
                                 {"sender-cert", guarded(sender_cert)},
                                 {"cert-validate", guarded(cert_validate)},
                                 {"cert-read", guarded(cert_read)},
                                 {"skdm-create", guarded(skdm_create)},
                                 {"skdm-process", guarded(skdm_process)},
                                 {"group-encrypt", guarded(group_encrypt)},
                                 {"group-decrypt", guarded(group_decrypt)},
                                 {"sender-key", guarded(sender_key)},
                                 {"set-sender-key", guarded(set_sender_key)},
                                 {"usmc", guarded(usmc)},
                                 {"seal-v1", guarded(seal_v1)},
                                 {"seal-session", guarded(seal_session)},
                                 {"seal-v2", guarded(seal_v2)},
                                 {"unseal", guarded(unseal)},
                                 {"sealed-decrypt", guarded(sealed_decrypt)}});
}
