// The reference library's KEM figures for the KEM benchmark: operations per second, one JSON line.
// It exposes key generation directly; encapsulation and decapsulation only inside a pre-key
// session set-up, so those two are measured as the initiator's bundle processing (signature
// checks, X25519 agreements, the encapsulation, key derivation) and the responder's first
// decryption (X25519 agreements, the decapsulation, key derivation, one message decryption).
// Usage: node reference.mjs <node_modules dir>
import { fixedPreKeyStores, loadLibrary } from '../reference/library.mjs';

const S = await loadLibrary(process.argv[2]);

class Sessions extends S.SessionStore {
  records = new Map();
  async saveSession(a, r) { this.records.set(a.toString(), r); }
  async getSession(a) { return this.records.get(a.toString()) ?? null; }
  async getExistingSessions(as) { return as.map((a) => this.records.get(a.toString())); }
}
class Identities extends S.IdentityKeyStore {
  constructor(priv) { super(); this.priv = priv; }
  async getIdentityKey() { return this.priv; }
  async getLocalRegistrationId() { return 1; }
  async saveIdentity() { return S.IdentityChange.NewOrUnchanged; }
  async isTrustedIdentity() { return true; }
  async getIdentity() { return null; }
}

// Runs `op` repeatedly for about `seconds` and returns operations per second.
async function rate(op, seconds = 1.0) {
  for (let i = 0; i < 5; ++i) await op();  // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() - start < limit) { await op(); ++n; }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const bobId = S.PrivateKey.generate();
const bobSpk = S.PrivateKey.generate();
const spkSig = bobId.sign(bobSpk.getPublicKey().serialize());
const kyber = S.KEMKeyPair.generate();
const kyberSig = bobId.sign(kyber.getPublicKey().serialize());
const bundle = S.PreKeyBundle.new(2, 1, null, null, 5, bobSpk.getPublicKey(), spkSig, bobId.getPublicKey(), 9,
                                  kyber.getPublicKey(), kyberSig);
const aliceAddr = S.ProtocolAddress.new('alice', 1), bobAddr = S.ProtocolAddress.new('bob', 1);
const aliceIds = new Identities(S.PrivateKey.generate());
const bobPreKeys = fixedPreKeyStores(S, S.SignedPreKeyRecord.new(5, 0, bobSpk.getPublicKey(), bobSpk, spkSig),
                                     S.KyberPreKeyRecord.new(9, 0, kyber, kyberSig));

const keygen = await rate(async () => { S.KEMKeyPair.generate(); });
const initiate = await rate(async () => {
  await S.processPreKeyBundle(bundle, bobAddr, aliceAddr, new Sessions(), aliceIds);
});
// A pool of first messages, each decrypted once by a fresh responder.
const messages = [];
for (let i = 0; i < 400; ++i) {
  const sessions = new Sessions();
  await S.processPreKeyBundle(bundle, bobAddr, aliceAddr, sessions, aliceIds);
  const m = await S.signalEncrypt(new Uint8Array(16), bobAddr, aliceAddr, sessions, aliceIds);
  messages.push(S.PreKeySignalMessage.deserialize(m.serialize()));
}
let next = 0;
const respond = await rate(async () => {
  const m = messages[next++ % messages.length];
  await S.signalDecryptPreKey(m, aliceAddr, bobAddr, new Sessions(), new Identities(bobId), ...bobPreKeys);
});
console.log(JSON.stringify({ keygen, initiate, respond }));
