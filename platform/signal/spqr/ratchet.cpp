/*
 * Agrees one fresh secret per epoch while giving messages their keys. send and receive check the
 * stored V1State, let scka_send or scka_receive move it along, add any agreed secret to the Chain,
 * and then ask the chain for the message's key. The state's epoch runs one ahead of the key's: a
 * message of epoch 2 is keyed from chain epoch 1, because epoch 2's secret is still being agreed.
 * The Authenticator absorbs agreed secrets in the same order on both sides, so its MACs tie each
 * exchange to the ones before it. The two sides swap roles when an epoch ends.
 */
#include "platform/signal/spqr/ratchet.hpp"

#include <algorithm>
#include <string_view>

#include "platform/signal/hash.hpp"
#include "platform/signal/kem/ml_kem768.hpp"

namespace platform::signal::spqr {

namespace mlkem = kem::ml_kem768;

namespace {

// The labels keep outputs for different purposes apart even where key and epoch are the same. Both
// peers must use exactly these bytes, or their MACs and secrets no longer agree.
constexpr std::string_view kAuthUpdateLabel = "Signal_PQCKA_V1_MLKEM768:Authenticator Update";
constexpr std::string_view kHeaderMacLabel = "Signal_PQCKA_V1_MLKEM768:ekheader";
constexpr std::string_view kCiphertextMacLabel = "Signal_PQCKA_V1_MLKEM768:ciphertext";
constexpr std::string_view kEpochSecretLabel = "Signal_PQCKA_V1_MLKEM768:SCKA Key";

// 64 + 32 = 96 bytes, which fill three 32-byte chunks. The sender's Encoder::over input and the
// receiver's Decoder::for_size must have the same total.
constexpr std::size_t kHeaderPayload = mlkem::header_size + 32;  // hdr || MAC
constexpr std::size_t kEkPayload = mlkem::t_hat_size;
constexpr std::size_t kCt1Payload = mlkem::ct1_size;
// ML-KEM-768 ciphertexts have 1088 bytes; 960 go out as ct1, so ct2 has 128 and this payload is
// 160 bytes, five chunks.
constexpr std::size_t kCt2Payload = mlkem::ct2_size + 32;  // ct2 || MAC

// Big-endian, so the peers hash the same bytes whatever their byte order: 258 becomes 00 00 00 00
// 00 00 01 02.
std::array<std::uint8_t, 8> be64(std::uint64_t v) {
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  return out;
}

Error fail(std::string text) { return Error{std::move(text)}; }
Error corrupt() { return Error{"state decode failed", true}; }
Error kem_failure(kem::KemError e) { return Error{std::string(kem::error_text(e))}; }

// Requires at least 32 bytes; the length is not checked here.
Key to_key(ByteView bytes) {
  Key k;
  std::copy_n(bytes.begin(), 32, k.begin());
  return k;
}

// Binds the raw ML-KEM secret to its epoch through the HKDF input. Both sides must pass the same
// epoch, which is why callers use the state's epoch before moving it on.
Key epoch_secret(std::uint64_t epoch, ByteView shared_secret) {
  const auto e = be64(epoch);
  auto okm = hkdf_sha256(shared_secret, {}, concat({as_bytes(kEpochSecretLabel), e}), 32);
  Key k = to_key(*okm);
  secure_wipe(*okm);
  return k;
}

// What scka_send wants on the wire. The chunk is empty for None and Ct1Ack, matching
// carries_chunk.
struct Payload {
  MessageType type = MessageType::None;
  std::optional<std::pair<std::uint16_t, Chunk>> chunk;
};

// One secret agreed in this step (the epoch it belongs to, and the secret).
struct Agreed {
  std::uint64_t epoch;
  Key secret;
};

// Views the bytes as a fixed-size span without a length check. b must hold at least N bytes, which
// sizes_ok establishes for stored fields and the decoder's payload size for decoded ones.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// Tells whether the state holds what its kind will use. send and receive call this before any
// step, because later code dereferences the encoder and decoder and passes byte strings to fixed
// without looking again.
bool sizes_ok(const V1State& s) {
  auto sized = [](const Bytes& b, std::size_t n) { return b.size() == n; };
  switch (s.kind) {
    case StateKind::KeysUnsampled:
    case StateKind::HeaderReceived:
      // KeysUnsampled needs nothing beyond epoch and authenticator, so it passes at once;
      // HeaderReceived needs its header and a decoder.
      return s.kind != StateKind::HeaderReceived || (sized(s.hdr, mlkem::header_size) && s.decoder);
    case StateKind::KeysSampled:
      return sized(s.ek, kEkPayload) && sized(s.dk, mlkem::decapsulation_key_size) && s.encoder;
    case StateKind::HeaderSent: return sized(s.dk, mlkem::decapsulation_key_size) && s.encoder && s.decoder;
    case StateKind::Ct1Received:
      return sized(s.dk, mlkem::decapsulation_key_size) && sized(s.ct1, kCt1Payload) && s.encoder;
    case StateKind::EkSentCt1Received:
      return sized(s.dk, mlkem::decapsulation_key_size) && sized(s.ct1, kCt1Payload) && s.decoder;
    case StateKind::NoHeaderReceived: return s.decoder.has_value();
    case StateKind::Ct1Sampled:
      return sized(s.hdr, mlkem::header_size) && sized(s.es, mlkem::encapsulation_state_size) &&
             sized(s.ct1, kCt1Payload) && s.encoder && s.decoder;
    case StateKind::EkReceivedCt1Sampled:
      return sized(s.ek, kEkPayload) && sized(s.es, mlkem::encapsulation_state_size) && sized(s.ct1, kCt1Payload) &&
             s.encoder;
    case StateKind::Ct1Acknowledged:
      return sized(s.hdr, mlkem::header_size) && sized(s.es, mlkem::encapsulation_state_size) &&
             sized(s.ct1, kCt1Payload) && s.decoder;
    case StateKind::Ct2Sampled: return s.encoder.has_value();
  }
  // Reached only by a kind value outside the enumerators.
  return false;
}

// Decoders must expect the payload their state receives.
bool decoder_sizes_ok(const V1State& s) {
  // A missing decoder passes here because sizes_ok already rejects it for the kinds that need one.
  if (!s.decoder) return true;
  std::size_t want = 0;
  switch (s.kind) {
    case StateKind::HeaderSent: want = kCt1Payload; break;
    case StateKind::EkSentCt1Received: want = kCt2Payload; break;
    case StateKind::NoHeaderReceived: want = kHeaderPayload; break;
    case StateKind::HeaderReceived:
    case StateKind::Ct1Sampled:
    case StateKind::Ct1Acknowledged: want = kEkPayload; break;
    // These kinds receive no coded payload, so a decoder found in one of them marks the state as
    // corrupt.
    default: return false;
  }
  return s.decoder->payload_size() == want;
}

// Carries over only the epoch and authenticator. Keys, byte strings and coders start empty, so
// each transition must copy what the new kind needs in sizes_ok; whatever it leaves out, such as a
// used dk or es, is gone from the state.
V1State next_state(StateKind kind, const V1State& from) {
  V1State s;
  s.kind = kind;
  s.epoch = from.epoch;
  s.auth = from.auth;
  return s;
}

// The second half of an encapsulation and the ciphertext MAC: the ct2 payload to send.
Expected<V1State> finish_encapsulation(const V1State& from, ByteView t_hat) {
  // Needs only the state saved by the first half and t-hat, so the shared secret agreed back then
  // stays the same.
  auto ct2 =
      mlkem::encapsulate_second_half(fixed<mlkem::encapsulation_state_size>(from.es),
                                     std::span<const std::uint8_t, mlkem::t_hat_size>(t_hat.data(), mlkem::t_hat_size));
  // from.auth has already absorbed this epoch's secret in HeaderReceived, so a matching MAC shows
  // the peer that both sides derived the same secret.
  const Key mac = from.auth.ciphertext_mac(from.epoch, from.ct1, ct2);
  V1State s = next_state(StateKind::Ct2Sampled, from);
  s.encoder = Encoder::over(concat({ct2, mac}));
  return s;
}

// Two layers of result: an error means the KEM check could not run, while false means that t-hat
// does not belong to the header. The caller handles them separately.
Expected<bool> t_hat_fits(const Bytes& t_hat, const Bytes& hdr) {
  auto ok = mlkem::t_hat_matches_header(fixed<mlkem::t_hat_size>(t_hat), fixed<mlkem::header_size>(hdr));
  if (!ok) return std::unexpected(kem_failure(ok.error()));
  return *ok;
}

// What the state sends next; it may change state and agree the epoch's secret.
Expected<std::pair<Payload, std::optional<Agreed>>> scka_send(V1State& s) {
  Payload p;
  std::optional<Agreed> agreed;
  switch (s.kind) {
    case StateKind::KeysUnsampled: {
      // The key pair is made on the first send, not when the epoch starts. The state then leaves
      // KeysUnsampled, so repeated sends reuse this pair.
      auto pair = mlkem::generate_key_pair();
      if (!pair) return std::unexpected(kem_failure(pair.error()));
      auto header = mlkem::header_of(pair->encapsulation_key);
      if (!header) return std::unexpected(kem_failure(header.error()));
      const Key mac = s.auth.header_mac(s.epoch, *header);
      V1State n = next_state(StateKind::KeysSampled, s);
      // Only t-hat, the first 1152 bytes, has to travel as the ek payload; the remaining 32 bytes,
      // rho, are already in the header.
      n.ek.assign(pair->encapsulation_key.begin(), pair->encapsulation_key.begin() + mlkem::t_hat_size);
      n.dk.assign(pair->decapsulation_key.bytes.begin(), pair->decapsulation_key.bytes.end());
      n.encoder = Encoder::over(concat({*header, mac}));
      s = std::move(n);
      p.type = MessageType::Hdr;
      p.chunk = s.encoder->next_chunk();
      break;
    }
    case StateKind::KeysSampled:
      p.type = MessageType::Hdr;
      // Chunks keep coming from the same encoder until a reply shows that the peer could rebuild
      // the payload, so lost messages need no resend request.
      p.chunk = s.encoder->next_chunk();
      break;
    case StateKind::HeaderSent:
      p.type = MessageType::Ek;
      p.chunk = s.encoder->next_chunk();
      break;
    case StateKind::Ct1Received:
      // Still carries ek chunks, but the type also tells the peer that ct1 is complete and can
      // stop.
      p.type = MessageType::EkCt1Ack;
      p.chunk = s.encoder->next_chunk();
      break;
    case StateKind::EkSentCt1Received: p.type = MessageType::Ct1Ack; break;
    case StateKind::NoHeaderReceived:
    case StateKind::Ct1Acknowledged: p.type = MessageType::None; break;
    case StateKind::HeaderReceived: {
      // The header alone is enough to produce ct1 and the shared secret, so this side can answer
      // before a single ek chunk has arrived.
      auto first = mlkem::encapsulate_first_half(fixed<mlkem::header_size>(s.hdr));
      if (!first) return std::unexpected(kem_failure(first.error()));
      const Key secret = epoch_secret(s.epoch, first->shared_secret);
      V1State n = next_state(StateKind::Ct1Sampled, s);
      // Updated now so that finish_encapsulation later MACs under the new secret. The receiver
      // does the same update before it verifies.
      n.auth.update(s.epoch, secret);
      n.hdr = s.hdr;
      n.es.assign(first->state.begin(), first->state.end());
      n.ct1.assign(first->ct1.begin(), first->ct1.end());
      n.encoder = Encoder::over(n.ct1);
      n.decoder = std::move(s.decoder);
      // The secret is handed out while the state stays in this epoch. In epoch 1 it enters the
      // chain as epoch 1, yet this message is still keyed from chain epoch 0, which the peer
      // already has.
      agreed = Agreed{s.epoch, secret};
      s = std::move(n);
      p.type = MessageType::Ct1;
      p.chunk = s.encoder->next_chunk();
      break;
    }
    case StateKind::Ct1Sampled:
    case StateKind::EkReceivedCt1Sampled:
      p.type = MessageType::Ct1;
      p.chunk = s.encoder->next_chunk();
      break;
    case StateKind::Ct2Sampled:
      p.type = MessageType::Ct2;
      p.chunk = s.encoder->next_chunk();
      break;
  }
  return std::pair{std::move(p), agreed};
}

// Acts on a received message of the state's epoch (or the next one where allowed).
Expected<std::optional<Agreed>> scka_receive(V1State& s, const Message& m) {
  // Only a peer that has verified ct2 moves to the next epoch, so this message doubles as the
  // acknowledgement of ct2. This side now becomes the one that sends a key. Nothing in the message
  // is lost by returning early, since a peer waiting for a header sends type None.
  if (s.kind == StateKind::Ct2Sampled && m.epoch == s.epoch + 1) {
    V1State n = next_state(StateKind::KeysUnsampled, s);
    n.epoch = s.epoch + 1;
    s = std::move(n);
    return std::nullopt;
  }
  if (m.epoch > s.epoch) return std::unexpected(fail("epoch not in valid range: " + std::to_string(m.epoch)));
  // A late message from an earlier epoch changes nothing here, but receive still looks up its key
  // in the chain.
  if (m.epoch < s.epoch) return std::nullopt;
  const auto type = m.type;
  switch (s.kind) {
    case StateKind::KeysUnsampled:
    case StateKind::HeaderReceived:
    case StateKind::Ct2Sampled: break;
    case StateKind::KeysSampled:
      // Ct1 can be made only from a complete header, so its arrival ends the header phase and ek
      // chunks follow. One 32-byte chunk cannot complete the 960-byte ct1, so decoded is not asked
      // here.
      if (type == MessageType::Ct1) {
        V1State n = next_state(StateKind::HeaderSent, s);
        n.dk = s.dk;
        n.decoder = Decoder::for_size(kCt1Payload);
        n.decoder->add(m.chunk_index, m.chunk);
        n.encoder = Encoder::over(s.ek);
        s = std::move(n);
      }
      break;
    case StateKind::HeaderSent:
      if (type == MessageType::Ct1) {
        s.decoder->add(m.chunk_index, m.chunk);
        if (auto ct1 = s.decoder->decoded()) {
          V1State n = next_state(StateKind::Ct1Received, s);
          n.dk = s.dk;
          n.ct1 = std::move(*ct1);
          // The encoder moves along so that the ek chunks continue where they were instead of
          // starting over.
          n.encoder = std::move(s.encoder);
          s = std::move(n);
        }
      }
      break;
    case StateKind::Ct1Received:
    case StateKind::EkSentCt1Received:
      if (type == MessageType::Ct2) {
        // A Ct2 chunk shows that the peer has the whole ek, so the encoder is dropped. The same
        // message then falls through to the new decoder, so its chunk counts.
        if (s.kind == StateKind::Ct1Received) {
          V1State n = next_state(StateKind::EkSentCt1Received, s);
          n.dk = s.dk;
          n.ct1 = s.ct1;
          n.decoder = Decoder::for_size(kCt2Payload);
          s = std::move(n);
        }
        s.decoder->add(m.chunk_index, m.chunk);
        if (auto payload = s.decoder->decoded()) {
          // The 160-byte payload splits into 128 bytes of ct2 and the 32-byte MAC. Both are views
          // into payload, which must outlive the MAC check.
          const ByteView ct2 = ByteView(*payload).first(mlkem::ct2_size);
          const ByteView mac = ByteView(*payload).subspan(mlkem::ct2_size);
          mlkem::DecapsulationKey dk;
          std::copy(s.dk.begin(), s.dk.end(), dk.bytes.begin());
          Bytes ciphertext = concat({s.ct1, ct2});
          // ML-KEM answers an altered ciphertext with an unrelated secret instead of an error, so
          // the MAC below is what detects a mismatch.
          auto shared = mlkem::decapsulate(dk, fixed<mlkem::ciphertext_size>(ciphertext));
          if (!shared) return std::unexpected(kem_failure(shared.error()));
          const Key secret = epoch_secret(s.epoch, *shared);
          secure_wipe(*shared);
          // The update runs on a copy because the sender's MAC was made under the updated key;
          // s.auth keeps its old value if verification fails.
          Authenticator auth = s.auth;
          auth.update(s.epoch, secret);
          const Key expected = auth.ciphertext_mac(s.epoch, s.ct1, ct2);
          if (!constant_time_equal(expected, mac)) return std::unexpected(fail("MAC verification failed"));
          // Built without next_state because both the epoch and the authenticator change. From
          // epoch 1 the state goes to 2 and waits for the peer's header, while the returned secret
          // is still labelled 1.
          V1State n;
          n.kind = StateKind::NoHeaderReceived;
          n.epoch = s.epoch + 1;
          n.auth = auth;
          n.decoder = Decoder::for_size(kHeaderPayload);
          const std::uint64_t epoch = s.epoch;
          s = std::move(n);
          return Agreed{epoch, secret};
        }
      }
      break;
    case StateKind::NoHeaderReceived:
      if (type == MessageType::Hdr) {
        s.decoder->add(m.chunk_index, m.chunk);
        if (auto payload = s.decoder->decoded()) {
          const ByteView hdr = ByteView(*payload).first(mlkem::header_size);
          // This side's authenticator dates from the last agreed secret, or from the initial auth
          // key in epoch 1, so a header made by anyone without that history is refused before
          // encapsulation uses it.
          const Key expected = s.auth.header_mac(s.epoch, hdr);
          if (!constant_time_equal(expected, ByteView(*payload).subspan(mlkem::header_size))) {
            return std::unexpected(fail("MAC verification failed"));
          }
          V1State n = next_state(StateKind::HeaderReceived, s);
          n.hdr.assign(hdr.begin(), hdr.end());
          n.decoder = Decoder::for_size(kEkPayload);
          s = std::move(n);
        }
      }
      break;
    case StateKind::Ct1Sampled:
    case StateKind::Ct1Acknowledged:
      if (type == MessageType::Ek || type == MessageType::EkCt1Ack) {
        // An acknowledgement counts from an earlier message as well as this one. With t-hat
        // complete and ct1 acknowledged, ct2 follows; with t-hat alone, ct1 chunks go on; with the
        // acknowledgement alone, ct1 stops and ek chunks are still collected; with neither, only
        // the decoder has changed.
        const bool ack = s.kind == StateKind::Ct1Acknowledged || type == MessageType::EkCt1Ack;
        s.decoder->add(m.chunk_index, m.chunk);
        auto t_hat = s.decoder->decoded();
        if (t_hat) {
          // The ek payload carries no MAC of its own. It is accepted through the hash in the
          // header, whose MAC was verified earlier.
          auto fits = t_hat_fits(*t_hat, s.hdr);
          if (!fits) return std::unexpected(fits.error());
          if (!*fits) return std::unexpected(fail("Erroneous data received from remote party"));
          if (ack) {
            auto n = finish_encapsulation(s, *t_hat);
            if (!n) return std::unexpected(n.error());
            s = std::move(*n);
          } else {
            V1State n = next_state(StateKind::EkReceivedCt1Sampled, s);
            n.es = s.es;
            n.ek = std::move(*t_hat);
            n.ct1 = s.ct1;
            n.encoder = std::move(s.encoder);
            s = std::move(n);
          }
        } else if (ack && s.kind == StateKind::Ct1Sampled) {
          V1State n = next_state(StateKind::Ct1Acknowledged, s);
          n.hdr = s.hdr;
          n.es = s.es;
          n.ct1 = s.ct1;
          n.decoder = std::move(s.decoder);
          s = std::move(n);
        }
      }
      break;
    case StateKind::EkReceivedCt1Sampled:
      if (type == MessageType::Ct1Ack || type == MessageType::EkCt1Ack) {
        // s.ek was matched against the header before it was stored, so the acknowledgement of ct1
        // was all that was missing.
        auto n = finish_encapsulation(s, s.ek);
        if (!n) return std::unexpected(n.error());
        s = std::move(*n);
      }
      break;
  }
  return std::nullopt;
}

// Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// Advances pos past the bytes it reads; nullopt means that the input ended early or the value does
// not fit 64 bits.
std::optional<std::uint64_t> get_varint(ByteView bytes, std::size_t& pos) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return std::nullopt;
    const std::uint8_t b = bytes[pos++];
    // Nine bytes give 63 bits, so the tenth may add only the last one. A larger byte would
    // overflow or continue past the limit.
    if (i == 9 && b > 1) return std::nullopt;
    v |= std::uint64_t{b & 0x7fu} << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

bool carries_chunk(MessageType t) {
  return t == MessageType::Hdr || t == MessageType::Ek || t == MessageType::EkCt1Ack || t == MessageType::Ct1 ||
         t == MessageType::Ct2;
}

// Creates the chain on first use from the negotiation settings. This has to happen before receive
// clears the negotiation; a state with neither is corrupt.
Expected<Chain*> chain_of(State& state) {
  if (!state.chain) {
    if (!state.negotiation) return std::unexpected(corrupt());
    state.chain = Chain::start(state.negotiation->auth_key, state.negotiation->direction, state.negotiation->params);
  }
  return &*state.chain;
}

Expected<void> add_agreed(Chain& chain, const std::optional<Agreed>& agreed) {
  if (!agreed) return {};
  // Secrets must enter without gaps or repeats: the secret of epoch 3 is accepted only while the
  // chain's current epoch is 2.
  if (agreed->epoch != chain.current_epoch + 1) return std::unexpected(corrupt());
  chain.add_epoch(agreed->secret);
  return {};
}

}  // namespace

Authenticator::~Authenticator() {
  secure_wipe(root);
  secure_wipe(mac);
}

Authenticator Authenticator::initial(ByteView auth_key) {
  Authenticator a;
  a.update(1, auth_key);
  return a;
}

// Derives 64 bytes from the old root and the new key, the first half becoming the root and the
// second the MAC key. Since the old root goes in, both sides must make the same updates in the
// same order to stay in step.
void Authenticator::update(std::uint64_t epoch, ByteView key) {
  const auto e = be64(epoch);
  Bytes ikm = concat({root, key});
  auto okm = hkdf_sha256(ikm, {}, concat({as_bytes(kAuthUpdateLabel), e}), 64);
  secure_wipe(ikm);
  std::copy_n(okm->begin(), 32, root.begin());
  std::copy_n(okm->begin() + 32, 32, mac.begin());
  secure_wipe(*okm);
}

Key Authenticator::header_mac(std::uint64_t epoch, ByteView header) const {
  const auto e = be64(epoch);
  return hmac_sha256(mac, concat({as_bytes(kHeaderMacLabel), e, header}));
}

Key Authenticator::ciphertext_mac(std::uint64_t epoch, ByteView ct1, ByteView ct2) const {
  const auto e = be64(epoch);
  return hmac_sha256(mac, concat({as_bytes(kCiphertextMacLabel), e, ct1, ct2}));
}

V1State::~V1State() {
  secure_wipe(dk);
  secure_wipe(es);
}

VersionNegotiation::~VersionNegotiation() { secure_wipe(auth_key); }

// Keeps the auth key in the negotiation as well, because the chain is started from it later, on
// the first send or receive. The authenticator uses it at once.
State State::initial(ByteView auth_key, Direction direction, ChainParams params) {
  State s;
  s.negotiation = VersionNegotiation{};
  s.negotiation->auth_key.assign(auth_key.begin(), auth_key.end());
  s.negotiation->direction = direction;
  s.negotiation->min_version = kVersion1;
  s.negotiation->params = params;
  V1State v1;
  v1.epoch = 1;
  v1.auth = Authenticator::initial(auth_key);
  if (direction == Direction::A2B) {
    v1.kind = StateKind::KeysUnsampled;
  } else {
    v1.kind = StateKind::NoHeaderReceived;
    v1.decoder = Decoder::for_size(kHeaderPayload);
  }
  s.v1 = std::move(v1);
  return s;
}

// For example, epoch 1, index 2, type Hdr and chunk index 5 give 01 01 02 01 05 and then the 32
// chunk bytes, 37 in all.
Bytes encode_message(const Message& m) {
  Bytes out{kVersion1};
  put_varint(out, m.epoch);
  put_varint(out, m.index);
  out.push_back(static_cast<std::uint8_t>(m.type));
  if (carries_chunk(m.type)) {
    put_varint(out, m.chunk_index);
    out.insert(out.end(), m.chunk.begin(), m.chunk.end());
  }
  return out;
}

Expected<Message> decode_message(ByteView bytes) {
  const Error bad = fail("message decode failed");
  if (bytes.empty() || bytes[0] != kVersion1) return std::unexpected(bad);
  std::size_t pos = 1;
  Message m;
  auto epoch = get_varint(bytes, pos);
  // Epoch 0 is refused because receive asks the chain for epoch - 1, which would wrap around.
  if (!epoch || *epoch == 0) return std::unexpected(bad);
  auto index = get_varint(bytes, pos);
  if (!index || *index > 0xffffffffu) return std::unexpected(bad);
  // Checked before the cast below, so m.type is always one of the declared enumerators.
  if (pos >= bytes.size() || bytes[pos] > static_cast<std::uint8_t>(MessageType::Ct2)) return std::unexpected(bad);
  m.epoch = *epoch;
  m.index = static_cast<std::uint32_t>(*index);
  m.type = static_cast<MessageType>(bytes[pos++]);
  if (carries_chunk(m.type)) {
    auto chunk_index = get_varint(bytes, pos);
    // pos never exceeds the size after a successful get_varint, so the subtraction cannot wrap.
    if (!chunk_index || *chunk_index > 0xffff || bytes.size() - pos < kChunkSize) return std::unexpected(bad);
    m.chunk_index = static_cast<std::uint16_t>(*chunk_index);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(pos), kChunkSize, m.chunk.begin());
  }
  return m;
}

