// Group members that carry a profile-key credential presentation, against the reference library:
// it plays the service issuing expiring profile-key credentials and the member presenting one to
// a group of ours; we must name the member by the presentation alone. Every version the
// reference reads is shown to us in the layout it reads, and damaged presentations must be
// refused, or decrypted, exactly as the reference's own reading and decryption would: a damaged
// proof or expiration time still names the member (the group server checks proofs, not us).
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { libsignal, referencePackage, runTool, hex, arg, unhex, random, check, finish } from '../lib/harness.mjs';

const S = await libsignal();
const Z = await import(pathToFileURL(path.join(process.env.OVLA_INTEROP_NODE_MODULES,
  ...referencePackage().split('/'), 'dist', 'zkgroup', 'index.js')).href);
const tool = process.argv[2];
const N = 8;

// Layout the reference reads: version byte, eight points, LE64 proof length and the proof, the
// encrypted service id and profile key (two points each), from version 2 on an LE64 expiration.
const PROOF_LENGTH_AT = 1 + 8 * 32;
const DESERIALIZE = 'error zero-knowledge group deserialization failure';
const VERIFY = 'error zero-knowledge group verification failure';
const NOT_ACI = 'error wrong service ID type: should be ACI';

const serverSecret = Z.ServerSecretParams.generate();
const serverPublic = serverSecret.getPublicParams();
const issuer = new Z.ServerZkProfileOperations(serverSecret);
const client = new Z.ClientZkProfileOperations(serverPublic);
const day = 86400;
const today = Math.floor(Date.now() / 1000 / day) * day;

// Groups of ours; each gets one member who joins with a presentation made by the reference.
const masterKeys = runTool(tool, Array.from({ length: N }, () => `new_group ${arg(random(32))}`));
const members = masterKeys.map((mk, i) => {
  const secret = Z.GroupSecretParams.deriveFromMasterKey(new Z.GroupMasterKey(unhex(mk)));
  const aci = S.Aci.fromUuidBytes(random(16));
  const profileKey = new Z.ProfileKey(random(32));
  const context = client.createProfileKeyCredentialRequestContext(aci, profileKey);
  const response = issuer.issueExpiringProfileKeyCredential(context.getRequest(), aci, profileKey.getCommitment(aci),
                                                            today + (2 + (i % 6)) * day);
  const credential = client.receiveExpiringProfileKeyCredential(context, response);
  const presentation = client.createExpiringProfileKeyCredentialPresentation(secret, credential).serialize();
  return { mk, secret, cipher: new Z.ClientZkGroupCipher(secret), aci, profileKey, presentation };
});

const accepted = (m, bytes) => {
  try {
    issuer.verifyProfileKeyCredentialPresentation(m.secret.getPublicParams(), new Z.ProfileKeyCredentialPresentation(bytes));
    return true;
  } catch { return false; }
};

// Each variant: its bytes, the outcome it must have ('ok' names the member, or one of the error
// texts), and whether the group server would still accept it (only the untouched one).
function variants(m, i) {
  const p = m.presentation;
  const tail = p.length - 8 - 128;  // where the encrypted service id starts
  const edit = (change, from = p) => { const b = Uint8Array.from(from); change(b); return b; };
  const withVersion = (v) => edit((b) => { b[0] = v; }, v >= 2 ? p : p.subarray(0, p.length - 8));
  const setLength = (n) => (b) => { new DataView(b.buffer).setBigUint64(PROOF_LENGTH_AT, n, true); };
  const cipherOf = (id) => m.cipher.encryptServiceId(id).serialize().subarray(1);
  const otherAci = S.Aci.fromUuidBytes(random(16));
  const otherKey = m.cipher.encryptProfileKey(new Z.ProfileKey(random(32)), m.aci).serialize().subarray(1);
  const list = [
    ['as made (version 3)', p, 'ok'],
    ['version 2', withVersion(2), 'ok'],
    ['version 1', withVersion(1), 'ok'],
    ['version 0', withVersion(0), 'ok'],
    ['bytes after it', Uint8Array.from([...p, ...random(1 + i)]), 'ok'],
    ['a proof byte changed', edit((b) => { b[PROOF_LENGTH_AT + 8 + 40 + i] ^= 0x04; }), 'ok'],
    ['a leading point changed to another point', edit((b) => { b.set(cipherOf(otherAci).subarray(0, 32), 1 + 32 * (i % 8)); }), 'ok'],
    ['the expiration time changed', edit((b) => { b[p.length - 8] ^= 0x80; }), 'ok'],
    ['version 4', edit((b) => { b[0] = 4; }), DESERIALIZE],
    ['version 255', edit((b) => { b[0] = 255; }), DESERIALIZE],
    ['one byte short', p.subarray(0, p.length - 1), DESERIALIZE],
    ['version 2 without its expiration time', edit((b) => { b[0] = 2; }, p.subarray(0, p.length - 8)), DESERIALIZE],
    ['version 3 without its expiration time', p.subarray(0, p.length - 8), DESERIALIZE],
    ['version 1 laid out without the last point byte', withVersion(1).subarray(0, p.length - 9), DESERIALIZE],
    ['proof length one too long', edit(setLength(BigInt(tail - PROOF_LENGTH_AT - 8 + 1 + 8))), DESERIALIZE],
    ['proof length 2^63', edit(setLength(1n << 63n)), DESERIALIZE],
    ['a leading point that does not decode', edit((b) => { b[1 + 32 * (i % 8)] ^= 0x01; }), DESERIALIZE],
    ['an encrypted service id that does not decode', edit((b) => { b[tail + 32 * (i % 2)] ^= 0x01; }), DESERIALIZE],
    ['an encrypted profile key that does not decode', edit((b) => { b[tail + 64 + 32 * (i % 2)] ^= 0x01; }), DESERIALIZE],
    ['the encrypted service id of a PNI', edit((b) => { b.set(cipherOf(S.Pni.fromUuidBytes(random(16))), tail); }), NOT_ACI],
    ['the encrypted service id of another ACI', edit((b) => { b.set(cipherOf(otherAci), tail); }), VERIFY],
    ['a point of the encrypted service id swapped', edit((b) => { b.set(cipherOf(otherAci).subarray(32), tail + 32); }), VERIFY],
    ['a profile key encrypted for the ACI by another key', edit((b) => { b.set(otherKey, tail + 64); }), 'ok-other-key'],
    ['the encrypted profile key of another ACI',
     edit((b) => { b.set(m.cipher.encryptProfileKey(m.profileKey, otherAci).serialize().subarray(1), tail + 64); }), VERIFY],
  ];
  return list.map(([name, bytes, expect]) => ({ name, bytes, expect }));
}

