// The reference library's figures for session_bench: a round trip (a message each way over an
// established session) and a session set-up (bundle processed, first pre-key message encrypted
// and decrypted), per second, and the average sizes of a Signal message and of its post-quantum
// ratchet bytes over 200 round trips with 100-byte plaintexts, as one JSON line. Both libraries run
// the post-quantum ratchet (SPQR) in these sessions; each figure includes the JavaScript calls and
// the in-memory stores written in JavaScript.
// Usage: node session_reference.mjs <node_modules dir>
import { randomBytes } from 'node:crypto';
import { fixedPreKeyStores, loadLibrary } from '../reference/library.mjs';

const S = await loadLibrary(process.argv[2]);

class Sessions extends S.SessionStore {
  records = new Map();
  async saveSession(a, r) { this.records.set(a.name(), r); }
  async getSession(a) { return this.records.get(a.name()) ?? null; }
  async getExistingSessions(as) { return as.map((a) => this.records.get(a.name()) ?? null); }
}
class Identities extends S.IdentityKeyStore {
  constructor(key, regId) { super(); this.key = key; this.regId = regId; this.known = new Map(); }
  async getIdentityKey() { return this.key; }
  async getLocalRegistrationId() { return this.regId; }
  async saveIdentity(a, k) { this.known.set(a.name(), k); return S.IdentityChange.NewOrUnchanged; }
  async isTrustedIdentity() { return true; }
  async getIdentity(a) { return this.known.get(a.name()) ?? null; }
}

function party(name, regId) {
  const key = S.PrivateKey.generate();
  return { key, address: S.ProtocolAddress.new(name, 1), sessions: new Sessions(), identities: new Identities(key, regId) };
}
const alice = party('alice', 1), bob = party('bob', 2);
const spk = S.PrivateKey.generate(), kyber = S.KEMKeyPair.generate();
const spkSig = bob.key.sign(spk.getPublicKey().serialize()), kyberSig = bob.key.sign(kyber.getPublicKey().serialize());
const bundle = S.PreKeyBundle.new(2, 1, null, null, 1, spk.getPublicKey(), spkSig, bob.key.getPublicKey(), 2, kyber.getPublicKey(), kyberSig);
const bobPreKeys = fixedPreKeyStores(S, S.SignedPreKeyRecord.new(1, 1, spk.getPublicKey(), spk, spkSig),
                                     S.KyberPreKeyRecord.new(2, 1, kyber, kyberSig));
const plaintext = new Uint8Array(randomBytes(100));

const send = (from, to) => S.signalEncrypt(plaintext, to.address, from.address, from.sessions, from.identities);
async function receive(to, from, m) {
  if (m.type() === S.CiphertextMessageType.PreKey) {
    return S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(m.serialize()), from.address, to.address,
                                 to.sessions, to.identities, ...bobPreKeys);
  }
  return S.signalDecrypt(S.SignalMessage.deserialize(m.serialize()), from.address, to.address, to.sessions, to.identities);
}

async function rate(op, seconds = 1) {
  for (let i = 0; i < 20; ++i) await op();
  let n = 0;
  const start = process.hrtime.bigint(), limit = BigInt(seconds * 1e9);
  while (process.hrtime.bigint() - start < limit) { await op(); ++n; }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const setUp = async () => {
  await S.processPreKeyBundle(bundle, bob.address, alice.address, alice.sessions, alice.identities);
  await receive(bob, alice, await send(alice, bob));
};
await setUp();
await receive(alice, bob, await send(bob, alice));
let total = 0, pq = 0;
for (let i = 0; i < 200; ++i) {
  for (const [from, to] of [[alice, bob], [bob, alice]]) {
    const m = await send(from, to);
    total += m.serialize().length;
    pq += S.SignalMessage.deserialize(m.serialize()).pqRatchet().length;
    await receive(to, from, m);
  }
}
const figures = {
  MessageBytes: total / 400,
  PqRatchetBytes: pq / 400,
  BM_SessionRoundTrip: await rate(async () => {
    await receive(bob, alice, await send(alice, bob));
    await receive(alice, bob, await send(bob, alice));
  }),
  BM_SessionSetUp: await rate(setUp),
};
console.log(JSON.stringify(figures));
