// SPDX-License-Identifier: MIT
// What one attacker's requests cost tools/onvif-host: the host's peak resident memory, how
// long it was busy, and what the next honest client got. Not a test: `make e2e-attacks`
// prints the figures, each attack on a fresh device. WSUH_ONVIF_HOST runs another build
// of the host (an older one, for a comparison); ATTACKS=TEXT runs those whose name holds
// TEXT.
import crypto from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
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

// The host's CPU time so far, in seconds.
function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const timeRequest = envelope('', `<GetSystemDateAndTime xmlns="${tds}"/>`);

// An honest client asking the time every `everyMs` until stopped: the seconds each answer
// took (a failed one counts as the time until it failed).
function honestClient(port, everyMs = 250) {
  const seconds = [];
  let failed = 0;
  let running = true;
  const done = (async () => {
    while (running) {
      const started = process.hrtime.bigint();
      const result = await send(port, timeRequest);
      seconds.push(Number(process.hrtime.bigint() - started) / 1e9);
      if (result.status !== 200) failed++;
      await sleep(everyMs);
    }
  })();
  return async () => {
    running = false;
    await done;
    const sorted = [...seconds].sort((a, b) => a - b);
    return { count: seconds.length, failed, median: sorted[Math.floor(sorted.length / 2)] ?? 0, worst: sorted[sorted.length - 1] ?? 0 };
  };
}

const describeHonest = (honest) => `an honest GetSystemDateAndTime every 250 ms: ${honest.count} asked, ${honest.failed} failed, `
  + `median ${(honest.median * 1000).toFixed(1)} ms, worst ${(honest.worst * 1000).toFixed(1)} ms`;

// Keeps `count` connections open from the addresses given, each sending `opening` and
// nothing more; with `reopen`, opening a new one whenever the host closes one.
function holdConnections(port, count, opening, addresses = ['127.0.0.1'], reopen = true) {
  const sockets = new Set();
  let opened = 0;
  let running = true;
  const open = () => {
    if (!running) return;
    const socket = net.connect({ host: '127.0.0.1', port, localAddress: addresses[opened++ % addresses.length] });
    sockets.add(socket);
    socket.on('connect', () => socket.write(opening));
    socket.on('error', () => {});
    socket.on('close', () => {
      sockets.delete(socket);
      if (reopen) setImmediate(open);
    });
  };
  for (let i = 0; i < count; i++) open();
  return () => {
    running = false;
    for (const socket of sockets) socket.destroy();
    return opened;
  };
}

