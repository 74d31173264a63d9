// Proofs, server parameters and the group auth credential against known answers from the
// reference library, and the parses and checks that must fail.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/hex.hpp"
#include "platform/signal/zkgroup/auth_credential.hpp"
#include "platform/signal/zkgroup/poksho.hpp"
#include "platform/signal/zkgroup/tests/auth_vectors.hpp"

using namespace platform::signal;
using namespace platform::signal::zkgroup;

namespace {

Bytes unhex(std::string_view text) { return platform::base::hex_decode(text).value(); }

using platform::base::hex_encode;

// Counts up from start and wraps modulo 256, so block(100, 32) is 100 to 131. Fixed input like
// this stands in for keys, messages and randomness, which makes the outputs comparable byte for
// byte.
Bytes block(int start, std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> counting(int start) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// 123456 whole days in seconds, 10,666,598,400, which no longer fits 32 bits. It has to stay a
// multiple of 86400, because the receive test expects a time one second off to be refused.
constexpr std::uint64_t kRedemptionTime = 123456ULL * 86400;

}  // namespace

TEST(Poksho, DescriptionsAndKnownAnswers) {
  Statement one;
  one.add("A", {{"a", "G"}});
  EXPECT_EQ(hex_encode(one.description()), "0101010000");
  Statement two;
  // The two equations share c, H and I, so this description also covers names that were already
  // introduced, which the one-term statement above cannot.
  two.add("A", {{"a", "G"}, {"b", "H"}, {"c", "I"}});
  two.add("B", {{"c", "H"}, {"d", "I"}});
  EXPECT_EQ(hex_encode(two.description()), "020103000001020203040202020303");

  // The signature vector.
  Scalar a = Scalar::from_wide(block(0, 64));
  // Signing needs a matching pair: the public point is the secret scalar times the base point.
  Point pub = a * Point::base();
  Bytes message = block(0, 100);
  Bytes sig = poksho_sign(a, pub, message, block(0, 32));
  EXPECT_EQ(hex_encode(sig),
            "a08f6b34a282dd4c7cfc40b918f224a6b631ca5f6480a10b42bd1408602a7e008a23a1e32479befb5e26b9f0f4fe0e9e9e9ec9afad"
            "269143acb03a22c6364f03");
  EXPECT_TRUE(poksho_verify_signature(pub, message, sig));
  // Flips one bit after signing, so the unchanged signature has to fail for the changed message.
  message[5] ^= 1;
  EXPECT_FALSE(poksho_verify_signature(pub, message, sig));

  // The two-equation vector.
  std::map<std::string, Scalar> scalars{{"a", Scalar::from_wide(block(10, 64))},
                                        {"b", Scalar::from_wide(block(20, 64))},
                                        {"c", Scalar::from_wide(block(30, 64))},
                                        {"d", Scalar::from_wide(block(40, 64))}};
  Point h = Scalar::from_wide(block(50, 64)) * Point::base();
  Point i = Scalar::from_wide(block(60, 64)) * Point::base();
  // Both left sides are computed from the scalars, so the statement really holds. G is missing
  // from the points map below: its term is the base point, which the caller does not supply.
  Point big_a = scalars["a"] * Point::base() + scalars["b"] * h + scalars["c"] * i;
  Point big_b = scalars["c"] * h + scalars["d"] * i;
  std::map<std::string, Point> points{{"A", big_a}, {"B", big_b}, {"H", h}, {"I", i}};
  auto proof = two.prove(scalars, points, {}, block(0, 32));
  ASSERT_TRUE(proof.has_value());
  EXPECT_EQ(
      hex_encode(*proof),
      "8efc676c33e6b2d0670ed5461a507f6a4bc9153e261db80fa438f3cd80a5c909b113cc0d7990ad616d0a2fc4b831d06357a5ee5d36d44b34"
      "27c7901061180c0fb1798c51680fe21b9f98e97955b1597c49314725c1546a369328cf54daae710bfc4a9911422aa77ed6d7231de3003ba5"
      "ae9d9fd0c53ced7ad782e29b04684a07221a6ef47ce61d817f01117cf59df69ac35b5bb590f1f7b6d029717bc1a62501");
  EXPECT_TRUE(two.verify(*proof, points, {}));
  // A wrong statement, a short proof or a non-canonical response do not verify.
  points["B"] = big_a;
  // The proof was made for big_b, so only the second equation is false now; one failing equation
  // must be enough to refuse the whole proof.
  EXPECT_FALSE(two.verify(*proof, points, {}));
  // Puts the true point back, so that the next two refusals can come only from the damaged proof
  // bytes.
  points["B"] = big_b;
  EXPECT_FALSE(two.verify(ByteView(*proof).first(proof->size() - 32), points, {}));
  Bytes noncanonical = *proof;
  // Byte 63 is the top byte of the second 32-byte field. Scalars are little-endian and the group
  // order's top byte is 0x10, so 0xff there is above the order.
  noncanonical[63] = 0xff;
  EXPECT_FALSE(two.verify(noncanonical, points, {}));
  // The prover checks its proof before it leaves: a statement that does not hold in either
  // equation yields no proof.
  for (const char* wrong : {"A", "B"}) {
    auto bad_points = points;
    // A and B appear only on the left sides, so adding the base point to one of them breaks
    // exactly one equation and leaves the other true.
    bad_points[wrong] = bad_points[wrong] + Point::base();
    EXPECT_FALSE(two.prove(scalars, bad_points, {}, block(0, 32)).has_value()) << wrong;
  }
}

// Checks an early and a later entry, so that a shift further along the list shows up as well as a
// wrong start.
TEST(AuthCredential, SystemPoints) {
  const auto& g = credential_system_points();
  EXPECT_EQ(hex_encode(g[0].bytes()), "589c8718e8263a53a78932b6212a46e7fd52de3ad157b5bb277dba494cfd3471");
  EXPECT_EQ(hex_encode(g[12].bytes()), "b2d9d5c243a4cf8f3be21a84f153f44e2733a105cf780a20f03d84fe1ebbeb0e");
}

// Follows a credential from the server's response to its presentation. Each step uses the object
// from the step before, hence the ASSERT after each parse.
TEST(AuthCredential, ReceiveAndPresentKnownAnswers) {
  auto server = ServerPublicParams::deserialize(unhex(kServerPublicParamsHex));
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE(server->verify_signature(block(100, 32),
                                       unhex("87d354564d35ef91edba851e0815612e864c227a0471d50c270698604406d003a55473f57"
                                             "6cf241fc6b41c6b16e5e63b333c02fe4a33858022fdd7a4ab367b06")));
  // The zero signature has the full 64 bytes, so it is refused for its content and not for its
  // length.
  EXPECT_FALSE(server->verify_signature(block(101, 32), Bytes(64, 0)));

  auto response = AuthCredentialWithPniResponse::deserialize(unhex(kAuthResponseHex));
  ASSERT_TRUE(response.has_value());
  const auto aci = counting<16>(0);
  const auto pni = counting<16>(100);
  auto credential = AuthCredentialWithPni::receive(*server, aci, pni, kRedemptionTime, *response);
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(hex_encode(credential->serialize()), kAuthCredentialHex);

  // The issuance proof binds the ACI, the PNI and the day.
  EXPECT_FALSE(AuthCredentialWithPni::receive(*server, pni, aci, kRedemptionTime, *response).has_value());
  EXPECT_FALSE(AuthCredentialWithPni::receive(*server, aci, pni, kRedemptionTime + 86400, *response).has_value());
  // The case above is another valid day; this one is not a whole number of days at all.
  EXPECT_FALSE(AuthCredentialWithPni::receive(*server, aci, pni, kRedemptionTime + 1, *response).has_value());

  auto group = GroupSecretParams::derive_from_master_key(counting<32>(100));
  // The randomness is passed in, so with fixed bytes the presentation can be compared with a known
  // answer.
  auto presentation = credential->present(*server, group, block(3, 32));
  ASSERT_TRUE(presentation.has_value());
  EXPECT_EQ(hex_encode(*presentation), kAuthPresentationHex);

  auto parsed = AuthCredentialWithPni::deserialize(credential->serialize());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->serialize(), credential->serialize());
}

