/*
 * Plays the network side of a MessageSender, so that a test can send, look at the recorded
 * requests and decrypt what each device got. FakeService::send records a request, runs the hook,
 * then fails, replays a scripted reply or works one out from the registered accounts: key requests
 * reach Account::keys_json, message sends reach device_check. Sent::body turns a recorded request
 * back into messages, and Account::open decrypts one of them. The private halves of a bundle's
 * pre-keys stay in the device's store, so the Account that gave the bundle must also open the
 * copy.
 */
#pragma once
// A fake service for the sender's tests: accounts with devices that hold real keys (their
// pre-key bundles answer GET /v2/keys, and they decrypt what the sender sends them), a queue of
// scripted replies for the message sends, and a record of every request.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "platform/proto/message.hpp"
#include "platform/signal/in_memory_stores.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/session.hpp"
#include "service/config/configuration.hpp"
#include "service/envelope/padding.hpp"
#include "service/http/json.hpp"
#include "service/sender/sender.hpp"
#include "platform/test_support/run.hpp"

namespace brenik::test {

namespace sig = platform::signal;

using platform::test_support::run;

// The bytes count up from seed * 17, modulo 256: seed 1 gives 0x11 to 0x20, seed 2 starts at 0x22.
// Since 17 is odd, two different seeds never share a first byte.
inline Uuid uuid_of(std::uint8_t seed) {
  Uuid u;
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::uint8_t(seed * 17 + i);
  return u;
}

inline std::string b64(std::span<const std::uint8_t> bytes) { return base64_encode(bytes.data(), bytes.size()); }

// One device of a simulated account.
struct Device {
  std::uint8_t id;
  std::uint32_t registration_id;
  std::unique_ptr<sig::InMemorySignalProtocolStore> store;
  // Shared by the three kinds of pre-key, so the first bundle uses ids 1, 2 and 3 and the next one
  // 4, 5 and 6.
  std::uint32_t next_key_id = 1;
};

// A simulated account: one identity, several devices.
struct Account {
  ServiceId id;
  sig::IdentityKeyPair identity = sig::IdentityKeyPair::generate();
  std::map<std::uint8_t, Device> devices{};

  // The device and its store must agree on the registration id, since the bundle announces the
  // first: device 2 gets 1014 in both. An id that already exists keeps its old device, because
  // emplace doesn't overwrite.
  void add_device(std::uint8_t id) {
    Device d{id, 1000u + id * 7u, std::make_unique<sig::InMemorySignalProtocolStore>(identity, 1000u + id * 7u)};
    devices.emplace(id, std::move(d));
  }

  // The reply entry of one device: a fresh one-time, signed and Kyber pre-key.
  std::string bundle_json(Device& d) {
    auto run_ok = [](auto task) { EXPECT_TRUE(run(std::move(task))); };
    const auto& key = identity.private_key();
    auto one = sig::KeyPair::generate();
    std::uint32_t one_id = d.next_key_id++;
    run_ok(d.store->save_pre_key(one_id, sig::PreKeyRecord(one_id, one)));
    auto signed_pair = sig::KeyPair::generate();
    std::uint32_t signed_id = d.next_key_id++;
    // Signed with the account's identity key over the serialized public key, which is what the
    // sending library verifies before it sets up a session; the Kyber key is signed the same way.
    auto signed_sig = key.calculate_signature(signed_pair.public_key.serialize());
    run_ok(d.store->save_signed_pre_key(signed_id, sig::SignedPreKeyRecord(signed_id, 1, signed_pair, signed_sig)));
    auto kyber = *sig::KemKeyPair::generate();
    std::uint32_t kyber_id = d.next_key_id++;
    auto kyber_sig = key.calculate_signature(kyber.public_key().serialize());
    run_ok(d.store->save_kyber_pre_key(kyber_id, sig::KyberPreKeyRecord(kyber_id, 1, kyber, kyber_sig)));
    return fmt::format(
        R"({{"deviceId":{},"registrationId":{},"preKey":{{"keyId":{},"publicKey":"{}"}},"signedPreKey":{{"keyId":{},"publicKey":"{}","signature":"{}"}},"pqPreKey":{{"keyId":{},"publicKey":"{}","signature":"{}"}}}})",
        d.id, d.registration_id, one_id, b64(one.public_key.serialize()), signed_id,
        b64(signed_pair.public_key.serialize()), b64(signed_sig), kyber_id, b64(kyber.public_key().serialize()),
        b64(kyber_sig));
  }