// The connections held for `seconds` while the honest client asks; the host's log lines,
// CPU and memory meanwhile, and its memory a few seconds after the attacker has gone.
async function flood(device, { count, opening, seconds, addresses, reopen }) {
  const pid = device.children[device.children.length - 1].pid;
  const lines = device.hostLog.join('').split('\n').length;
  const cpu = cpuSeconds(pid);
  const stop = holdConnections(device.port, count, opening, addresses, reopen);
  await sleep(500);
  const honest = honestClient(device.port);
  await sleep(seconds * 1000);
  const result = await honest();
  const busy = (cpuSeconds(pid) - cpu) / (seconds + 0.5);
  const peak = memoryKiB(pid).peak;
  const opened = stop();
  await sleep(3000);
  const logged = device.hostLog.join('');
  const warnings = logged.split('\n').slice(lines - 1).filter((line) => / warning: /.test(line)).length;
  return {
    seconds: seconds + 0.5,
    status: result.failed === 0 ? 200 : 'some failed',
    note: `${opened} connections opened; ${describeHonest(result)}; host CPU ${(busy * 100).toFixed(0)}%, `
      + `${logged.split('\n').length - lines} log lines (${warnings} warnings), peak ${(peak / 1024).toFixed(1)} MiB, `
      + `${(memoryKiB(pid).rss / 1024).toFixed(1)} MiB 3 s after`,
  };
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

const partialHead = 'POST /onvif/device_service HTTP/1.1\r\nHost: 127.0.0.1\r\n';
const partialBody = `${partialHead}Content-Type: application/soap+xml\r\nContent-Length: 65535\r\n\r\n${' '.repeat(65534)}`;
attacks.push(
  ['descriptors: 3,000 idle connections held for 10 s, the host at 1,024 descriptors',
    (device) => flood(device, { count: 3000, opening: partialHead, seconds: 10 }), { descriptors: 1024 }],
  ['descriptors: 3,000 idle connections held for 10 s, the host at 128 descriptors',
    (device) => flood(device, { count: 3000, opening: partialHead, seconds: 10 }), { descriptors: 128 }],
  ['3,500 connections each holding 65,534 bytes of a body, from 4 addresses, the host at 8,192 descriptors',
    (device) => flood(device, { count: 3500, opening: partialBody, seconds: 10, addresses: ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'], reopen: false }),
    { descriptors: 8192 }],
  ['3,500 connections each holding 65,534 bytes of a body, from 4 addresses, opened again as they close',
    (device) => flood(device, { count: 3500, opening: partialBody, seconds: 10, addresses: ['127.0.0.2', '127.0.0.3', '127.0.0.4', '127.0.0.5'] }),
    { descriptors: 8192 }],
  ['a burst of 200 connects, each a GetSystemDateAndTime', async (device) => {
    const started = process.hrtime.bigint();
    const seconds = await Promise.all(Array.from({ length: 200 }, async () => {
      const begun = process.hrtime.bigint();
      const result = await send(device.port, timeRequest);
      return { status: result.status, seconds: Number(process.hrtime.bigint() - begun) / 1e9 };
    }));
    const sorted = seconds.map((answer) => answer.seconds).sort((a, b) => a - b);
    const slow = sorted.filter((value) => value > 0.9).length;
    return {
      seconds: Number(process.hrtime.bigint() - started) / 1e9,
      status: seconds.every((answer) => answer.status === 200) ? 200 : 'some failed',
      note: `${slow} waited more than 0.9 s (a SYN retry); median ${(sorted[100] * 1000).toFixed(1)} ms, worst ${(sorted[199] * 1000).toFixed(1)} ms`,
    };
  }],
  ['a refused token with a 32 KiB user name of U+00E9, then one of ASCII', async (device) => {
    const name = (text) => envelope(token(text, 'guess', crypto.randomBytes(16)), `<GetUsers xmlns="${tds}"/>`);
    const timed = async (text) => {
      const samples = [];
      for (let i = 0; i < 20; i++) samples.push((await time(() => send(device.port, name(text)))).seconds);
      return samples.sort((a, b) => a - b)[10];
    };
    const other = await timed('\u00e9'.repeat(16384));
    const ascii = await timed('e'.repeat(32768));
    return { seconds: other, status: '', note: `median of 20: ${(other * 1000).toFixed(2)} ms, ASCII ${(ascii * 1000).toFixed(2)} ms` };
  }],
  ['a refused Digest answer with a 32,000-byte user name of 0xE9, then one of ASCII', async (device) => {
    const header = (bytes) => Buffer.concat([Buffer.from('Digest username="'), bytes, Buffer.from('", realm="onvif-host", nonce="00", uri="/onvif/device_service", qop=auth, nc=00000001, cnonce="0", response="0"')]);
    const timed = async (bytes) => {
      const samples = [];
      for (let i = 0; i < 20; i++) {
        samples.push((await time(() => new Promise((resolve) => {
          const socket = net.connect({ host: '127.0.0.1', port: device.port }, () => socket.end(Buffer.concat([
            Buffer.from(`POST /onvif/device_service HTTP/1.1\r\nHost: x\r\nContent-Type: application/soap+xml\r\nContent-Length: ${Buffer.byteLength(timeRequest)}\r\nAuthorization: `),
            header(bytes), Buffer.from(`\r\n\r\n${timeRequest}`)])));
          socket.on('data', () => {});
          socket.on('close', () => resolve({}));
          socket.on('error', () => resolve({}));
        }))).seconds);
      }
      return samples.sort((a, b) => a - b)[10];
    };
    const other = await timed(Buffer.alloc(32000, 0xe9));
    const ascii = await timed(Buffer.alloc(32000, 0x65));
    return { seconds: other, status: '', note: `median of 20: ${(other * 1000).toFixed(2)} ms, ASCII ${(ascii * 1000).toFixed(2)} ms` };
  }],
);

const only = process.env.ATTACKS;
const rows = [];
for (const [name, attack, options] of attacks) {
  if (only && !name.includes(only)) continue;
  const device = await Device.start(options);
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
