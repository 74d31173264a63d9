// Random and mutated bytes fed to the decoders of the top-level messages: no crash, no read past the
// input (ASan), and every input that decodes encodes to bytes that decode to the same encoding again.

#include <gtest/gtest.h>

#include <random>

#include "service/proto/contact_details.pb.hpp"
#include "service/proto/content.pb.hpp"
#include "service/proto/envelope.pb.hpp"
#include "service/proto/provisioning.pb.hpp"
#include "service/proto/websocket.pb.hpp"
#include "service/proto/tests/wire_bytes.hpp"

namespace brenik::proto {
namespace {

using namespace testing;

// Valid Content messages built by hand with deep nesting, so that a mutation of a few bytes still
// reaches decoders of inner messages that purely random input would seldom get to.
std::vector<Bytes> seeds() {
  // key(1, 1) with eight raw bytes is field 1 as fixed64. Fields 15 and 1 belong to the same
  // oneof, so the decoder meets two of its members in one message, and in descending order.
  Bytes pointer = cat({lfield(15, text("key")), lfield(2, text("image/png")), lfield(3, Bytes(8, 1)), vfield(4, 10),
                       key(1, 1), raw({1, 2, 3, 4, 5, 6, 7, 8})});
  // The pointer is reused as an attachment, in a quote and in a contact. Field 26 carries its
  // repeated field 3 once as a plain varint and once packed, two forms a protobuf reader has to
  // accept.
  Bytes data =
      cat({lfield(1, text("hello")), lfield(2, pointer), vfield(7, 1700000000000u),
           lfield(8, cat({vfield(1, 5), lfield(4, lfield(3, pointer)), lfield(6, vfield(4, 1))})),
           lfield(9, cat({lfield(1, lfield(1, text("n"))), lfield(3, vfield(2, 2)), lfield(6, lfield(1, pointer))})),
           lfield(20, lfield(1, lfield(1, lfield(1, raw({1}))))), lfield(26, cat({vfield(3, 1), lfield(3, raw({2}))})),
           lfield(27, vfield(3, 60)), lfield(18, lfield(3, text("aci")))});
  Bytes story = lfield(
      9,
      cat({lfield(4, cat({lfield(1, text("t")), lfield(6, cat({vfield(4, 1), lfield(5, raw({0, 0, 0x80, 0x3f}))}))})),
           lfield(6, vfield(4, 1))}));
  Bytes call = lfield(3, cat({lfield(1, vfield(3, 1)), lfield(3, lfield(5, raw({1}))), lfield(7, vfield(2, 1))}));
  return {cat({lfield(1, data), lfield(7, raw({1})), lfield(10, lfield(1, raw({1})))}), story, call,
          lfield(11, cat({vfield(1, 1), lfield(2, data)})), lfield(5, cat({vfield(1, 1), lfield(2, raw({1, 2}))}))};
}

// Rejection is a fine outcome as long as the error has a text. Accepted input goes through encode,
// decode and encode again, and the two encodings must match.
template <class M = Content>
void check_decode(const Bytes& input) {
  auto decoded = platform::proto::decode<M>(input);
  if (!decoded) {
    EXPECT_FALSE(decoded.error().text().empty());
    return;
  }
  Bytes once = platform::proto::encode(*decoded);
  ASSERT_EQ(once.size(), platform::proto::encoded_len(*decoded));
  auto again = platform::proto::decode<M>(once);
  ASSERT_TRUE(again) << again.error().text();
  // Compared with the first encoding and not with the input, since accepted input may order fields
  // differently or pack lists, which encode does not reproduce.
  EXPECT_EQ(platform::proto::encode(*again), once);
  // Renders the decoded message too, so the debug output is also exercised on odd values.
  EXPECT_FALSE(platform::proto::debug(*decoded).empty());
}

TEST(FuzzTest, RandomBytesNeverCrashTheDecoder) {
  // A fixed seed feeds the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so empty input is covered.
    Bytes input(rng() % 64);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    check_decode(input);
  }
}

TEST(FuzzTest, MutatedMessagesNeverCrashTheDecoder) {
  std::mt19937 rng(7);
  const std::vector<Bytes> corpus = seeds();
  // Checked before mutating: a seed that is already rejected would leave its mutations testing
  // little beyond the early error path.
  for (const Bytes& seed : corpus) ASSERT_TRUE(platform::proto::decode<Content>(seed)) << "seed must decode";
  for (int i = 0; i < 3000; ++i) {
    Bytes input = corpus[rng() % corpus.size()];
    int mutations = 1 + static_cast<int>(rng() % 4);
    // Emptiness is checked before each mutation, because erasing or cutting may leave nothing and
    // rng() % 0 would be undefined.
    for (int m = 0; m < mutations && !input.empty(); ++m) {
      std::size_t at = rng() % input.size();
      switch (rng() % 4) {
        case 0: input[at] = static_cast<std::uint8_t>(rng()); break;               // replace a byte
        case 1: input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;  // flip a bit
        case 2: input.erase(input.begin() + static_cast<long>(at)); break;         // drop a byte
        // The position is below the current size, so cutting there drops at least one byte, and a
        // cut at 0 empties the input.
        case 3: input.resize(at); break;                                           // cut the tail
      }
    }
    check_decode(input);
  }
}

// Mutates `seed` a few times and checks the result with `check`.
template <class Check>
void mutate_and_check(std::mt19937& rng, Bytes input, Check check) {
  // Applies 1 to 4 mutations to its own copy of the input, so the caller's seed stays intact. The
  // generator is passed by reference, so each call goes on from where the last one stopped.
  int mutations = 1 + static_cast<int>(rng() % 4);
  for (int m = 0; m < mutations && !input.empty(); ++m) {
    std::size_t at = rng() % input.size();
    switch (rng() % 3) {
      case 0: input[at] = static_cast<std::uint8_t>(rng()); break;
      case 1: input.erase(input.begin() + static_cast<long>(at)); break;
      case 2: input.resize(at); break;
    }
  }
  check(input);
}

TEST(FuzzTest, MutatedSyncTransportAndProvisioningMessagesNeverCrashTheirDecoders) {
  std::mt19937 rng(11);
  const Bytes sent = lfield(1, cat({lfield(7, text("aci")), vfield(2, 5), lfield(3, lfield(1, text("hi"))),
                                    lfield(5, cat({lfield(3, text("x")), vfield(2, 1)})),
                                    lfield(9, cat({lfield(2, text("list")), vfield(3, 1)}))}));
  const Bytes deletes = lfield(
      22, lfield(1, cat({lfield(1, lfield(2, raw({1, 2}))), lfield(2, cat({vfield(3, 9), lfield(1, text("aci"))}))})));
  const Bytes backfill =
      lfield(25, cat({lfield(1, vfield(3, 1)), lfield(3, lfield(1, lfield(1, lfield(2, text("image/png")))))}));
  // Each entry is wrapped in field 2 of Content, so these are decoded as Content and reach the
  // sync decoder through it.
  const std::vector<Bytes> sync_seeds = {
      lfield(2, cat({sent, lfield(5, vfield(2, 1)), lfield(8, raw({0, 0}))})), lfield(2, deletes), lfield(2, backfill),
      lfield(2, cat({lfield(13, lfield(3, text("pool"))), lfield(10, cat({lfield(1, raw({1})), vfield(3, 1)}))}))};
  const Bytes frame =
      cat({vfield(1, 1), lfield(2, cat({lfield(1, text("PUT")), lfield(2, text("/api/v1/message")),
                                        lfield(3, raw({1, 2})), vfield(4, 7), lfield(5, text("a:b"))}))});
  const Bytes envelope = cat({vfield(1, 6), vfield(5, 1), vfield(7, 2), lfield(8, raw({1, 2, 3})), lfield(9, text("g")),
                              vfield(10, 2), lfield(19, Bytes(16, 1))});
  const Bytes provision = cat({lfield(1, Bytes(33, 5)), lfield(2, Bytes(32, 1)), lfield(3, text("+1555")),
                               lfield(4, text("code")), vfield(7, 1), lfield(8, text("aci")), vfield(9, 2)});
  const Bytes contact =
      cat({lfield(1, text("+1555")), lfield(2, text("A")),
           lfield(3, cat({lfield(1, text("image/png")), vfield(2, 10)})), vfield(8, 0), lfield(13, Bytes(16, 1))});
  // Every round mutates each message kind once, all from one generator, so adding or reordering
  // calls changes the inputs of the later ones.
  for (int i = 0; i < 1500; ++i) {
    mutate_and_check(rng, sync_seeds[rng() % sync_seeds.size()], check_decode<Content>);
    mutate_and_check(rng, frame, check_decode<WebSocketMessage>);
    mutate_and_check(rng, envelope, check_decode<Envelope>);
    mutate_and_check(rng, provision, check_decode<ProvisionMessage>);
    mutate_and_check(rng, lfield(2, provision), check_decode<ProvisionEnvelope>);
    mutate_and_check(rng, contact, check_decode<ContactDetails>);
  }
}

}  // namespace
}  // namespace brenik::proto
