// platform/signal records against the reference library, both directions: one-time, signed and
// post-quantum pre-key records load on the other side with the same fields and re-encode to the
// same bytes; the reference's sender-key and session records (each of their states too) survive our
// decode and re-encode byte for byte, and the reference keeps using them afterwards.
import { libsignal, runTool, hex, arg, unhex, random, check, finish } from '../lib/harness.mjs';
import { randomUUID } from 'node:crypto';
import { makeStores } from './stores.mjs';

const S = await libsignal();
const tool = process.argv[2];
const same = (a, b) => hex(a) === hex(b);
const identity = S.IdentityKeyPair.generate();
const randomId = () => 1 + Math.floor(Math.random() * 0xfffffe);
const randomTime = () => 1_600_000_000_000 + Math.floor(Math.random() * 200_000_000_000);

// ---- one-time pre-keys
{
  const refs = Array.from({ length: 6 }, () => {
    const k = S.PrivateKey.generate();
    return S.PreKeyRecord.new(randomId(), k.getPublicKey(), k);
  });
  runTool(tool, refs.map((r) => `pre_key_parse ${arg(r.serialize())}`)).forEach((line, i) => {
    const [id, pub, priv, again] = line.split(' ');
    const r = refs[i];
    check(Number(id) === r.id() && pub === hex(r.publicKey().serialize()) && priv === hex(r.privateKey().serialize()),
          `we read the reference's pre-key record #${i}: ${line.slice(0, 40)}`);
    check(again === hex(r.serialize()), `our re-encoding of the reference's pre-key record #${i}`);
  });
  const ids = [1, 2, 0xffffff, randomId()];
  runTool(tool, ids.map((id) => `pre_key_new ${id}`)).forEach((line, i) => {
    const bytes = unhex(line);
    const r = S.PreKeyRecord.deserialize(bytes);
    check(r.id() === ids[i] && same(r.privateKey().getPublicKey().serialize(), r.publicKey().serialize()),
          `the reference reads our pre-key record #${i}`);
    check(same(r.serialize(), bytes), `the reference re-encodes our pre-key record #${i} unchanged`);
  });
}

// ---- signed pre-keys
{
  const refs = Array.from({ length: 6 }, () => {
    const k = S.PrivateKey.generate();
    const sig = identity.privateKey.sign(k.getPublicKey().serialize());
    return S.SignedPreKeyRecord.new(randomId(), randomTime(), k.getPublicKey(), k, sig);
  });
  runTool(tool, refs.map((r) => `signed_pre_key_parse ${arg(r.serialize())}`)).forEach((line, i) => {
    const [id, time, pub, priv, sig, again] = line.split(' ');
    const r = refs[i];
    check(Number(id) === r.id() && Number(time) === r.timestamp(), `id and timestamp of signed pre-key #${i}: ${line.slice(0, 40)}`);
    check(pub === hex(r.publicKey().serialize()) && priv === hex(r.privateKey().serialize()) && sig === hex(r.signature()),
          `keys and signature of signed pre-key #${i}`);
    check(again === hex(r.serialize()), `our re-encoding of the reference's signed pre-key record #${i}`);
  });
  const made = Array.from({ length: 6 }, () => [randomId(), randomTime()]);
  runTool(tool, made.map(([id, t]) => `signed_pre_key_new ${id} ${t} ${arg(identity.serialize())}`)).forEach((line, i) => {
    const bytes = unhex(line);
    const r = S.SignedPreKeyRecord.deserialize(bytes);
    check(r.id() === made[i][0] && r.timestamp() === made[i][1], `the reference reads id and timestamp of ours #${i}`);
    check(identity.publicKey.verify(r.publicKey().serialize(), r.signature()), `the reference verifies our signed pre-key #${i}`);
    check(same(r.privateKey().getPublicKey().serialize(), r.publicKey().serialize()), `our signed pre-key pair is whole #${i}`);
    check(same(r.serialize(), bytes), `the reference re-encodes our signed pre-key record #${i} unchanged`);
  });
}

