// What the tests do with the onvif client beyond its ready-made calls: any operation sent
// through its own request path (its WS-Security header, HTTP and SOAP parsing), and the
// snapshot fetched with its own HTTP Digest answer.
import http from 'node:http';
import { promisify } from 'node:util';
import utils from 'onvif/lib/utils.js';

const paths = { tds: '/onvif/device_service', trt: '/onvif/media_service' };

// The most specific ONVIF subcode of a SOAP fault ("ter:NotAuthorized"), or undefined.
export function faultOf(xml) {
  const values = [...(xml ?? '').matchAll(/<[\w-]+:Value>\s*(ter:\w+)\s*<\/[\w-]+:Value>/g)];
  return values.length ? values[values.length - 1][1] : undefined;
}

// Sends <prefix:Operation ...> to its service (a service the host does not serve, to the
// device service). Resolves with the HTTP status, the fault
// subcode (if any) and the XML.
export function soap(camera, prefix, operationXml, { body } = {}) {
  return new Promise((resolvePromise) => {
    camera._request({
      body: body ?? camera._envelopeHeader() + operationXml + camera._envelopeFooter(),
      url: { hostname: camera.hostname, port: camera.port, path: paths[prefix] ?? paths.tds, timeout: camera.timeout },
    }, (error, data, xml, status) => {
      resolvePromise({ status, fault: faultOf(xml), xml: xml ?? '', error });
    });
  });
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
  return new Promise((resolvePromise, reject) => {
    camera[method](...args, (error, value, xml) => {
      if (error) {
        error.xml = xml;
        error.fault = faultOf(xml);
        reject(error);
      } else {
        resolvePromise({ value, xml });
      }
    });
  });
}

export const connect = (camera) => promisify(camera.connect.bind(camera))();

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

// GET of the snapshot URI: first without credentials, then, when challenged and a
// camera with credentials is given, with the client's Digest answer.
export async function fetchSnapshot(uri, camera) {
  const url = new URL(uri);
  const first = await get(url, {});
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
