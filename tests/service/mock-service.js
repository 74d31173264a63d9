// Starts Signal's mock service (@signalapp/mock-server) on 127.0.0.1 with an ephemeral port for the
// service client's tests, and prints one JSON line on stdout once it is ready:
//   {"port":…, "ca":"<path of the mock's CA certificate>", "username":"…", "password":"…", "aci":"…"}
// It runs until its standard input closes (the test that started it ended) or it gets SIGTERM.
//
// After the ready line, each line on standard input is an operation for the test to drive the mock
// (create a contact, send from a simulated phone, read what a device received, …):
//   {"id": 7, "op": "<name>", "args": {…}}
// and each answer is one line on standard output:
//   {"id": 7, "ok": true, "result": …}   or   {"id": 7, "ok": false, "error": "<text>"}
// Operations live in ops/*.js beside this file. Each module exports
//   { install(ctx) (optional, run once before the ready line), ops: { name: async (ctx, args) => … } }
// where ctx = { server, primary, device, port, password, storage, mockRoot, modules, state, https,
// prebuiltContacts }
// and ctx.state is a plain object the modules may share. Results must be JSON (Buffers as base64).
//
// The mock is used as a black box. Where it differs from the production service, this fixture
// bridges the gap; each difference is listed here:
//
//  1. Chat REST calls over HTTP/1.1. The mock serves most chat-service calls (/v1/config, /v2/keys,
//     /v1/profile/…, /v1/messages/…, /v1/devices/link, /v1/certificate/…, whoami) only on its
//     websocket router, while production serves them over HTTP too. HTTP/1.1 requests for such
//     paths are handed to a websocket Connection made for the request, whose device comes from the
//     request's Basic credentials (server.auth) and whose router is marked authenticated; the
//     router's answer becomes the HTTP reply. A request without valid credentials is run
//     unauthenticated, so the router answers as it would to an anonymous socket.
//  2. The attachment upload form (GET /v4/attachments/form/upload) does not exist on the mock: the
//     fixture answers it, for a client with valid credentials, with a CDN 3 form whose signed upload
//     location is the mock's TUS upload under /cdn3/ (production: the service issues the form and
//     the location is a signed URL of the CDN). The operation hold_upload_forms {ms} makes each
//     form come that much later, as a slow service's does; gate_upload_forms {closed} holds every
//     form until the test opens the gate again, for a send that stays under way as long as a test
//     needs.
//  3. CDN paths: all CDNs are the one mock host. CDN 0 downloads are /attachments/:key as in
//     production; CDN 3 uploads live under /cdn3/ (production: the root of cdn3.signal.org) and
//     their downloads there ask for credentials, which production's CDNs never do. The fixture
//     serves GET /attachments/:key of a key it issued for CDN 3 from the mock's CDN 3 folder, so a
//     pointer with cdn_number 3 downloads without credentials as in production.
//  4. Test-only endpoints the fixture adds for status mapping: GET /test/status/:code[?retry=…]
//     answers that status (with a "retry-after" header when asked, and a small text body); GET
//     /test/echo answers 200 with a JSON object of the request's Authorization header (or null) so
//     tests can see which credentials arrived. Production has no such paths.
//  5. The mock's CA (certs/ca-cert.pem) replaces Signal's root; its trust root and zk parameters
//     are the package's own (certs/trust-root.json, certs/zk-params.json).
//  6. The mock's simulated phone answers a linked device's sync requests without waiting for the
//     send (a device that went away meanwhile rejects it, and nobody handles that): such a
//     rejection is written to stderr and the mock keeps running, as production does when a device
//     drops its connection.
//  7. Messages a device leaves unacknowledged: the mock writes a message to the device's socket,
//     or queues it for the next one, and drops it once that socket has closed without the device
//     acknowledging it and one reconnection has been handed it; production keeps a message queued
//     until the device acknowledges it, however many connections that takes. The messages the
//     fixture's contacts send (ops/people.js, handOver) are handed to the mock again each time
//     until the device acknowledges them. (What the mock's simulated phone sends on its own is not.)
'use strict';

// Difference 6.
process.on('unhandledRejection', (error) => {
  process.stderr.write(`mock-service: a send nobody waited for failed: ${error && error.message || error}\n`);
});

