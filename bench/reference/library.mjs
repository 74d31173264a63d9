// What the reference scripts of the benchmarks share: loading the reference library from the
// installed modules, and the pre-key stores of a responder whose keys never change (no one-time
// pre-keys, one signed pre-key, one last-resort post-quantum pre-key), so a set-up can be repeated.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The reference library, from the node_modules directory the benchmark passes as its argument.
export async function loadLibrary(modulesDir) {
  return import(pathToFileURL(path.join(modulesDir, '@signalapp', 'libsignal-client', 'dist', 'index.js')).href);
}

// The responder's pre-key stores, in the order the library's pre-key decryption takes them.
export function fixedPreKeyStores(S, signedPreKey, kyberPreKey) {
  class PreKeys extends S.PreKeyStore {
    async savePreKey() {}
    async getPreKey() { throw new Error('no one-time pre-keys'); }
    async removePreKey() {}
  }
  class SignedPreKeys extends S.SignedPreKeyStore {
    async saveSignedPreKey() {}
    async getSignedPreKey() { return signedPreKey; }
  }
  class KyberPreKeys extends S.KyberPreKeyStore {
    async saveKyberPreKey() {}
    async getKyberPreKey() { return kyberPreKey; }
    async markKyberPreKeyUsed() {}
  }
  return [new PreKeys(), new SignedPreKeys(), new KyberPreKeys()];
}
