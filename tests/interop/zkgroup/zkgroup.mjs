// Group credentials against the reference library, both directions, on random inputs: group
// secret and public parameters from one master key; service ids, profile keys and blobs
// encrypted by either side and decrypted by the other; profile key commitments, versions and
// access keys; ciphertexts our side must refuse; and, with the reference as the service, notary
// signatures, day credentials received and presentations accepted (and tampered ones refused).
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { libsignal, referencePackage, runTool, hex, arg, unhex, random, check, finish } from '../lib/harness.mjs';

const S = await libsignal();
const Z = await import(pathToFileURL(path.join(process.env.OVLA_INTEROP_NODE_MODULES,
  ...referencePackage().split('/'), 'dist', 'zkgroup', 'index.js')).href);
const tool = process.argv[2];
const N = 16;

const groups = Array.from({ length: N }, () => {
  const mk = random(32);
  const secret = Z.GroupSecretParams.deriveFromMasterKey(new Z.GroupMasterKey(mk));
  return { mk, secret, cipher: new Z.ClientZkGroupCipher(secret) };
});

// ---- parameters from the same master key
const ours = runTool(tool, groups.map((g) => `params ${arg(g.mk)}`)).map((l) => l.split(' '));
groups.forEach((g, i) => {
  check(ours[i][0] === hex(g.secret.serialize()), `secret params from the same master key #${i}`);
  check(ours[i][1] === hex(g.secret.getPublicParams().serialize()), `public params from the same master key #${i}`);
});
const secretHex = (i) => hex(groups[i].secret.serialize());

// ---- service ids, both directions
{
  const ids = groups.map((_, i) => (i % 2 === 0 ? S.Aci : S.Pni).fromUuidBytes(random(16)));
  const theirs = groups.map((g, i) => g.cipher.encryptServiceId(ids[i]).serialize());
  const requests = [];
  groups.forEach((g, i) => {
    requests.push(`enc_sid ${secretHex(i)} ${arg(ids[i].getServiceIdFixedWidthBinary())}`);
    requests.push(`dec_sid ${secretHex(i)} ${arg(theirs[i])}`);
    requests.push(`dec_sid ${secretHex((i + 1) % N)} ${arg(theirs[i])}`);
  });
  const answers = runTool(tool, requests);
  groups.forEach((g, i) => {
    const [enc, dec, other] = answers.slice(3 * i, 3 * i + 3);
    check(enc === hex(theirs[i]), `service id ciphertexts are identical #${i}`);
    const back = g.cipher.decryptServiceId(new Z.UuidCiphertext(unhex(enc)));
    check(back.isEqual(ids[i]), `the reference decrypts our service id ciphertext #${i}`);
    check(dec === hex(ids[i].getServiceIdFixedWidthBinary()), `we decrypt the reference's service id ciphertext #${i}`);
    check(other.startsWith('error'), `another group's key does not decrypt the service id #${i}`);
  });
}

// ---- profile keys, both directions
{
  const keys = groups.map(() => random(32));
  const acis = groups.map(() => S.Aci.fromUuidBytes(random(16)));
  const theirs = groups.map((g, i) => g.cipher.encryptProfileKey(new Z.ProfileKey(keys[i]), acis[i]).serialize());
  const requests = [];
  groups.forEach((g, i) => {
    const aci = arg(acis[i].getRawUuidBytes());
    requests.push(`enc_pk ${secretHex(i)} ${arg(keys[i])} ${aci}`);
    requests.push(`dec_pk ${secretHex(i)} ${arg(theirs[i])} ${aci}`);
    requests.push(`dec_pk ${secretHex(i)} ${arg(theirs[i])} ${arg(random(16))}`);
    requests.push(`pk_values ${arg(keys[i])} ${aci}`);
  });
  const answers = runTool(tool, requests);
  groups.forEach((g, i) => {
    const [enc, dec, wrongAci, values] = answers.slice(4 * i, 4 * i + 4);
    check(enc === hex(theirs[i]), `profile key ciphertexts are identical #${i}`);
    const back = g.cipher.decryptProfileKey(new Z.ProfileKeyCiphertext(unhex(enc)), acis[i]);
    check(hex(back.serialize()) === hex(keys[i]), `the reference decrypts our profile key ciphertext #${i}`);
    check(dec === hex(keys[i]), `we decrypt the reference's profile key ciphertext #${i}`);
    check(wrongAci.startsWith('error'), `a profile key ciphertext does not decrypt for another ACI #${i}`);
    const key = new Z.ProfileKey(keys[i]);
    const [commitment, version, access] = values.split(' ');
    check(commitment === hex(key.getCommitment(acis[i]).serialize()), `profile key commitments match #${i}`);
    check(version === hex(Buffer.from(key.getProfileKeyVersion(acis[i]).toString(), 'ascii')), `profile key versions match #${i}`);
    check(access === hex(key.deriveAccessKey()), `access keys match #${i}`);
  });
}

