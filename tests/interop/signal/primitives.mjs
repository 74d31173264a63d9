// platform/signal primitives against the reference library, both directions, on random keys:
// XEdDSA signatures, X25519 agreement and public-key derivation, identity key pairs and the
// alternate-identity signature, AES-256-GCM-SIV (deterministic, so ciphertexts must be equal),
// HKDF-SHA256, and which malformed public keys each side refuses.
import { libsignal, runTool, hex, arg, unhex, random, check, finish } from '../lib/harness.mjs';

const S = await libsignal();
const tool = process.argv[2];
const N = 24;
const flip = (bytes, i) => { const c = Uint8Array.from(bytes); c[i % c.length] ^= 1; return c; };
const same = (a, b) => hex(a) === hex(b);

// ---- signatures and agreement, keys made by the reference
{
  const keys = Array.from({ length: N }, () => S.PrivateKey.generate());
  const msgs = keys.map((_, i) => random(i * 13));
  const sigs = keys.map((k, i) => k.sign(msgs[i]));
  const ours = S.PrivateKey.generate();
  const oursPub = ours.getPublicKey().serialize();
  const requests = [];
  keys.forEach((k, i) => {
    const pub = k.getPublicKey().serialize();
    requests.push(`verify ${arg(pub)} ${arg(msgs[i])} ${arg(sigs[i])}`);
    requests.push(`verify ${arg(pub)} ${arg(msgs[i])} ${arg(flip(sigs[i], i * 5))}`);
    requests.push(`public ${arg(k.serialize())}`);
    requests.push(`agree ${arg(ours.serialize())} ${arg(pub)}`);
  });
  const answers = runTool(tool, requests);
  keys.forEach((k, i) => {
    const [good, bad, pub, shared] = answers.slice(4 * i, 4 * i + 4);
    check(good === '1', `our verify accepts the reference's signature #${i}`);
    check(bad === '0', `our verify refuses a tampered reference signature #${i}`);
    check(pub === hex(k.getPublicKey().serialize()), `our public key of the reference's private key #${i}`);
    check(shared === hex(k.agree(S.PublicKey.deserialize(oursPub))), `X25519 agreement matches #${i}`);
  });
}

// ---- signatures and agreement, keys made by us
{
  const pairs = runTool(tool, Array.from({ length: N }, () => 'keypair')).map((l) => l.split(' ').map(unhex));
  const msgs = pairs.map((_, i) => random(i * 11 + 1));
  const sigs = runTool(tool, pairs.map(([priv], i) => `sign ${arg(priv)} ${arg(msgs[i])}`)).map(unhex);
  const theirs = S.PrivateKey.generate();
  const shared = runTool(tool, pairs.map(([priv]) => `agree ${arg(priv)} ${arg(theirs.getPublicKey().serialize())}`));
  pairs.forEach(([priv, pub], i) => {
    const key = S.PublicKey.deserialize(pub);
    check(sigs[i].length === 64, `our signature #${i} has 64 bytes`);
    check(key.verify(msgs[i], sigs[i]), `the reference verifies our signature #${i}`);
    check(!key.verify(msgs[i], flip(sigs[i], i * 7)), `the reference refuses our tampered signature #${i}`);
    check(same(S.PrivateKey.deserialize(priv).getPublicKey().serialize(), pub),
          `the reference derives our public key #${i}`);
    check(shared[i] === hex(theirs.agree(key)), `X25519 agreement matches, our key #${i}`);
  });
}

// ---- identity key pairs and alternate-identity signatures
{
  const refPairs = Array.from({ length: 8 }, () => S.IdentityKeyPair.generate());
  const parsed = runTool(tool, refPairs.map((p) => `identity_parse ${arg(p.serialize())}`));
  refPairs.forEach((p, i) => {
    const [pub, priv, again] = parsed[i].split(' ');
    check(pub === hex(p.publicKey.serialize()) && priv === hex(p.privateKey.serialize()),
          `our decoding of the reference's identity key pair #${i}`);
    check(again === hex(p.serialize()), `our re-encoding of the reference's identity key pair #${i}`);
  });
  const ourPairs = runTool(tool, Array.from({ length: 8 }, () => 'identity_new')).map(unhex);
  ourPairs.forEach((bytes, i) => {
    check(bytes.length === 69, `our identity key pair #${i} has 69 bytes`);
    check(same(S.IdentityKeyPair.deserialize(bytes).serialize(), bytes),
          `the reference reads our identity key pair #${i}`);
  });

  const requests = [];
  const expected = [];
  refPairs.forEach((pni, i) => {
    const aci = refPairs[(i + 1) % refPairs.length];
    const sig = pni.signAlternateIdentity(aci.publicKey);
    requests.push(`alternate_verify ${arg(pni.publicKey.serialize())} ${arg(aci.publicKey.serialize())} ${arg(sig)}`);
    expected.push(['1', `our check accepts the reference's alternate-identity signature #${i}`]);
    requests.push(`alternate_verify ${arg(aci.publicKey.serialize())} ${arg(pni.publicKey.serialize())} ${arg(sig)}`);
    expected.push(['0', `our check refuses the reference's signature with the keys swapped #${i}`]);
  });
  runTool(tool, requests).forEach((a, i) => check(a === expected[i][0], expected[i][1]));

  const ourSigs = runTool(tool, ourPairs.map((pni, i) =>
    `alternate_sign ${arg(pni)} ${arg(refPairs[i].publicKey.serialize())}`)).map(unhex);
  ourPairs.forEach((bytes, i) => {
    const pni = S.IdentityKeyPair.deserialize(bytes);
    check(pni.publicKey.verifyAlternateIdentity(refPairs[i].publicKey, ourSigs[i]),
          `the reference accepts our alternate-identity signature #${i}`);
    check(!refPairs[i].publicKey.verifyAlternateIdentity(pni.publicKey, ourSigs[i]),
          `the reference refuses our signature with the keys swapped #${i}`);
  });
}