Expected<Sent> send(State& state) {
  // These checks come first because scka_send relies on them for its unchecked accesses.
  if (!state.v1 || !sizes_ok(*state.v1) || !decoder_sizes_ok(*state.v1)) return std::unexpected(corrupt());
  auto step = scka_send(*state.v1);
  if (!step) return std::unexpected(step.error());
  auto chain = chain_of(state);
  if (!chain) return std::unexpected(chain.error());
  // The secret goes in before a key is drawn, so an out-of-step chain stops the send before a
  // message exists.
  if (auto added = add_agreed(**chain, step->second); !added) return std::unexpected(added.error());
  const std::uint64_t epoch = state.v1->epoch;
  // Uses the last completed epoch. The first messages, in epoch 1, therefore take their keys from
  // chain epoch 0.
  auto key = (*chain)->send_key(epoch - 1);
  if (!key) return std::unexpected(key.error());
  Message m;
  m.epoch = epoch;
  m.index = key->first;
  m.type = step->first.type;
  if (step->first.chunk) {
    m.chunk_index = step->first.chunk->first;
    m.chunk = step->first.chunk->second;
  }
  return Sent{encode_message(m), key->second};
}

Expected<std::optional<Key>> receive(State& state, ByteView bytes) {
  if (!state.v1) return std::unexpected(corrupt());
  if (bytes.empty()) return std::unexpected(fail("Minimum version"));
  if (bytes[0] != kVersion1) {
    return std::unexpected(fail(state.negotiation ? "Minimum version" : "Version mismatch after negotiation"));
  }
  auto m = decode_message(bytes);
  if (!m) return std::unexpected(m.error());
  if (!sizes_ok(*state.v1) || !decoder_sizes_ok(*state.v1)) return std::unexpected(corrupt());
  // Runs before the key lookup, so a secret completed by this message is in the chain even though
  // the message itself is keyed one epoch earlier.
  auto agreed = scka_receive(*state.v1, *m);
  if (!agreed) return std::unexpected(agreed.error());
  auto chain = chain_of(state);
  if (!chain) return std::unexpected(chain.error());
  if (auto added = add_agreed(**chain, *agreed); !added) return std::unexpected(added.error());
  std::optional<Key> key;
  if (!(m->epoch == 1 && m->index == 0)) {
    auto k = (*chain)->recv_key(m->epoch - 1, m->index);
    if (!k) return std::unexpected(k.error());
    key = *k;
  }
  // Comes last, after each failing path has returned, so a rejected message leaves the negotiation
  // in place. Clearing it also wipes the stored auth key.
  state.negotiation.reset();
  return key;
}

}  // namespace platform::signal::spqr
