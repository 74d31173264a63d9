// Operations of the message sender's tests: more devices for a simulated contact (made by the
// contacts of ops/people.js), a device of a contact registered again under the same device id with
// a new registration id, which devices the mock handed the account's envelopes to, and a contact
// the service refuses messages to, or fails to take them for, for a while.
//
// The mock answers a message send with 409 (missing or extra devices) when the copies don't match
// the recipient's device list and with 410 (stale devices) when a copy's registration id is not the
// device's: a device added after the sender stored its sessions gives the first, a device
// registered again gives the second.
//
// The mock's simulated phone opens only the copies for its device 1: what reached another device of
// a contact is seen by the service's acceptance of the copy (the registration id must match) and
// the hand-over to that device (`deliveries`), not decrypted.
'use strict';

function mockApi(ctx) {
  return require(ctx.mockRoot);
}

function contact(ctx, name) {
  const p = ctx.state.people && ctx.state.people.get(name);
  if (!p) throw new Error(`no contact named ${name}`);
  return p;
}

async function hasKeys(ctx, device) {
  try {
    await device.getIdentityKey(mockApi(ctx).ServiceIdKind.ACI);
    return (await device.getPreKeyCount(mockApi(ctx).ServiceIdKind.ACI)) > 0;
  } catch (e) {
    return false;
  }
}

// A new device of the contact's account, with keys for its ACI, known to the contact's phone.
async function addDevice(ctx, primary) {
  const { ServiceIdKind } = mockApi(ctx);
  const device = await ctx.server.createSecondaryDevice(primary);
  if (!(await hasKeys(ctx, device))) {
    const keys = await primary.generateKeys(device, ServiceIdKind.ACI);
    await ctx.server.updateDeviceKeys(device, ServiceIdKind.ACI, keys);
  }
  if (!primary.secondaryDevices.includes(device)) primary.addSecondaryDevice(device);
  return device;
}

function describe(ctx, device) {
  const { ServiceIdKind } = mockApi(ctx);
  return { deviceId: device.deviceId, registrationId: device.getCheckedRegistrationId(ServiceIdKind.ACI) };
}

module.exports = {
  install(ctx) {
    // Every envelope the mock hands to a device, with its target: which devices a send reached.
    const deliveries = [];
    ctx.state.senderDeliveries = deliveries;
    const original = ctx.server.handleMessage.bind(ctx.server);
    ctx.server.handleMessage = (source, serviceIdKind, envelopeType, target, encrypted, timestamp) => {
      deliveries.push({
        source: source ? source.aci : null, sourceDevice: source ? source.deviceId : null,
        target: target.aci, targetDevice: target.deviceId, envelopeType, timestamp: Number(timestamp),
      });
      return original(source, serviceIdKind, envelopeType, target, encrypted, timestamp);
    };
    // How the mock judged each message send: 'ok', 'incomplete' (answered 409), 'stale' (410), ...
    const judged = [];
    ctx.state.senderJudged = judged;
    // The contacts whose messages the service refuses for now (refuse_messages), and those whose
    // messages it fails to take for now (fail_messages).
    const refused = new Set();
    ctx.state.senderRefused = refused;
    const failing = new Set();
    ctx.state.senderFailing = failing;
    ctx.state.senderFailed = new Map();  // aci -> how many sends to it failed so
    const prepare = ctx.server.prepareMultiDeviceMessage.bind(ctx.server);
    ctx.server.prepareMultiDeviceMessage = async (source, targetServiceId, messages, timestamp) => {
      if (refused.has(targetServiceId)) return { status: 'unknown' };
      // The mock's router answers a handler's error with 500.
      if (failing.has(targetServiceId)) {
        ctx.state.senderFailed.set(targetServiceId, (ctx.state.senderFailed.get(targetServiceId) || 0) + 1);
        throw new Error('the service failed to take the message (fail_messages)');
      }
      const result = await prepare(source, targetServiceId, messages, timestamp);
      judged.push({ target: targetServiceId, timestamp: Number(timestamp), status: result.status });
      return result;
    };
  },

  ops: {
    // {contact, refused}: while refused, every message to the contact is answered as one to an
    // account the service doesn't know (404), a refusal for good; then taken again as before.
    async refuse_messages(ctx, args) {
      const aci = contact(ctx, args.contact).device.aci;
      if (args.refused) ctx.state.senderRefused.add(aci);
      else ctx.state.senderRefused.delete(aci);
      return { refused: ctx.state.senderRefused.has(aci) };
    },

    // {contact, failing} -> {failing, failed}: while failing, every message to the contact is
    // answered with a server error (500), a failure that may pass: a group message reaches the other
    // members, and its send fails; then taken again as before. Without `failing` it changes nothing;
    // `failed` counts the sends to the contact failed so.
    async fail_messages(ctx, args) {
      const aci = contact(ctx, args.contact).device.aci;
      if (args.failing === true) ctx.state.senderFailing.add(aci);
      else if (args.failing === false) ctx.state.senderFailing.delete(aci);
      return { failing: ctx.state.senderFailing.has(aci), failed: ctx.state.senderFailed.get(aci) || 0 };
    },

    // {contact} -> {deviceId, registrationId} of a new device of the contact
    async contact_add_device(ctx, args) {
      const device = await addDevice(ctx, contact(ctx, args.contact));
      return describe(ctx, device);
    },

    // {contact, deviceId} -> {deviceId, registrationId}: the device (the contact's last) removed
    // and registered again, under the same id with another registration id and new keys.
    async contact_reregister_device(ctx, args) {
      const { ServiceIdKind } = mockApi(ctx);
      const primary = contact(ctx, args.contact);
      const old = primary.secondaryDevices.find((d) => d.deviceId === args.deviceId);
      if (!old) throw new Error(`contact ${args.contact} has no device ${args.deviceId}`);
      const oldRegistration = old.getCheckedRegistrationId(ServiceIdKind.ACI);
      for (let attempt = 0; attempt < 8; attempt += 1) {
        await ctx.server.removeDeviceByServiceId(primary.device.aci, args.deviceId);
        primary.secondaryDevices.splice(primary.secondaryDevices.indexOf(old), 1);
        const device = await addDevice(ctx, primary);
        if (device.deviceId !== args.deviceId) throw new Error(`registered again as device ${device.deviceId}`);
        if (device.getCheckedRegistrationId(ServiceIdKind.ACI) !== oldRegistration) return describe(ctx, device);
        // The same registration id by chance: once more.
        old.deviceId; // eslint-disable-line no-unused-expressions
      }
      throw new Error('no new registration id');
    },

    // {contact, timestamp} -> the mock's judgement of each attempt of that send, in order
    async send_judgements(ctx, args) {
      const aci = contact(ctx, args.contact).device.aci;
      return ctx.state.senderJudged.filter((j) => j.target === aci && j.timestamp === args.timestamp).map((j) => j.status);
    },

    // {contact, timestamp} -> [{device, envelopeType}] the envelopes of that send the contact's
    // devices got, in the order the mock handed them over
    async deliveries(ctx, args) {
      const aci = contact(ctx, args.contact).device.aci;
      return ctx.state.senderDeliveries
        .filter((d) => d.target === aci && d.timestamp === args.timestamp)
        .map((d) => ({ device: d.targetDevice, envelopeType: d.envelopeType }));
    },
  },
};
