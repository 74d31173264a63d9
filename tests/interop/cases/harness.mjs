// Checks that the pinned reference library loads and that its key types serialise as expected.
import { libsignal, check, finish } from '../lib/harness.mjs';

const S = await libsignal();
const priv = S.PrivateKey.generate();
const pub = priv.getPublicKey().serialize();
check(pub.length === 33 && pub[0] === 5, 'public key is 33 bytes with type byte 5');
check(priv.serialize().length === 32, 'private key is 32 bytes');
finish('harness');
