// The group server's production path. Production serves a group's encrypted state as the protobuf
// Group at GET /v1/groups/ on the storage host; the mock serves it wrapped in a GroupResponse at
// /storageService/v2/groups. The fixture answers the production path from the mock's groups, with
// the same zero-knowledge authorization (public parameters and presentation as Basic credentials),
// and, as production does, answers 403 to an account that is no member of the group and 404 when
// there is no such group.
//
//   storage_group_fetches             how many group fetches (GET /v1/groups/) came since the last call
//   storage_group_status {status|null}
//                                     answer every group fetch with this status (and no body) instead
//                                     of the group; null restores
'use strict';

module.exports = {
  install(ctx) {
    const { Proto } = require(ctx.mockRoot);
    const https = ctx.https;
    const previous = https.listeners('request');
    https.removeAllListeners('request');

    ctx.state.groupFetches = 0;
    ctx.state.groupStatus = null;

    async function groups(req, res) {
      ctx.state.groupFetches += 1;
      if (ctx.state.groupStatus) { res.writeHead(ctx.state.groupStatus); res.end(); return; }
      const header = req.headers.authorization || '';
      const text = header.startsWith('Basic ') ? Buffer.from(header.slice(6), 'base64').toString('utf8') : '';
      const colon = text.indexOf(':');
      if (colon < 0) { res.writeHead(401); res.end(); return; }
      const publicParams = Buffer.from(text.slice(0, colon), 'hex');
      const presentation = Buffer.from(text.slice(colon + 1), 'hex');
      let auth;
      try {
        auth = await ctx.server.verifyGroupCredentials(publicParams, presentation);
      } catch (e) {
        res.writeHead(403); res.end(); return;
      }
      const group = await ctx.server.getGroup(publicParams);
      if (!group) { res.writeHead(404); res.end(); return; }
      if (!group.getMember(auth.getUuidCiphertext())) { res.writeHead(403); res.end(); return; }
      const encoded = Proto.Group.encode(group.state);
      const body = Buffer.from(typeof encoded.finish === 'function' ? encoded.finish() : encoded);
      res.writeHead(200, { 'content-type': 'application/x-protobuf', 'content-length': body.length });
      res.end(body);
    }

    https.on('request', (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if (req.method === 'GET' && url.pathname === '/v1/groups/') {
        groups(req, res).catch((e) => {
          process.stderr.write(`mock-service: ${e && e.stack || e}\n`);
          if (!res.headersSent) res.writeHead(500);
          res.end();
        });
        return;
      }
      for (const l of previous) l.call(https, req, res);
    });
  },

  ops: {
    async storage_group_fetches(ctx) {
      const fetches = ctx.state.groupFetches;
      ctx.state.groupFetches = 0;
      return fetches;
    },

    async storage_group_status(ctx, args) {
      ctx.state.groupStatus = args.status || null;
      return null;
    },
  },
};
