// Operations for linking a device to the account under test and for the pre-keys it keeps on the
// service.
//
//   account_link_primary {url}    the account's simulated primary device scans the provisioning URL
//                                 and sends its provisioning message to it; returns at once
//   account_devices               [{deviceId, aci, pni}] of the account's linked devices
//   account_pre_key_counts {deviceId, kind}   {count, pqCount} the service holds for that device
//   account_take_pre_keys {deviceId, kind, n} hands out n one-time keys, as peers starting sessions do
//   account_break_key_check {deviceId, kind}  makes the service's copy of the signed pre-key differ
//   account_key_checks            how many key checks the service answered, and how many with 409
//
// Differences from the mock, bridged here (production behaviour in brackets):
//  7. The link request's user name. The mock looks the provisioning code up under the ACI given as
//     the Basic user name of PUT /v1/devices/link [the service takes the account's phone number,
//     "+" and its digits, which is what a device being linked knows]. install() maps a user name
//     that is the phone number of a known account to that account's ACI.
//  8. The pre-key consistency check POST /v2/keys/check does not exist on the mock [the service
//     answers 200 when the SHA-256 digest of the identity key, the signed pre-key (id, key) and the
//     last-resort Kyber key (id, key) it holds equals the client's, else 409]. install() records the
//     signed and last-resort keys each device uploads and answers the check on the websocket from
//     them, as the service does.
//  9. Key uploads after the first ones. Once a linked device has uploaded one-time keys for both
//     identities, the mock completes the link but keeps a stale entry for the identity uploaded
//     first, and refuses that identity's next upload of one-time keys with "Duplicate service id
//     kind" (after storing the keys) [the service accepts every upload]. install() lets such an
//     upload succeed; the keys are stored all the same.
'use strict';

const crypto = require('crypto');
const path = require('path');

function primaries(ctx) {
  const all = [ctx.primary, ...(ctx.prebuiltContacts || []).map(([, p]) => p)];
  if (ctx.state.people) for (const p of ctx.state.people.values()) all.push(p);
  return all;
}

function be64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64BE(BigInt(n));
  return b;
}

function heldKey(device, kind) {
  return `${device.aci}.${device.deviceId}.${kind}`;
}

async function deviceOf(ctx, args) {
  const deviceId = args.deviceId === undefined ? 1 : args.deviceId;
  const device = await ctx.server.getDeviceByServiceId(ctx.primary.device.aci, deviceId);
  if (!device) throw new Error(`no device ${deviceId}`);
  return device;
}

function kindOf(args) {
  return (args.kind || 'ACI').toUpperCase();
}

module.exports = {
  install(ctx) {
    const server = ctx.server;
    ctx.state.heldKeys = new Map();
    ctx.state.keyChecks = { total: 0, mismatched: 0 };
    ctx.state.linkPromises = [];

    // Difference 7.
    const provisionDevice = server.provisionDevice.bind(server);
    server.provisionDevice = async (options) => {
      let aci = options.aci;
      if (typeof aci === 'string' && aci.startsWith('+')) {
        const owner = primaries(ctx).find((p) => p.device.number === aci);
        if (owner) aci = owner.device.aci;
      }
      return provisionDevice({ ...options, aci });
    };

    // Difference 8: what each device uploaded, and the check answered from it.
    const updateDeviceKeys = server.updateDeviceKeys.bind(server);
    server.updateDeviceKeys = async (device, kind, keys) => {
      const key = heldKey(device, kind);
      const held = ctx.state.heldKeys.get(key) || {};
      if (keys.signedPreKey) held.signedPreKey = { keyId: keys.signedPreKey.keyId, publicKey: keys.signedPreKey.publicKey };
      if (keys.lastResortKey) held.lastResortKey = { keyId: keys.lastResortKey.keyId, publicKey: keys.lastResortKey.publicKey };
      ctx.state.heldKeys.set(key, held);
      try {
        return await updateDeviceKeys(device, kind, keys);
      } catch (e) {
        if (String(e && e.message).startsWith('Duplicate service id kind')) return undefined;  // difference 9
        throw e;
      }
    };
    const { Connection } = require(path.join(ctx.mockRoot, 'src', 'server', 'ws', 'connection.js'));
    const handleRequest = Connection.prototype.handleRequest;
    Connection.prototype.handleRequest = async function (request) {
      if (request.verb !== 'POST' || (request.path || '').split('?')[0] !== '/v2/keys/check') {
        return handleRequest.call(this, request);
      }
      const answer = (status, json) => ({
        id: request.id, status, message: null, headers: ['Content-Type:application/json'],
        body: Buffer.from(JSON.stringify(json)),
      });
      if (!this.device) return answer(401, { error: 'Not authorized' });
      let body;
      try { body = JSON.parse(Buffer.from(request.body || []).toString()); } catch (e) { return answer(422, { error: 'bad body' }); }
      const kind = body.identityType === 'PNI' ? 'PNI' : 'ACI';
      const held = ctx.state.heldKeys.get(heldKey(this.device, kind));
      ctx.state.keyChecks.total += 1;
      let same = false;
      if (held && held.signedPreKey && held.lastResortKey) {
        const identity = await this.device.getIdentityKey(kind);
        const digest = crypto.createHash('sha256')
          .update(Buffer.from(identity.serialize()))
          .update(be64(held.signedPreKey.keyId)).update(Buffer.from(held.signedPreKey.publicKey.serialize()))
          .update(be64(held.lastResortKey.keyId)).update(Buffer.from(held.lastResortKey.publicKey.serialize()))
          .digest();
        same = digest.equals(Buffer.from(body.digest || '', 'base64'));
      }
      if (!same) {
        ctx.state.keyChecks.mismatched += 1;
        return answer(409, { error: 'mismatch' });
      }
      return answer(200, {});
    };
  },

  ops: {
    account_link_primary: async (ctx, args) => {
      const pending = await ctx.server.waitForProvision();
      const done = pending.complete({ provisionURL: args.url, primaryDevice: ctx.primary });
      ctx.state.linkPromises.push(done.catch((e) => process.stderr.write(`account_link_primary: ${e}\n`)));
      return null;
    },
    account_devices: async (ctx) => ctx.primary.secondaryDevices.map((d) => ({
      deviceId: d.deviceId, aci: d.aci, pni: d.pni || null,
    })),
    account_pre_key_counts: async (ctx, args) => {
      const device = await deviceOf(ctx, args);
      const kind = kindOf(args);
      return { count: await device.getPreKeyCount(kind), pqCount: await device.getKyberPreKeyCount(kind) };
    },
    account_take_pre_keys: async (ctx, args) => {
      const device = await deviceOf(ctx, args);
      for (let i = 0; i < (args.n || 1); i += 1) await device.popSingleUseKey(kindOf(args));
      return null;
    },
    account_break_key_check: async (ctx, args) => {
      const device = await deviceOf(ctx, args);
      const held = ctx.state.heldKeys.get(heldKey(device, kindOf(args)));
      if (!held || !held.signedPreKey) throw new Error('no keys held for that device');
      held.signedPreKey = { ...held.signedPreKey, keyId: held.signedPreKey.keyId + 1000 };
      return null;
    },
    account_key_checks: async (ctx) => ({ ...ctx.state.keyChecks }),
  },
};
