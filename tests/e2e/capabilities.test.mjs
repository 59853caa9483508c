// SPDX-License-Identifier: MIT
// The client's view of the host's capabilities and of the Digest algorithms it offers:
// a host told to offer MD5 alone, as for clients that mishandle a SHA-256 challenge.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import onvif from 'onvif';
import { Device } from './harness.mjs';
import { call, connect, post, soap } from './client.mjs';

const tds = 'xmlns="http://www.onvif.org/ver10/device/wsdl"';
const tt = 'xmlns="http://www.onvif.org/ver10/schema"';

describe('the capabilities and Digest algorithms of onvif-host', () => {
  let device;
  let anonymous;

  before(async () => {
    device = await Device.start({ hostArgs: ['--digest-algorithms', 'MD5'] });
    anonymous = device.camera();
  });
  after(async () => {
    if (device) await device.stop();
  });

  it('answers GetServiceCapabilities as GetServices gives the device service', async () => {
    const { value: capabilities } = await call(anonymous, 'getServiceCapabilities');
    assert.equal(capabilities.security.UsernameToken, true);
    assert.equal(capabilities.security.HttpDigest, true);
    assert.equal(capabilities.security.MaxUsers, 20);
    assert.equal(capabilities.security.HashingAlgorithms, 'MD5');
    const services = await soap(anonymous, 'tds', `<GetServices ${tds}><IncludeCapability>true</IncludeCapability></GetServices>`);
    assert.equal(services.status, 200, services.xml);
    const security = services.xml.match(/<tds:Security [^>]*\/>/)?.[0];
    const own = (await soap(anonymous, 'tds', `<GetServiceCapabilities ${tds}/>`)).xml.match(/<tds:Security [^>]*\/>/)?.[0];
    assert.ok(security);
    assert.equal(security, own);
  });

  it('challenges with MD5 alone, and takes a Digest client\'s MD5 answers', async () => {
    const created = await soap(anonymous, 'tds', `<CreateUsers ${tds}><User><Username ${tt}>admin</Username>`
      + `<Password ${tt}>Adm1n-pass</Password><UserLevel ${tt}>Administrator</UserLevel></User></CreateUsers>`);
    assert.equal(created.status, 200, created.xml);
    const challenge = await post(anonymous, 'tds', '');
    assert.equal(challenge.status, 401);
    assert.deepEqual(challenge.challenges.map((value) => value.match(/algorithm=([\w-]+)/)[1]), ['MD5']);
    const digest = new onvif.Cam({ hostname: '127.0.0.1', port: device.port, username: 'admin', password: 'Adm1n-pass',
      useWSSecurity: false, autoconnect: false, timeout: 20000 });
    await connect(digest);
    const { value: users } = await call(digest, 'getUsers');
    assert.deepEqual(users.map((user) => user.username), ['admin']);
  });
});
