// SPDX-License-Identifier: MIT
// A fresh device for the end-to-end tests: a device tree, a private D-Bus standing in for
// the system bus, the project's user distribution service on it, and tools/onvif-host on
// a free loopback port. Everything it starts it stops again, by process id.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import onvif from 'onvif';

const here = dirname(fileURLToPath(import.meta.url));
export const buildDir = resolve(process.env.WSUH_BUILD_DIR ?? join(here, '../../build/dev'));
const tools = {
  host: process.env.WSUH_ONVIF_HOST ?? join(buildDir, 'tools/onvif-host/onvif-host'),
  service: join(buildDir, 'tools/userdist-sim/userdist-sim'),
  privateBus: join(buildDir, 'tools/private-bus/wsuh-private-bus'),
  wsuh: join(buildDir, 'tools/wsuh/wsuh'),
};
const startTimeoutMs = 15000;
export const hostLogPath = process.env.WSUH_E2E_HOST_LOG ?? join(buildDir, 'e2e-onvif-host.log');

// Starts a program and resolves once a line of its standard output passes `ready`, with
// the child and that line. Its standard error goes to `log`, and `logged` is told of
// each piece.
function start(command, args, { env = process.env, ready, log, logged = () => {} }) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const timer = setTimeout(() => fail(new Error(`${command} did not start in time`)), startTimeoutMs);
    const fail = (error) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(error);
    };
    child.once('error', fail);
    child.once('exit', (code) => fail(new Error(`${command} exited with ${code} before it was ready`)));
    child.stderr.on('data', (chunk) => {
      log.push(chunk.toString());
      logged();
    });
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      if (!ready(line)) return;
      clearTimeout(timer);
      child.removeAllListeners('exit');
      child.removeAllListeners('error');
      lines.removeAllListeners('line');
      child.stdout.resume();
      resolvePromise({ child, line });
    });
  });
}

function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolvePromise) => {
    const force = setTimeout(() => child.kill('SIGKILL'), 5000);
    child.once('exit', () => {
      clearTimeout(force);
      resolvePromise();
    });
    child.kill('SIGTERM');
  });
}

export class Device {
  // A fresh device from the sandbox's sample device, and the host on it; `descriptors`
  // limits the host's open files (RLIMIT_NOFILE), `hostArgs` are more of its options.
  static async start({ descriptors, hostArgs = [] } = {}) {
    const device = new Device();
    device.descriptors = descriptors;
    device.hostArgs = hostArgs;
    try {
      await device.#start();
    } catch (error) {
      await device.stop();
      throw error;
    }
    return device;
  }

  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'wsuh-e2e-'));
    this.tree = join(this.root, 'device');
    this.hostLog = [];
    this.logWaiters = new Set();
    this.children = [];
    this.hostArgs = [];
  }

  async #start() {
    execFileSync(tools.wsuh, ['init', '--device', this.tree], { stdio: 'ignore' });

    // A private bus with the distribution service on it; it prints the bus address once
    // the service owns its name, and stops both on SIGTERM.
    const bus = await start(tools.privateBus, ['--', tools.service, '--log', join(this.root, 'userdist.log')],
      { ready: (line) => line.length > 0, log: [] });
    this.children.push(bus.child);
    this.busAddress = bus.line.trim();

    const hostArgs = ['--device', this.tree, '--address', '127.0.0.1', '--port', '0', ...this.hostArgs];
    const [command, args] = this.descriptors
      ? ['prlimit', [`--nofile=${this.descriptors}:${this.descriptors}`, '--', tools.host, ...hostArgs]]
      : [tools.host, hostArgs];
    const host = await start(command, args, {
      env: { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: this.busAddress },
      ready: (line) => line.startsWith('onvif-host listening on '),
      log: this.hostLog,
      logged: () => this.logWaiters.forEach((check) => check()),
    });
    this.children.push(host.child);
    this.url = new URL(host.line.slice('onvif-host listening on '.length));
    this.port = Number(this.url.port);
  }

  // The host's messages stay in the build tree for a look after a failure.
  async stop() {
    for (const child of this.children.reverse()) await stop(child);
    this.children = [];
    if (this.hostLog.length) writeFileSync(hostLogPath, this.hostLog.join(''));
    rmSync(this.root, { recursive: true, force: true });
  }

  // The host's whole lines so far. It writes them on standard error, which reaches this
  // process as events of their own, after the answer to the request they tell of.
  hostLogLines() {
    return this.hostLog.join('').split('\n').slice(0, -1);
  }

  // Resolves with the first line of the host's log that passes `match`, once there is
  // one; rejects when none has come within `timeoutMs`.
  waitForLog(match, timeoutMs = 10000) {
    return new Promise((resolvePromise, reject) => {
      const check = () => {
        const line = this.hostLogLines().find(match);
        if (line === undefined) return;
        clearTimeout(timer);
        this.logWaiters.delete(check);
        resolvePromise(line);
      };
      const timer = setTimeout(() => {
        this.logWaiters.delete(check);
        reject(new Error(`no such line in the host's log within ${timeoutMs} ms:\n${this.hostLog.join('')}`));
      }, timeoutMs);
      this.logWaiters.add(check);
      check();
    });
  }

  file(path) {
    return readFileSync(join(this.tree, path), 'utf8');
  }

  // The users the URL policy lists for a path ("*" for everyone), as a sorted list.
  urlPolicyUsers(group) {
    const text = this.file('var/run/wsd/url_policy');
    const section = text.split(/^\[/m).find((part) => part.startsWith(`${group}]`));
    const line = section?.split('\n').find((entry) => entry.startsWith('users='));
    if (!line) return undefined;
    return line.slice('users='.length).split(';').filter((user) => user !== '').sort();
  }

  // The level mask the device's current access policy gives an operation key.
  policyLevel(key) {
    const [prefix, operation] = key.split(':');
    const text = this.file('etc/ws/security/access_policy');
    const section = text.split(/^\[/m).find((part) => part.startsWith(`${namespaces[prefix]}]`));
    const line = section?.split('\n').find((entry) => entry.startsWith(`${operation}=`));
    return line ? parseInt(line.slice(operation.length + 1), 16) : undefined;
  }

  // A client of the onvif package for this device; without a user name it sends no token.
  camera(username, password) {
    return new onvif.Cam({ hostname: '127.0.0.1', port: this.port, username, password, autoconnect: false, timeout: 20000 });
  }
}

export const namespaces = {
  tds: 'http://www.onvif.org/ver10/device/wsdl',
  trt: 'http://www.onvif.org/ver10/media/wsdl',
  tptz: 'http://www.onvif.org/ver10/ptz/wsdl',
};
