/*
 * Tests the ratchet from its parts upward. The authenticator, key chain, wire messages and stored
 * state are first held to fixed bytes, including one epoch worked through by hand with ML-KEM
 * material. Two parties then talk to each other, each message produced by spqr::send and consumed
 * by spqr::receive, and both sides must derive the same key. Party commits a changed state only
 * when the call succeeds, which the tests of refused messages depend on. The last test covers how
 * far a chain may jump ahead and which skipped keys it keeps.
 */
#include "platform/signal/spqr/ratchet.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "platform/signal/kem/ml_kem768.hpp"
#include "platform/signal/tests/test_util.hpp"

namespace platform::signal::spqr {
namespace {

using test::from_hex;
using test::to_vec;
namespace mlkem = kem::ml_kem768;

Bytes filled(std::uint8_t value, std::size_t n = 32) { return Bytes(n, value); }

// Authenticator and key chain from auth_key = 29 × 32.
TEST(SpqrChain, StartAndKeys) {
  const Bytes auth_key = filled(0x29);
  const Authenticator auth = Authenticator::initial(auth_key);
  EXPECT_EQ(to_vec(auth.root), from_hex("486eb283e739a2b7baea016d6a70df801616dfbf3f022b77a27cfaa3360348a0"));
  EXPECT_EQ(to_vec(auth.mac), from_hex("5a368111ae4f8d5d407e4b9a369e67af9e01d9449cf2b5e50cede3f7ab525a1e"));

  // A and B start from the same secret and differ only in direction, so A's sending link must
  // match B's receiving one; the keys taken here are asked of B further down.
  Chain a = Chain::start(auth_key, Direction::A2B, {});
  EXPECT_EQ(a.next_root, from_hex("c6f396ad3b038d7bb7eedbabd7c45c83eef0c9c42fca9f44d6f056e4b68be30c"));
  EXPECT_EQ(a.links[0].send.next, from_hex("d45d5d9ebca8f45f591019cfe4231f37663b50de7c9d419e8eb4dd50f3726384"));
  EXPECT_EQ(a.links[0].recv.next, from_hex("598c199754146d732fe1bf89926833f0ed44b8a5220b662bdf0398c28c4f49ab"));
  const char* keys[] = {"9bcdfae095d09aa8ab367dd231d1d271fe580b555bcc6f64ff079d53d9a9db5d",
                        "6af868be8ea72f8ca3bb819c9623c0c9ffebd6f8503937d8f4fac142ac42a48e",
                        "a404b6f9818a9df70c23a91e8ce97e4311dbe6038e247854646a38bd80598c0c"};
  // Key numbers start at 1, not 0, hence the i - 1 into the table.
  for (std::uint32_t i = 1; i <= 3; ++i) {
    auto k = a.send_key(0);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->first, i);
    EXPECT_EQ(to_vec(k->second), from_hex(keys[i - 1]));
  }
  // Three sends have moved the link on from the value checked at the start.
  EXPECT_EQ(a.links[0].send.next, from_hex("e1416c4c7052ac55195ffd58e1f753078f2cd30bb119b7eca3f35fa9004097e2"));

  Chain b = Chain::start(auth_key, Direction::B2A, {});
  EXPECT_EQ(to_vec(b.send_key(0)->second),
            from_hex("8ede114ee798830a3d35a383e72e96d82a9adca0ac699c12fdf99069220e2da8"));
  // B receives A's keys in any order, each once.
  EXPECT_EQ(to_vec(*b.recv_key(0, 3)), from_hex(keys[2]));
  // Asking for key 3 first stepped the chain past 1 and 2, and their keys were set aside; this
  // takes key 1 out of that reserve.
  EXPECT_EQ(to_vec(*b.recv_key(0, 1)), from_hex(keys[0]));
  // Used keys are not handed out again, whether they came from the reserve, like 1, or were the
  // newest, like 3. Both get the same error.
  EXPECT_EQ(b.recv_key(0, 1).error().text, "Key already requested: 1");
  EXPECT_EQ(b.recv_key(0, 3).error().text, "Key already requested: 3");
  EXPECT_EQ(to_vec(*b.recv_key(0, 2)), from_hex(keys[1]));
  // A fresh chain knows epoch 0 only; epoch 1 exists after add_epoch.
  EXPECT_EQ(b.recv_key(1, 1).error().text, "epoch not in valid range: 1");
}

// One whole epoch with the ML-KEM-768 material of seed 00..3f and m = 40..5f.
TEST(SpqrChain, EpochOne) {
  const Bytes auth_key = filled(0x29);
  auto pair = mlkem::key_pair_from_seed(std::span<const std::uint8_t, 64>(
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
               "303132333435363738393a3b3c3d3e3f")));
  const Bytes hdr = to_vec(*mlkem::header_of(pair->encapsulation_key));
  Authenticator auth = Authenticator::initial(auth_key);
  const Key hdr_mac = auth.header_mac(1, hdr);
  EXPECT_EQ(to_vec(hdr_mac), from_hex("63c0d9c035641891172426680625a31313cc83b2f0e55a6e0686722369449542"));
  // The 64-byte header and its 32-byte MAC make 96 bytes, three chunks, so chunks 3 and 4 are the
  // first parity.
  Encoder hdr_encoder = Encoder::over(concat({hdr, hdr_mac}));
  EXPECT_EQ(to_vec(hdr_encoder.chunk(3)), from_hex("9fcd8704f37619d53301066adb4a241c5a57feb0c4109b76b3faa9c13398f99d"));
  EXPECT_EQ(to_vec(hdr_encoder.chunk(4)), from_hex("4310caff5763f73c671864de439ef4c85d3e2ae8398c39936f875f0660f8031c"));

