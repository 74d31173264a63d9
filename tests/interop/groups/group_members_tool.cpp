// Our side of the group-member interop checks: one request per line (see line_tool.hpp),
// answered with hex results or "error <text>".
#include <cstring>

#include "platform/signal/zkgroup/group_params.hpp"
#include "platform/signal/zkgroup/profile_key_presentation.hpp"
#include "service/groups/group_state.hpp"
#include "tests/interop/tool/line_tool.hpp"

using interop::Args;
using interop::hex;
using interop::unhex;
namespace zk = platform::signal::zkgroup;

namespace {

// A fresh group from 32 random bytes: its master key.
std::string new_group(const Args& a) {
  auto randomness = unhex(a.at(0));
  return hex(zk::GroupSecretParams::generate(randomness).master_key());
}

// The version and the two ciphertexts (with their version byte) a presentation carries.
std::string read_presentation(const Args& a) {
  auto p = zk::ProfileKeyCredentialPresentation::deserialize(unhex(a.at(0)));
  if (!p) return "error " + p.error().text();
  return std::to_string(p->version) + " " + hex(p->uuid_ciphertext.serialize()) + " " +
         hex(p->profile_key_ciphertext.serialize());
}

// One member entry of a group (master key, user id, profile key, presentation): its ACI and
// profile key, or the group decryption error's text.
std::string member(const Args& a) {
  auto mk = unhex(a.at(0));
  if (mk.size() != 32) return "error master key";
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), mk.data(), 32);
  const auto params = zk::GroupSecretParams::derive_from_master_key(key);
  auto r = brenik::group_member_decrypt(params, unhex(a.at(1)), unhex(a.at(2)), unhex(a.at(3)));
  if (!r) return "error " + r.error().text();
  return hex(r->aci) + " " + hex(r->profile_key);
}

}  // namespace

int main() {
  return interop::run_line_tool({
      {"new_group", new_group},
      {"read_presentation", read_presentation},
      {"member", member},
  });
}
