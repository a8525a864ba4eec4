// The desktop shell under stress, on the real application: Quit while work runs, the menu-bar
// item after a panel restart, inputs that used to crash, navigation away from the pages, the
// runtime under load, simultaneous launches over a stale socket, and the window as drawn.
//
// Each launch runs the application itself with WebKit's inspector server and drives it through a
// WebDriver attached to that address, so the test knows the process and can time its end.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { LOAD_ASSET_SCRIPT, freePort, sleep, waitFor } from './webdriver.mjs';
import { after, test } from 'node:test';

const app = process.env.BIRCH_RUN;
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const artifacts = process.env.BIRCH_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const tool = join(import.meta.dirname, 'desktop_tool.py');
// How many times two launches race over a stale socket; each round starts the real application.
const launchRounds = Number(process.env.BIRCH_LAUNCH_ROUNDS ?? 10);

const home = mkdtempSync(join(tmpdir(), 'birch-shell-e2e-'));
const baseEnv = { ...process.env, HOME: home, QUILL_MAT_DATA_DIR: join(home, 'data'), XDG_RUNTIME_DIR: home };
// Without a bus of our own the menu-bar icon must not reach the host's session bus.
delete baseEnv.DBUS_SESSION_BUS_ADDRESS;

const cleanups = [];
after(async () => {
  for (const clean of cleanups.reverse()) await clean();
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

function exited(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
    else child.once('exit', (code) => resolve(code));
  });
}

let current;

// One running application with a WebDriver session on its main page. A launch ends the one
// before it, which a failed test may have left running.
async function launch(extraEnv = {}) {
  if (current) await current.stop();
  const inspector = await freePort();
  const driverPort = await freePort();
  const env = { ...baseEnv, ...extraEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` };
  const child = spawn(app, ['--automation'], { env, stdio: 'inherit' });
  const driver = spawn(driverBinary, [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
    env,
    stdio: 'inherit',
  });
  const base = `http://127.0.0.1:${driverPort}`;
  const request = async (method, path, body, timeoutMs = 30000) => {
    const response = await fetch(base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  };
  const instance = {
    child,
    request,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited(child);
      driver.kill();
    },
  };
  cleanups.push(() => instance.stop());
  current = instance;
  await waitFor('the driver', async () => (await request('GET', '/status', undefined, 2000)).ready);
  // The application's inspector server appears only once it has started.
  const created = await waitFor('a session', () =>
    request('POST', '/session', { capabilities: { alwaysMatch: {} } }, 20000),
  60000);
  instance.session = created.sessionId;
  instance.execute = (script, args = []) =>
    request('POST', `/session/${instance.session}/execute/sync`, { script, args }, 60000);
  // Errors arrive as JSON text; the page's own interface unwraps them the same way.
  instance.invoke = (cmd, args = {}) =>
    instance.execute(
      `return window.webkit.messageHandlers.birch.postMessage({cmd: arguments[0], args: arguments[1]})
         .then((text) => ({ok: true, value: JSON.parse(text)}),
               (e) => { const t = String(e && e.message || e);
                        try { const p = JSON.parse(t); return {ok: false, error: typeof p === 'string' ? p : t}; }
                        catch { return {ok: false, error: t}; } });`,
      [cmd, args],
    );
  // Starts a command without waiting for its reply; the page keeps the outcome.
  instance.start = (key, cmd, args = {}) =>
    instance.execute(
      `window.__pending = window.__pending || {};
       window.__pending[arguments[0]] = 'running';
       window.webkit.messageHandlers.birch.postMessage({cmd: arguments[1], args: arguments[2]})
         .then(() => { window.__pending[arguments[0]] = 'ok'; }, (e) => { window.__pending[arguments[0]] = 'error: ' + e; });
       return true;`,
      [key, cmd, args],
    );
  instance.pending = () => instance.execute(`return window.__pending || {};`);
  await waitFor('the main page', async () =>
    (await request('GET', `/session/${instance.session}/url`)).startsWith('app://localhost/'),
  );
  return instance;
}

// Sends the pop-up's Quit and returns how long the process took to end after it, in ms.
async function quitAndTime(instance) {
  const started = Date.now();
  const gone = exited(instance.child);
  instance
    .execute(`window.webkit.messageHandlers.birch.postMessage({cmd: 'tray_menu_action', args: {action: 'quit'}}); return true;`)
    .catch(() => {});
  const code = await Promise.race([gone, sleep(10000).then(() => 'still running after 10 s')]);
  const took = Date.now() - started;
  assert.equal(code, 0);
  return took;
}

// A task whose script spends a while on every file (then skips it), over `count` files.
async function slowTask(instance, name, count) {
  const watch = join(home, `${name}-in`);
  mkdirSync(watch, { recursive: true });
  for (let i = 0; i < count; ++i) writeFileSync(join(watch, `f${String(i).padStart(4, '0')}.png`), 'x');
  const made = await instance.invoke('create_task', { name, watch, output: join(home, `${name}-out`) });
  assert.equal(made.ok, true, JSON.stringify(made));
  const script =
    'function on_file(file)\n  local x = 0\n  for i = 1, 4000000 do x = x + i end\n  return nil\nend\n';
  const saved = await instance.invoke('save_script', { name, source: script });
  assert.equal(saved.ok, true, JSON.stringify(saved));
}

// An OpenAI-style chat service: answers at once, or never when `hang` is set.
async function chatService({ hang = false } = {}) {
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    if (hang) return;
    req.resume();
    req.on('end', () => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ choices: [{ message: { content: 'pong' } }] }));
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const close = () => {
    for (const s of sockets) s.destroy();
    return new Promise((r) => server.close(r));
  };
  cleanups.push(close);
  return { base: `http://127.0.0.1:${server.address().port}/v1`, close };
}

