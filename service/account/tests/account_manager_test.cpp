// The account manager against a scripted service: key status, the consistency check and its
// digest, and the refresh decisions with what they upload.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client-store/sql.hpp"
#include "platform/log/capture.hpp"
#include "platform/signal/hash.hpp"
#include "service/account/account_manager.hpp"
#include "service/account/tests/test_support.hpp"
#include "service/http/json.hpp"

namespace brenik {
namespace {

namespace signal = platform::signal;
using account_testing::run;
using platform::runtime::Task;

// A service that keeps what was uploaded and checks digests against it, as the real one does.
struct FakeService {
  // Each request is recorded in order before it is routed, the refused ones included, so tests can
  // count them and look them up by position.
  std::vector<WebSocketRequest> requests;
  std::optional<std::uint16_t> status_reply;  // GET /v2/keys answers this status instead
  PreKeyStatus status{50, 50};
  std::optional<std::uint16_t> check_reply;   // POST /v2/keys/check answers this instead
  std::optional<std::uint16_t> upload_reply;  // PUT /v2/keys answers this instead
  // Unset until an upload carries a last-resort key; until then a check is answered 409.
  std::optional<std::array<std::uint8_t, 32>> held_digest;
  std::optional<json::Json> last_upload;

  static WebSocketResponse reply(std::uint16_t status, std::string body = {}) {
    WebSocketResponse r;
    r.status = status;
    if (!body.empty()) r.body = std::vector<std::uint8_t>(body.begin(), body.end());
    return r;
  }
  static signal::Bytes b64(const json::Json& value) { return *base64_decode(value.get<std::string>()); }

  // The preset replies are tested before the body is parsed or stored, so a refused upload leaves
  // last_upload and held_digest as they were. The path is dereferenced without a test, so each
  // request needs one.
  WebSocketResponse handle(const WebSocketRequest& request) {
    requests.push_back(request);
    std::string body = request.body ? std::string(request.body->begin(), request.body->end()) : std::string();
    if (request.verb == "GET" && request.path->starts_with("/v2/keys?identity=")) {
      if (status_reply) return reply(*status_reply);
      return reply(200, fmt::format("{{\"count\":{},\"pqCount\":{}}}", status.count, status.pq_count));
    }
    if (request.verb == "POST" && request.path == "/v2/keys/check") {
      if (check_reply) return reply(*check_reply);
      auto parsed = *json::parse(body);
      auto digest = b64(parsed["digest"]);
      bool same = held_digest && signal::Bytes(held_digest->begin(), held_digest->end()) == digest;
      return reply(same ? 200 : 409);
    }
    if (request.verb == "PUT" && request.path->starts_with("/v2/keys?identity=")) {
      if (upload_reply) return reply(*upload_reply);
      auto parsed = *json::parse(body);
      last_upload = parsed;
      // An upload without a last-resort key has too little to digest, so it leaves the earlier
      // held_digest in place.
      if (parsed.contains("pqLastResortKey")) {
        auto identity = *signal::PublicKey::deserialize(b64(parsed["identityKey"]));
        const auto& spk = parsed["signedPreKey"];
        const auto& lr = parsed["pqLastResortKey"];
        // The digest is rebuilt from the uploaded JSON, not taken from the client's store, so a
        // later check matches only if the keys that travelled are the ones the client digests.
        held_digest = pre_key_check_digest(
            identity, spk["keyId"].get<std::uint32_t>(), *signal::PublicKey::deserialize(b64(spk["publicKey"])),
            lr["keyId"].get<std::uint32_t>(), *signal::KemPublicKey::deserialize(b64(lr["publicKey"])));
      }
      return reply(200, "{}");
    }
    return reply(404);
  }

