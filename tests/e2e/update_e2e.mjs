// The update path of the real application through WebKit's WebDriver: Settings → About →
// "Check for Updates" finds 1.0.0 on a local HTTPS host, the update dialog downloads it, the
// package's signature is checked and it is installed into the temporary prefix the program runs
// from, and "Install and Restart" starts the newly installed program.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort, sleep, waitFor } from './webdriver.mjs';
import { after, before, test } from 'node:test';

const built = process.env.BIRCH_RUN_UPDATE_E2E;
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
// The platform the test build's updates are offered for, as the build named it.
const platform = process.env.BIRCH_UPDATE_PLATFORM;

const home = mkdtempSync(join(tmpdir(), 'birch-update-e2e-'));
const prefix = join(home, 'prefix');
const program = join(prefix, 'bin', 'birch_run');
const marker = join(home, 'relaunched');
const requests = [];

let host;
let driver;
let base;
let session;


async function request(method, path, body, timeoutMs = 60000) {
  const response = await fetch(base + path, {
    method,
    headers: body ? { 'content-type': 'application/json' } : undefined,
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeoutMs),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

const execute = (script, args = []) => request('POST', `/session/${session}/execute/sync`, { script, args });

// A throw-away key pair, a certificate for 127.0.0.1, and the signed package of release 1.0.0,
// whose program only records that it was started and with which arguments.
function prepareRelease() {
  const keys = join(home, 'keys');
  mkdirSync(keys);
  execFileSync('minisign', ['-G', '-W', '-p', join(keys, 'k.pub'), '-s', join(keys, 'k.key')], { stdio: 'ignore' });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', join(keys, 'tls.key'), '-out', join(keys, 'tls.pem')],
  { stdio: 'ignore' });

  const tree = join(home, 'release');
  mkdirSync(join(tree, 'bin'), { recursive: true });
  mkdirSync(join(tree, 'share', 'applications'), { recursive: true });
  writeFileSync(join(tree, 'bin', 'birch_run'), `#!/bin/sh\necho "1.0.0 $*" > '${marker}'\n`);
  chmodSync(join(tree, 'bin', 'birch_run'), 0o755);
  writeFileSync(join(tree, 'share', 'applications', 'org.birchrun.app.desktop'),
    '[Desktop Entry]\nType=Application\nName=Birch Run\nExec=birch_run\nIcon=org.birchrun.app\n');
  const pkg = join(home, `birch_run-1.0.0-${platform}.tar.gz`);
  execFileSync('tar', ['-C', tree, '-czf', pkg, '.']);
  execFileSync('minisign', ['-S', '-s', join(keys, 'k.key'), '-m', pkg, '-t', `birch_run 1.0.0 ${platform}`], { stdio: 'ignore' });
  return {
    pubkey: readFileSync(join(keys, 'k.pub')).toString('base64'),
    signature: readFileSync(`${pkg}.minisig`).toString('base64'),
    pkg: readFileSync(pkg),
    tls: { key: readFileSync(join(keys, 'tls.key')), cert: readFileSync(join(keys, 'tls.pem')) },
    ca: join(keys, 'tls.pem'),
  };
}

before(async () => {
  assert.ok(built, 'BIRCH_RUN_UPDATE_E2E names the test build of the application');
  assert.ok(platform, 'BIRCH_UPDATE_PLATFORM names the platform of its updates');
  const release = prepareRelease();
  // The program runs from an installed tree of its own, version 0.9.7.
  mkdirSync(join(prefix, 'bin'), { recursive: true });
  copyFileSync(built, program);
  chmodSync(program, 0o755);

  host = https.createServer(release.tls, (req, res) => {
    requests.push(req.url);
    if (req.url === '/updates/birch-run/latest.json') {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        version: '1.0.0',
        notes: 'End-to-end release',
        pub_date: '2026-12-01T10:00:00Z',
        platforms: { [platform]: { url: `https://127.0.0.1:${host.address().port}/pkg.tar.gz`, signature: release.signature } },
      }));
    } else if (req.url === '/pkg.tar.gz') {
      res.setHeader('content-length', release.pkg.length);
      res.end(release.pkg);
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
  await new Promise((r) => host.listen(0, '127.0.0.1', r));

  const env = {
    ...process.env,
    HOME: home,
    QUILL_MAT_DATA_DIR: join(home, 'data'),
    XDG_RUNTIME_DIR: home,
    BIRCH_E2E_UPDATE_ENDPOINT: `https://127.0.0.1:${host.address().port}/updates/birch-run/latest.json`,
    BIRCH_E2E_UPDATE_PUBKEY: release.pubkey,
    BIRCH_E2E_UPDATE_CA: release.ca,
  };
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  driver = spawn(driverBinary, [`--port=${port}`], { env, stdio: 'inherit' });
  await waitFor('the driver', async () => (await request('GET', '/status', undefined, 2000)).ready);
  const created = await request('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: program, args: ['--automation'] } } },
  }, 60000);
  session = created.sessionId;
  await waitFor('the main page', async () => (await request('GET', `/session/${session}/url`)).startsWith('app://localhost/'));
});

