// The reference library's group-credential figures for the zkgroup benchmark: operations per
// second, one JSON line. Same inputs as ours: a server from fixed randomness, one day credential,
// one group.
// Usage: node reference.mjs <node_modules dir>
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { loadLibrary } from '../reference/library.mjs';

const S = await loadLibrary(process.argv[2]);
const Z = await import(pathToFileURL(path.join(process.argv[2], '@signalapp', 'libsignal-client', 'dist', 'zkgroup',
                                               'index.js')).href);

async function rate(op, seconds = 1.0) {
  for (let i = 0; i < 5; ++i) op();
  let n = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() - start < limit) { op(); ++n; }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const bytes = (start, n) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 0xff);
const server = Z.ServerSecretParams.generateWithRandom(bytes(0, 32));
const rt = 123456 * 86400;
const aci = S.Aci.fromUuidBytes(bytes(0, 16));
const pni = S.Pni.fromUuidBytes(bytes(100, 16));
const response = new Z.ServerZkAuthOperations(server).issueAuthCredentialWithPniZkcWithRandom(bytes(200, 32), aci, pni, rt);
const client = new Z.ClientZkAuthOperations(server.getPublicParams());
const credential = client.receiveAuthCredentialWithPniAsServiceId(aci, pni, rt, response);
const group = Z.GroupSecretParams.deriveFromMasterKey(new Z.GroupMasterKey(bytes(100, 32)));
const cipher = new Z.ClientZkGroupCipher(group);
const uuidCiphertext = cipher.encryptServiceId(aci);
const blob = cipher.encryptBlobWithRandom(bytes(200, 32), bytes(0, 64));

const present = await rate(() => client.createAuthCredentialWithPniPresentationWithRandom(bytes(3, 32), group, credential));
const decryptServiceId = await rate(() => cipher.decryptServiceId(uuidCiphertext));
const decryptBlob = await rate(() => cipher.decryptBlob(blob));
console.log(JSON.stringify({ present, decryptServiceId, decryptBlob }));
