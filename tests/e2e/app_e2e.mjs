// Drives the real application through WebKit's WebDriver: the main page under its policy, a
// command round trip, an inline script refused, engine control, a task's folders opened to the
// asset scheme, a second launch handing over, and the pop-up menu's page and commands.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, LOAD_ASSET_SCRIPT, TINY_PNG, insertHistoryRows, sleep, waitFor, writeScopePictures } from './webdriver.mjs';

const app = process.env.BIRCH_RUN;
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const artifacts = process.env.BIRCH_ARTIFACTS ?? join(process.cwd(), 'artifacts');

const home = mkdtempSync(join(tmpdir(), 'birch-e2e-'));
const env = {
  ...process.env,
  HOME: home,
  QUILL_MAT_DATA_DIR: join(home, 'data'),
  XDG_RUNTIME_DIR: home,
};

let browser;
let session;

const request = (...a) => browser.request(...a);
const execute = (script, args) => browser.execute(script, args);
const invoke = (cmd, args) => browser.invoke(cmd, args);

before(async () => {
  assert.ok(app, 'BIRCH_RUN names the application');
  browser = await Browser.launch({ app, driverBinary, env });
  session = browser.session;
});

after(async () => {
  await browser?.close();
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('the main page loads from the embedded files under its policy', async () => {
  assert.equal(await request('GET', `/session/${session}/title`), 'Birch Run');
  const policy = await execute(
    `return fetch('/index.html').then((r) => r.headers.get('content-security-policy'));`,
  );
  assert.match(policy, /^default-src 'self'; script-src 'self'( 'sha256-[A-Za-z0-9+/]{43}=')+; /);
  assert.match(policy, /object-src 'none'; frame-src 'none'; child-src 'none'; base-uri 'self'$/);
  const header = await execute(`return document.querySelector('header .mwk-winheader-title')?.textContent;`);
  assert.equal(header, 'Birch Run');
});

test('a command round trip answers through the dispatcher', async () => {
  // Settings → Diagnostics asks for today's log through the dispatcher and shows the reply.
  await execute(`document.querySelector('[data-tab="settings"]').click();`);
  await waitFor('the settings view', () => execute(`return !!document.querySelector('[data-section="diag"]');`));
  await execute(`document.querySelector('[data-section="diag"]').click();`);
  const shown = await waitFor('the page to show the log lines', () =>
    execute(`const s = document.getElementById('log-lines'); return s && s.textContent;`),
  );
  assert.ok(shown.length > 0);
  const failures = await execute(
    `return [...document.querySelectorAll('.toast')].map((t) => t.textContent).filter((t) => t.startsWith('Failed to load logs'));`,
  );
  assert.deepEqual(failures, []);

  const logs = await invoke('get_logs', { lines: 5 });
  assert.equal(logs.ok, true, JSON.stringify(logs));
  assert.ok(Array.isArray(logs.value));

  const refused = await invoke('get_logs', { lines: -1 });
  assert.deepEqual(refused, {
    ok: false,
    error: 'invalid args `lines` for command `get_logs`: invalid value: integer `-1`, expected usize',
  });
  const unknown = await invoke('GET_LOGS', {});
  assert.equal(unknown.ok, false);
});

test('a long reply reaches the page whole and in order, its handle good for one reading', async () => {
  // Opens the database (and creates its table) before rows are written beside the application.
  assert.equal((await invoke('list_history', { limit: 1 })).ok, true);
  const COUNT = 20000;
  insertHistoryRows(join(home, 'data', 'history.db'), COUNT);
  const handle = await execute(
    `return window.webkit.messageHandlers.birch.postMessage({cmd: 'list_history', args: {limit: 100000}});`,
  );
  assert.equal(typeof handle?.longReply, 'string', JSON.stringify(handle));
  assert.ok(handle.pieces > 1, `the reply comes in pieces: ${JSON.stringify(handle)}`);
  const taken = await execute(
    `const [token, count] = arguments;
     const h = window.webkit.messageHandlers.birch;
     const refused = (p) => p.then(() => 'answered', (e) => String(e && e.message || e));
     return (async () => {
       let text = '';
       for (let i = 0; i < count; i++) text += await h.postMessage({longReply: token});
       const rows = JSON.parse(text);
       return { count: rows.length, newest: rows[0].src, oldest: rows[rows.length - 1].src,
                ordered: rows.every((r, i) => i === 0 || rows[i - 1].orig_bytes > r.orig_bytes),
                again: await refused(h.postMessage({longReply: token})) };
     })();`,
    [handle.longReply, handle.pieces],
  );
  assert.deepEqual(taken, {
    count: COUNT,
    newest: `/home/u/in/图-${COUNT}.jpg`,
    oldest: '/home/u/in/图-00001.jpg',
    ordered: true,
    again: '"no such reply"',
  });
  // The page's own command interface takes the same reply whole.
  const through = await invoke('list_history', { limit: 100000 });
  assert.equal(through.ok, true);
  assert.equal(through.value.length, COUNT);
});

// The version is written once, in the build; the page, the log, the About panel and what the
// application tells a driver must all say it.
test('the page, the log, the About panel and the driver see the build\'s version', async () => {
  const built = process.env.BIRCH_VERSION;
  assert.match(built ?? '', /^\d+\.\d+\.\d+/, 'BIRCH_VERSION names the build\'s version');
  assert.equal(browser.capabilities.browserVersion, built);
  const version = await invoke('plugin:app|version', {});
  assert.deepEqual(version, { ok: true, value: built });

  const logs = await invoke('get_logs', { lines: 1000 });
  assert.equal(logs.ok, true, JSON.stringify(logs));
  const started = logs.value.filter((line) => line.includes('app start version='));
  assert.ok(started.length > 0, 'the log has its start line');
  for (const line of started) assert.ok(line.endsWith(`app start version=${built}`), line);

  await execute(`document.querySelector('[data-tab="settings"]').click();`);
  await waitFor('the settings view', () => execute(`return !!document.querySelector('[data-section="about"]');`));
  await execute(`document.querySelector('[data-section="about"]').click();`);
  const shown = await waitFor('the About panel to show the version', () =>
    execute(`
      const v = [...document.querySelectorAll('.mwk-about-value')].map((e) => e.textContent).find((t) => /^v[0-9]/.test(t));
      return v ?? null;`),
  );
  assert.equal(shown, `v${built}`);
});

test('an inline script is refused by the policy', async () => {
  const outcome = await execute(`
    return new Promise((resolve) => {
      let violated = false;
      document.addEventListener('securitypolicyviolation', () => { violated = true; }, { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(s);
      setTimeout(() => resolve({ ran: window.__inlineRan === true, violated }), 300);
    });`);
  assert.deepEqual(outcome, { ran: false, violated: true });
});

test('the asset scheme serves files inside the scope only', async () => {
  const { inside, outside } = writeScopePictures(home, 'pic 1.png');
  const load = (path) => execute(LOAD_ASSET_SCRIPT, [path]);
  assert.equal(await load(inside), 'loaded');
  assert.equal(await load(outside), 'refused');
  assert.equal(await load(join(inside, '..', '..', '..', '..', 'outside.png')), 'refused');

  // A file far too large to show (sparse, so it costs no disk) is refused at once, and the page
  // and its commands go on answering.
  const huge = join(inside, '..', 'huge.jpg');
  writeFileSync(huge, Buffer.from([0xff, 0xd8, 0xff]));
  truncateSync(huge, 3 * 1024 ** 3);
  assert.equal(await load(huge), 'refused');
  assert.equal((await invoke('get_status', {})).ok, true);
  assert.equal(await load(inside), 'loaded');
});

test('the engine starts, reports its state and stops', async () => {
  const status = async () => {
    const reply = await invoke('get_status', {});
    assert.equal(reply.ok, true, JSON.stringify(reply));
    return reply.value;
  };
  const before = await status();
  assert.equal(before.engine, 'stopped');
  assert.equal(before.data_dir, join(home, 'data'));
  assert.deepEqual(await invoke('start_engine', {}), { ok: true, value: 'running' });
  assert.equal((await status()).engine, 'running');
  assert.deepEqual(await invoke('set_paused', { paused: true }), { ok: true, value: null });
  assert.deepEqual(await invoke('stop_engine', {}), { ok: true, value: null });
  assert.equal((await status()).engine, 'stopped');
  assert.deepEqual(await invoke('stop_engine', {}), { ok: true, value: null });
});

test('a created task opens its folders to the asset scheme', async () => {
  const watch = join(home, 'pictures-in');
  mkdirSync(watch, { recursive: true });
  const picture = join(watch, 'p.png');
  writeFileSync(picture, TINY_PNG);
  const load = () =>
    execute(
      `return new Promise((resolve) => {
         const img = new Image();
         img.onload = () => resolve('loaded');
         img.onerror = () => resolve('refused');
         img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]) + '?n=' + Math.random();
       });`,
      [picture],
    );
  assert.equal(await load(), 'refused');
  const made = await invoke('create_task', { name: 'pics', watch, output: join(home, 'pictures-out') });
  assert.deepEqual(made, { ok: true, value: join(home, 'data', 'tasks', 'pics') });
  assert.equal(await load(), 'loaded');
  const listed = await invoke('list_tasks', {});
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value, [
    { name: 'pics', watch, output: join(home, 'pictures-out'), enabled: true, recursive: false, script_status: 'ok' },
  ]);
  assert.deepEqual(await invoke('remove_task', { name: 'pics' }), { ok: true, value: null });
});

test('a script that holds its check to the deadline leaves the window answering', async () => {
  const watch = join(home, 'bomb-in');
  mkdirSync(watch, { recursive: true });
  const made = await invoke('create_task', { name: 'bomb', watch, output: join(home, 'bomb-out') });
  assert.equal(made.ok, true, JSON.stringify(made));
  const bomb = "string.find(string.rep('a', 100000), '.-.-.-.-b')\nfunction on_file(f) end";
  const raced = await execute(
    `const post = (cmd, args) => window.webkit.messageHandlers.birch.postMessage({cmd, args});
     const order = [];
     const saved = post('save_script', {name: 'bomb', source: arguments[0]})
       .then(() => ({ok: true}), (e) => {
         // Error texts travel as JSON text, as the page's own interface unwraps them.
         const t = String(e && e.message || e);
         try { const p = JSON.parse(t); return {ok: false, error: typeof p === 'string' ? p : t}; }
         catch { return {ok: false, error: t}; }
       })
       .finally(() => order.push('save_script'));
     const status = post('get_status', {}).then(JSON.parse).finally(() => order.push('get_status'));
     return Promise.all([saved, status]).then(([s, st]) => ({order, saved: s, engine: st.engine}));`,
    [bomb],
  );
  assert.deepEqual(raced.order, ['get_status', 'save_script']);
  assert.equal(raced.engine, 'stopped');
  assert.equal(raced.saved.ok, false);
  assert.match(raced.saved.error, /^脚本校验失败: Script execution timed out/);

  // An engine whose task holds its check to the deadline still stops.
  writeFileSync(join(home, 'data', 'tasks', 'bomb', 'script.lua'), bomb);
  assert.deepEqual(await invoke('start_engine', {}), { ok: true, value: 'running' });
  assert.deepEqual(await invoke('stop_engine', {}), { ok: true, value: null });
  assert.equal((await invoke('get_status', {})).value.engine, 'stopped');
  assert.deepEqual(await invoke('remove_task', { name: 'bomb' }), { ok: true, value: null });
});

test('the main window can be captured', async () => {
  const png = await request('GET', `/session/${session}/screenshot`);
  const bytes = Buffer.from(png, 'base64');
  assert.deepEqual([...bytes.subarray(1, 4)], [...Buffer.from('PNG')]);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, 'main-window.png'), bytes);
});