  const Bytes m = from_hex("404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f");
  // Encapsulation runs in two halves. The first needs just the 64-byte header and m, and already
  // yields ct1 and the shared secret; the second needs the state kept from the first and the
  // leading 1152 bytes of the encapsulation key.
  auto first =
      mlkem::encapsulate_first_half(std::span<const std::uint8_t, 64>(hdr), std::span<const std::uint8_t, 32>(m));
  ASSERT_TRUE(first);
  const Bytes ct1 = to_vec(first->ct1);
  const auto ct2 = mlkem::encapsulate_second_half(
      first->state, std::span<const std::uint8_t, 1184>(pair->encapsulation_key).first<1152>());
  // The 960 bytes of ct1 fill 30 chunks and the 1152 key bytes below fill 36, so chunks 30 and 36
  // are the first parity chunk of each.
  EXPECT_EQ(to_vec(Encoder::over(ct1).chunk(30)),
            from_hex("d52402e4176cbf579c75bad1abf0fb7d8dffa8999187c571ccc1f6995e42f850"));
  EXPECT_EQ(to_vec(Encoder::over(ByteView(pair->encapsulation_key).first(1152)).chunk(36)),
            from_hex("3142199c2e5291fad967e460f81e1de0abf50263c97238f181565316b74d771b"));

  // The epoch secret is the HKDF of K under the epoch's label; the authenticator then moves on.
  Chain chain = Chain::start(auth_key, Direction::A2B, {});
  Bytes shared = to_vec(first->shared_secret);
  // The order matters to the expected values: the header MAC was taken before this update, the
  // ciphertext MAC is taken after it.
  auth.update(1, from_hex("421d4c7f616e305d86f52daf9935cd2a5c1031f0ad568e197137b7d41961eb42"));
  EXPECT_EQ(to_vec(auth.root), from_hex("80539a96ee2192b8cce613696ed8a0cd9efdf95acfb06c04246afbfba1eaa31e"));
  EXPECT_EQ(to_vec(auth.mac), from_hex("2ee08bde747620ee3b2c8f043adc12bfafcc28d0ffdcbbd727130302a619de23"));
  const Key ct_mac = auth.ciphertext_mac(1, ct1, ct2);
  EXPECT_EQ(to_vec(ct_mac), from_hex("66d440368dc13a36ca3382d7f0883a0226d50014e2c808bf7dfaf50b30d6e95b"));
  // 128 bytes of ct2 and a 32-byte MAC make 160, five chunks, so index 5 is again the first
  // parity.
  Encoder ct2_encoder = Encoder::over(concat({ct2, ct_mac}));
  EXPECT_EQ(to_vec(ct2_encoder.chunk(5)), from_hex("a603f4c7819fcd55921d7e36619672a337a2dd203b9162e81e3db07745efb419"));
  EXPECT_EQ(to_vec(ct2_encoder.chunk(6)), from_hex("61b4c18d07831a2f1470d77959a31c53a04866db6aae5763e673007440aeef30"));