// ---- post-quantum (Kyber) pre-keys
{
  const refs = Array.from({ length: 4 }, () => {
    const kp = S.KEMKeyPair.generate();
    const sig = identity.privateKey.sign(kp.getPublicKey().serialize());
    return S.KyberPreKeyRecord.new(randomId(), randomTime(), kp, sig);
  });
  runTool(tool, refs.map((r) => `kyber_pre_key_parse ${arg(r.serialize())}`)).forEach((line, i) => {
    const [id, time, pub, secret, sig, again] = line.split(' ');
    const r = refs[i];
    check(Number(id) === r.id() && Number(time) === r.timestamp(), `id and timestamp of Kyber pre-key #${i}: ${line.slice(0, 40)}`);
    check(pub === hex(r.publicKey().serialize()) && unhex(pub).length === 1569, `public KEM key of Kyber pre-key #${i}`);
    check(secret === hex(r.secretKey().serialize()) && unhex(secret).length === 3169, `secret KEM key of Kyber pre-key #${i}`);
    check(sig === hex(r.signature()), `signature of Kyber pre-key #${i}`);
    check(again === hex(r.serialize()), `our re-encoding of the reference's Kyber pre-key record #${i}`);
  });
  const made = Array.from({ length: 4 }, () => [randomId(), randomTime()]);
  const lines = runTool(tool, made.map(([id, t]) => `kyber_pre_key_new ${id} ${t} ${arg(identity.serialize())}`));
  lines.forEach((line, i) => {
    if (line.startsWith('error')) {
      check(false, `we make a Kyber pre-key record #${i}: ${line}`);
      return;
    }
    const bytes = unhex(line);
    const r = S.KyberPreKeyRecord.deserialize(bytes);
    check(r.id() === made[i][0] && r.timestamp() === made[i][1], `the reference reads id and timestamp of our Kyber pre-key #${i}`);
    check(r.publicKey().serialize().length === 1569 && r.secretKey().serialize().length === 3169,
          `the reference loads our KEM keys #${i}`);
    check(identity.publicKey.verify(r.publicKey().serialize(), r.signature()), `the reference verifies our Kyber pre-key #${i}`);
    check(same(r.serialize(), bytes), `the reference re-encodes our Kyber pre-key record #${i} unchanged`);
  });
}

// ---- sender-key records: the sender's and a receiver's with skipped message keys
{
  const sender = S.ProtocolAddress.new(randomUUID(), 3);
  const distribution = randomUUID();
  const alice = makeStores(S, identity, 1);
  const bob = makeStores(S, S.IdentityKeyPair.generate(), 2);
  const skdm = await S.SenderKeyDistributionMessage.create(sender, distribution, alice.senderKeys);
  await S.processSenderKeyDistributionMessage(sender, skdm, bob.senderKeys);
  const messages = [];
  for (let i = 0; i < 5; i++) {
    messages.push((await S.groupEncrypt(sender, distribution, alice.senderKeys, random(20 + i))).serialize());
  }
  await S.groupDecrypt(sender, bob.senderKeys, messages[4]);  // leaves keys for 0..3 behind
  const recordKey = `${sender.name()}.${sender.deviceId()}/${distribution}`;
  const records = [alice.senderKeys.records.get(recordKey), bob.senderKeys.records.get(recordKey)];
  const answers = runTool(tool, records.map((r) => `sender_key_roundtrip ${arg(r)}`));
  answers.forEach((line, i) => {
    const [states, again] = line.split(' ');
    check(states === '1', `sender-key record #${i} has one state: ${line.slice(0, 40)}`);
    check(again === hex(records[i]), `our re-encoding of the reference's sender-key record #${i}`);
  });
  // The receiver goes on with the record as we re-encoded it and opens an earlier message.
  bob.senderKeys.records.set(recordKey, unhex(answers[1].split(' ')[1]));
  let opened = false;
  try { opened = (await S.groupDecrypt(sender, bob.senderKeys, messages[1])).length === 21; } catch { opened = false; }
  check(opened, 'the reference decrypts with its sender-key record after our round trip');
}