  AccountManager manager() {
    AccountManager m;
    // The handler captures this, so the service must outlive the manager and must not move.
    // Replies are read at each call, which lets a test change them after the manager exists.
    m.websocket = [this](WebSocketRequest request) -> Task<std::expected<WebSocketResponse, ServiceError>> {
      co_return handle(request);
    };
    return m;
  }
};

// service is declared before manager and so is destroyed after it, which the pointer captured in
// the manager's handler needs.
class AccountManagerTest : public account_testing::StoreTest {
 protected:
  FakeService service;
  AccountManager manager;
  signal::IdentityKeyPair identity = signal::IdentityKeyPair::generate();

  void SetUp() override {
    StoreTest::SetUp();
    manager = service.manager();
  }
  // Writes the identity under the given kv key; tests that refresh keys need it there, while those
  // that only sign with identity directly do not. INSERT OR REPLACE lets a second call overwrite
  // the first.
  void store_identity(const char* key) {
    // The job owns the serialized bytes but only the pointer to the key name, so callers pass
    // string literals.
    auto job = [key, bytes = identity.serialize()](platform::sqlite::Connection& c) {
      return quarnet::sql::execute(c, "INSERT OR REPLACE INTO kv (key, value) VALUES (?, ?)", std::string_view(key),
                                   std::span<const std::uint8_t>(bytes));
    };
    // A failed ASSERT in a helper leaves the helper only; the test that called it goes on, already
    // marked as failed.
    ASSERT_TRUE(run(store->run(std::move(job))));
  }
};

// Builds the digest's input by hand: identity key, signed key id, signed key, last-resort id,
// last-resort key. The ids are eight bytes each, big-endian.
TEST(PreKeyCheck, DigestLayoutAndBody) {
  auto identity = signal::KeyPair::generate().public_key;
  auto signed_key = signal::KeyPair::generate().public_key;
  auto kyber = signal::KemKeyPair::generate()->public_key();
  signal::Bytes input = identity.serialize();
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0, 0, 1}) input.push_back(b);
  auto s = signed_key.serialize();
  input.insert(input.end(), s.begin(), s.end());
  // 16777214 is 0xfffffe, so five zero bytes come before the three that carry the value.
  for (std::uint8_t b : {0, 0, 0, 0, 0, 0xff, 0xff, 0xfe}) input.push_back(b);
  auto k = kyber.serialize();
  input.insert(input.end(), k.begin(), k.end());
  // 33 + 8 + 33 + 8 + 1569 = 1651: two Curve25519 keys with their type byte, two ids, and the
  // Kyber key with its own type byte.
  ASSERT_EQ(input.size(), 1651u);
  auto digest = pre_key_check_digest(identity, 1, signed_key, 16777214, kyber);
  EXPECT_EQ(digest, signal::sha256(input));
  auto body = pre_key_check_json(ServiceIdKind::Pni, digest);
  EXPECT_TRUE(body.starts_with("{\"identityType\":\"PNI\",\"digest\":\"")) << body;
  auto text = (*json::parse(body))["digest"].get<std::string>();
  // 32 digest bytes make 44 Base64 characters, the last of them padding.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
}

// A missing key gives the value false, not an error, and no request is made. The signed key is
// looked for first, so its absence hides the message about the Kyber key.
TEST_F(AccountManagerTest, CheckWithoutKeysSendsNothing) {
  platform::log::LogCapture logged;
  auto result = run(check_pre_keys(manager, *aci, ServiceIdKind::Aci));
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(logged.contains("No signed prekey found"));
  EXPECT_FALSE(logged.contains("No last resort kyber prekey found"));
  EXPECT_TRUE(service.requests.empty());

  // A signed key alone: the Kyber key is missing.
  ASSERT_TRUE(run(aci->save_signed_pre_key(3, *signed_pre_key_record_generate(3, identity.private_key()))));
  // Cleared so that the message from the first check can't satisfy the expectations of the second.
  logged.clear();
  EXPECT_FALSE(*run(check_pre_keys(manager, *aci, ServiceIdKind::Aci)));
  EXPECT_TRUE(logged.contains("No last resort kyber prekey found"));
  EXPECT_TRUE(service.requests.empty());
}

