// SPDX-License-Identifier: MIT
// tools/onvif-host driven by the onvif package, a real ONVIF client, on a fresh sample
// device. The client hashes passwords as ASCII and does not escape XML, so every password
// here is plain ASCII without XML's special characters; the C++ tests of the host cover
// the other bytes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import onvif from 'onvif';
import utils from 'onvif/lib/utils.js';
import { Device, namespaces } from './harness.mjs';
import { call, connect, envelope, fetchSnapshot, jpegSize, lastRequestBody, post, soap, usernameToken } from './client.mjs';

const tds = 'xmlns="http://www.onvif.org/ver10/device/wsdl"';
const trt = 'xmlns="http://www.onvif.org/ver10/media/wsdl"';
const tt = 'xmlns="http://www.onvif.org/ver10/schema"';
const tptz = 'xmlns="http://www.onvif.org/ver10/ptz/wsdl"';

const users = {
  Administrator: { username: 'admin', password: 'Adm1n-pass' },
  Operator: { username: 'operator', password: 'Op3rator-pass' },
  User: { username: 'viewer', password: 'V1ewer-pass' },
};
const levelBits = { Administrator: 8, Operator: 4, User: 2, Anonymous: 1 };

// Operation, its ONVIF access class, the mask the sample device's default policy gives that
// class, and a request whose answer, when access is granted, changes nothing on the device.
const operations = [
  ['tds:GetSystemDateAndTime', 'PRE_AUTH', 0xf, `<GetSystemDateAndTime ${tds}/>`],
  ['tds:GetCapabilities', 'PRE_AUTH', 0xf, `<GetCapabilities ${tds}><Category>All</Category></GetCapabilities>`],
  ['tds:GetServices', 'PRE_AUTH', 0xf, `<GetServices ${tds}><IncludeCapability>true</IncludeCapability></GetServices>`],
  ['tds:GetDeviceInformation', 'READ_SYSTEM', 0xe, `<GetDeviceInformation ${tds}/>`],
  ['tds:GetUsers', 'READ_SYSTEM_SECRET', 0x8, `<GetUsers ${tds}/>`],
  ['tds:CreateUsers', 'WRITE_SYSTEM', 0x8,
    `<CreateUsers ${tds}><User><Username ${tt}>admin</Username><Password ${tt}>x</Password><UserLevel ${tt}>User</UserLevel></User></CreateUsers>`],
  ['tds:DeleteUsers', 'WRITE_SYSTEM', 0x8, `<DeleteUsers ${tds}><Username>nobody</Username></DeleteUsers>`],
  ['tds:SetUser', 'WRITE_SYSTEM', 0x8,
    `<SetUser ${tds}><User><Username ${tt}>nobody</Username><Password ${tt}>x</Password><UserLevel ${tt}>User</UserLevel></User></SetUser>`],
  ['tds:GetAccessPolicy', 'READ_SYSTEM_SECRET', 0x8, `<GetAccessPolicy ${tds}/>`],
  ['tds:SetAccessPolicy', 'WRITE_SYSTEM', 0x8, `<SetAccessPolicy ${tds}><PolicyFile><Data ${tt}>!!</Data></PolicyFile></SetAccessPolicy>`],
  ['tds:SystemReboot', 'UNRECOVERABLE', 0x8, `<SystemReboot ${tds}/>`],
  // Where the sample policy once departed from ONVIF's classes.
  ['tds:GetRemoteUser', 'READ_SYSTEM', 0xe, `<GetRemoteUser ${tds}/>`],
  ['tds:GetSystemUris', 'READ_SYSTEM', 0xe, `<GetSystemUris ${tds}/>`],
  ['tds:SetRelayOutputSettings', 'ACTUATE', 0xc,
    `<SetRelayOutputSettings ${tds}><RelayOutputToken>relay_1</RelayOutputToken><Properties><Mode ${tt}>Bistable</Mode>`
    + `<DelayTime ${tt}>PT1S</DelayTime><IdleState ${tt}>closed</IdleState></Properties></SetRelayOutputSettings>`],
  ['trt:GetProfiles', 'READ_MEDIA', 0xe, `<GetProfiles ${trt}/>`],
  ['trt:GetVideoSources', 'READ_MEDIA', 0xe, `<GetVideoSources ${trt}/>`],
  ['trt:GetStreamUri', 'READ_MEDIA', 0xe,
    `<GetStreamUri ${trt}><StreamSetup><Stream ${tt}>RTP-Unicast</Stream><Transport ${tt}><Protocol>RTSP</Protocol></Transport></StreamSetup><ProfileToken>profile_1</ProfileToken></GetStreamUri>`],
  ['trt:GetSnapshotUri', 'READ_MEDIA', 0xe, `<GetSnapshotUri ${trt}><ProfileToken>profile_1</ProfileToken></GetSnapshotUri>`],
  ['trt:SetVideoSourceMode', 'WRITE_SYSTEM', 0x8,
    `<SetVideoSourceMode ${trt}><VideoSourceToken>video_1</VideoSourceToken><VideoSourceModeToken>mode_1</VideoSourceModeToken></SetVideoSourceMode>`],
  ['trt:SetSynchronizationPoint', 'ACTUATE', 0xc, `<SetSynchronizationPoint ${trt}><ProfileToken>profile_1</ProfileToken></SetSynchronizationPoint>`],
  // A service the host does not serve: the key still comes from the namespace table.
  ['tptz:Stop', 'ACTUATE', 0xc, `<Stop ${tptz}><ProfileToken>profile_1</ProfileToken></Stop>`],
];

