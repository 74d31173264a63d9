// The group server's production path. Production serves a group's encrypted state as the protobuf
// Group at GET /v1/groups/ on the storage host; the mock serves it wrapped in a GroupResponse at
// /storageService/v2/groups. The fixture answers the production path from the mock's groups, with
// the same zero-knowledge authorization (public parameters and presentation as Basic credentials),
// and, as production does, answers 403 to an account that is no member of the group and 404 when
// there is no such group. A change of a group (PATCH /v1/groups/ with the change's actions) is
// handed to the mock's group as its own PATCH /v2/groups does, and answered as production does:
// the signed GroupChange alone, 403 when the account's role doesn't allow the change (the mock
// answers 500), 409 when another change took its revision.
//
//   storage_group_fetches             how many group fetches (GET /v1/groups/) came since the last call
//   storage_group_changes             how many group changes (PATCH /v1/groups/) the mock applied so far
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
    ctx.state.groupChanges = 0;

    // The group of the request's zero-knowledge authorization and the member's credential, or
    // nothing once the reply has been written.
    async function authorized(req, res) {
      const header = req.headers.authorization || '';
      const text = header.startsWith('Basic ') ? Buffer.from(header.slice(6), 'base64').toString('utf8') : '';
      const colon = text.indexOf(':');
      if (colon < 0) { res.writeHead(401); res.end(); return null; }
      const publicParams = Buffer.from(text.slice(0, colon), 'hex');
      const presentation = Buffer.from(text.slice(colon + 1), 'hex');
      let auth;
      try {
        auth = await ctx.server.verifyGroupCredentials(publicParams, presentation);
      } catch (e) {
        res.writeHead(403); res.end(); return null;
      }
      const group = await ctx.server.getGroup(publicParams);
      if (!group) { res.writeHead(404); res.end(); return null; }
      if (!group.getMember(auth.getUuidCiphertext())) { res.writeHead(403); res.end(); return null; }
      return { group, auth };
    }

    async function groups(req, res) {
      ctx.state.groupFetches += 1;
      if (ctx.state.groupStatus) { res.writeHead(ctx.state.groupStatus); res.end(); return; }
      const found = await authorized(req, res);
      if (!found) return;
      const { group } = found;
      const encoded = Proto.Group.encode(group.state);
      const body = Buffer.from(typeof encoded.finish === 'function' ? encoded.finish() : encoded);
      res.writeHead(200, { 'content-type': 'application/x-protobuf', 'content-length': body.length });
      res.end(body);
    }

    async function change(req, res) {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const found = await authorized(req, res);
      if (!found) return;
      const { group, auth } = found;
      const actions = Proto.GroupChange.Actions.decode(Buffer.concat(chunks));
      let result;
      try {
        result = await ctx.server.modifyGroup({
          group, actions, aciCiphertext: auth.getUuidCiphertext().serialize(), pniCiphertext: undefined,
        });
      } catch (e) {
        // The mock refuses a change the member's role doesn't allow by throwing.
        res.writeHead(403); res.end(); return;
      }
      if (result.conflict) { res.writeHead(409); res.end(); return; }
      ctx.state.groupChanges += 1;
      const encoded = Proto.GroupChange.encode(result.signedChange);
      const body = Buffer.from(typeof encoded.finish === 'function' ? encoded.finish() : encoded);
      res.writeHead(200, { 'content-type': 'application/x-protobuf', 'content-length': body.length });
      res.end(body);
    }

    https.on('request', (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if ((req.method === 'GET' || req.method === 'PATCH') && url.pathname === '/v1/groups/') {
        const handle = req.method === 'GET' ? groups : change;
        handle(req, res).catch((e) => {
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

    async storage_group_changes(ctx) {
      return ctx.state.groupChanges;
    },

    async storage_group_status(ctx, args) {
      ctx.state.groupStatus = args.status || null;
      return null;
    },
  },
};