  // GET /v2/keys/<id>/<device or *>.
  std::string keys_json(const std::string& which) {
    // Each call makes new keys for the devices it lists. A device the account doesn't have gives
    // an empty list, not an error.
    std::string entries;
    for (auto& [id, d] : devices) {
      if (which != "*" && which != std::to_string(id)) continue;
      if (!entries.empty()) entries += ',';
      entries += bundle_json(d);
    }
    return fmt::format(R"({{"identityKey":"{}","devices":[{}]}})", b64(identity.identity_key().serialize()), entries);
  }

  // Decrypts one copy sent by `from` (its ACI text and device) into the Content.
  std::optional<proto::Content> open(std::uint8_t device, const OutgoingPushMessage& m, const std::string& from_name,
                                     std::uint8_t from_device) {
    auto& d = devices.at(device);
    auto bytes = *base64_decode(m.content);
    sig::ProtocolAddress from(from_name, *sig::DeviceId::create(from_device));
    // Holds an error only until one of the two branches below sets the real result.
    sig::Result<sig::Bytes> plain = std::unexpected(sig::SignalError::invalid_argument("unset"));
    std::uint32_t type = m.type;
    // Sealed sender wraps an ordinary message, so the outer layer comes off first and the inner
    // bytes and type go on to the branches below. The 3 has to equal kEnvelopePrekeyMessage for an
    // inner pre-key message to be read as one.
    if (type == kEnvelopeUnidentifiedSender) {
      auto usmc = sig::sealed_sender_decrypt_to_usmc(bytes, identity);
      if (!usmc) return std::nullopt;
      bytes = usmc->contents();
      type = usmc->message_type() == sig::CiphertextMessageType::PreKey ? 3 : 1;
    }
    if (type == kEnvelopePrekeyMessage) {
      auto message = sig::PreKeySignalMessage::deserialize(bytes);
      if (!message) return std::nullopt;
      // The one store fills every store role. Decrypting advances the session kept there, so a
      // copy can be opened only once.
      plain = run(sig::message_decrypt_prekey(*message, from, *d.store, *d.store, *d.store, *d.store, *d.store));
    } else {
      auto message = sig::SignalMessage::deserialize(bytes);
      if (!message) return std::nullopt;
      plain = run(sig::message_decrypt_signal(*message, from, *d.store, *d.store));
    }
    // A failed decryption is reported here, where the library's error text is at hand; unreadable
    // bytes, padding or content just return nullopt for the caller to judge.
    if (!plain) {
      ADD_FAILURE() << plain.error().text();
      return std::nullopt;
    }
    // Checks the padded length, so it has to come before the padding is stripped from the copy.
    EXPECT_EQ(plain->size() % 160, 0u);
    std::vector<std::uint8_t> body(plain->begin(), plain->end());
    if (!strip_message_padding(body, std::nullopt)) return std::nullopt;
    auto content = platform::proto::decode<proto::Content>(body);
    if (!content) return std::nullopt;
    return *content;
  }
};

struct Reply {
  std::uint16_t status = 200;
  std::string body = R"({"needsSync":false})";
};

struct Sent {
  SenderSocket socket;
  proto::WebSocketRequestMessage request;
  std::string path() const { return request.path.value_or(""); }
  OutgoingPushMessages body() const;
};

// The fake service.
class FakeService final : public SenderTransport {
 public:
  std::map<std::string, Account*> accounts;  // by service-id text
  std::deque<Reply> message_replies;         // scripted replies to PUT /v1/messages (default 200)
  std::deque<Reply> key_replies;             // scripted replies to GET /v2/keys (default: the bundles)
  // Requests of both kinds in order of arrival, including those that were refused or failed.
  std::vector<Sent> sent;
  // Stays in force for every later request until it is reset.
  std::optional<ServiceError> fail_transport;
  // Runs when a message send arrives, before its reply (what else happens while a send waits).
  std::function<void()> on_message;

