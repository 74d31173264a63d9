// The reference library's figures for signal_bench: operations per second, one JSON line with
// the same names as the C++ benchmarks. Each figure includes the cost of one call from
// JavaScript into the native module.
// Usage: node reference.mjs <node_modules dir>
import { randomBytes } from 'node:crypto';
import { loadLibrary } from '../reference/library.mjs';

const S = await loadLibrary(process.argv[2]);

// Runs `op` repeatedly for about `seconds` and returns operations per second.
function rate(op, seconds = 0.5) {
  for (let i = 0; i < 20; ++i) op();  // warm-up
  let n = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() - start < limit) { op(); ++n; }
  return n / (Number(process.hrtime.bigint() - start) / 1e9);
}

const key = S.PrivateKey.generate();
const pub = key.getPublicKey();
const peer = S.PrivateKey.generate().getPublicKey();
const message = new Uint8Array(randomBytes(100));
const signature = key.sign(message);
const manyKeys = Array.from({ length: 64 }, () => S.PrivateKey.generate());
const manyPublic = manyKeys.map((k) => k.getPublicKey());
const manySignatures = manyKeys.map((k) => k.sign(message));
let turn = 0;
const siv = S.Aes256GcmSiv.new(new Uint8Array(randomBytes(32)));
const nonce = new Uint8Array(12);
const ad = new Uint8Array(16);
const kib = new Uint8Array(randomBytes(1024));
const sealed = siv.encrypt(kib, nonce, ad);
const ikm = new Uint8Array(randomBytes(32));
const info = new Uint8Array(randomBytes(16));

const figures = {
  BM_Sign: rate(() => key.sign(message)),
  BM_Verify: rate(() => pub.verify(message, signature)),
  BM_VerifyManyKeys: rate(() => {
    const i = turn++ % 64;
    return manyPublic[i].verify(message, manySignatures[i]);
  }),
  BM_Agreement: rate(() => key.agree(peer)),
  BM_KeyGeneration: rate(() => S.PrivateKey.generate().getPublicKey()),
  BM_GcmSivEncrypt1KiB: rate(() => siv.encrypt(kib, nonce, ad)),
  BM_GcmSivDecrypt1KiB: rate(() => siv.decrypt(sealed, nonce, ad)),
  BM_Hkdf64: rate(() => S.hkdf(64, ikm, info, null)),
};
console.log(JSON.stringify(figures));
