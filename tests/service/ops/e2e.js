// Operations of the end-to-end tests of the program: a picture that a simulated contact sends to
// the account (encrypted and placed on the CDN here, as a phone uploads it), and what a contact does
// with an attachment it received from the account (download from the CDN, check and decrypt).
//
//   e2e_send_picture {from, base64, contentType, fileName, width?, height?, caption?, timestamp?,
//                     expireTimer?}
//                     -> {timestamp}
//   e2e_fetch_attachment {pointer}  pointer as next_message returns it (base64 byte fields)
//                     -> {base64, size, contentType, fileName}; fails when the digest, the MAC or
//                        the size doesn't hold
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const people = require('./people.js');
const cdn = require('./cdn.js');

// The blob of an attachment: IV, AES-256-CBC ciphertext, HMAC-SHA256 of both under the MAC key.
function encryptAttachment(plaintext) {
  const aesKey = crypto.randomBytes(32);
  const macKey = crypto.randomBytes(32);
  const iv = crypto.randomBytes(16);
  const cipher = crypto.createCipheriv('aes-256-cbc', aesKey, iv);
  const body = Buffer.concat([iv, cipher.update(plaintext), cipher.final()]);
  const blob = Buffer.concat([body, crypto.createHmac('sha256', macKey).update(body).digest()]);
  return { key: Buffer.concat([aesKey, macKey]), blob, digest: crypto.createHash('sha256').update(blob).digest() };
}

function decryptAttachment(key, blob, digest, size) {
  if (key.length !== 64) throw new Error(`attachment key of ${key.length} bytes`);
  if (blob.length < 16 + 16 + 32) throw new Error(`attachment blob of ${blob.length} bytes`);
  if (digest && !crypto.createHash('sha256').update(blob).digest().equals(digest)) throw new Error('digest mismatch');
  const body = blob.subarray(0, blob.length - 32);
  const mac = crypto.createHmac('sha256', key.subarray(32)).update(body).digest();
  if (!crypto.timingSafeEqual(mac, blob.subarray(blob.length - 32))) throw new Error('MAC mismatch');
  const decipher = crypto.createDecipheriv('aes-256-cbc', key.subarray(0, 32), body.subarray(0, 16));
  const plaintext = Buffer.concat([decipher.update(body.subarray(16)), decipher.final()]);
  if (size !== undefined && size !== null) {
    if (plaintext.length < size) throw new Error(`plaintext of ${plaintext.length} bytes, pointer says ${size}`);
    return plaintext.subarray(0, size);
  }
  return plaintext;
}

function download(ctx, urlPath) {
  const ca = fs.readFileSync(path.join(ctx.mockRoot, 'certs', 'ca-cert.pem'));
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port: ctx.port, path: urlPath, ca, servername: 'localhost' }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) reject(new Error(`GET ${urlPath}: ${res.statusCode}`));
        else resolve(Buffer.concat(chunks));
      });
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

module.exports = {
  ops: {
    async e2e_send_picture(ctx, args) {
      const { EMPTY_DATA_MESSAGE } = require(ctx.mockRoot);
      const sender = people.person(ctx, args.from);
      const plaintext = Buffer.from(args.base64 || '', 'base64');
      const { key, blob, digest } = encryptAttachment(plaintext);
      const cdnKey = crypto.randomBytes(15).toString('hex');
      await cdn.ops.cdn_put(ctx, { path: `/attachments/${cdnKey}`, base64: blob.toString('base64') });
      const timestamp = BigInt(args.timestamp || Date.now());
      const pointer = {
        attachmentIdentifier: { cdnKey }, clientUuid: null, contentType: args.contentType || 'image/png', key,
        size: plaintext.length, thumbnail: null, digest, incrementalMac: null, chunkSize: null,
        fileName: args.fileName || null, flags: null, width: args.width || null, height: args.height || null,
        caption: null, blurHash: null, uploadTimestamp: timestamp, cdnNumber: 2,
      };
      const content = { dataMessage: { ...EMPTY_DATA_MESSAGE, timestamp, body: args.caption || null, attachments: [pointer] } };
      if (args.expireTimer !== undefined) content.dataMessage.expireTimer = args.expireTimer;
      const devices = people.accountDevices(ctx);
      if (devices.length === 0) throw new Error('no device to send to (is a device linked?)');
      for (const device of devices) {
        await people.ensureSession(ctx, args.from, sender, device);
        await people.handOver(ctx, args, device, sender.encryptContent(device, { content }, { timestamp: Number(timestamp) }));
      }
      return { timestamp: Number(timestamp) };
    },

    async e2e_fetch_attachment(ctx, args) {
      const p = args.pointer || {};
      const id = p.attachmentIdentifier || {};
      const cdnKey = id.cdnKey || p.cdnKey;
      const cdnId = id.cdnId || p.cdnId;
      if (!cdnKey && !cdnId) throw new Error('the pointer names no CDN key or id');
      if (!/^[A-Za-z0-9_-]+$/.test(String(cdnKey || cdnId))) throw new Error('unexpected CDN key');
      const blob = await download(ctx, `/attachments/${cdnKey || cdnId}`);
      const plaintext = decryptAttachment(Buffer.from(p.key || '', 'base64'), blob,
                                          p.digest ? Buffer.from(p.digest, 'base64') : null, p.size);
      return { base64: plaintext.toString('base64'), size: plaintext.length, contentType: p.contentType || null,
               fileName: p.fileName || null };
    },
  },
};
