// Live reloading as the README tells a contributor to set it up: a debug build configured with
// BIRCH_DEV_SERVER, its pages served by `npm run dev`, driven through WebKit's WebDriver. The
// build is made beside this one for a port that is free now; the server runs in a copy of
// frontend/, so that the edit below never touches the committed sources.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, LOAD_ASSET_SCRIPT, freePort, insertHistoryRows, waitFor, writeScopePictures } from './webdriver.mjs';

const source = process.env.BIRCH_SOURCE_DIR;
const build = process.env.BIRCH_DEV_SERVER_BUILD;
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const jobs = process.env.BIRCH_DEV_SERVER_BUILD_JOBS ?? '4';

const home = mkdtempSync(join(tmpdir(), 'birch-dev-server-e2e-'));
const pages = join(home, 'frontend');
const env = { ...process.env, HOME: home, QUILL_MAT_DATA_DIR: join(home, 'data'), XDG_RUNTIME_DIR: home };

let port;
let origin;
let server;
let browser;

const execute = (script, args) => browser.execute(script, args);
const invoke = (cmd, args) => browser.invoke(cmd, args);

// The configuration the README gives, with the origin moved to the free port.
function buildApplication() {
  execFileSync(
    'cmake',
    ['--preset', 'debug', '-B', build, '-DBIRCH_DEV_SERVER=ON', `-DBIRCH_DEV_SERVER_ORIGIN=http://localhost:${port}`],
    { cwd: source, stdio: 'inherit' },
  );
  execFileSync('cmake', ['--build', build, '--target', 'birch_app', '-j', jobs], { cwd: source, stdio: 'inherit' });
  return join(build, 'shell', 'birch_run');
}

// frontend/ without its packages; those are linked one by one, so that what the server writes
// beside them (its cache of bundled packages) stays in the copy.
function copyPages() {
  const frontend = join(source, 'frontend');
  const packages = join(frontend, 'node_modules');
  cpSync(frontend, pages, { recursive: true, filter: (path) => path !== packages });
  mkdirSync(join(pages, 'node_modules'));
  for (const entry of readdirSync(packages)) {
    if (entry !== '.vite') symlinkSync(join(packages, entry), join(pages, 'node_modules', entry));
  }
}