TEST_F(AccountManagerTest, CheckDigestsTheHighestIdsAndMapsTheReply) {
  store_identity("identity_keypair_aci");
  auto nine = *signed_pre_key_record_generate(9, identity.private_key());
  ASSERT_TRUE(run(aci->save_signed_pre_key(9, nine)));
  // Saved after 9, so taking the most recently saved signed key instead of the highest id would
  // fail the test.
  ASSERT_TRUE(run(aci->save_signed_pre_key(5, *signed_pre_key_record_generate(5, identity.private_key()))));
  auto three = *kyber_pre_key_record_generate(3, identity.private_key());
  ASSERT_TRUE(run(aci->save_last_resort_kyber_pre_key(3, three)));
  // A one-time Kyber key with a higher id than the last-resort key. The expected digest still uses
  // 3, so one-time keys must stay out of the choice.
  ASSERT_TRUE(run(aci->save_kyber_pre_key(7, *kyber_pre_key_record_generate(7, identity.private_key()))));
  auto expected = pre_key_check_digest(identity.public_key(), 9, *nine.public_key(), 3, *three.public_key());

  // An empty result means the call must fail with error; where result is set, error is not read
  // and its default has no meaning.
  struct Case {
    std::optional<std::uint16_t> status;
    std::optional<bool> result;
    ServiceErrorKind error = ServiceErrorKind::Http;
  };
  // 409 is the service's way of saying that the digests differ, so it becomes false instead of an
  // error. The success statuses become true and the remaining ones fail.
  const Case cases[] = {{409, false},
                        {200, true},
                        {204, true},
                        {404, std::nullopt, ServiceErrorKind::NotFoundError},
                        {500, std::nullopt, ServiceErrorKind::UnhandledResponseCode}};
  for (const auto& c : cases) {
    service.check_reply = c.status;
    service.requests.clear();
    // The kind only names the identity in the body; the store decides whose keys are digested.
    auto result = run(check_pre_keys(manager, *aci, ServiceIdKind::Pni));
    // Must hold before the first request is read below; it also shows that a failing status is not
    // retried.
    ASSERT_EQ(service.requests.size(), 1u);
    const auto& request = service.requests[0];
    EXPECT_EQ(request.headers, std::vector<std::string>{"content-type:application/json"});
    std::string body(request.body->begin(), request.body->end());
    EXPECT_EQ(body, pre_key_check_json(ServiceIdKind::Pni, expected));
    if (c.result) {
      ASSERT_TRUE(result) << *c.status;
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), c.error);
    }
  }
  // A reply without status counts as success.
  manager.websocket = [](WebSocketRequest) -> Task<std::expected<WebSocketResponse, ServiceError>> {
    co_return WebSocketResponse{};
  };
  EXPECT_TRUE(*run(check_pre_keys(manager, *aci, ServiceIdKind::Aci)));
}

TEST_F(AccountManagerTest, StatusReplies) {
  // Different counts, so that swapping the two fields would be noticed.
  service.status = {7, 8};
  auto status = run(get_pre_key_status(manager, ServiceIdKind::Pni));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->count, 7u);
  EXPECT_EQ(status->pq_count, 8u);
  EXPECT_EQ(service.requests[0].path, "/v2/keys?identity=PNI");
  EXPECT_FALSE(service.requests[0].body);
  // The preset reply replaces the one that carries the counts, so a success status arrives with
  // nothing to parse and must come back as a JSON error.
  service.status_reply = 200;  // no body
  auto empty = run(get_pre_key_status(manager, ServiceIdKind::Aci));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ServiceErrorKind::JsonDecodeError);
}

