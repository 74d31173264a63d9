// Operations of the tests of the backend's end: the account's phone removing a linked device.
//   shutdown_unlink_device {deviceId}   the account's primary device unlinks its linked device of
//                                       that id; returns {closed}, how many of its open
//                                       sockets were closed
//
// Difference from the mock, bridged here (production behaviour in brackets):
//  1. The primary device's unlink leaves the device's login valid and the socket it has open
//     connected [the service forgets the device, refusing every later login of it, and closes
//     its connections]. The op removes the device from the mock's server and closes its socket
//     with 3000, the code the mock itself closes a socket with when it refuses a login. The
//     client reads no meaning into the code: it asks the service about its login.
'use strict';

module.exports = {
  ops: {
    shutdown_unlink_device: async (ctx, args) => {
      const device = ctx.primary.secondaryDevices.find((d) => d.deviceId === args.deviceId);
      if (!device) throw new Error(`no linked device ${args.deviceId}`);
      await ctx.primary.unlink(device);
      await ctx.server.removeDeviceByServiceId(device.aci, device.deviceId);
      let closed = 0;
      for (const [connected, socket] of ctx.server.webSockets || []) {
        if (connected.aci === device.aci && connected.deviceId === device.deviceId) {
          socket.close(3000);
          closed += 1;
        }
      }
      return { closed };
    },
  },
};