after(async () => {
  if (session) await request('DELETE', `/session/${session}`, undefined, 5000).catch(() => {});
  if (driver) driver.kill();
  if (host) host.close();
  // The web processes of the replaced program may still be writing their caches for a moment.
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('Check for Updates, Update now, Install and Restart', async () => {
  await waitFor('the tab row', () => execute(`return !!document.querySelector('[data-tab="settings"]');`));
  await execute(`document.querySelector('[data-tab="settings"]').click();`);
  await waitFor('the settings view', () => execute(`return !!document.querySelector('[data-section="about"]');`));
  await execute(`document.querySelector('[data-section="about"]').click();`);
  await waitFor('the check button', () => execute(`return !!document.querySelector('.mwk-about button.mwk-btn');`));
  await execute(`document.querySelector('.mwk-about button.mwk-btn').click();`);

  const title = await waitFor('the update dialog', () =>
    execute(`const d = document.querySelector('dialog.mwk-update[open]'); return d && d.querySelector('.mwk-dialog-title').textContent;`));
  assert.match(title, /1\.0\.0/);
  assert.equal(await execute(`return document.querySelector('.mwk-update-notes')?.textContent;`), 'End-to-end release');

  // Record the progress events on their way to the page's listeners.
  await execute(`const deliver = window.__birchEmit; window.__seen = [];
                 window.__birchEmit = (name, payload) => { window.__seen.push([name, payload.event]); deliver(name, payload); };`);
  await execute(`document.querySelector('dialog.mwk-update .mwk-btn-primary').click();`);
  await waitFor('the update to be downloaded and installed', () =>
    execute(`const bar = document.querySelector('dialog.mwk-update progress');
             return !!bar && bar.value === 100 && !!document.querySelector('dialog.mwk-update .mwk-btn-primary');`), 60000);
  assert.ok(requests.includes('/pkg.tar.gz'));
  const seen = await execute(`return window.__seen;`);
  assert.ok(seen.length >= 3, JSON.stringify(seen));
  assert.ok(seen.every(([name]) => name === 'updater-download'), JSON.stringify(seen));
  assert.equal(seen[0][1], 'Started');
  assert.equal(seen.at(-1)[1], 'Finished');
  assert.ok(seen.slice(1, -1).every(([, e]) => e === 'Progress'), JSON.stringify(seen));
  assert.match(readFileSync(program, 'utf8'), /^#!\/bin\/sh\n/, 'the installed program is the new one');
  assert.match(readFileSync(join(prefix, 'share/applications/org.birchrun.app.desktop'), 'utf8'),
    new RegExp(`\nExec=${program.replace(/[.]/g, '\\.')}\n`));

  // The relaunch replaces the process, so the driver's answer to this click may never come.
  await execute(`setTimeout(() => document.querySelector('dialog.mwk-update .mwk-btn-primary').click(), 0); return true;`)
    .catch(() => {});
  const relaunched = await waitFor('the new program to start', () => existsSync(marker) && readFileSync(marker, 'utf8'), 60000);
  assert.equal(relaunched, '1.0.0 --automation\n');
});