// The mock uses Promise.withResolvers (Node 22); Debian 12's Node 18 lacks it. The standard shape:
if (!Promise.withResolvers) {
  Promise.withResolvers = function withResolvers() {
    let resolve, reject;
    const promise = new this((a, b) => { resolve = a; reject = b; });
    return { promise, resolve, reject };
  };
}

const path = require('path');
const crypto = require('crypto');
const fs = require('fs');
const { EventEmitter } = require('events');
const os = require('os');

const modules = process.env.OVLA_SERVICE_NODE_MODULES || path.join(__dirname, 'node_modules');
const mockRoot = path.join(modules, '@signalapp', 'mock-server');
const { Server } = require(mockRoot);
const { Connection } = require(path.join(mockRoot, 'src', 'server', 'ws', 'connection.js'));

// Paths the mock serves only through its websocket router (difference 1).
const ROUTER_PREFIXES = [
  '/v1/config', '/v2/keys', '/v1/profile/', '/v1/messages/', '/v1/devices/link',
  '/v1/certificate/', '/v1/accounts/whoami', '/v1/devices',
];

function basicCredentials(req) {
  const header = req.headers['authorization'];
  if (!header || !header.startsWith('Basic ')) return undefined;
  const text = Buffer.from(header.slice(6), 'base64').toString('utf8');
  const colon = text.indexOf(':');
  if (colon < 0) return undefined;
  return { username: text.slice(0, colon), password: text.slice(colon + 1) };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

async function main() {
  // The mock keeps CDN 3 uploads in a folder of its own; a fresh one per run, removed at the end.
  const storage = fs.mkdtempSync(path.join(os.tmpdir(), 'ovla-mock-service-'));
  const cdn3Path = path.join(storage, 'cdn3');
  const updates2Path = path.join(storage, 'updates2');
  fs.mkdirSync(cdn3Path);
  fs.mkdirSync(updates2Path);
  const server = new Server({ cdn3Path, updates2Path });
  await server.listen(0, '127.0.0.1');
  const port = server.address().port;
  const password = crypto.randomBytes(12).toString('hex');
  // Contacts named in OVLA_MOCK_CONTACTS exist first, so that the account knows them (contacts sync).
  const prebuiltContacts = [];
  for (const name of (process.env.OVLA_MOCK_CONTACTS || '').split(',').filter(Boolean)) {
    prebuiltContacts.push([name, await server.createPrimaryDevice({ profileName: name })]);
  }
  const primary = await server.createPrimaryDevice({
    profileName: 'Service Test', password, contacts: prebuiltContacts.map(([, p]) => p) });
  const device = primary.device;

  // Which user name form the mock accepts: "<aci>.<device id>" or the bare ACI.
  let username = `${device.aci}.${device.deviceId}`;
  if (!(await server.auth(username, password))) username = device.aci;

  const issuedCdn3Keys = new Set();
  let uploadFormHoldMs = 0;
  const heldUploadForms = new Set();  // the release of each upload form held now
  let uploadFormGate = null;  // while closed: a promise the forms wait on, and its release
  const cdn2Uploads = new Map();

  async function authenticated(req) {
    const creds = basicCredentials(req);
    if (!creds) return undefined;
    return server.auth(creds.username, creds.password);
  }

  async function handle(req, res) {
    const url = new URL(req.url, `https://127.0.0.1:${port}`);
    if (url.pathname === '/test/echo') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ authorization: req.headers['authorization'] || null,
                               userAgent: req.headers['user-agent'] || null }));
      return true;
    }
    const status = url.pathname.match(/^\/test\/status\/(\d+)$/);
    if (status) {
      const headers = { 'content-type': 'text/plain' };
      if (url.searchParams.has('retry')) headers['retry-after'] = url.searchParams.get('retry');
      const body = url.searchParams.has('body') ? url.searchParams.get('body') : `status ${status[1]}`;
      res.writeHead(Number(status[1]), headers);
      res.end(body);
      return true;
    }
    if (url.pathname === '/v4/attachments/form/upload' && req.method === 'GET') {
      if (!(await authenticated(req))) {
        res.writeHead(401);
        res.end();
        return true;
      }
      if (uploadFormHoldMs > 0) {
        await new Promise((resolve) => {
          const release = () => { clearTimeout(timer); heldUploadForms.delete(release); resolve(); };
          const timer = setTimeout(release, uploadFormHoldMs);
          heldUploadForms.add(release);
        });
      }
      if (uploadFormGate) {
        uploadFormGate.waiting += 1;
        await uploadFormGate.opened;
      }
      const key = crypto.randomBytes(15).toString('hex');
      issuedCdn3Keys.add(key);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({
        cdn: 3, key, headers: {},
        signedUploadLocation: `https://127.0.0.1:${port}/cdn3/${key}`,
      }));
      return true;
    }
    // Difference 6: CDN 2 (a resumable upload in the style of cloud storage) does not exist on
    // the mock; the fixture emulates it. POST /cdn2-create/:key creates an upload and answers its
    // location /cdn2/:key?upload_id=…; PUT there with "Content-Range: bytes */N" asks how much it
    // holds (200 when complete, else 308 with "Range: bytes=0-K"); PUT with "bytes a-b/N" appends,
    // taking at most 64 KiB per request so that large uploads need several rounds (308 until
    // complete). GET /attachments/:key serves completed CDN 2 uploads.
    const cdn2Create = url.pathname.match(/^\/cdn2-create\/([0-9a-f]+)$/);
    if (cdn2Create && req.method === 'POST') {
      await readBody(req);
      cdn2Uploads.set(cdn2Create[1], { data: Buffer.alloc(0), total: undefined });
      res.writeHead(201, { location: `https://127.0.0.1:${port}/cdn2/${cdn2Create[1]}?upload_id=${crypto.randomBytes(6).toString('hex')}` });
      res.end();
      return true;
    }
    const cdn2 = url.pathname.match(/^\/cdn2\/([0-9a-f]+)$/);
    if (cdn2 && req.method === 'PUT' && cdn2Uploads.has(cdn2[1])) {
      const upload = cdn2Uploads.get(cdn2[1]);
      const body = await readBody(req);
      const range = req.headers['content-range'] || '';
      const query = range.match(/^bytes \*\/(\d+)$/);
      const part = range.match(/^bytes (\d+)-(\d+)\/(\d+)$/);
      if (part) {
        if (Number(part[1]) !== upload.data.length) { res.writeHead(400); res.end(); return true; }
        upload.total = Number(part[3]);
        upload.data = Buffer.concat([upload.data, body.subarray(0, 64 * 1024)]);
      } else if (query) {
        upload.total = Number(query[1]);
      } else if (!range && body.length === 0 && upload.total !== undefined && upload.data.length === upload.total) {
        // nothing to add
      } else { res.writeHead(400); res.end(); return true; }
      if (upload.data.length === upload.total) { res.writeHead(200); res.end(); return true; }
      const headers = {};
      if (upload.data.length > 0) headers['range'] = `bytes=0-${upload.data.length - 1}`;
      res.writeHead(308, headers);
      res.end();
      return true;
    }
    const attachment = url.pathname.match(/^\/attachments\/([0-9a-f]+)$/);
    if (attachment && req.method === 'GET' && cdn2Uploads.has(attachment[1])) {
      const upload = cdn2Uploads.get(attachment[1]);
      if (upload.total === undefined || upload.data.length !== upload.total) { res.writeHead(404); res.end(); return true; }
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': upload.data.length });
      res.end(upload.data);
      return true;
    }
    if (attachment && issuedCdn3Keys.has(attachment[1]) && req.method === 'GET') {
      // Difference 3: the mock serves /cdn3/ downloads only with credentials, which production's
      // CDN never asks for; the upload is read from the mock's CDN 3 folder instead.
      const file = path.join(cdn3Path, attachment[1]);
      if (!fs.existsSync(file)) {
        res.writeHead(404);
        res.end();
        return true;
      }
      const data = fs.readFileSync(file);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': data.length });
      res.end(data);
      return true;
    }
    if (ROUTER_PREFIXES.some((p) => url.pathname.startsWith(p))) {
      const body = await readBody(req);
      const authDevice = await authenticated(req);
      // The connection wants a socket to listen on; this one never carries anything.
      const socket = new EventEmitter();
      socket.send = () => {};
      socket.close = () => {};
      const connection = new Connection(req, socket, server);
      if (authDevice) {
        connection.device = authDevice;
        connection.router.isAuthenticated = true;
      }
      const headers = [];
      for (const [name, value] of Object.entries(req.headers)) headers.push(`${name}:${value}`);
      const reply = await connection.router.run({
        id: 1n, verb: req.method, path: url.pathname + url.search,
        body: body.length ? body : undefined, headers,
      });
      const replyHeaders = {};
      for (const line of reply.headers || []) {
        const colon = line.indexOf(':');
        if (colon > 0) replyHeaders[line.slice(0, colon).trim()] = line.slice(colon + 1).trim();
      }
      res.writeHead(reply.status, replyHeaders);
      res.end(reply.body ? Buffer.from(reply.body) : undefined);
      return true;
    }
    return false;
  }

  // Requests over HTTP/1.1 reach the fixture first; what it does not serve goes to the mock.
  const https = server.https;
  const original = https.listeners('request');
  https.removeAllListeners('request');
  https.on('request', (req, res) => {
    const pass = () => { for (const l of original) l.call(https, req, res); };
    if (req.httpVersion !== '1.1' && req.httpVersion !== '1.0') return pass();
    handle(req, res).then((done) => { if (!done) pass(); }).catch((e) => {
      process.stderr.write(`mock-service: ${e && e.stack || e}\n`);
      if (!res.headersSent) { res.writeHead(500); }
      res.end();
    });
  });

  // Operation modules (see the top of this file).
  const ctx = { server, primary, device, port, password, storage, mockRoot, modules, state: {}, https, prebuiltContacts };
  const ops = {
    ping: async () => 'pong',
    // {ms}: every upload form from now on is answered that many milliseconds late; 0 answers them
    // at once again, the ones held now included. {held} counts the forms held now.
    hold_upload_forms: async (ctx, args) => {
      uploadFormHoldMs = Number(args.ms) || 0;
      if (uploadFormHoldMs === 0) for (const release of [...heldUploadForms]) release();
      return { ms: uploadFormHoldMs, held: heldUploadForms.size };
    },
    // {closed}: closed, every upload form waits until the gate opens; opened, they all go on.
    // Answers how many forms the gate held.
    gate_upload_forms: async (ctx, args) => {
      const gate = uploadFormGate;
      if (args.closed && !gate) {
        let open;
        const opened = new Promise((resolve) => { open = resolve; });
        uploadFormGate = { opened, open, waiting: 0 };
      } else if (!args.closed && gate) {
        uploadFormGate = null;
        gate.open();
      }
      return { waiting: gate ? gate.waiting : 0 };
    },
  };
  const opsDir = path.join(__dirname, 'ops');
  const opFiles = fs.existsSync(opsDir) ? fs.readdirSync(opsDir).filter((f) => f.endsWith('.js')).sort() : [];
  for (const file of opFiles) {
    const mod = require(path.join(opsDir, file));
    if (mod.install) await mod.install(ctx);
    for (const [name, fn] of Object.entries(mod.ops || {})) {
      if (ops[name]) throw new Error(`operation ${name} is defined twice (${file})`);
      ops[name] = fn;
    }
  }

  process.stdout.write(JSON.stringify({
    port, ca: path.join(mockRoot, 'certs', 'ca-cert.pem'), username, password, aci: device.aci,
    trustRoot: path.join(mockRoot, 'certs', 'trust-root.json'),
  }) + '\n');

  let stopping = false;
  const stop = async () => {
    if (stopping) return;
    stopping = true;
    // The test is over: its sockets may still be open (a closing server would wait for them), and
    // nothing the service holds outlives this process.
    fs.rmSync(storage, { recursive: true, force: true });
    process.exit(0);
  };
  const reply = (answer) => process.stdout.write(JSON.stringify(answer, (k, v) =>
    (typeof v === 'bigint' ? v.toString() : v)) + '\n');
  const lines = require('readline').createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    let request;
    try { request = JSON.parse(line); } catch (e) { return reply({ id: null, ok: false, error: `not JSON: ${e.message}` }); }
    const fn = ops[request.op];
    if (!fn) return reply({ id: request.id, ok: false, error: `unknown operation ${request.op}` });
    Promise.resolve().then(() => fn(ctx, request.args || {})).then(
      (result) => reply({ id: request.id, ok: true, result: result === undefined ? null : result }),
      (e) => reply({ id: request.id, ok: false, error: String(e && e.stack || e) }));
  });
  lines.on('close', stop);
  process.on('SIGTERM', stop);
}

main().catch((e) => {
  process.stderr.write(`mock-service: ${e && e.stack || e}\n`);
  process.exit(1);
});