// A caller with refused credentials gets HTTP 400 and ter:NotAuthorized; one without any,
// where a user is needed, HTTP 401 and the Digest challenges.
const refused = (answer) => (answer.status === 400 && answer.fault === 'ter:NotAuthorized')
  || (answer.status === 401 && answer.challenges?.length > 0);
const createUser = (level) => `<CreateUsers ${tds}><User><Username ${tt}>${users[level].username}</Username>`
  + `<Password ${tt}>${users[level].password}</Password><UserLevel ${tt}>${level}</UserLevel></User></CreateUsers>`;
const setPolicy = (policy) => `<SetAccessPolicy ${tds}><PolicyFile><Data ${tt}>${Buffer.from(policy).toString('base64')}</Data></PolicyFile></SetAccessPolicy>`;

describe('an ONVIF client against onvif-host', () => {
  let device;
  let anonymous;
  const camera = {};

  before(async () => {
    device = await Device.start();
    anonymous = device.camera();
    for (const [level, { username, password }] of Object.entries(users)) camera[level] = device.camera(username, password);
  });
  after(async () => {
    if (device) await device.stop();
  });

  it('answers GetSystemDateAndTime and connects without any user', async () => {
    const { value: time } = await call(anonymous, 'getSystemDateAndTime');
    assert.ok(Math.abs(time.getTime() - Date.now()) < 5000, `device time ${time.toISOString()}`);
    await connect(anonymous);
    assert.equal(anonymous.profiles.length, 1);
    assert.equal(anonymous.activeSource.profileToken, 'profile_1');
  });

  it('creates the first administrator while access control is off', async () => {
    const { value: information } = await call(anonymous, 'getDeviceInformation');
    assert.equal(information.model, 'onvif-host');
    const created = await soap(anonymous, 'tds', createUser('Administrator'));
    assert.equal(created.status, 200, created.xml);
    assert.match(device.file('etc/ws/security/ws_users'), /^admin:/m);
  });

  it('asks anonymous callers for HTTP Digest credentials once a user exists', async () => {
    const error = await call(anonymous, 'getDeviceInformation').then(() => undefined, (e) => e);
    assert.ok(error, 'GetDeviceInformation was answered');
    assert.match(error.message, /Digest authentication failed 401/);
    const answer = await soap(anonymous, 'tds', `<GetDeviceInformation ${tds}/>`);
    assert.equal(answer.status, 401);
    assert.deepEqual(answer.challenges.map((challenge) => challenge.match(/algorithm=([\w-]+)/)[1]), ['SHA-256', 'MD5']);
    await call(anonymous, 'getSystemDateAndTime');
  });

  it('lets the administrator create an operator and a user, and lists them without passwords', async () => {
    await connect(camera.Administrator);
    for (const level of ['Operator', 'User']) {
      const answer = await soap(camera.Administrator, 'tds', createUser(level));
      assert.equal(answer.status, 200, answer.xml);
    }
    const { value: list, xml } = await call(camera.Administrator, 'getUsers');
    assert.deepEqual(list.map((user) => [user.username, user.userLevel]).sort(),
      [['admin', 'Administrator'], ['operator', 'Operator'], ['viewer', 'User']]);
    for (const { password } of Object.values(users)) assert.ok(!xml.includes(password), 'a password in GetUsers');
  });

  it('gives each level exactly what the sample policy gives it', async () => {
    const levels = ['Administrator', 'Operator', 'User', 'Anonymous'];
    const clients = { ...camera, Anonymous: anonymous };
    const seen = [];
    for (const [key, accessClass, mask, request] of operations) {
      assert.equal(device.policyLevel(key), mask, `the sample policy's level of ${key}`);
      const row = { key, accessClass, mask };
      for (const level of levels) {
        const answer = await soap(clients[level], key.split(':')[0], request);
        row[level] = refused(answer) ? 'refused' : `allowed (${answer.status}${answer.fault ? ` ${answer.fault}` : ''})`;
      }
      seen.push(row);
    }
    console.log(['| Operation | Access class | Mask | Administrator | Operator | User | Anonymous |', '|---|---|---|---|---|---|---|',
      ...seen.map((row) => `| ${row.key} | ${row.accessClass} | ${row.mask.toString(16)} | ${levels.map((level) => row[level]).join(' | ')} |`)]
      .join('\n'));
    for (const row of seen) {
      for (const level of levels) {
        const expected = (row.mask & levelBits[level]) !== 0;
        assert.equal(!row[level].startsWith('refused'), expected, `${row.key} for ${level}: ${row[level]}`);
      }
    }
  });

  it('answers GetProfile, and ActionNotSupported to each device and media operation of the policy it does not serve', async () => {
    const profile = await soap(camera.User, 'trt', `<GetProfile ${trt}><ProfileToken>profile_1</ProfileToken></GetProfile>`);
    assert.equal(profile.status, 200, profile.xml);
    assert.match(profile.xml, /<trt:GetProfileResponse><trt:Profile token="profile_1" fixed="true">/);
    assert.equal((await soap(camera.User, 'trt', `<GetProfile ${trt}><ProfileToken>profile_9</ProfileToken></GetProfile>`)).fault, 'ter:NoProfile');

    const served = new Set(['tds:GetSystemDateAndTime', 'tds:GetCapabilities', 'tds:GetServices', 'tds:GetServiceCapabilities',
      'tds:GetDeviceInformation', 'tds:GetUsers', 'tds:CreateUsers', 'tds:DeleteUsers', 'tds:SetUser', 'tds:GetAccessPolicy',
      'tds:SetAccessPolicy', 'tds:SystemReboot', 'trt:GetServiceCapabilities', 'trt:GetProfiles', 'trt:GetProfile',
      'trt:GetVideoSources', 'trt:GetStreamUri', 'trt:GetSnapshotUri']);
    const unserved = [];
    for (const section of device.file('etc/ws/security/access_policy').split(/^\[/m)) {
      const prefix = Object.keys(namespaces).find((name) => section.startsWith(`${namespaces[name]}]`));
      if (prefix !== 'tds' && prefix !== 'trt') continue;
      for (const line of section.split('\n').slice(1)) {
        const name = line.split('=')[0].trim();
        if (/^\w+$/.test(name) && !served.has(`${prefix}:${name}`)) unserved.push(`${prefix}:${name}`);
      }
    }
    assert.ok(unserved.length > 50, `only ${unserved.length} operations the host does not serve`);
    for (const key of unserved) {
      const [prefix, name] = key.split(':');
      const answer = await soap(camera.Administrator, prefix, `<${name} xmlns="${namespaces[prefix]}"/>`);
      assert.equal(`${answer.status} ${answer.fault}`, '500 ter:ActionNotSupported', key);
    }
  });

  it('refuses a wrong password with HTTP 400 and ter:NotAuthorized', async () => {
    const wrong = device.camera('admin', 'not-the-password');
    const answer = await soap(wrong, 'tds', `<GetUsers ${tds}/>`);
    assert.ok(refused(answer), `HTTP ${answer.status} ${answer.fault}`);
    // The operations that need no user are answered all the same: the client connects,
    // but gets no media profile.
    await connect(wrong);
    assert.equal(wrong.profiles.length, 0);
    const unknown = await soap(device.camera('nobody', 'Adm1n-pass'), 'tds', `<GetUsers ${tds}/>`);
    assert.ok(refused(unknown), `HTTP ${unknown.status} ${unknown.fault}`);
  });

  it('refuses a replayed message', async () => {
    const admin = device.camera('admin', users.Administrator.password);
    let first;
    const body = await lastRequestBody(admin, async () => { first = await soap(admin, 'tds', `<GetUsers ${tds}/>`); });
    assert.equal(first.status, 200, first.xml);
    const replay = await soap(admin, 'tds', '', { body });
    assert.ok(refused(replay), `HTTP ${replay.status} ${replay.fault}`);
  });

  it('refuses a token whose Created lies outside the time window, and answers it the time', async () => {
    const admin = device.camera('admin', users.Administrator.password);
    // Created may lie 5 minutes behind the device's clock, and 30 s ahead of it.
    for (const [seconds, status] of [[-600, 400], [600, 400], [60, 400], [-60, 200], [10, 200]]) {
      // The client stamps Created with its idea of the device's clock.
      admin.timeShift = Date.now() - process.uptime() * 1000 + seconds * 1000;
      const answer = await soap(admin, 'tds', `<GetUsers ${tds}/>`);
      assert.equal(answer.status, status, `Created ${seconds} s off: ${answer.fault}`);
      // A client whose clock is off learns the device's time to correct itself.
      const { value: time } = await call(admin, 'getSystemDateAndTime');
      assert.ok(Math.abs(time.getTime() - Date.now()) < 5000);
    }
  });

  it('answers the operations open to everyone whatever token comes with them', async () => {
    const capabilities = `<GetCapabilities ${tds}><Category>All</Category></GetCapabilities>`;
    const unnamed = envelope(usernameToken({ username: '' }), capabilities);
    assert.equal((await post(anonymous, 'tds', unnamed)).status, 200, 'GetCapabilities with an empty user name');
    assert.ok(refused(await post(anonymous, 'tds', envelope(usernameToken({ username: '' }), `<GetUsers ${tds}/>`))));
  });

  it('refuses a UsernameToken without Nonce and Created, PasswordText as well', async () => {
    const text = { type: 'PasswordText', password: users.Administrator.password };
    assert.equal((await post(anonymous, 'tds', envelope(usernameToken({ ...text, nonce: null, created: null }), `<GetUsers ${tds}/>`))).status, 400);
    assert.equal((await post(anonymous, 'tds', envelope(usernameToken({ ...text, created: null }), `<GetUsers ${tds}/>`))).status, 400);
    assert.equal((await post(anonymous, 'tds', envelope(usernameToken(text), `<GetUsers ${tds}/>`))).status, 200);
  });

  it('takes only the Security header addressed to it as credentials', async () => {
    const admin = device.camera('admin', users.Administrator.password);
    const forRole = (role) => admin._envelopeHeader().replace('<Security ', `<Security s:role="${role}" `) + `<GetUsers ${tds}/>` + admin._envelopeFooter();
    const none = await post(admin, 'tds', forRole('http://www.w3.org/2003/05/soap-envelope/role/none'));
    assert.equal(none.status, 401, 'a token for no node is no token');
    const next = await post(admin, 'tds', forRole('http://www.w3.org/2003/05/soap-envelope/role/next'));
    assert.equal(next.status, 200, next.xml);
  });

  it('speaks HTTP Digest on the services to a client without WS-Security', async () => {
    const digest = new onvif.Cam({ hostname: '127.0.0.1', port: device.port, username: 'operator', password: users.Operator.password,
      useWSSecurity: false, autoconnect: false, timeout: 20000 });
    await connect(digest);
    assert.equal(digest.profiles.length, 1);
    const { value: information } = await call(digest, 'getDeviceInformation');
    assert.equal(information.model, 'onvif-host');
    assert.ok(refused(await soap(digest, 'tds', `<GetUsers ${tds}/>`)), 'an operator may not list the users');

    // One answer by hand: taken once, refused again, and refused for a nonce never issued.
    const body = digest._envelopeHeader() + `<GetDeviceInformation ${tds}/>` + digest._envelopeFooter();
    const challenge = await post(digest, 'tds', body);
    assert.equal(challenge.status, 401);
    const authorization = digest.digestAuth(challenge.challenges, { method: 'POST', path: '/onvif/device_service' });
    assert.equal((await post(digest, 'tds', body, { Authorization: authorization })).status, 200);
    assert.equal((await post(digest, 'tds', body, { Authorization: authorization })).status, 401, 'a replayed answer');
    const forged = authorization.replace(/nonce="[0-9a-f]+"/, `nonce="${'0'.repeat(56)}"`);
    assert.equal((await post(digest, 'tds', body, { Authorization: forged })).status, 401, 'a forged nonce');
  });

  it('serves the snapshot URI over HTTP Digest to the users the URL policy lists', async () => {
    await connect(camera.Operator);
    const { value: media } = await call(camera.Operator, 'getSnapshotUri', { profileToken: 'profile_1' });
    const uri = media.uri;
    assert.equal(uri, `http://127.0.0.1:${device.port}/onvif-cgi/jpg/image.cgi`);
    const { value: stream } = await call(camera.Operator, 'getStreamUri', { profileToken: 'profile_1' });
    assert.equal(stream.uri, 'rtsp://127.0.0.1:554/onvif-media/media.amp');

    assert.deepEqual(device.urlPolicyUsers('http/onvif-cgi/jpg/image.cgi'), ['admin', 'operator', 'viewer']);
    assert.equal((await fetchSnapshot(uri)).status, 401);
    for (const level of ['Administrator', 'Operator', 'User']) {
      const picture = await fetchSnapshot(uri, camera[level]);
      assert.equal(picture.status, 200, level);
      assert.equal(picture.headers['content-type'], 'image/jpeg');
      assert.deepEqual(jpegSize(picture.body), { width: 640, height: 360 });
    }
    assert.equal((await fetchSnapshot(uri, device.camera('operator', 'wrong'))).status, 401);

    // An upload of one operation: only administrators may fetch snapshots now.
    const narrowed = await soap(camera.Administrator, 'tds', setPolicy('[http://www.onvif.org/ver10/media/wsdl]\nGetSnapshotUri=8\n'));
    assert.equal(narrowed.status, 200, narrowed.xml);
    assert.deepEqual(device.urlPolicyUsers('http/onvif-cgi/jpg/image.cgi'), ['admin']);
    assert.equal((await fetchSnapshot(uri, camera.Operator)).status, 403);
    assert.equal((await fetchSnapshot(uri, camera.Administrator)).status, 200);
    assert.ok(refused(await soap(camera.Operator, 'trt', operations.find(([key]) => key === 'trt:GetSnapshotUri')[3])));
  });

  it('refuses a replayed or forged Digest answer for the snapshot', async () => {
    const { value: media } = await call(camera.Administrator, 'getSnapshotUri', { profileToken: 'profile_1' });
    const url = new URL(media.uri);
    const challenge = await fetchSnapshot(media.uri);
    assert.equal(challenge.status, 401);
    const authorization = camera.Administrator.digestAuth(utils.getDigestHeaders(challenge.rawHeaders), { method: 'GET', path: url.pathname });
    assert.equal((await fetchSnapshot(media.uri, undefined, authorization)).status, 200);
    assert.equal((await fetchSnapshot(media.uri, undefined, authorization)).status, 401, 'a replayed answer');
    const forged = authorization.replace(/nonce="[0-9a-f]+"/, `nonce="${'1'.repeat(56)}"`);
    assert.equal((await fetchSnapshot(media.uri, undefined, forged)).status, 401, 'a forged nonce');
  });

  it('opens GetSnapshotUri and the snapshot to anonymous callers through SetAccessPolicy', async () => {
    const current = await soap(camera.Administrator, 'tds', `<GetAccessPolicy ${tds}/>`);
    assert.equal(current.status, 200, current.xml);
    const policy = Buffer.from(current.xml.match(/<tt:Data>([^<]*)<\/tt:Data>/)[1], 'base64').toString();
    assert.match(policy, /^GetSnapshotUri=8$/m);
    const opened = policy.replace(/^GetSnapshotUri=8$/m, 'GetSnapshotUri=f');
    const answer = await soap(camera.Administrator, 'tds', setPolicy(opened));
    assert.equal(answer.status, 200, answer.xml);

    assert.match(device.file('etc/ws/security/access_policy'), /^GetSnapshotUri=f$/m);
    assert.deepEqual(device.urlPolicyUsers('http/onvif-cgi/jpg/image.cgi'), ['*']);
    const { value: media } = await call(anonymous, 'getSnapshotUri', { profileToken: 'profile_1' });
    const picture = await fetchSnapshot(media.uri);
    assert.equal(picture.status, 200);
    assert.deepEqual(jpegSize(picture.body), { width: 640, height: 360 });
    // The stream stays for users only.
    assert.deepEqual(device.urlPolicyUsers('rtsp/onvif-media/media.amp'), ['admin', 'operator', 'viewer']);

    const broken = await soap(camera.Administrator, 'tds', setPolicy('[urn:nowhere]\nGetSnapshotUri=f\n'));
    assert.equal(broken.fault, 'ter:PolicyFormat');
  });

  it('changes a user with SetUser and removes one with DeleteUsers, each persisted', async () => {
    const information = `<GetDeviceInformation ${tds}/>`;
    const synchronize = operations.find(([key]) => key === 'trt:SetSynchronizationPoint')[3];
    await call(camera.Administrator, 'setUsers', [{ username: 'viewer', password: 'N3w-viewer-pass', userLevel: 'Operator' }]);
    assert.ok(refused(await soap(camera.User, 'tds', information)), 'the old password still works');
    const renewed = device.camera('viewer', 'N3w-viewer-pass');
    assert.equal((await soap(renewed, 'trt', synchronize)).fault, 'ter:ActionNotSupported', 'not an operator now');
    assert.match(device.file('etc/ws/security/ws_users'), /^viewer:[^:]*:4$/m);

    await call(camera.Administrator, 'deleteUsers', ['viewer']);
    assert.ok(refused(await soap(renewed, 'tds', information)), 'a deleted user still works');
    assert.doesNotMatch(device.file('etc/ws/security/ws_users'), /^viewer:/m);
    const missing = await call(camera.Administrator, 'deleteUsers', ['viewer']).then(() => undefined, (e) => e);
    assert.equal(missing?.fault, 'ter:UsernameMissing');
  });

  it('answers each fault the device service lists for CreateUsers, SetUser and DeleteUsers', async () => {
    const user = (name, level = 'User', password = 'Pass-w0rd') => `<User><Username ${tt}>${name}</Username>`
      + (password === null ? '' : `<Password ${tt}>${password}</Password>`) + `<UserLevel ${tt}>${level}</UserLevel></User>`;
    const before = device.file('etc/ws/security/ws_users');
    for (const [what, request, fault] of [
      ['a name twice', `<CreateUsers ${tds}>${user('twin')}${user('twin', 'Operator')}</CreateUsers>`, 'ter:UsernameClash'],
      ['a name in use', `<CreateUsers ${tds}>${user('admin')}</CreateUsers>`, 'ter:UsernameClash'],
      ['an empty name', `<CreateUsers ${tds}>${user('')}</CreateUsers>`, 'ter:UsernameTooShort'],
      ['a name of 65 bytes', `<CreateUsers ${tds}>${user('n'.repeat(65))}</CreateUsers>`, 'ter:UsernameTooLong'],
      ['a password of 65 bytes', `<CreateUsers ${tds}>${user('long', 'User', 'p'.repeat(65))}</CreateUsers>`, 'ter:PasswordTooLong'],
      ['no password', `<CreateUsers ${tds}>${user('bare', 'User', null)}</CreateUsers>`, 'ter:Password'],
      ['an anonymous user', `<CreateUsers ${tds}>${user('nobody', 'Anonymous')}</CreateUsers>`, 'ter:AnonymousNotAllowed'],
      ['SetUser of a name twice', `<SetUser ${tds}>${user('operator')}${user('operator')}</SetUser>`, 'ter:InvalidArgVal'],
      ['SetUser of no such user', `<SetUser ${tds}>${user('nobody')}</SetUser>`, 'ter:UsernameMissing'],
      ['SetUser without a password', `<SetUser ${tds}>${user('operator', 'Operator', null)}</SetUser>`, 'ter:PasswordTooWeak'],
      ['SetUser to a password of 65 bytes', `<SetUser ${tds}>${user('operator', 'Operator', 'p'.repeat(65))}</SetUser>`, 'ter:PasswordTooLong'],
      ['SetUser to anonymous', `<SetUser ${tds}>${user('operator', 'Anonymous')}</SetUser>`, 'ter:AnonymousNotAllowed'],
      ['DeleteUsers of a name twice', `<DeleteUsers ${tds}><Username>operator</Username><Username>operator</Username></DeleteUsers>`, 'ter:InvalidArgVal'],
      ['DeleteUsers of no such user', `<DeleteUsers ${tds}><Username>nobody</Username></DeleteUsers>`, 'ter:UsernameMissing'],
    ]) {
      const answer = await soap(camera.Administrator, 'tds', request);
      assert.equal(answer.fault, fault, `${what}: HTTP ${answer.status}`);
    }
    assert.equal(device.file('etc/ws/security/ws_users'), before, 'a refused request changed the users');
  });

  it('answers TooManyUsers to a CreateUsers past 20 users', async () => {
    const { value: before } = await call(camera.Administrator, 'getUsers');
    const batch = Array.from({ length: 20 - before.length }, (_, i) => ({ username: `user${i}`, password: `Pass-${i}`, userLevel: 'User' }));
    const { value: list } = await call(camera.Administrator, 'createUsers', batch);
    assert.equal(list.length, 20);
    const error = await call(camera.Administrator, 'createUsers', [{ username: 'user21', password: 'Pass-21', userLevel: 'User' }])
      .then(() => undefined, (e) => e);
    assert.equal(error?.fault, 'ter:TooManyUsers');
    assert.equal(device.file('etc/ws/security/ws_users').trim().split('\n').length, 21);
  });

  it('keeps the persisted users and policy across SystemReboot', async () => {
    const answer = await soap(camera.Administrator, 'tds', `<SystemReboot ${tds}/>`);
    assert.equal(answer.status, 200, answer.xml);
    const { value: list } = await call(camera.Administrator, 'getUsers');
    assert.equal(list.length, 20);
    assert.deepEqual(device.urlPolicyUsers('http/onvif-cgi/jpg/image.cgi'), ['*']);
    assert.ok(refused(await soap(anonymous, 'tds', `<GetUsers ${tds}/>`)));
  });

  it('logs what a request says escaped', async () => {
    const forged = '/onvif/device_service tds:SystemReboot as admin: 200';
    // From an address of its own: beyond the first few each second, the host counts the
    // refusals of one kind from one address rather than logging each.
    await post(anonymous, 'tds', envelope(usernameToken({ username: `eve&#10;${forged}`, password: 'guess' }), `<GetUsers ${tds}/>`),
      {}, { localAddress: '127.0.0.2' });
    // The host's lines may arrive well after its answer: first the refused token, with
    // the name escaped, then the request's own line, its last.
    const escaped = (line) => line.includes(`eve\\n${forged}`);
    await device.waitForLog(escaped);
    const at = device.hostLogLines().findIndex(escaped);
    await device.waitForLog((line, index) => index > at && line.includes(' /onvif/device_service tds:GetUsers as '));
    assert.ok(!device.hostLogLines().some((line) => line.startsWith(forged)), 'a forged line in the host log');
  });

  it('never logs a password', async () => {
    await device.waitForLog((line) => line.includes('tds:CreateUsers as admin'));
    const log = device.hostLog.join('');
    const passwords = [...Object.values(users).map((user) => user.password), 'N3w-viewer-pass', 'not-the-password'];
    for (const password of passwords) assert.ok(!log.includes(password), 'a password in the host log');
  });
});