  // The chain receives the same epoch secret as the authenticator, and from it gains the links for
  // epoch 1.
  chain.add_epoch(from_hex("421d4c7f616e305d86f52daf9935cd2a5c1031f0ad568e197137b7d41961eb42"));
  EXPECT_EQ(chain.next_root, from_hex("aeec91716adc9a5b786feda1cf6ab9b9be2814d61966d8d9834191d700af301c"));
  EXPECT_EQ(chain.links[1].recv.next, from_hex("128d1e6ae8c0909b89ba3265938d39e1ef36ce12929828a201df906239dd3471"));
  auto key = chain.send_key(1);
  EXPECT_EQ(to_vec(key->second), from_hex("fcca78d77b79daa3832f821620499a0b2e0351627b0499fb5bc12162fa364eea"));
  (void)shared;
}

TEST(SpqrMessage, WireForm) {
  auto pair = mlkem::key_pair_from_seed(std::span<const std::uint8_t, 64>(
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f"
               "303132333435363738393a3b3c3d3e3f")));
  Message hdr{1, 1, MessageType::Hdr, 0, {}};
  auto h = *mlkem::header_of(pair->encapsulation_key);
  std::copy_n(h.begin(), 32, hdr.chunk.begin());
  EXPECT_EQ(encode_message(hdr),
            from_hex("01010101005e43481c3eeb397eb192505229b67a201ea893c3e2cb32da8bc342fa4dea0578"));
  // Types without a chunk end at the type byte: neither the chunk index nor the chunk is written,
  // although the struct still has both fields.
  EXPECT_EQ(encode_message({1, 1, MessageType::None, 0, {}}), from_hex("01010100"));
  EXPECT_EQ(encode_message({3, 200, MessageType::Ct1Ack, 0, {}}), from_hex("0103c80104"));
  // Numbers above 127 check the varints, low seven bits first: 130 becomes 82 01 and 300 becomes
  // ac 02, while 40 fits in the single byte 28.
  Message ek{130, 300, MessageType::Ek, 40, {}};
  ek.chunk = Encoder::over(ByteView(pair->encapsulation_key).first(1152)).chunk(40);
  const Bytes ek_bytes = from_hex("018201ac020228b4c06f6ff7ee4b87f551241f3d1bcadd8e10b01ee9fecd5a1988f947658d6881");
  EXPECT_EQ(encode_message(ek), ek_bytes);

  auto back = decode_message(concat({ek_bytes, from_hex("ffff")}));  // trailing bytes are ignored
  ASSERT_TRUE(back);
  EXPECT_EQ(back->epoch, 130u);
  EXPECT_EQ(back->index, 300u);
  EXPECT_EQ(back->type, MessageType::Ek);
  EXPECT_EQ(back->chunk_index, 40);
  EXPECT_EQ(back->chunk, ek.chunk);
  // The two overflow cases are the first values that do not fit: 80 80 80 80 10 is 16 << 28, or
  // 2^32, and 80 80 04 is 4 << 14, or 65536.
  for (const char* bad : {"", "02010100", "01000100",       // version, epoch 0
                          "0101010700",                     // type 7
                          "01018080808010 00",              // index beyond 32 bits
                          "010101018080040000",             // chunk index beyond 65535
                          "0101010100aabb",                 // short chunk
                          "01ffffffffffffffffffff0101"}) {  // an 11-byte varint
    EXPECT_EQ(decode_message(from_hex(bad)).error().text, "message decode failed") << bad;
  }
}

// The initiator's state as a new session stores it, byte for byte as the reference does.
TEST(SpqrState, InitialStateBytes) {
  const Bytes auth_key = from_hex("4596b9e9b27439def01dca0c5b39860e150518936c1f1c6a668e733add5483bf");
  const Bytes expected =
      concat({from_hex("0a260a20"), auth_key, from_hex("18012200 1a4c0a4a0a4808011244 0a20"),
              from_hex("16aeb77f7bc1a2b000f9971de72acdf1768bdc2bc9ea26bea34f22d5ff9ba90a"), from_hex("1220"),
              from_hex("35886b423f189dd5e5d1990a024363e52532d20987028bd4ccd6a573cc6741b9")});
  State a = State::initial(auth_key, Direction::A2B);
  EXPECT_EQ(a.encode(), expected);
  auto decoded = State::decode(expected);
  ASSERT_TRUE(decoded);
  // Encoding the decoded state again catches a field that was read but dropped or written
  // differently.
  EXPECT_EQ(decoded->encode(), expected);
  // Malformed input is told apart by where it fails: this one by its text, the next by the
  // corrupt_state flag.
  EXPECT_EQ(State::decode(from_hex("0a03 0a0101")).error().text, "state decode failed");
  EXPECT_TRUE(State::decode(from_hex("1a02 0a00")).error().corrupt_state);
}

