// SPDX-License-Identifier: MIT
// What one attacker's requests cost tools/onvif-host: the host's peak resident memory, how
// long it was busy, and what the next honest client got. Not a test: `make e2e-attacks`
// prints the figures, each attack on a fresh device. WSUH_ONVIF_HOST runs another build
// of the host (an older one, for a comparison).
import crypto from 'node:crypto';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { Device } from './harness.mjs';

const tds = 'http://www.onvif.org/ver10/device/wsdl';
const wsse = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd';
const wsu = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd';
const digestType = 'http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest';
const MiB = 1 << 20;

function memoryKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  return { rss: field('VmRSS'), peak: field('VmHWM') };
}

function token(username, password, nonce, created = new Date()) {
  const stamp = created.toISOString();
  const digest = crypto.createHash('sha1').update(Buffer.concat([nonce, Buffer.from(stamp), Buffer.from(password)])).digest('base64');
  return `<wsse:Security xmlns:wsse="${wsse}" xmlns:wsu="${wsu}"><wsse:UsernameToken><wsse:Username>${username}</wsse:Username>`
    + `<wsse:Password Type="${digestType}">${digest}</wsse:Password><wsse:Nonce>${nonce.toString('base64')}</wsse:Nonce>`
    + `<wsu:Created>${stamp}</wsu:Created></wsse:UsernameToken></wsse:Security>`;
}

const envelope = (header, body) => '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
  + `<s:Header>${header}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;

// POSTs to the device service; `write` sends the body. Resolves with the status, or the
// error that ended the exchange.
function post(port, headers, write) {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, path: '/onvif/device_service', method: 'POST', headers: { 'Content-Type': 'application/soap+xml', ...headers } }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode }));
    });
    request.on('error', (error) => resolve({ error: error.code ?? error.message }));
    write(request);
  });
}

const send = (port, text) => post(port, { 'Content-Length': Buffer.byteLength(text) }, (request) => request.end(text));

// Zeros, one MiB a write, until `total` or the host stops reading.
function stream(request, total) {
  const block = Buffer.alloc(MiB);
  let sent = 0;
  const next = () => {
    while (sent < total) {
      sent += MiB;
      if (!request.write(block)) return request.once('drain', next);
    }
    request.end();
  };
  request.on('error', () => {});
  next();
}

async function time(action) {
  const start = process.hrtime.bigint();
  const result = await action();
  return { ...result, seconds: Number(process.hrtime.bigint() - start) / 1e9 };
}

const users = { admin: 'Adm1n-pass', viewer: 'V1ewer-pass' };
async function withUsers(device) {
  const create = (name, level) => `<CreateUsers xmlns="${tds}"><User><Username xmlns="http://www.onvif.org/ver10/schema">${name}</Username>`
    + `<Password xmlns="http://www.onvif.org/ver10/schema">${users[name]}</Password><UserLevel xmlns="http://www.onvif.org/ver10/schema">${level}</UserLevel></User></CreateUsers>`;
  await send(device.port, envelope('', create('admin', 'Administrator')));
  await send(device.port, envelope(token('admin', users.admin, crypto.randomBytes(16)), create('viewer', 'User')));
}
const getUsers = (name) => envelope(token(name, users[name], crypto.randomBytes(16)), `<GetUsers xmlns="${tds}"/>`);

const attacks = [
  ['a body of 256 MiB with Content-Length', async (device) =>
    time(() => post(device.port, { 'Content-Length': 256 * MiB }, (request) => stream(request, 256 * MiB)))],
  ['a chunked body of 256 MiB', async (device) =>
    time(() => post(device.port, { 'Transfer-Encoding': 'chunked' }, (request) => stream(request, 256 * MiB)))],
  ['a 1 MiB envelope, 95,000 attributes on one element', async (device) => {
    const attributes = Array.from({ length: 95000 }, (_, i) => ` x${i.toString(36).padStart(5, '0')}="v"`).join('');
    const text = envelope('', `<GetSystemDateAndTime xmlns="${tds}"${attributes}/>`);
    const attack = time(() => send(device.port, text));
    await new Promise((resolve) => setTimeout(resolve, 50));
    const honest = await time(() => send(device.port, envelope('', `<GetSystemDateAndTime xmlns="${tds}"/>`)));
    const result = await attack;
    return { ...result, note: `${(text.length / MiB).toFixed(2)} MiB; a GetSystemDateAndTime sent meanwhile waited ${honest.seconds.toFixed(3)} s` };
  }],
  ['the worst envelope inside the cap: 1,024 namespaces in scope of 1,000 elements', async (device) => {
    let open = '';
    let close = '';
    for (let level = 0; level < 3; level++) {
      open += `<x${Array.from({ length: 256 }, (_, i) => ` xmlns:p${level * 256 + i}="urn:n${level * 256 + i}"`).join('')}>`;
      close = `</x>${close}`;
    }
    const text = envelope('', `<GetSystemDateAndTime xmlns="${tds}">${open}${'<p0:e/>'.repeat(1000)}${close}</GetSystemDateAndTime>`);
    const result = await time(() => send(device.port, text));
    return { ...result, note: `${(text.length / 1024).toFixed(1)} KiB` };
  }],
  ['10,000 requests for a Digest challenge', async (device) => {
    await withUsers(device);
    return time(async () => {
      let last;
      for (let i = 0; i < 10000; i++) last = await send(device.port, envelope('', `<GetUsers xmlns="${tds}"/>`));
      return last;
    });
  }],
  ['4,096 tokens of a User account, then the Administrator', async (device) => {
    await withUsers(device);
    const flood = await time(async () => {
      for (let i = 0; i < 4096; i++) await send(device.port, getUsers('viewer'));
      return {};
    });
    const admin = await send(device.port, getUsers('admin'));
    return { seconds: flood.seconds, status: admin.status, note: `the Administrator's GetUsers after the flood: HTTP ${admin.status}` };
  }],
  ['150 tokens of a User account with 700 KiB nonces', async (device) => {
    await withUsers(device);
    return time(async () => {
      let last;
      for (let i = 0; i < 150; i++) last = await send(device.port, envelope(token('viewer', users.viewer, crypto.randomBytes(700 * 1024)), `<GetSystemDateAndTime xmlns="${tds}"/>`));
      return last;
    });
  }],
  ['150 tokens of a User account with 45 KiB nonces (within the cap)', async (device) => {
    await withUsers(device);
    return time(async () => {
      let last;
      for (let i = 0; i < 150; i++) last = await send(device.port, envelope(token('viewer', users.viewer, crypto.randomBytes(45 * 1024)), `<GetUsers xmlns="${tds}"/>`));
      return last;
    });
  }],
];

const rows = [];
for (const [name, attack] of attacks) {
  const device = await Device.start();
  try {
    const pid = device.children[device.children.length - 1].pid;
    const before = memoryKiB(pid);
    const result = await attack(device);
    const after = memoryKiB(pid);
    rows.push(`| ${name} | ${(before.rss / 1024).toFixed(1)} | ${(after.peak / 1024).toFixed(1)} | ${result.seconds.toFixed(3)} | ${result.status ?? result.error} | ${result.note ?? ''} |`);
  } finally {
    await device.stop();
  }
}
console.log(['| Attack | Host memory before (MB) | Host peak after (MB) | Seconds | Last answer | |', '|---|---:|---:|---:|---|---|', ...rows].join('\n'));