async function useChatService(instance, service) {
  const saved = await instance.invoke('save_ai_settings_cmd', {
    s: { api_base: service.base, api_key: 'test-key', model: 'test-model', api_protocol: 'openai' },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
}

test('the main window: a 1000 x 680 page, no band above it, the icon, captured whole', async () => {
  const instance = await launch();
  assert.deepEqual(await instance.execute(`return [window.innerWidth, window.innerHeight];`), [1000, 680]);
  // The X window around the page: its frame adds no title band.
  const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
  // The main window, not the pop-up, the status icon or GDK's hidden leader window.
  const line = tree
    .split('\n')
    .filter((l) => /"Birch Run": \("birch_run"/.test(l))
    .sort((a, b) => Number(b.match(/(\d+)x\d+\+/)[1]) - Number(a.match(/(\d+)x\d+\+/)[1]))[0];
  assert.ok(line, tree);
  const id = line.trim().split(/\s+/)[0];
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const height = Number(info.match(/Height: (\d+)/)[1]);
  assert.ok(height - 680 < 30, `window ${height} px high around a 680 px page`);
  // The icon property as numbers: width, height and the pixels of each drawing in turn.
  const raw = execFileSync('xprop', ['-id', id, '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON'], {
    encoding: 'utf8',
    maxBuffer: 1 << 28,
  });
  const numbers = raw.slice(raw.indexOf('=') + 1).split(',').map(Number);
  const sizes = [];
  for (let at = 0; at + 1 < numbers.length; at += 2 + numbers[at] * numbers[at + 1]) {
    sizes.push(`${numbers[at]}x${numbers[at + 1]}`);
  }
  // The X server takes the drawings up to 256 px in one property; GDK leaves out what does not fit.
  assert.ok(sizes.includes('256x256') && sizes.includes('32x32'), sizes.join(' '));
  await waitFor('the page header', () =>
    instance.execute(`return !!document.querySelector('header .mwk-winheader-title');`),
  );
  // Painted frames reach the screen a moment after the page has its content.
  await instance.execute(`return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))));`);
  await sleep(1000);
  mkdirSync(artifacts, { recursive: true });
  const shot = join(artifacts, 'shell-main-window.png');
  execFileSync('/usr/bin/python3', [tool, 'screenshot', shot]);
  console.log(`screen captured to ${shot}; main window ${id} is ${height} px high`);
  await instance.stop();
});

test('inputs that used to crash answer with errors and the application keeps running', async () => {
  const instance = await launch();
  const watch = join(home, 'bad-in');
  mkdirSync(watch, { recursive: true });
  const made = await instance.invoke('create_task', { name: 'bad', watch, output: join(home, 'bad-out') });
  assert.equal(made.ok, true, JSON.stringify(made));
  // A script (plain ASCII) whose error message carries a byte that is not UTF-8.
  writeFileSync(join(home, 'data', 'tasks', 'bad', 'script.lua'), 'error("bad byte: \\255")\n');
  const listed = await instance.invoke('list_tasks', {});
  assert.equal(listed.ok, true, JSON.stringify(listed));
  const bad = listed.value.find((t) => t.name === 'bad');
  assert.match(bad.script_status, /bad byte: \uFFFD/);

  const dialog = await instance.invoke('plugin:dialog|open', { directory: 'yes' });
  assert.equal(dialog.ok, false);
  assert.match(dialog.error, /directory/);

  const nul = await instance.invoke('create_task', { name: 'a\u0000b', watch, output: join(home, 'o') });
  assert.equal(nul.ok, false);
  // The whole message, not cut at the NUL it quotes.
  assert.ok(nul.error.endsWith('"\u0000": a\u0000b'), JSON.stringify(nul.error));

  const status = await instance.invoke('get_status', {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.equal(instance.child.exitCode, null);
  await instance.stop();
});

test('the page stays when something tries to navigate it away', async () => {
  const instance = await launch();
  const path = join(home, 'dropped.txt');
  writeFileSync(path, 'not a page');
  // A dropped file reaches the view as a navigation to its file address.
  await instance.execute(`location.href = arguments[0]; return true;`, [`file://${path}`]);
  await instance.execute(`location.href = 'https://example.invalid/'; return true;`);
  await sleep(1500);
  const url = await instance.request('GET', `/session/${instance.session}/url`);
  assert.ok(url.startsWith('app://localhost/'), url);
  assert.equal((await instance.invoke('get_status', {})).ok, true);
  await instance.stop();
});

test('a FIFO inside the asset scope is refused and the window stays responsive', async () => {
  const instance = await launch();
  const watch = join(home, 'fifo-in');
  mkdirSync(watch, { recursive: true });
  execFileSync('mkfifo', [join(watch, 'stuck.png')]);
  const made = await instance.invoke('create_task', { name: 'fifo', watch, output: join(home, 'fifo-out') });
  assert.equal(made.ok, true, JSON.stringify(made));
  const outcome = await instance.execute(LOAD_ASSET_SCRIPT, [join(watch, 'stuck.png')]);
  assert.equal(outcome, 'refused');
  assert.equal((await instance.invoke('get_status', {})).ok, true);
  await instance.stop();
});

test('six connection tests beside four long runs all answer', async () => {
  const instance = await launch();
  const service = await chatService();
  await useChatService(instance, service);
  await slowTask(instance, 'busy', 150);
  for (let i = 0; i < 4; ++i) await instance.start(`run${i}`, 'run_task_now', { name: 'busy' });
  await waitFor('the runs to start', async () => Object.keys(await instance.pending()).length === 4);
  const started = Date.now();
  const replies = await instance.execute(
    `const calls = [];
     for (let i = 0; i < 6; ++i) {
       calls.push(window.webkit.messageHandlers.birch.postMessage({cmd: 'test_ai_connection', args: {}})
         .then((t) => JSON.parse(t), (e) => 'error: ' + e));
     }
     return Promise.all(calls);`,
  );
  const took = Date.now() - started;
  assert.deepEqual(replies, Array(6).fill('pong'));
  const runs = await instance.pending();
  console.log(`six connection tests answered in ${took} ms; runs then: ${JSON.stringify(runs)}`);
  assert.ok(took < 30000, `${took} ms`);
  assert.ok(Object.values(runs).includes('running'), 'the runs were still going');
  await instance.stop();
});

test('Quit during a long run now ends the process, and a new launch starts normally', async () => {
  const instance = await launch();
  await slowTask(instance, 'long', 300);
  await instance.start('run', 'run_task_now', { name: 'long' });
  await sleep(1000);
  assert.equal((await instance.pending()).run, 'running');
  const took = await quitAndTime(instance);
  console.log(`Quit during run now: process ended ${took} ms after Quit`);
  await instance.stop();

  const next = await launch();
  assert.equal((await next.invoke('get_status', {})).ok, true);
  await next.stop();
});

test('Quit during a hanging AI request ends the process', async () => {
  const instance = await launch();
  const service = await chatService({ hang: true });
  await useChatService(instance, service);
  await instance.start('ai', 'test_ai_connection');
  await sleep(1000);
  assert.equal((await instance.pending()).ai, 'running');
  const took = await quitAndTime(instance);
  console.log(`Quit during a hanging AI request: process ended ${took} ms after Quit`);
  await instance.stop();
  await service.close();
});

test('a restarted panel gets the menu-bar item registered again', async () => {
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  cleanups.push(async () => {
    bus.kill();
    await exited(bus);
  });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  await waitFor('the private bus', () => address.includes('\n'));
  address = address.trim();

  const watchers = [];
  const startWatcher = async () => {
    const w = spawn('/usr/bin/python3', [tool, 'watcher', address], { stdio: ['ignore', 'pipe', 'inherit'] });
    w.lines = [];
    let buffer = '';
    w.stdout.on('data', (d) => {
      buffer += d;
      const parts = buffer.split('\n');
      buffer = parts.pop();
      w.lines.push(...parts);
    });
    watchers.push(w);
    cleanups.push(async () => {
      w.kill();
      await exited(w);
    });
    await waitFor('the watcher', () => w.lines.includes('ready'));
    return w;
  };

  // The application starts before any panel.
  const instance = await launch({ DBUS_SESSION_BUS_ADDRESS: address, NO_AT_BRIDGE: '1' });
  const first = await startWatcher();
  await waitFor('the item to register with the first watcher', () =>
    first.lines.some((l) => l.startsWith('org.kde.StatusNotifierItem-')),
  );
  first.kill();
  await exited(first);
  const second = await startWatcher();
  await waitFor('the item to register with the restarted watcher', () =>
    second.lines.some((l) => l.startsWith('org.kde.StatusNotifierItem-')),
  );
  await instance.stop();
});

test(`two launches over a stale socket give exactly one instance (${launchRounds} rounds)`, async () => {
  const env = { ...baseEnv };
  for (let round = 0; round < launchRounds; ++round) {
    const pair = [spawn(app, [], { env, stdio: 'inherit' }), spawn(app, [], { env, stdio: 'inherit' })];
    const ends = pair.map((p, i) => exited(p).then((code) => ({ i, code })));
    const first = await Promise.race([...ends, sleep(60000).then(() => null)]);
    assert.ok(first, `round ${round}: neither launch handed over`);
    assert.equal(first.code, 0, `round ${round}`);
    const survivor = pair[1 - first.i];
    // The other one runs on; it must not end as well.
    const second = await Promise.race([ends[1 - first.i], sleep(2000).then(() => null)]);
    assert.equal(second, null, `round ${round}: both launches ended`);
    // Killed outright, it leaves its socket behind for the next round.
    survivor.kill('SIGKILL');
    await exited(survivor);
  }
});