test('a second launch brings the hidden main window forward and exits', async () => {
  const visibility = () => execute(`return document.visibilityState;`);
  assert.deepEqual(await invoke('plugin:window|hide', {}), { ok: true, value: null });
  await waitFor('the window to be hidden', async () => (await visibility()) === 'hidden');

  const second = spawn(app, [], { env, stdio: 'inherit' });
  const code = await Promise.race([
    new Promise((resolve) => second.on('exit', resolve)),
    sleep(15000).then(() => {
      second.kill();
      return 'still running';
    }),
  ]);
  assert.equal(code, 0);
  await waitFor('the window to come back', async () => (await visibility()) === 'visible');
});

test('the pop-up page and its script are served', async () => {
  const page = await execute(`return fetch('/tray_menu.html?v=2').then(async (r) => ({status: r.status, text: await r.text()}));`);
  assert.equal(page.status, 200);
  assert.match(page.text, /<div id="tray-root"><\/div>/);
  const script = page.text.match(/<script type="module"[^>]*src="([^"]+)"/);
  assert.ok(script, page.text);
  const status = await execute(`return fetch(arguments[0]).then((r) => r.status);`, [script[1]]);
  assert.equal(status, 200);
});

test('resize_tray_menu sizes the calling window', async () => {
  const before = await execute(`return window.innerWidth;`);
  const target = before === 900 ? 940 : 900;
  assert.deepEqual(await invoke('resize_tray_menu', { width: target, height: 640 }), { ok: true, value: null });
  await waitFor('the new width', async () => (await execute(`return window.innerWidth;`)) === target);
  assert.deepEqual(await invoke('resize_tray_menu', { width: 900 }), {
    ok: false,
    error: 'invalid args `height` for command `resize_tray_menu`: command resize_tray_menu missing required key height',
  });
});

test('the Preferences item brings the main window forward with open-settings', async () => {
  await execute(`
    window.__seenEvents = [];
    const deliver = window.__birchEmit;
    window.__birchEmit = (name, payload) => { window.__seenEvents.push(name); deliver(name, payload); };
    return true;`);
  assert.deepEqual(await invoke('tray_menu_action', { action: 'prefs' }), { ok: true, value: null });
  await waitFor('the open-settings event', async () =>
    (await execute(`return window.__seenEvents.includes('open-settings');`)),
  );
  assert.equal(await execute(`return document.visibilityState;`), 'visible');
  // An action the menu does not have is refused and hides nothing.
  assert.deepEqual(await invoke('tray_menu_action', { action: 'QUIT' }), {
    ok: false,
    error: 'unknown tray menu action "QUIT" (expected pause, prefs or quit)',
  });
  assert.equal(await execute(`return document.visibilityState;`), 'visible');
});
