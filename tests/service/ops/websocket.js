// Websockets over HTTP/1.1 for the mock service, and operations that let tests see and steer them.
//
// Difference from the mock (see mock-service.js): version 27 of the mock opens websockets only
// through HTTP/2 extended CONNECT, while the production chat service also takes the HTTP/1.1
// upgrade (RFC 6455) that our client speaks. install() handles the 'upgrade' event of the mock's
// HTTPS server with the `ws` package and hands each socket to the mock's own connection class, so
// the socket behaves as one the mock opened itself: the provisioning socket pushes its address, an
// authenticated chat socket gets the account's queued messages, and requests are routed as usual.
//
// Every socket opened this way is recorded, in order of opening, with what it received and how it
// closed. Operations name a socket by its index ("socket"), the last one opened by default.
//   ws_sockets                    [{index, path, authorization, storiesHeader, userAgent, open,
//                                   closeCode, closeReason, received}]
//   ws_received {socket, from}    the binary frames the socket received from the client, base64
//   ws_push {socket, verb, path, body?, headers?}
//                                 pushes a request to the client; returns {handle} at once
//   ws_push_result {handle}       {pending: true} or the client's answer {status, message, id}
//   ws_mute {socket, muted}       a muted socket reads the client's frames but answers none
//   ws_send_raw {socket, data, text?}  sends raw bytes (base64) as one binary (or text) message;
//                                 {error} says whether the write failed
//   ws_ping {socket}              sends a ping
//   ws_close {socket, code, reason}    closes with a close frame
//   ws_terminate {socket}         drops the connection without a close frame
//   ws_wait_closed {socket}       waits until the socket has closed; {code, reason}
//
// Difference: the mock knows a device only by "<aci>.<device id>", while production also takes the
// bare ACI of a primary device (device id 1), which is what our client sends for one. install()
// adds the bare ACI of the fixture's primary device as a second name for it.
//
// Test-only paths (production has none of them): an upgrade to /test/refuse-upgrade/N is
// answered N (200 to 599; 403 without N) with a short JSON body instead of 101, and
// GET /test/slow?ms=N over HTTP answers 200 only after N milliseconds, so that tests can see which
// time-outs apply to what.
'use strict';

const http = require('http');
const path = require('path');

function sockets(ctx) {
  if (!ctx.state.websockets) ctx.state.websockets = [];
  return ctx.state.websockets;
}

function socket(ctx, args) {
  const all = sockets(ctx);
  const index = args.socket === undefined || args.socket === null ? all.length - 1 : args.socket;
  const entry = all[index];
  if (!entry) throw new Error(`no websocket ${index}`);
  return entry;
}

function describe(entry) {
  return {
    index: entry.index,
    path: entry.path,
    authorization: entry.authorization,
    storiesHeader: entry.storiesHeader,
    userAgent: entry.userAgent,
    open: entry.closeCode === null,
    closeCode: entry.closeCode,
    closeReason: entry.closeReason,
    received: entry.received.length,
  };
}