// What the reference makes of a presentation for a group: the answer our tool must give.
function referenceOutcome(m, bytes) {
  let presentation;
  try { presentation = new Z.ProfileKeyCredentialPresentation(bytes); } catch { return { member: DESERIALIZE }; }
  const uuidCt = presentation.getUuidCiphertext();
  const keyCt = presentation.getProfileKeyCiphertext();
  const read = `${bytes[0]} ${hex(uuidCt.serialize())} ${hex(keyCt.serialize())}`;
  let id;
  try { id = m.cipher.decryptServiceId(uuidCt); } catch { return { read, member: VERIFY }; }
  if (!(id instanceof S.Aci)) return { read, member: NOT_ACI };
  let key;
  try { key = m.cipher.decryptProfileKey(keyCt, id); } catch { return { read, member: VERIFY }; }
  return { read, member: `${hex(id.getRawUuidBytes())} ${hex(key.serialize())}` };
}

const cases = [];
members.forEach((m, i) => {
  check(accepted(m, m.presentation), `the service accepts the member's presentation #${i}`);
  for (const v of variants(m, i)) cases.push({ m, i, ...v, reference: referenceOutcome(m, v.bytes) });
  // Another group's keys do not decrypt this member.
  const other = members[(i + 1) % N];
  cases.push({ m: other, i, name: 'presented to another group', bytes: m.presentation, expect: VERIFY,
               reference: referenceOutcome(other, m.presentation) });
});

// The entry's own ciphertexts are garbage: a presentation alone names the member.
const requests = [];
for (const c of cases) {
  requests.push(`read_presentation ${arg(c.bytes)}`);
  requests.push(`member ${c.m.mk} ${arg(random(65))} - ${arg(c.bytes)}`);
}
const answers = runTool(tool, requests);
cases.forEach((c, k) => {
  const [read, member] = answers.slice(2 * k, 2 * k + 2);
  const what = `${c.name} #${c.i}`;
  const named = `${hex(c.m.aci.getRawUuidBytes())} ${hex(c.m.profileKey.serialize())}`;
  // The reference itself behaves as this case expects ...
  if (c.expect === 'ok') check(c.reference.member === named, `the reference names the member: ${what}`);
  else if (c.expect === 'ok-other-key') check(!c.reference.member.startsWith('error') && c.reference.member !== named, `the reference names the ACI with another key: ${what}`);
  else check(c.reference.member === c.expect, `the reference gives "${c.expect}": ${what} (got ${c.reference.member})`);
  // ... and we read and decrypt it as the reference does.
  if (c.reference.read) check(read === c.reference.read, `we read the same version and ciphertexts: ${what}`);
  else check(read.startsWith('error'), `we refuse to read it: ${what}`);
  check(member === c.reference.member, `member decryption matches the reference: ${what} (ours: ${member})`);
  if (c.name === 'a proof byte changed') check(!accepted(c.m, c.bytes), `the service refuses the damaged proof: ${what}`);
});

// An empty presentation leaves the entry's own ciphertexts to name the member.
{
  const m = members[0];
  const userId = m.cipher.encryptServiceId(m.aci).serialize();
  const key = m.cipher.encryptProfileKey(m.profileKey, m.aci).serialize();
  const [answer] = runTool(tool, [`member ${m.mk} ${arg(userId)} ${arg(key)} -`]);
  check(answer === `${hex(m.aci.getRawUuidBytes())} ${hex(m.profileKey.serialize())}`, 'a member without a presentation');
}

finish('group_members');