// Runs three refreshes on the same store and service, each building on the keys and the digest
// that the one before left behind.
TEST_F(AccountManagerTest, FirstStartUploadsAFullBatchAndRechecksOnce) {
  store_identity("identity_keypair_aci");
  // A 401 on the status request is taken as an account without keys and leads to an upload; the
  // last test shows that a 500 ends the call instead.
  service.status_reply = 401;
  platform::log::LogCapture logged;
  auto done = run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(logged.contains("Got Unauthorized when fetching pre-key status. Assuming first installment."));
  EXPECT_TRUE(logged.contains("Last resort pre-keys are not up to date; refreshing."));
  EXPECT_TRUE(logged.contains("Uploading pre-keys: 100 one-time, 100 PQ, 1 PQ last resort"));
  EXPECT_FALSE(logged.contains("ERROR"));
  // Status, upload (the check had nothing to compare, so it sent nothing), and one check after it.
  ASSERT_EQ(service.requests.size(), 3u);
  EXPECT_EQ(service.requests[1].verb, "PUT");
  EXPECT_EQ(service.requests[1].path, "/v2/keys?identity=ACI");
  EXPECT_EQ(service.requests[2].path, "/v2/keys/check");
  const auto& upload = *service.last_upload;
  std::vector<std::string> keys;
  for (auto it = upload.begin(); it != upload.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(upload["preKeys"].size(), 100u);
  EXPECT_EQ(upload["pqPreKeys"].size(), 100u);
  EXPECT_EQ(upload["preKeys"][0].size(), 2u);  // keyId and publicKey only
  // This id comes back in the third run below, where the stored last-resort key is uploaded again
  // and not replaced.
  EXPECT_EQ(upload["pqLastResortKey"]["keyId"], 102);
  EXPECT_EQ(*base64_decode(upload["identityKey"].get<std::string>()), identity.public_key().serialize());
  // The order of the members is checked on the raw text, by comparing the positions at which their
  // names are found.
  std::string body(service.requests[1].body->begin(), service.requests[1].body->end());
  EXPECT_TRUE(body.starts_with("{\"preKeys\":[{\"keyId\":2,\"publicKey\":\"")) << body.substr(0, 80);
  EXPECT_LT(body.find("\"signedPreKey\""), body.find("\"identityKey\""));
  EXPECT_LT(body.find("\"identityKey\""), body.find("\"pqLastResortKey\""));
  EXPECT_LT(body.find("\"pqLastResortKey\""), body.find("\"pqPreKeys\""));

  // Now everything is in step: only the status and the check are asked.
  service.status_reply.reset();
  // Ten of each is the lowest count that still suffices. The check passes because held_digest
  // comes from the upload just made, so no PUT follows.
  service.status = {10, 10};
  service.requests.clear();
  logged.clear();
  ASSERT_TRUE(run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true)));
  EXPECT_EQ(service.requests.size(), 2u);
  EXPECT_TRUE(logged.contains("Available keys sufficient"));
  EXPECT_FALSE(logged.contains("forcing refresh"));

  // Nine left: a refresh without the "sufficient" lines, and the stored last-resort key again.
  service.status = {9, 10};
  service.requests.clear();
  logged.clear();
  ASSERT_TRUE(run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true)));
  EXPECT_EQ(service.requests.size(), 3u);
  EXPECT_FALSE(logged.contains("Available keys sufficient"));
  EXPECT_TRUE(logged.contains("Uploading pre-keys: 100 one-time, 100 PQ, 1 PQ last resort"));
  EXPECT_EQ((*service.last_upload)["pqLastResortKey"]["keyId"], 102);
  // The first batch began at 2 and its 100 keys reach 101, which leaves 102 as the next id. A
  // batch starts one past the next id, hence 103.
  EXPECT_EQ((*service.last_upload)["preKeys"][0]["keyId"], 103);
}