module.exports = {
  install(ctx) {
    const { WebSocketServer } = require(path.join(ctx.modules, 'ws'));
    const { Connection } = require(path.join(ctx.mockRoot, 'src', 'server', 'ws', 'connection.js'));
    const wss = new WebSocketServer({ noServer: true });
    ctx.state.pushes = new Map();
    const primaryLogin = `${ctx.device.aci}.${ctx.device.deviceId}`;
    if (ctx.device.deviceId === 1 && ctx.server.devicesByAuth && ctx.server.devicesByAuth.has(primaryLogin) &&
        !ctx.server.devicesByAuth.has(ctx.device.aci)) {
      ctx.server.devicesByAuth.set(ctx.device.aci, ctx.server.devicesByAuth.get(primaryLogin));
    }
    ctx.state.nextPush = 1;

    ctx.https.on('upgrade', (req, netSocket, head) => {
      if (req.url.startsWith('/test/refuse-upgrade')) {
        const asked = Number(req.url.split('?')[0].split('/')[3]);
        const status = Number.isInteger(asked) && asked >= 200 && asked <= 599 ? asked : 403;
        const body = '{"message":"refused"}';
        netSocket.end(`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Refused'}\r\n` +
                      `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n` +
                      'Connection: close\r\n\r\n' + body);
        return;
      }
      wss.handleUpgrade(req, netSocket, head, (ws) => {
        const entry = {
          index: sockets(ctx).length,
          path: req.url,
          authorization: req.headers['authorization'] !== undefined,
          storiesHeader: req.headers['x-signal-receive-stories'] || null,
          userAgent: req.headers['user-agent'] || null,
          ws,
          connection: null,
          received: [],
          muted: false,
          closeCode: null,
          closeReason: null,
          closed: null,
        };
        entry.closed = new Promise((resolve) => {
          ws.once('close', (code, reason) => {
            entry.closeCode = code;
            entry.closeReason = reason ? reason.toString('utf8') : '';
            resolve();
          });
        });
        // Record each frame, and hold it back from the mock while the socket is muted.
        const on = ws.on.bind(ws);
        ws.on = (event, listener) => {
          if (event !== 'message') return on(event, listener);
          return on(event, (data, isBinary) => {
            if (entry.muted) return undefined;
            return listener(data, isBinary);
          });
        };
        on('message', (data, isBinary) => {
          if (isBinary) entry.received.push(Buffer.from(data).toString('base64'));
        });
        sockets(ctx).push(entry);
        const connection = new Connection(req, ws, ctx.server);
        entry.connection = connection;
        connection.start(ws).catch((e) => {
          process.stderr.write(`mock-service websocket: ${e && e.stack || e}\n`);
        });
      });
    });

    // GET /test/slow?ms=N: the reply comes after N milliseconds; everything else goes on as before.
    const previous = ctx.https.listeners('request');
    ctx.https.removeAllListeners('request');
    ctx.https.on('request', (req, res) => {
      const url = new URL(req.url, 'https://127.0.0.1');
      if (url.pathname === '/test/slow' && req.method === 'GET') {
        const timer = setTimeout(() => {
          res.writeHead(200, { 'content-type': 'text/plain' });
          res.end('slow');
        }, Number(url.searchParams.get('ms') || 1000));
        res.on('close', () => clearTimeout(timer));
        return;
      }
      for (const listener of previous) listener.call(ctx.https, req, res);
    });
  },

  ops: {
    async ws_sockets(ctx) {
      return sockets(ctx).map(describe);
    },

    async ws_received(ctx, args) {
      const entry = socket(ctx, args);
      return entry.received.slice(args.from || 0);
    },

    async ws_push(ctx, args) {
      const entry = socket(ctx, args);
      const handle = ctx.state.nextPush++;
      const record = { done: false, answer: null };
      ctx.state.pushes.set(handle, record);
      const options = {};
      if (args.body !== undefined && args.body !== null) options.body = Buffer.from(args.body, 'base64');
      if (args.headers) options.headers = args.headers;
      entry.connection.send(args.verb, args.path, options).then((response) => {
        record.done = true;
        record.answer = {
          status: response.status === null || response.status === undefined ? null : Number(response.status),
          message: response.message === null || response.message === undefined ? null : response.message,
          id: response.id === null || response.id === undefined ? null : Number(response.id),
        };
      });
      return { handle };
    },

    async ws_push_result(ctx, args) {
      const record = ctx.state.pushes.get(args.handle);
      if (!record) throw new Error(`no push ${args.handle}`);
      if (!record.done) return { pending: true };
      return record.answer;
    },

    async ws_mute(ctx, args) {
      socket(ctx, args).muted = args.muted !== false;
      return null;
    },

    async ws_send_raw(ctx, args) {
      const entry = socket(ctx, args);
      const data = Buffer.from(args.data || '', 'base64');
      // The client may drop the connection before all of it is written: that is an outcome, not a
      // failure of the operation.
      return new Promise((resolve) =>
        entry.ws.send(args.text ? data.toString('utf8') : data, { binary: !args.text },
                      (e) => resolve(e ? { error: String(e.message || e) } : { error: null })));
    },

    async ws_ping(ctx, args) {
      socket(ctx, args).ws.ping();
      return null;
    },

    async ws_close(ctx, args) {
      const entry = socket(ctx, args);
      entry.ws.close(args.code || 1000, args.reason || '');
      await entry.closed;
      return { code: entry.closeCode, reason: entry.closeReason };
    },

    async ws_terminate(ctx, args) {
      const entry = socket(ctx, args);
      entry.ws.terminate();
      await entry.closed;
      return null;
    },

    async ws_wait_closed(ctx, args) {
      const entry = socket(ctx, args);
      await entry.closed;
      return { code: entry.closeCode, reason: entry.closeReason };
    },
  },
};