  // The sending device, which the service leaves out of its own account's device list.
  ServiceId self;
  std::uint8_t self_device = 1;

  // Keeps a pointer, not a copy: the account must outlive its use here, and devices added or
  // removed later change the answers at once.
  void add(Account& account) { accounts[account.id.text()] = &account; }

  // As the service does: 409 when the copies don't match the recipient's devices.
  Reply device_check(const std::string& name, const proto::WebSocketRequestMessage& request) {
    auto it = accounts.find(name);
    if (it == accounts.end()) return {404, ""};
    std::set<unsigned> expected, given;
    // Both the account and the device must match for a device to be left out, so another account's
    // device 1 is still expected when we are device 1. With devices {1, 2} and a copy for 1 alone,
    // missing becomes "2" and the reply is a 409.
    for (const auto& [id, d] : it->second->devices)
      if (!(it->second->id == self && id == self_device)) expected.insert(id);
    auto parsed = json::parse(std::string(request.body->begin(), request.body->end()));
    for (const auto& m : (*parsed)["messages"]) given.insert(m["destinationDeviceId"].get<unsigned>());
    std::string missing, extra;
    for (auto d : expected)
      if (!given.contains(d)) missing += (missing.empty() ? "" : ",") + std::to_string(d);
    for (auto d : given)
      if (!expected.contains(d)) extra += (extra.empty() ? "" : ",") + std::to_string(d);
    if (missing.empty() && extra.empty()) return {};
    return {409, fmt::format(R"({{"missingDevices":[{}],"extraDevices":[{}]}})", missing, extra)};
  }

  std::vector<Sent> messages() const {
    std::vector<Sent> out;
    for (const auto& s : sent)
      if (s.request.verb == "PUT") out.push_back(s);
    return out;
  }
  std::vector<std::string> key_paths() const {
    std::vector<std::string> out;
    for (const auto& s : sent)
      if (s.request.verb == "GET") out.push_back(s.path());
    return out;
  }

  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send(
      SenderSocket socket, proto::WebSocketRequestMessage request) override {
    sent.push_back({socket, request});
    // Runs before the reply is chosen, so the hook may still change accounts or queue a reply for
    // this very request.
    if (request.verb == "PUT" && on_message) on_message();
    if (fail_transport) co_return std::unexpected(*fail_transport);
    Reply reply;
    const std::string path = request.path.value_or("");
    if (request.verb == "GET" && path.starts_with("/v2/keys/")) {
      if (!key_replies.empty()) {
        reply = key_replies.front();
        key_replies.pop_front();
      } else {
        // 9 is the length of "/v2/keys/"; the last slash then parts the service id from the device
        // number or "*". The 13 further down is the length of "/v1/messages/".
        auto rest = path.substr(9);
        auto slash = rest.rfind('/');
        auto it = accounts.find(rest.substr(0, slash));
        if (it == accounts.end())
          reply = {404, ""};
        else
          reply = {200, it->second->keys_json(rest.substr(slash + 1))};
      }
    } else if (!message_replies.empty()) {
      // A scripted reply replaces the device check, so a queued 200 accepts whatever copies were
      // sent.
      reply = message_replies.front();
      message_replies.pop_front();
    } else if (request.verb == "PUT") {
      reply = device_check(path.substr(13), request);
    }
    WebSocketResponse out;
    out.status = reply.status;
    out.body = platform::proto::Bytes(reply.body.begin(), reply.body.end());
    co_return out;
  }
};

inline OutgoingPushMessages Sent::body() const {
  OutgoingPushMessages out;
  auto parsed = json::parse(std::string(request.body->begin(), request.body->end()));
  EXPECT_TRUE(parsed);
  // The destination is not read back; tests take it from the request's path.
  out.timestamp = (*parsed)["timestamp"].get<std::uint64_t>();
  out.online = (*parsed)["online"].get<bool>();
  for (const auto& m : (*parsed)["messages"])
    out.messages.push_back({m["type"].get<std::uint32_t>(), m["destinationDeviceId"].get<std::uint8_t>(),
                            m["destinationRegistrationId"].get<std::uint32_t>(), m["content"].get<std::string>()});
  return out;
}

}  // namespace brenik::test
