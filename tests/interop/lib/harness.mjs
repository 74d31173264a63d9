// Shared helpers of the interop scripts: loading the reference library from the folder the
// setup test installed it into, running one of our C++ tools, hex, and checks.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// The reference library, imported from OVLA_INTEROP_NODE_MODULES (set by ctest): the pinned
// @signalapp/libsignal-client, or the package OVLA_INTEROP_REFERENCE names (the older release
// the mock service's devices run is installed under its own name).
export const referencePackage = () => process.env.OVLA_INTEROP_REFERENCE ?? '@signalapp/libsignal-client';
export async function libsignal() {
  const dir = process.env.OVLA_INTEROP_NODE_MODULES;
  if (!dir) throw new Error('OVLA_INTEROP_NODE_MODULES is not set (run through ctest)');
  const entry = path.join(dir, ...referencePackage().split('/'), 'dist', 'index.js');
  return import(pathToFileURL(entry).href);
}

export const hex = (bytes) => Buffer.from(bytes).toString('hex');
// Empty byte strings travel as "-" so that every argument is one word.
export const arg = (bytes) => (bytes.length === 0 ? '-' : hex(bytes));
export const unhex = (text) => new Uint8Array(Buffer.from(text === '-' ? '' : text, 'hex'));
export const random = (n) => new Uint8Array(randomBytes(n));

// Runs our tool once with one request per line; returns its answer lines, one per request.
export function runTool(tool, requests) {
  const out = spawnSync(tool, [], { input: requests.join('\n') + '\n', encoding: 'utf8',
                                    maxBuffer: 256 * 1024 * 1024 });
  if (out.error) throw out.error;
  if (out.status !== 0) {
    throw new Error(`${tool} exited with ${out.status}: ${out.stderr}`);
  }
  const lines = out.stdout.split('\n').filter((l) => l.length > 0);
  if (lines.length !== requests.length) {
    throw new Error(`${tool} answered ${lines.length} lines to ${requests.length} requests: ${out.stderr}`);
  }
  return lines;
}

let failures = 0;
let checks = 0;
export function check(ok, what) {
  checks += 1;
  if (!ok) {
    failures += 1;
    console.error(`FAIL: ${what}`);
  }
}

// Ends the script: exit code 1 when any check failed.
export function finish(name) {
  console.log(`${name}: ${checks - failures} of ${checks} checks passed`);
  process.exit(failures === 0 ? 0 : 1);
}