// Two parties through many epochs: every key agrees, every stored state re-encodes to itself.
struct Party {
  State state;
  // Works on a copy and moves it into place after success, so a failed call leaves the party as it
  // was. Callers of spqr::send and spqr::receive need the same care, since both change the state
  // they are given.
  Expected<Sent> send() {
    State copy = roundtrip(state);
    auto sent = spqr::send(copy);
    if (sent) state = std::move(copy);
    return sent;
  }
  Expected<std::optional<Key>> receive(const Bytes& message) {
    State copy = roundtrip(state);
    auto key = spqr::receive(copy, message);
    // Success is the test here, not the presence of a key: a message that yields no key still
    // advances the state.
    if (key) state = std::move(copy);
    return key;
  }
  // Encodes, decodes and encodes again, and returns the decoded state. As send and receive both
  // begin here, the whole conversation runs on states that have been through storage, and a field
  // lost in encoding would make the parties diverge.
  static State roundtrip(const State& s) {
    const Bytes bytes = s.encode();
    auto back = State::decode(bytes);
    EXPECT_TRUE(back);
    EXPECT_EQ(back->encode(), bytes);
    return std::move(*back);
  }
  // Reads through v1, so the state must hold a version 1 part.
  std::uint64_t epoch() const { return state.v1->epoch; }
};

TEST(SpqrRatchet, AlternatingConversationCompletesEpochs) {
  const Bytes auth_key = filled(0x42);
  Party a{State::initial(auth_key, Direction::A2B)}, b{State::initial(auth_key, Direction::B2A)};
  for (int i = 0; i < 250; ++i) {
    // One round is a message each way, with the reply sent after the first message was taken in.
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto sent = from->send();
      ASSERT_TRUE(sent) << sent.error().text;
      auto got = to->receive(sent->message);
      ASSERT_TRUE(got) << i << ": " << got.error().text;
      ASSERT_TRUE(*got);
      // The first star opens the Expected, the second the optional key, which the two assertions
      // above have shown to be there.
      EXPECT_EQ(**got, sent->key);
    }
  }
  // Both start in epoch 1, so 6 means at least five finished exchanges.
  EXPECT_GE(a.epoch(), 6u);
  EXPECT_GE(b.epoch(), 6u);
  EXPECT_FALSE(a.state.negotiation);
  // Older epochs must be dropped from the chain as new ones are added, or the state would grow
  // with the conversation.
  EXPECT_LE(a.state.chain->links.size(), 3u);
}

// Bursts in both directions with messages lost and delivered late.
TEST(SpqrRatchet, LossAndReorderAcrossEpochs) {
  const Bytes auth_key = filled(0x17);
  Party a{State::initial(auth_key, Direction::A2B)}, b{State::initial(auth_key, Direction::B2A)};
  // A fixed seed makes the losses the same on each run.
  std::mt19937 rng(99);
  std::uint64_t late_delivered = 0;
  for (int round = 0; round < 120; ++round) {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      std::vector<Sent> burst;
      const int count = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < count; ++i) burst.push_back(*from->send());
      // The first message of a burst arrives last; one in five is lost.
      std::rotate(burst.begin(), burst.begin() + 1, burst.end());
      for (std::size_t i = 0; i < burst.size(); ++i) {
        // A burst of one is never lost, which leaves every round some chance of progress.
        if (burst.size() > 1 && rng() % 5 == 0) continue;
        auto got = to->receive(burst[i].message);
        ASSERT_TRUE(got) << round << ": " << got.error().text;
        EXPECT_EQ(**got, burst[i].key);
        // Counts a burst's first message when it survives to the last place; the check at the end
        // proves that this case came up often enough to mean something.
        if (i + 1 == burst.size() && burst.size() > 1) ++late_delivered;
      }
    }
  }
  EXPECT_GE(a.epoch(), 3u);
  EXPECT_GT(late_delivered, 10u);
}