TEST(AuthCredential, MalformedInputsFail) {
  Bytes server = unhex(kServerPublicParamsHex);
  Bytes response = unhex(kAuthResponseHex);
  Bytes credential = unhex(kAuthCredentialHex);
  // Takes the bytes by value, so each case damages one byte of a fresh copy and the originals stay
  // intact for the next case.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  EXPECT_FALSE(ServerPublicParams::deserialize(with(server, 0, 1)).has_value());
  EXPECT_FALSE(ServerPublicParams::deserialize(Bytes(server.begin(), server.end() - 1)).has_value());
  // Offset 129 is 1 + 4 * 32, and adding 31 reaches the last byte of the 32-byte value there. With
  // 0xff on top it is neither a canonical point nor a scalar below the group order.
  EXPECT_FALSE(ServerPublicParams::deserialize(with(server, 129 + 31, 0xff)).has_value());
  for (std::uint8_t version : {0, 1, 2, 4}) {
    EXPECT_FALSE(AuthCredentialWithPniResponse::deserialize(with(response, 0, version)).has_value());
    EXPECT_FALSE(AuthCredentialWithPni::deserialize(with(credential, 0, version)).has_value());
  }
  EXPECT_FALSE(AuthCredentialWithPniResponse::deserialize(Bytes(response.begin(), response.end() - 1)).has_value());
  EXPECT_FALSE(AuthCredentialWithPniResponse::deserialize(with(response, 97, 0x41)).has_value());
  EXPECT_FALSE(AuthCredentialWithPniResponse::deserialize(with(response, 65 + 31, 0xff)).has_value());
  EXPECT_FALSE(AuthCredentialWithPni::deserialize(with(credential, 113 + 31, 0xff)).has_value());
  // A tampered proof parses but does not verify.
  auto server_params = ServerPublicParams::deserialize(server).value();
  // XOR with 1 guarantees that the byte differs from the original, whatever it was. The call to
  // value() relies on the parse succeeding, so the refusal below has to come from checking the
  // proof.
  auto tampered = AuthCredentialWithPniResponse::deserialize(with(response, 200, response[200] ^ 1)).value();
  EXPECT_FALSE(
      AuthCredentialWithPni::receive(server_params, counting<16>(0), counting<16>(100), kRedemptionTime, tampered)
          .has_value());
}
