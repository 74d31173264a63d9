// In-memory stores for the reference library's session and group calls in the interop scripts.
const key = (address) => `${address.name()}.${address.deviceId()}`;

export function makeStores(S, identity, registrationId) {
  class Sessions extends S.SessionStore {
    records = new Map();
    async saveSession(address, record) { this.records.set(key(address), record.serialize()); }
    async getSession(address) {
      const bytes = this.records.get(key(address));
      return bytes ? S.SessionRecord.deserialize(bytes) : null;
    }
    async getExistingSessions(addresses) {
      return Promise.all(addresses.map((a) => this.getSession(a)));
    }
  }
  class Identities extends S.IdentityKeyStore {
    known = new Map();
    async getIdentityKey() { return identity.privateKey; }
    async getLocalRegistrationId() { return registrationId; }
    async saveIdentity(address, k) {
      const had = this.known.get(address.name());
      this.known.set(address.name(), k);
      return had && !had.equals(k) ? S.IdentityChange.ReplacedExisting : S.IdentityChange.NewOrUnchanged;
    }
    async isTrustedIdentity(address, k) {
      const had = this.known.get(address.name());
      return !had || had.equals(k);
    }
    async getIdentity(address) { return this.known.get(address.name()) ?? null; }
  }
  class PreKeys extends S.PreKeyStore {
    records = new Map();
    async savePreKey(id, r) { this.records.set(id, r); }
    async getPreKey(id) { return this.records.get(id); }
    async removePreKey(id) { this.records.delete(id); }
  }
  class SignedPreKeys extends S.SignedPreKeyStore {
    records = new Map();
    async saveSignedPreKey(id, r) { this.records.set(id, r); }
    async getSignedPreKey(id) { return this.records.get(id); }
  }
  class KyberPreKeys extends S.KyberPreKeyStore {
    records = new Map();
    async saveKyberPreKey(id, r) { this.records.set(id, r); }
    async getKyberPreKey(id) { return this.records.get(id); }
    async markKyberPreKeyUsed() {}
  }
  class SenderKeys extends S.SenderKeyStore {
    records = new Map();
    async saveSenderKey(sender, distributionId, record) {
      this.records.set(`${key(sender)}/${distributionId}`, record.serialize());
    }
    async getSenderKey(sender, distributionId) {
      const bytes = this.records.get(`${key(sender)}/${distributionId}`);
      return bytes ? S.SenderKeyRecord.deserialize(bytes) : null;
    }
  }
  return {
    identity, registrationId,
    sessions: new Sessions(), identities: new Identities(), preKeys: new PreKeys(),
    signedPreKeys: new SignedPreKeys(), kyberPreKeys: new KyberPreKeys(), senderKeys: new SenderKeys(),
  };
}