// Refused messages: a damaged header chunk fails the header MAC once the header completes; a
// damaged ciphertext fails the ciphertext MAC; epochs the state cannot be in are refused; a
// message twice is refused. The caller's state is left as it was.
TEST(SpqrRatchet, RefusedMessages) {
  const Bytes auth_key = filled(0x05);
  Party a{State::initial(auth_key, Direction::A2B)}, b{State::initial(auth_key, Direction::B2A)};
  std::vector<Sent> hdr;
  // Header and MAC take exactly three chunks, so B can judge the MAC at the third message and not
  // before.
  for (int i = 0; i < 3; ++i) hdr.push_back(*a.send());
  ASSERT_TRUE(b.receive(hdr[0].message));
  ASSERT_TRUE(b.receive(hdr[1].message));
  EXPECT_EQ(b.receive(hdr[1].message).error().text, "Key already requested: 2");
  Bytes damaged = hdr[2].message;
  // The last byte of the message belongs to the third chunk, which carries the MAC.
  damaged.back() ^= 1;
  const Bytes before = b.state.encode();
  EXPECT_EQ(b.receive(damaged).error().text, "MAC verification failed");
  EXPECT_EQ(b.state.encode(), before);
  // The intact message is accepted after its damaged twin. Had the refused attempt been kept, key
  // 3 would be spent and this would fail as already requested.
  ASSERT_TRUE(b.receive(hdr[2].message));
  EXPECT_EQ(b.state.v1->kind, StateKind::HeaderReceived);

  // Takes a valid message and changes its epoch alone, while B is still in epoch 1.
  Message future = *decode_message(hdr[0].message);
  future.epoch = 2;
  EXPECT_EQ(b.receive(encode_message(future)).error().text, "epoch not in valid range: 2");
  // The texts differ from the "message decode failed" that decode_message gives for such bytes,
  // because receive judges the version first.
  EXPECT_EQ(b.receive({}).error().text, "Minimum version");
  EXPECT_EQ(b.receive(from_hex("0201010100")).error().text, "Version mismatch after negotiation");

  // Run to the end of the epoch, damaging the last ct2 chunk A needs.
  for (int i = 0; i < 200 && a.epoch() == 1; ++i) {
    auto from_b = *b.send();
    if (decode_message(from_b.message)->type == MessageType::Ct2) {
      // The damaged copy goes to a trial state, so A itself sees only the intact message below.
      State trial = a.state;
      Bytes bad = from_b.message;
      bad[bad.size() - 5] ^= 0x80;
      auto r = spqr::receive(trial, bad);
      // Chunks before the last needed one are accepted even when damaged, since the MAC can be
      // checked only on the whole ciphertext; hence an error is not demanded each time, but its
      // text is fixed.
      if (!r) {
        EXPECT_EQ(r.error().text, "MAC verification failed");
      }
    }
    ASSERT_TRUE(a.receive(from_b.message));
    auto from_a = *a.send();
    ASSERT_TRUE(b.receive(from_a.message));
  }
  EXPECT_EQ(a.epoch(), 2u);
}

TEST(SpqrRatchet, ChainBounds) {
  Chain b = Chain::start(filled(1), Direction::B2A, {});
  // The text names the current position and the one asked for. The refusal does not move the
  // chain, as the next request starts from 0 again.
  EXPECT_EQ(b.recv_key(0, 25001).error().text, "Key jump: 0 - 25001");
  ASSERT_TRUE(b.recv_key(0, 2500));
  EXPECT_EQ(b.links[0].recv.skipped.size(), 2000u);  // only keys within 2000 of the newest
  // With 2500 the newest, the window reaches back to 2500 - 2000 = 500, so 499 is gone and 500 can
  // still be had.
  EXPECT_EQ(b.recv_key(0, 499).error().text, "Key trimmed: 499");
  EXPECT_TRUE(b.recv_key(0, 500));
  ASSERT_TRUE(b.recv_key(0, 2800));
  // Without trimming there would be 1999 keys left from before (501 to 2499) and 299 new ones
  // (2501 to 2799), 2298 in all. The bound proves that some were removed, yet leaves room for a
  // few older than the window.
  EXPECT_LE(b.links[0].recv.skipped.size(), 2201u);
  // The window now starts at 800, so 700 is refused even though it was within reach before the
  // last jump.
  EXPECT_EQ(b.recv_key(0, 700).error().text, "Key trimmed: 700");
  // Raising max_jump permits a leap larger than the one refused above.
  ChainParams own{.max_jump = 0xffffffffu, .max_ooo = 2000};
  Chain self = Chain::start(filled(1), Direction::B2A, own);
  EXPECT_TRUE(self.recv_key(0, 30000));
}

}  // namespace
}  // namespace platform::signal::spqr