// `npm run dev` on the free port, in a process group of its own so that its server goes with it.
async function startServer() {
  server = spawn('npm', ['run', 'dev', '--', '--port', String(port)], {
    cwd: pages,
    detached: true,
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  await waitFor('the development server', async () => (await fetch(`${origin}/`)).ok, 120000);
}

async function stopServer() {
  if (!server || server.exitCode !== null || server.signalCode !== null) return;
  const ended = new Promise((r) => server.once('exit', r));
  process.kill(-server.pid, 'SIGTERM');
  const hard = setTimeout(() => {
    try {
      process.kill(-server.pid, 'SIGKILL');
    } catch {
      // Gone meanwhile.
    }
  }, 10000);
  await ended;
  clearTimeout(hard);
}

before(async () => {
  assert.ok(source && build, 'BIRCH_SOURCE_DIR and BIRCH_DEV_SERVER_BUILD name the sources and the build folder');
  port = await freePort();
  origin = `http://localhost:${port}`;
  const app = buildApplication();
  copyPages();
  await startServer();
  browser = await Browser.launch({ app, driverBinary, env, pages: `${origin}/` });
});

after(async () => {
  await browser?.close();
  await stopServer();
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

test('the main page comes from the development server and shows its header and tabs', async () => {
  assert.ok((await browser.command('GET', '/url')).startsWith(`${origin}/`));
  const shown = await waitFor('the header and the tabs', () =>
    execute(`
      const seen = (e) => !!e && e.getBoundingClientRect().width > 0 && e.getBoundingClientRect().height > 0;
      const header = document.querySelector('header .mwk-winheader-title');
      const tabs = [...document.querySelectorAll('[role="tab"][data-tab]')];
      return seen(header) && tabs.length > 0 && tabs.every(seen)
        ? { header: header.textContent, tabs: tabs.map((t) => t.dataset.tab) }
        : null;`),
  );
  assert.deepEqual(shown, { header: 'Birch Run', tabs: ['tasks', 'history', 'settings'] });
});

test('commands from the page answer through the gate', async () => {
  const status = await invoke('get_status', {});
  assert.equal(status.ok, true, JSON.stringify(status));
  assert.equal(status.value.data_dir, join(home, 'data'));
  const version = await invoke('plugin:app|version', {});
  assert.equal(version.ok, true, JSON.stringify(version));
});

test('a long reply reaches the page whole', async () => {
  // Opens the database (and creates its table) before rows are written beside the application.
  assert.equal((await invoke('list_history', { limit: 1 })).ok, true);
  const COUNT = 20000;
  insertHistoryRows(join(home, 'data', 'history.db'), COUNT);
  const taken = await execute(`
    const h = window.webkit.messageHandlers.birch;
    return (async () => {
      const handle = await h.postMessage({cmd: 'list_history', args: {limit: 100000}});
      let text = '';
      for (let i = 0; i < handle.pieces; i++) text += await h.postMessage({longReply: handle.longReply});
      const rows = JSON.parse(text);
      return { pieces: handle.pieces, bytes: new TextEncoder().encode(text).length, count: rows.length,
               newest: rows[0].src, oldest: rows[rows.length - 1].src };
    })();`);
  assert.ok(taken.pieces > 1, `the reply comes in pieces: ${JSON.stringify(taken)}`);
  assert.ok(taken.bytes >= 1024 * 1024, JSON.stringify(taken));
  assert.deepEqual(
    { count: taken.count, newest: taken.newest, oldest: taken.oldest },
    { count: COUNT, newest: `/home/u/in/图-${COUNT}.jpg`, oldest: '/home/u/in/图-00001.jpg' },
  );
  // The pages' own command interface, the module the server gives them, takes the same reply whole.
  const rows = await execute(
    `return import('/src/shell.ts').then((shell) => shell.invoke('list_history', {limit: 100000}))
       .then((rows) => rows.length);`,
  );
  assert.equal(rows, COUNT);
});

test('the pages run under the shipped pages\' policy, which admits the development server alone', async () => {
  // The same server under another name is another origin.
  const other = `http://127.0.0.1:${port}`;
  const outcome = await execute(
    `const [other] = arguments;
     window.__refused = [];
     document.addEventListener('securitypolicyviolation', (e) => {
       window.__refused.push(e.blockedURI + ' ' + e.effectiveDirective);
     });
     const s = document.createElement('script');
     s.textContent = 'window.__inlineRan = true;';
     document.head.appendChild(s);
     const load = (url) => import(url).then(() => 'loaded', () => 'failed');
     return (async () => ({
       inline: window.__inlineRan === true ? 'ran' : 'refused',
       own: await load('/src/systemLang.ts'),
       other: await load(other + '/src/systemLang.ts'),
     }))();`,
    [other],
  );
  assert.deepEqual(outcome, { inline: 'refused', own: 'loaded', other: 'failed' });
  // Failing to load alone could be the server not answering under that name.
  const refused = await waitFor(`the policy to refuse ${other}`, () =>
    execute(`return window.__refused.find((r) => r.startsWith(arguments[0])) ?? null;`, [other]),
  );
  assert.match(refused, / script-src/);
});

test('the asset scheme serves files inside the scope to the page', async () => {
  const { inside, outside } = writeScopePictures(home, 'pic.png');
  const load = (path) => execute(LOAD_ASSET_SCRIPT, [path]);
  assert.equal(await load(inside), 'loaded');
  assert.equal(await load(outside), 'refused');
});

// A style sheet is swapped in place by the message the server sends over its live-reload socket:
// the page is not loaded again, so a refused socket (and the reloads its client falls back to)
// would show.
test('a style edit reaches the page over the live-reload socket, without loading it again', async () => {
  await execute(`window.__notReloaded = true;`);
  const file = join(pages, 'src', 'main.css');
  writeFileSync(file, `${readFileSync(file, 'utf8')}\n.tabs { --edited: yes; }\n`);
  await waitFor('the edited style', () =>
    execute(`return getComputedStyle(document.querySelector('.tabs')).getPropertyValue('--edited').trim() === 'yes';`),
  );
  assert.equal(await execute(`return window.__notReloaded === true;`), true);
});

// A component without a hot-update handler makes the server reload the page: the view must let
// it load again, and the gate must answer the new page.
test('a source edit reloads the page with it, and its commands still answer', async () => {
  const file = join(pages, 'src', 'App.tsx');
  const before = readFileSync(file, 'utf8');
  const edited = before.replace('title="Birch Run"', 'title="Birch Run, edited"');
  assert.notEqual(edited, before, 'App.tsx gives the header its title');
  writeFileSync(file, edited);
  await waitFor('the edited header', () =>
    execute(`return document.querySelector('header .mwk-winheader-title')?.textContent === 'Birch Run, edited';`),
  );
  const status = await invoke('get_status', {});
  assert.equal(status.ok, true, JSON.stringify(status));
});