// ---- AES-256-GCM-SIV
{
  const cases = Array.from({ length: N }, (_, i) => ({
    key: random(32), nonce: random(12), ad: random((i * 7) % 41), pt: random(i === 0 ? 0 : (i * 37) % 300),
  }));
  cases.forEach((c) => { c.ct = S.Aes256GcmSiv.new(c.key).encrypt(c.pt, c.nonce, c.ad); });
  const requests = [];
  for (const c of cases) {
    requests.push(`siv_seal ${arg(c.key)} ${arg(c.nonce)} ${arg(c.ad)} ${arg(c.pt)}`);
    requests.push(`siv_open ${arg(c.key)} ${arg(c.nonce)} ${arg(c.ad)} ${arg(c.ct)}`);
    requests.push(`siv_open ${arg(c.key)} ${arg(c.nonce)} ${arg(c.ad)} ${arg(flip(c.ct, c.pt.length))}`);
  }
  const answers = runTool(tool, requests);
  cases.forEach((c, i) => {
    const [sealed, opened, tampered] = answers.slice(3 * i, 3 * i + 3);
    check(sealed === hex(c.ct), `our GCM-SIV ciphertext equals the reference's #${i} (${c.pt.length} bytes)`);
    check(opened === arg(c.pt), `we open the reference's GCM-SIV ciphertext #${i}`);
    check(tampered.startsWith('error'), `we refuse a tampered GCM-SIV ciphertext #${i}`);
    const ours = unhex(sealed);
    check(same(S.Aes256GcmSiv.new(c.key).decrypt(ours, c.nonce, c.ad), c.pt), `the reference opens ours #${i}`);
    let refused = false;
    try { S.Aes256GcmSiv.new(c.key).decrypt(flip(ours, 0), c.nonce, c.ad); } catch { refused = true; }
    check(refused, `the reference refuses our tampered ciphertext #${i}`);
  });
}

// ---- HKDF-SHA256
{
  const cases = Array.from({ length: 12 }, (_, i) => ({
    ikm: random(1 + i * 5), salt: i % 3 === 0 ? new Uint8Array(0) : random(i * 3), info: random(i * 2), len: 1 + i * 23,
  }));
  const answers = runTool(tool, cases.map((c) => `hkdf ${arg(c.ikm)} ${arg(c.salt)} ${arg(c.info)} ${c.len}`));
  cases.forEach((c, i) => {
    const ref = S.hkdf(c.len, c.ikm, c.info, c.salt.length === 0 ? null : c.salt);
    check(answers[i] === hex(ref), `HKDF output #${i} (${c.len} bytes) matches`);
  });
}

// ---- malformed public keys: both sides refuse the same inputs
{
  const good = S.PrivateKey.generate().getPublicKey().serialize();
  const inputs = [new Uint8Array(0), Uint8Array.of(6, ...good.subarray(1)), good.subarray(0, 32), good.subarray(0, 1)];
  const answers = runTool(tool, inputs.map((b) => `public_key_parse ${arg(b)}`));
  inputs.forEach((b, i) => {
    let refError = null;
    try { S.PublicKey.deserialize(b); } catch (e) { refError = e.message; }
    check(refError !== null && answers[i] === `error ${refError}`,
          `both sides refuse malformed public key #${i} alike: ours "${answers[i]}", theirs "${refError}"`);
  });
  // Bytes after the 33rd are ignored by both.
  const long = Uint8Array.of(...good, 7);
  const [ours] = runTool(tool, [`public_key_parse ${arg(long)}`]);
  check(ours === hex(S.PublicKey.deserialize(long).serialize()), 'both sides read a 34-byte public key as its first 33');
}

finish('signal primitives');