// The counts stay at the default 50, so only the failed check can cause the refresh here.
TEST_F(AccountManagerTest, MismatchRecoversOnceAndNeverLoops) {
  store_identity("identity_keypair_aci");
  // Two stored last-resort keys: the check digests the higher id, and so the upload carries it.
  auto low = *kyber_pre_key_record_generate(40, identity.private_key());
  auto high = *kyber_pre_key_record_generate(41, identity.private_key());
  // The higher id is saved first, so choosing the most recently saved key would give 40 and fail.
  ASSERT_TRUE(run(aci->save_last_resort_kyber_pre_key(41, high)));
  ASSERT_TRUE(run(aci->save_last_resort_kyber_pre_key(40, low)));
  ASSERT_TRUE(run(aci->save_signed_pre_key(1, *signed_pre_key_record_generate(1, identity.private_key()))));
  platform::log::LogCapture logged;
  auto done = run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(logged.contains("More than one last resort key found; only uploading first"));
  EXPECT_EQ((*service.last_upload)["pqLastResortKey"]["keyId"], 41);
  EXPECT_EQ(*run(aci->max_last_resort_kyber_pre_key_id()), 41u);  // no new last-resort key
  EXPECT_FALSE(logged.contains("ERROR"));
  // Status, a check answered 409 because nothing has been uploaded yet, the upload, and a second
  // check that now matches.
  EXPECT_EQ(service.requests.size(), 4u);

  // A service that keeps disagreeing: one refresh, one check after it, an ERROR, and no loop.
  service.check_reply = 409;
  service.requests.clear();
  logged.clear();
  ASSERT_TRUE(run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true)));
  EXPECT_EQ(service.requests.size(), 4u);
  EXPECT_TRUE(logged.contains("ERROR"));
}

// Takes the path without a last-resort key, then makes the upload, the status request and the
// identity lookup fail in turn. The next key id tells after each failure whether a batch was made.
TEST_F(AccountManagerTest, WithoutLastResortKeyAndFailures) {
  store_identity("identity_keypair_pni");
  // Zero counts make a refresh necessary on their own, since no digest is relied on when the last
  // argument is false.
  service.status = {0, 0};
  platform::log::LogCapture logged;
  ASSERT_TRUE(run(update_pre_key_bundle(manager, *pni, ServiceIdKind::Pni, false)));
  EXPECT_FALSE(service.last_upload->contains("pqLastResortKey"));
  EXPECT_TRUE(logged.contains("Uploading pre-keys: 100 one-time, 100 PQ, 0 PQ last resort"));
  EXPECT_EQ(service.requests[0].path, "/v2/keys?identity=PNI");

  // The upload refused: the error comes back, the keys stay, the next batch follows them.
  service.upload_reply = 500;
  auto refused = run(update_pre_key_bundle(manager, *pni, ServiceIdKind::Pni, false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ServiceErrorKind::UnhandledResponseCode);
  // The accepted batch took 2 to 101 and the refused one 103 to 202, so the next id is 203. The
  // keys are stored before the upload, and a refusal does not free their ids for reuse.
  EXPECT_EQ(*run(pni->next_pre_key_id()), 203u);

  // Any other status failure ends the call before anything is made.
  service.status_reply = 500;
  // With uploads accepted again, the status reply is the only thing left that can make this call
  // fail.
  service.upload_reply.reset();
  auto failed = run(update_pre_key_bundle(manager, *pni, ServiceIdKind::Pni, false));
  ASSERT_FALSE(failed);
  // Still 203, so no batch was made before the status failure ended the call.
  EXPECT_EQ(*run(pni->next_pre_key_id()), 203u);

  // No identity key for the ACI: the refresh fails as a protocol error, nothing is uploaded.
  service.status_reply.reset();
  service.requests.clear();
  auto missing = run(update_pre_key_bundle(manager, *aci, ServiceIdKind::Aci, true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ServiceErrorKind::SignalProtocolError);
  // Still the first id: the missing identity stops the refresh before any one-time key is stored.
  EXPECT_EQ(*run(aci->next_pre_key_id()), 1u);
  // Other requests, such as the status, may have been sent; only an upload is ruled out.
  for (const auto& r : service.requests) EXPECT_NE(r.verb, "PUT");
}

}  // namespace
}  // namespace brenik