// ---- blobs, both directions
{
  const plains = groups.map((_, i) => random(i * 37));
  const rands = groups.map(() => random(32));
  const theirs = groups.map((g, i) => g.cipher.encryptBlobWithRandom(rands[i], plains[i]));
  const requests = [];
  groups.forEach((g, i) => {
    requests.push(`enc_blob ${secretHex(i)} ${arg(rands[i])} ${arg(plains[i])}`);
    requests.push(`dec_blob ${secretHex(i)} ${arg(theirs[i])}`);
    const tampered = Uint8Array.from(theirs[i]);
    tampered[i % (tampered.length - 13)] ^= 0x10;
    requests.push(`dec_blob ${secretHex(i)} ${arg(tampered)}`);
  });
  const answers = runTool(tool, requests);
  groups.forEach((g, i) => {
    const [enc, dec, tampered] = answers.slice(3 * i, 3 * i + 3);
    check(enc === hex(theirs[i]), `blob ciphertexts are identical #${i}`);
    check(hex(g.cipher.decryptBlob(unhex(enc))) === hex(plains[i]), `the reference decrypts our blob #${i}`);
    check(dec === arg(plains[i]), `we decrypt the reference's blob #${i}`);
    check(tampered.startsWith('error'), `a tampered blob is refused #${i}`);
  });
}

// ---- malformed ciphertexts: wrong version, wrong length, a point that does not decode
{
  const ct = groups[0].cipher.encryptServiceId(S.Aci.fromUuidBytes(random(16))).serialize();
  const wrongVersion = Uint8Array.from(ct); wrongVersion[0] = 1;
  const badPoint = Uint8Array.from(ct); badPoint[64] = 0xff;
  const answers = runTool(tool, [
    `dec_sid ${secretHex(0)} ${arg(wrongVersion)}`,
    `dec_sid ${secretHex(0)} ${arg(ct.subarray(0, 64))}`,
    `dec_sid ${secretHex(0)} ${arg(badPoint)}`,
    `dec_sid ${secretHex(0)} ${arg(new Uint8Array(65))}`,
  ]);
  answers.forEach((a, i) => check(a.startsWith('error'), `malformed service id ciphertext #${i} is refused`));
}

