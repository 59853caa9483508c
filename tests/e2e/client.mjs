// SPDX-License-Identifier: MIT
// What the tests do with the onvif client beyond its ready-made calls: any operation sent
// through its own request path (its WS-Security header, HTTP and SOAP parsing), and the
// snapshot fetched with its own HTTP Digest answer.
import crypto from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import utils from 'onvif/lib/utils.js';

const paths = { tds: '/onvif/device_service', trt: '/onvif/media_service' };

// With WSUH_E2E_REQUESTS=DIR the envelopes the tests send are kept there, two of each
// shape (the markup without its texts, any empty operation alike), as OPERATION-N.xml:
// the seeds of the host's request fuzzer (tests/data/onvif_requests/).
const requestsDir = process.env.WSUH_E2E_REQUESTS;
const shapes = new Map();
const operations = new Map();
function keep(body) {
  if (!requestsDir || !body) return;
  const shape = body.replace(/>[^<]*</g, '><').replace(/<[\w:-]+ xmlns="[^"]*"\/>/g, '<operation/>');
  const seen = (shapes.get(shape) ?? 0) + 1;
  shapes.set(shape, seen);
  if (seen > 2) return;
  const operation = body.match(/<[\w-]+:Body[^>]*>\s*<(?:[\w-]+:)?(\w+)/)?.[1] ?? 'none';
  const count = (operations.get(operation) ?? 0) + 1;
  operations.set(operation, count);
  mkdirSync(requestsDir, { recursive: true });
  writeFileSync(join(requestsDir, `${operation}-${count}.xml`), body);
}

// Runs a call of the client's, keeping what it sends.
function watched(camera, action) {
  camera.on('rawRequest', keep);
  return action().finally(() => camera.off('rawRequest', keep));
}

const wss = 'http://docs.oasis-open.org/wss/2004/01/';

// A wsse:Security header with a UsernameToken as any client could write it; null leaves
// Nonce or Created out. Names and passwords go in as they are (escape them first).
export function usernameToken({ username = 'admin', password = '', type = 'PasswordDigest', nonce = crypto.randomBytes(16),
  created = new Date().toISOString() } = {}) {
  const sent = type === 'PasswordDigest'
    ? crypto.createHash('sha1').update(Buffer.concat([nonce ?? Buffer.alloc(0), Buffer.from(created ?? ''), Buffer.from(password)])).digest('base64')
    : password;
  return `<wsse:Security s:mustUnderstand="1" xmlns:wsse="${wss}oasis-200401-wss-wssecurity-secext-1.0.xsd" `
    + `xmlns:wsu="${wss}oasis-200401-wss-wssecurity-utility-1.0.xsd"><wsse:UsernameToken><wsse:Username>${username}</wsse:Username>`
    + `<wsse:Password Type="${wss}oasis-200401-wss-username-token-profile-1.0#${type}">${sent}</wsse:Password>`
    + (nonce ? `<wsse:Nonce EncodingType="${wss}oasis-200401-wss-soap-message-security-1.0#Base64Binary">${nonce.toString('base64')}</wsse:Nonce>` : '')
    + (created ? `<wsu:Created>${created}</wsu:Created>` : '')
    + '</wsse:UsernameToken></wsse:Security>';
}

export const envelope = (header, body) => '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope">'
  + `<s:Header>${header}</s:Header><s:Body>${body}</s:Body></s:Envelope>`;

// The most specific ONVIF subcode of a SOAP fault ("ter:NotAuthorized"), or undefined.
export function faultOf(xml) {
  const values = [...(xml ?? '').matchAll(/<[\w-]+:Value>\s*(ter:\w+)\s*<\/[\w-]+:Value>/g)];
  return values.length ? values[values.length - 1][1] : undefined;
}

