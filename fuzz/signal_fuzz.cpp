// Signal messages and records from peers and from storage: every decoder either decodes or
// refuses, the heap never grows far beyond the input, and a record that decodes re-encodes
// stably (its encoding decodes and encodes to the same bytes).

#include "fuzz/engine.hpp"
#include "platform/signal/kyber_pre_key_record.hpp"
#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/protocol_message.hpp"
#include "platform/signal/sealed_sender.hpp"
#include "platform/signal/sender_key_record.hpp"
#include "platform/signal/sender_keys.hpp"
#include "platform/signal/session_record.hpp"
#include "platform/signal/session_state.hpp"
#include "platform/signal/signed_pre_key_record.hpp"

namespace {

using namespace platform::signal;
using ovla::fuzz::check;
using ovla::fuzz::Input;

// The fixed part covers small inputs, the rest scales: 4096 bytes may take 1 MiB + 256 KiB.
std::size_t heap_limit(std::size_t input) { return (std::size_t{1} << 20) + 64 * input; }

// A record type: decode, encode, and the encoding decodes and encodes to the same bytes.
template <class R>
void record(Input input, const char* name) {
  // Declared outside the lambda because the encoding is needed after the measured part ends. Its
  // own memory counts towards the limit too.
  Bytes first;
  bool decoded = false;
  ovla::fuzz::within_allocation(heap_limit(input.size()), std::string(name) + ": decoding took too much memory", [&] {
    auto r = R::deserialize(ByteView(input.data(), input.size()));
    // Leaves only the lambda; decoded stays false, and a refused input passes.
    if (!r) return;
    decoded = true;
    first = r->serialize();
  });
  if (!decoded) return;
  // The comparison starts from the record's own encoding and not from the input, because an
  // accepted input may be written differently from what serialize produces.
  auto again = R::deserialize(first);
  // Has to come before the next line, which dereferences the result; a failed check aborts and
  // doesn't return.
  check(again.has_value(), std::string(name) + ": its own encoding does not decode");
  check(again->serialize() == first, std::string(name) + ": re-encoding is not stable");
}

// For types that are only decoded: the outcome is dropped, so what is tested is that deserialize
// returns and stays within the heap limit.
template <class M>
void message(Input input, const char* name) {
  ovla::fuzz::within_allocation(heap_limit(input.size()), std::string(name) + ": decoding took too much memory",
                                [&] { (void)M::deserialize(ByteView(input.data(), input.size())); });
}

// The same round trip as record, written out because this type uses decode and encode, and because
// its lists are checked against their limits before it is encoded.
void session_state(Input input) {
  Bytes first;
  bool decoded = false;
  ovla::fuzz::within_allocation(heap_limit(input.size()), "SessionState: decoding took too much memory", [&] {
    auto s = SessionState::decode(ByteView(input.data(), input.size()));
    if (!s) return;
    decoded = true;
    check(s->receiver_chains.size() <= kMaxReceiverChains, "SessionState: more receiving chains than kept");
    for (const auto& chain : s->receiver_chains) {
      check(chain.message_keys.size() <= kMaxMessageKeys, "SessionState: more skipped keys than kept");
    }
    first = s->encode();
  });
  if (!decoded) return;
  auto again = SessionState::decode(first);
  check(again.has_value(), "SessionState: its own encoding does not decode");
  check(again->encode() == first, "SessionState: re-encoding is not stable");
}

// Each input goes through every decoder whatever it was made for, so one type's bytes also test
// how the others refuse them.
void run(Input input) {
  message<SignalMessage>(input, "SignalMessage");
  message<PreKeySignalMessage>(input, "PreKeySignalMessage");
  message<PlaintextContent>(input, "PlaintextContent");
  message<SenderKeyMessage>(input, "SenderKeyMessage");
  message<SenderKeyDistributionMessage>(input, "SenderKeyDistributionMessage");
  message<SenderCertificate>(input, "SenderCertificate");
  message<ServerCertificate>(input, "ServerCertificate");
  message<UnidentifiedSenderMessageContent>(input, "UnidentifiedSenderMessageContent");
  record<SessionRecord>(input, "SessionRecord");
  record<SenderKeyRecord>(input, "SenderKeyRecord");
  record<PreKeyRecord>(input, "PreKeyRecord");
  record<SignedPreKeyRecord>(input, "SignedPreKeyRecord");
  record<KyberPreKeyRecord>(input, "KyberPreKeyRecord");
  session_state(input);
  // Decoded once more because record keeps its result to itself, and the number of archived states
  // can only be checked on a decoded record.
  auto session = SessionRecord::deserialize(ByteView(input.data(), input.size()));
  if (session)
    check(session->previous_sessions().size() <= kMaxArchivedStates, "SessionRecord: more archived states than kept");
}

std::vector<std::vector<std::uint8_t>> seeds() {
  std::vector<std::vector<std::uint8_t>> out;
  // The engine's --seed number doesn't reach these key pairs; it governs the mutations only.
  auto pair = KeyPair::generate();
  out.push_back(PreKeyRecord(42, pair).serialize());
  out.push_back(SignedPreKeyRecord(3, 77, pair, Bytes(64, 4)).serialize());
  SessionState s;
  s.session_version = 4;
  s.root_key = Bytes(32, 7);
  ChainState chain;
  chain.ratchet_key = pair.public_key.serialize();
  chain.chain_key = Bytes(32, 1);
  // One entry in message_keys, so mutations start from a state where the checks on both the chains
  // and their keys have something to count.
  chain.message_keys.emplace_back(5, Bytes(32, 3));
  // The same chain twice gives the state a repeated element to encode and decode.
  s.receiver_chains = {chain, chain};
  s.pending_pre_key = PendingPreKey{1u, 5, Bytes(33, 5), 1700000000};
  out.push_back(s.encode());
  // Uses the encoded state both as the current one and as the single entry of the list, so the
  // record starts with nested state bytes in both places.
  out.push_back(SessionRecord(s.encode(), {s.encode()}).serialize());
  const IdentityKey a(KeyPair::generate().public_key), b(KeyPair::generate().public_key);
  out.push_back(SignalMessage::create(4, Bytes(32, 9), pair.public_key, 1, 0, Bytes(16, 1), a, b, {}).serialized());
  // The empty input, which each decoder must also accept or refuse.
  out.push_back({});
  return out;
}

}  // namespace

int main(int argc, char** argv) { return ovla::fuzz::fuzz_main(argc, argv, {"signal", seeds(), run}); }