// ---- session records, with a current and a previous state
{
  const aliceId = S.IdentityKeyPair.generate();
  const bobId = S.IdentityKeyPair.generate();
  const alice = makeStores(S, aliceId, 11);
  const bob = makeStores(S, bobId, 22);
  const aliceAddr = S.ProtocolAddress.new(randomUUID(), 1);
  const bobAddr = S.ProtocolAddress.new(randomUUID(), 1);
  const bundle = () => {
    const pre = S.PrivateKey.generate();
    const signed = S.PrivateKey.generate();
    const kem = S.KEMKeyPair.generate();
    const [preId, signedId, kemId] = [randomId(), randomId(), randomId()];
    bob.preKeys.records.set(preId, S.PreKeyRecord.new(preId, pre.getPublicKey(), pre));
    const signedSig = bobId.privateKey.sign(signed.getPublicKey().serialize());
    bob.signedPreKeys.records.set(signedId, S.SignedPreKeyRecord.new(signedId, Date.now(), signed.getPublicKey(), signed, signedSig));
    const kemSig = bobId.privateKey.sign(kem.getPublicKey().serialize());
    bob.kyberPreKeys.records.set(kemId, S.KyberPreKeyRecord.new(kemId, Date.now(), kem, kemSig));
    return S.PreKeyBundle.new(22, 1, preId, pre.getPublicKey(), signedId, signed.getPublicKey(), signedSig,
                              bobId.publicKey, kemId, kem.getPublicKey(), kemSig);
  };
  await S.processPreKeyBundle(bundle(), bobAddr, aliceAddr, alice.sessions, alice.identities);
  await S.processPreKeyBundle(bundle(), bobAddr, aliceAddr, alice.sessions, alice.identities);
  const sessionKey = `${bobAddr.name()}.1`;
  const record = alice.sessions.records.get(sessionKey);
  const [line] = runTool(tool, [`session_roundtrip ${arg(record)}`]);
  const [current, previous, again] = line.split(' ');
  check(current === '1' && previous === '1', `the reference's session record has a current and a previous state: ${line.slice(0, 20)}`);
  check(again === hex(record), "our re-encoding of the reference's session record");
  alice.sessions.records.set(sessionKey, unhex(again));
  const message = await S.signalEncrypt(random(50), bobAddr, aliceAddr, alice.sessions, alice.identities);
  const plain = await S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(message.serialize()), aliceAddr, bobAddr,
    bob.sessions, bob.identities, bob.preKeys, bob.signedPreKeys, bob.kyberPreKeys);
  check(plain.length === 50, 'a message sent on the re-encoded session record decrypts at the peer');

  // Every state of a record, and the post-quantum ratchet's state inside it, decoded and written
  // again by us comes back byte for byte: after set-up, on the responder's side, and with a
  // receiving chain that keeps skipped message keys.
  const statesAgain = (rec, what) => {
    const [out] = runTool(tool, [`session_states_roundtrip ${arg(rec)}`]);
    check(out === hex(rec), `our re-encoding of every state of ${what}: ${out.slice(0, 40)}`);
  };
  statesAgain(record, "the reference's record after set-up");
  const replies = [];
  for (let k = 0; k < 3; k++) {
    replies.push(await S.signalEncrypt(random(20), aliceAddr, bobAddr, bob.sessions, bob.identities));
  }
  statesAgain(bob.sessions.records.get(`${aliceAddr.name()}.1`), "the responder's record");
  await S.signalDecrypt(S.SignalMessage.deserialize(replies[2].serialize()), bobAddr, aliceAddr, alice.sessions,
    alice.identities);
  statesAgain(alice.sessions.records.get(sessionKey), 'a record with skipped message keys');
  // A conversation walks the post-quantum ratchet through its kinds of state on both sides.
  const bobKey = `${aliceAddr.name()}.1`;
  const deliver = async (message, from, to, stores) => {
    const m = message.type() === S.CiphertextMessageType.PreKey
      ? await S.signalDecryptPreKey(S.PreKeySignalMessage.deserialize(message.serialize()), from, to, stores.sessions,
        stores.identities, stores.preKeys, stores.signedPreKeys, stores.kyberPreKeys)
      : await S.signalDecrypt(S.SignalMessage.deserialize(message.serialize()), from, to, stores.sessions,
        stores.identities);
    check(m.length === 30, 'a message of the conversation decrypts');
  };
  for (let round = 0; round < 90; round++) {
    for (let k = 0; k <= round % 3; k++) {
      await deliver(await S.signalEncrypt(random(30), bobAddr, aliceAddr, alice.sessions, alice.identities),
        aliceAddr, bobAddr, bob);
    }
    for (let k = 0; k <= round % 2; k++) {
      await deliver(await S.signalEncrypt(random(30), aliceAddr, bobAddr, bob.sessions, bob.identities),
        bobAddr, aliceAddr, alice);
    }
    if (round % 3 === 0) {
      statesAgain(alice.sessions.records.get(sessionKey), `the initiator's record in round ${round}`);
      statesAgain(bob.sessions.records.get(bobKey), `the responder's record in round ${round}`);
    }
  }
  const [bad] = runTool(tool, ['session_roundtrip 0a05']);
  check(bad === 'error invalid session: failed to decode session record protobuf', `a broken session record: ${bad}`);
}

finish('signal records');