// POSTs a SOAP body to a service of the camera's device as it is, without the client's
// retry on a 401, from `localAddress` when given (another loopback address is another
// peer to the host). Resolves with the HTTP status, the fault subcode (if any), the XML
// and the Digest challenges.
export function post(camera, prefix, body, headers = {}, { localAddress } = {}) {
  keep(body);
  return new Promise((resolvePromise, reject) => {
    const request = http.request({
      host: camera.hostname, port: camera.port, path: paths[prefix] ?? paths.tds, method: 'POST', localAddress,
      headers: { 'Content-Type': 'application/soap+xml; charset=utf-8', 'Content-Length': Buffer.byteLength(body), ...headers },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => {
        const xml = Buffer.concat(chunks).toString();
        resolvePromise({ status: response.statusCode, fault: faultOf(xml), xml, challenges: utils.getDigestHeaders(response.rawHeaders) });
      });
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Sends <prefix:Operation ...> to its service (a service the host does not serve, to the
// device service) through the client's own request path; a client without credentials
// posts it as it is, to see the host's 401. Resolves with the HTTP status, the fault
// subcode (if any) and the XML.
export function soap(camera, prefix, operationXml, { body } = {}) {
  if (!camera.username) return post(camera, prefix, body ?? camera._envelopeHeader() + operationXml + camera._envelopeFooter());
  return watched(camera, () => new Promise((resolvePromise) => {
    camera._request({
      body: body ?? camera._envelopeHeader() + operationXml + camera._envelopeFooter(),
      url: { hostname: camera.hostname, port: camera.port, path: paths[prefix] ?? paths.tds, timeout: camera.timeout },
    }, (error, data, xml, status) => {
      resolvePromise({ status, fault: faultOf(xml), xml: xml ?? '', error });
    });
  }));
}

// The body the client sent last, for replaying it.
export function lastRequestBody(camera, send) {
  return new Promise((resolvePromise, reject) => {
    let body;
    const listener = (sent) => { body = sent; };
    camera.on('rawRequest', listener);
    send().then(() => {
      camera.off('rawRequest', listener);
      resolvePromise(body);
    }, reject);
  });
}

// A ready-made client call as a promise of { value, xml } or a rejection with .xml.
export function call(camera, method, ...args) {
  return watched(camera, () => new Promise((resolvePromise, reject) => {
    camera[method](...args, (error, value, xml) => {
      if (error) {
        error.xml = xml;
        error.fault = faultOf(xml);
        reject(error);
      } else {
        resolvePromise({ value, xml });
      }
    });
  }));
}

export const connect = (camera) => watched(camera, () => new Promise((resolvePromise, reject) => {
  camera.connect((error) => (error ? reject(error) : resolvePromise()));
}));

function get(url, headers) {
  return new Promise((resolvePromise, reject) => {
    http.get(url, { headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolvePromise({
        status: response.statusCode,
        headers: response.headers,
        rawHeaders: response.rawHeaders,
        body: Buffer.concat(chunks),
      }));
    }).on('error', reject);
  });
}

// GET of the snapshot URI: first without credentials (or with the Authorization given),
// then, when challenged and a camera with credentials is given, with the client's Digest
// answer.
export async function fetchSnapshot(uri, camera, sent) {
  const url = new URL(uri);
  const first = await get(url, sent ? { Authorization: sent } : {});
  if (first.status !== 401 || !camera?.username) return first;
  const challenges = utils.getDigestHeaders(first.rawHeaders);
  const authorization = camera.digestAuth(challenges, { method: 'GET', path: url.pathname });
  return get(url, { Authorization: authorization });
}

// Width and height from a baseline JPEG's start-of-frame segment, or undefined.
export function jpegSize(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return undefined;
  if (bytes[bytes.length - 2] !== 0xff || bytes[bytes.length - 1] !== 0xd9) return undefined;
  for (let at = 2; at + 9 < bytes.length;) {
    if (bytes[at] !== 0xff) return undefined;
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker === 0xc0 || marker === 0xc2) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  return undefined;
}
