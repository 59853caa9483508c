// SPDX-License-Identifier: MIT
// A busy honest client against tools/onvif-host: one user at RATE (100) token-authenticated
// requests a second for SOAK_SECONDS (600), as a video management system that polls
// through one account does. Prints how many were refused, the host's resident set over the
// run, and what replays inside the time window get at the end: one of a second ago and one
// of a minute ago, both nonces the host still keeps. Not a test: `make e2e-soak`.
import crypto from 'node:crypto';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { Device } from './harness.mjs';

const seconds = Number(process.env.SOAK_SECONDS ?? 600);
const rate = Number(process.env.RATE ?? 100);
const tds = 'http://www.onvif.org/ver10/device/wsdl';
const tt = 'http://www.onvif.org/ver10/schema';
const wss = 'http://docs.oasis-open.org/wss/2004/01/';

function token(username, password) {
  const nonce = crypto.randomBytes(16);
  const created = new Date().toISOString();
  const digest = crypto.createHash('sha1').update(Buffer.concat([nonce, Buffer.from(created), Buffer.from(password)])).digest('base64');
  return `<wsse:Security xmlns:wsse="${wss}oasis-200401-wss-wssecurity-secext-1.0.xsd" xmlns:wsu="${wss}oasis-200401-wss-wssecurity-utility-1.0.xsd">`
    + `<wsse:UsernameToken><wsse:Username>${username}</wsse:Username><wsse:Password Type="${wss}oasis-200401-wss-username-token-profile-1.0#PasswordDigest">${digest}</wsse:Password>`
    + `<wsse:Nonce>${nonce.toString('base64')}</wsse:Nonce><wsu:Created>${created}</wsu:Created></wsse:UsernameToken></wsse:Security>`;
}

const envelope = (header, body) => '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
  + `<s:Header>${header}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;

const agent = new http.Agent({ keepAlive: false });
function send(port, text) {
  return new Promise((resolve) => {
    const request = http.request({ host: '127.0.0.1', port, path: '/onvif/device_service', method: 'POST', agent,
      headers: { 'Content-Type': 'application/soap+xml', 'Content-Length': Buffer.byteLength(text) } }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    request.on('error', (error) => resolve({ status: error.code ?? error.message, body: '' }));
    request.end(text);
  });
}

const residentMiB = (pid) => Number(readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m)[1]) / 1024;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const device = await Device.start();
try {
  const pid = device.children[device.children.length - 1].pid;
  const user = (name, password, level) => `<User><Username xmlns="${tt}">${name}</Username><Password xmlns="${tt}">${password}</Password>`
    + `<UserLevel xmlns="${tt}">${level}</UserLevel></User>`;
  await send(device.port, envelope('', `<CreateUsers xmlns="${tds}">${user('admin', 'Adm1n-pass', 'Administrator')}</CreateUsers>`));
  const created = await send(device.port, envelope(token('admin', 'Adm1n-pass'), `<CreateUsers xmlns="${tds}">${user('vms', 'Vms-pass-1', 'Operator')}</CreateUsers>`));
  if (created.status !== 200) throw new Error(`CreateUsers: ${created.status}`);

  const ask = () => envelope(token('vms', 'Vms-pass-1'), `<GetDeviceInformation xmlns="${tds}"/>`);
  const refused = new Map();
  const resident = [];
  const kept = [];  // bodies sent, with when, for the replays
  const start = Date.now();
  let sent = 0;
  let nextSample = start;
  while (Date.now() - start < seconds * 1000) {
    const due = start + (sent * 1000) / rate;
    if (due > Date.now()) await sleep(due - Date.now());
    const body = ask();
    const answer = await send(device.port, body);
    sent++;
    if (answer.status !== 200) refused.set(answer.status, (refused.get(answer.status) ?? 0) + 1);
    if (sent % rate === 0) kept.push({ at: Date.now(), body });
    if (Date.now() >= nextSample) {
      resident.push({ second: Math.round((Date.now() - start) / 1000), mib: residentMiB(pid) });
      nextSample += 10000;
    }
  }
  const elapsed = (Date.now() - start) / 1000;

  // Inside the 300 s window: the nonces of a second and of a minute ago are both kept (the
  // share holds far more than a window of 100 a second).
  const replay = async (ago) => {
    const target = Date.now() - ago * 1000;
    const sample = kept.reduce((best, entry) => (Math.abs(entry.at - target) < Math.abs(best.at - target) ? entry : best), kept[0]);
    const answer = await send(device.port, sample.body);
    const fault = [...answer.body.matchAll(/ter:(\w+)/g)].at(-1)?.[1];
    return `${((Date.now() - sample.at) / 1000).toFixed(0)} s old: HTTP ${answer.status}${fault ? ` ter:${fault}` : ''}`;
  };
  const lines = [
    `${sent} requests in ${elapsed.toFixed(0)} s (${(sent / elapsed).toFixed(1)} a second) as one user`,
    `refused: ${refused.size === 0 ? 0 : [...refused].map(([status, count]) => `${count} with ${status}`).join(', ')}`,
    `the host's resident set (MiB) every 10 s: ${resident.map((sample) => sample.mib.toFixed(1)).join(' ')}`,
    `  lowest ${Math.min(...resident.map((sample) => sample.mib)).toFixed(1)}, highest ${Math.max(...resident.map((sample) => sample.mib)).toFixed(1)}`,
    `a replay of a message ${await replay(1)}`,
    `a replay of a message ${await replay(Math.min(60, elapsed - 5))}`,
  ];
  console.log(lines.join('\n'));
} finally {
  await device.stop();
}
