// The reference library's figures for sealed_bench: a sealed v1 round trip (a 100-byte session
// message in an unsealed content with a sender certificate, sealed for the recipient's stored
// identity and unsealed with the recipient's identity key) and a group round trip (a 100-byte
// message encrypted with the sender's chain and decrypted by a member), per second, as one JSON
// line. Each figure includes the JavaScript calls and the in-memory stores written in JavaScript.
// Usage: node sealed_reference.mjs <node_modules dir>
import { randomBytes } from 'node:crypto';
import { loadLibrary } from '../reference/library.mjs';

const S = await loadLibrary(process.argv[2]);

class Identities extends S.IdentityKeyStore {
  constructor(key) { super(); this.key = key; this.known = new Map(); }
  async getIdentityKey() { return this.key; }
  async getLocalRegistrationId() { return 1; }
  async saveIdentity(a, k) { this.known.set(a.name(), k); return S.IdentityChange.NewOrUnchanged; }
  async isTrustedIdentity() { return true; }
  async getIdentity(a) { return this.known.get(a.name()) ?? null; }
}
class SenderKeys extends S.SenderKeyStore {
  m = new Map();
  async saveSenderKey(a, id, r) { this.m.set(`${a.name()}:${id}`, r); }
  async getSenderKey(a, id) { return this.m.get(`${a.name()}:${id}`) ?? null; }
}

async function rate(op, seconds = 1) {
  for (let i = 0; i < 20; ++i) await op();
  let n = 0;
  const start = process.hrtime.bigint(), limit = BigInt(seconds * 1e9);
  while (process.hrtime.bigint() - start < limit) { await op(); ++n; }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const alice = S.PrivateKey.generate(), bob = S.PrivateKey.generate();
const aliceIdentities = new Identities(alice), bobIdentities = new Identities(bob);
const bobAddress = S.ProtocolAddress.new('796abedb-ca4e-4f18-8803-1fde5b921f9f', 1);
await aliceIdentities.saveIdentity(bobAddress, bob.getPublicKey());
const root = S.PrivateKey.generate(), serverKey = S.PrivateKey.generate();
const server = S.ServerCertificate.new(1, serverKey.getPublicKey(), root);
const certificate = S.SenderCertificate.new('9d0652a3-dcc3-4d11-975f-74d61598733f', null, 1, alice.getPublicKey(), 1, server, serverKey);
// A 100-byte plaintext content stands in for the session message (the content does not look inside).
const inner = S.CiphertextMessage.from(S.PlaintextContent.deserialize(new Uint8Array([0xc0, ...randomBytes(99)])));

const aliceAddress = S.ProtocolAddress.new('9d0652a3-dcc3-4d11-975f-74d61598733f', 1);
const group = '01020304-0000-4000-8000-000000000000';
const aliceKeys = new SenderKeys(), bobKeys = new SenderKeys();
const skdm = await S.SenderKeyDistributionMessage.create(aliceAddress, group, aliceKeys);
await S.processSenderKeyDistributionMessage(aliceAddress, S.SenderKeyDistributionMessage.deserialize(skdm.serialize()), bobKeys);
const plaintext = new Uint8Array(randomBytes(100));

const figures = {
  BM_SealedV1RoundTrip: await rate(async () => {
    const content = S.UnidentifiedSenderMessageContent.new(inner, certificate, 0, null);
    const sealed = await S.sealedSenderEncrypt(content, bobAddress, aliceIdentities);
    await S.sealedSenderDecryptToUsmc(sealed, bobIdentities);
  }),
  BM_GroupRoundTrip: await rate(async () => {
    const m = await S.groupEncrypt(aliceAddress, group, aliceKeys, plaintext);
    await S.groupDecrypt(aliceAddress, bobKeys, m.serialize());
  }),
};
console.log(JSON.stringify(figures));