// ---- the reference plays the service: fresh server parameters, notary signatures, day
// credentials we receive, and presentations we make that it must accept
{
  const serverSecret = Z.ServerSecretParams.generate();
  const serverPublic = serverSecret.getPublicParams();
  const spHex = hex(serverPublic.serialize());
  const day = 86400;
  const today = Math.floor(Date.now() / 1000 / day) * day;
  const issuer = new Z.ServerZkAuthOperations(serverSecret);
  const client = new Z.ClientZkAuthOperations(serverPublic);
  const cases = groups.slice(0, 8).map((g, i) => {
    const aci = S.Aci.fromUuidBytes(random(16));
    const pni = S.Pni.fromUuidBytes(random(16));
    const rt = today + (i % 3) * day;
    const response = issuer.issueAuthCredentialWithPniZkc(aci, pni, rt);
    const message = random(i * 9 + 1);
    return { g, aci, pni, rt, response, message, signature: serverSecret.sign(message).serialize(), rand: random(32) };
  });
  const requests = [];
  cases.forEach((c) => {
    requests.push(`verify_sig ${spHex} ${arg(c.message)} ${arg(c.signature)}`);
    const tamperedSig = Uint8Array.from(c.signature); tamperedSig[40] ^= 1;
    requests.push(`verify_sig ${spHex} ${arg(c.message)} ${arg(tamperedSig)}`);
    requests.push(`auth_receive ${spHex} ${arg(c.aci.getRawUuidBytes())} ${arg(c.pni.getRawUuidBytes())} ${c.rt} ${arg(c.response.serialize())}`);
    // The same response for swapped ids, or for another day, must not be received.
    requests.push(`auth_receive ${spHex} ${arg(c.pni.getRawUuidBytes())} ${arg(c.aci.getRawUuidBytes())} ${c.rt} ${arg(c.response.serialize())}`);
    requests.push(`auth_receive ${spHex} ${arg(c.aci.getRawUuidBytes())} ${arg(c.pni.getRawUuidBytes())} ${c.rt + day} ${arg(c.response.serialize())}`);
  });
  const answers = runTool(tool, requests);
  const presentRequests = [];
  cases.forEach((c, i) => {
    const [good, bad, cred, swapped, otherDay] = answers.slice(5 * i, 5 * i + 5);
    check(good === '1', `we verify the service's notary signature #${i}`);
    check(bad === '0', `we refuse a tampered notary signature #${i}`);
    c.theirs = client.receiveAuthCredentialWithPniAsServiceId(c.aci, c.pni, c.rt, c.response);
    check(cred === hex(c.theirs.serialize()), `our received day credential equals the reference's #${i}`);
    check(swapped.startsWith('error'), `a response for other ids is refused #${i}`);
    check(otherDay.startsWith('error'), `a response for another day is refused #${i}`);
    presentRequests.push(`auth_present ${spHex} ${cred} ${hex(c.g.secret.serialize())} ${arg(c.rand)}`);
  });
  const presentations = runTool(tool, presentRequests);
  cases.forEach((c, i) => {
    const ours = presentations[i];
    const theirs = client.createAuthCredentialWithPniPresentationWithRandom(c.rand, c.g.secret, c.theirs);
    check(ours === hex(theirs.serialize()), `our presentation equals the reference's for the same randomness #${i}`);
    const accept = (bytes) => {
      try {
        issuer.verifyAuthCredentialPresentation(c.g.secret.getPublicParams(), new Z.AuthCredentialPresentation(bytes),
                                                new Date(c.rt * 1000));
        return true;
      } catch { return false; }
    };
    check(accept(unhex(ours)), `the service accepts our presentation #${i}`);
    const tampered = unhex(ours); tampered[300 + i] ^= 1;
    check(!accept(tampered), `the service refuses our tampered presentation #${i}`);
    const otherGroup = groups[(i + 1) % N].secret.getPublicParams();
    let wrongGroup = true;
    try { issuer.verifyAuthCredentialPresentation(otherGroup, new Z.AuthCredentialPresentation(unhex(ours)), new Date(c.rt * 1000)); wrongGroup = false; } catch {}
    check(wrongGroup, `the service refuses our presentation for another group #${i}`);
  });
}

// ---- usernames: hashes and proofs of random valid names, and names both sides refuse
{
  const alphabet = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789';
  const pick = (chars) => chars[random(1)[0] % chars.length];
  const names = Array.from({ length: 24 }, (_, i) => {
    let nick = pick(alphabet.slice(0, 53));
    for (let k = 0; k < 2 + (i % 30); k++) nick += pick(alphabet);
    const disc = (10n + BigInt('0x' + hex(random(8))) % (10n ** BigInt(2 + (i % 17)))).toString();
    return `${nick}.${disc.length < 2 ? '1' + disc : disc}`;
  });
  const invalid = ['abc', '.12', '0ab.12', 'abc.', 'abc.1a', 'abc.18446744073709551616', 'abc.00', 'ab.1',
                   'Abc.007', 'a-b.12', 'alice.bob.42', 'caf\u00e9.12', 'a'.repeat(49) + '.12'];
  const enc = (t) => arg(new Uint8Array(Buffer.from(t, 'utf8')));
  const rands = names.map(() => random(32));
  const requests = [];
  names.forEach((n, i) => {
    requests.push(`username_hash ${enc(n)}`);
    requests.push(`username_proof ${enc(n)} ${arg(rands[i])}`);
  });
  invalid.forEach((n) => requests.push(`username_hash ${enc(n)}`));
  const answers = runTool(tool, requests);
  const verifyRequests = [];
  names.forEach((n, i) => {
    const theirs = S.usernames.hash(n);
    check(answers[2 * i] === hex(theirs), `username hashes match for ${n}`);
    check(answers[2 * i + 1] === hex(S.usernames.generateProofWithRandom(n, rands[i])), `username proofs match for ${n}`);
    let ok = true;
    try { S.usernames.verifyProof(unhex(answers[2 * i + 1]), theirs); } catch { ok = false; }
    check(ok, `the reference verifies our username proof for ${n}`);
    verifyRequests.push(`username_verify ${arg(S.usernames.generateProof(n))} ${arg(theirs)}`);
  });
  runTool(tool, verifyRequests).forEach((a, i) => check(a === '1', `we verify the reference's username proof #${i}`));
  invalid.forEach((n, k) => {
    let refused = false;
    try { S.usernames.hash(n); } catch { refused = true; }
    check(refused, `the reference refuses ${n}`);
    check(answers[2 * names.length + k].startsWith('error'), `we refuse ${n}`);
  });
}

finish('zkgroup');
