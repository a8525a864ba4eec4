// What a user does, on the real application, through its controls: a task from a template that
// processes a dropped JPEG, seen in History and compared; a history of 10,000 rows scrolled; the
// banners on a wide window; a script with a syntax error, kept and
// then fixed; language and theme kept across a restart; the pop-up page in its own 210 px window.
// Each step leaves a screenshot among the build's artefacts.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { Browser, waitFor } from './webdriver.mjs';

const app = process.env.BIRCH_RUN;
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';
const artifacts = process.env.BIRCH_ARTIFACTS ?? join(process.cwd(), 'artifacts');
const desktopTool = join(import.meta.dirname, 'desktop_tool.py');

const home = mkdtempSync(join(tmpdir(), 'birch-ui-e2e-'));
const dataDir = join(home, 'data');
const watch = join(home, 'camera-in');
const output = join(home, 'web-out');
const env = { ...process.env, HOME: home, QUILL_MAT_DATA_DIR: dataDir, XDG_RUNTIME_DIR: home, LANGUAGE: 'en' };
delete env.LC_ALL;
delete env.LC_MESSAGES;

// Steps that wait on the engine or a restart get a minute; the machine may be busy.
const SLOW = 60000;

let browser;
let bus;

const launch = () => Browser.launch({ app, driverBinary, env });
const shot = (name) => browser.screenshot({ dir: artifacts, name: `ui-${name}.png` });
const text = (element) => browser.execute(`return arguments[0].textContent.trim();`, [element]);
const value = (element) => browser.execute(`return arguments[0].value;`, [element]);
const gone = (css) => browser.execute(`return document.querySelector(arguments[0]) === null;`, [css]);
const click = async (css, options) => browser.click(await browser.find(css, options));
const center = (css) =>
  browser.execute(
    `const r = document.querySelector(arguments[0]).getBoundingClientRect();
     return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };`,
    [css],
  );
// A point on the modal mask beside the box.
const besideTheBox = () =>
  browser.execute(
    `const r = document.querySelector('.modal-box').getBoundingClientRect();
     return { x: Math.max(2, Math.round(r.left / 2)), y: Math.round(window.innerHeight * 0.7) };`,
  );
// One set of colours: the kit's tokens, with nothing loaded after them that redefines one.
const token = (name) =>
  browser.execute(`return getComputedStyle(document.documentElement).getPropertyValue(arguments[0]).trim();`, [name]);
const scriptOnDisk = () => readFileSync(join(dataDir, 'tasks', 'photos', 'script.lua'), 'utf8');

before(async () => {
  assert.ok(app, 'BIRCH_RUN names the application');
  // Without a font for Chinese the screenshots would show empty boxes (scripts/install-deps).
  assert.notEqual(execFileSync('fc-list', [':lang=zh', 'family'], { encoding: 'utf8' }).trim(), '');
  mkdirSync(watch, { recursive: true });
  // A session bus of the test's own, for the menu-bar item; no accessibility bridge on it.
  bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let address = '';
  bus.stdout.on('data', (d) => (address += d));
  await waitFor('the private bus', () => address.includes('\n'));
  Object.assign(env, { DBUS_SESSION_BUS_ADDRESS: address.trim(), NO_AT_BRIDGE: '1' });
  browser = await launch();
  // The restart below waits for this process to end.
  assert.ok(browser.running, 'the driver started the application as its child');
});

after(async () => {
  await browser?.close();
  if (bus && bus.exitCode === null && bus.signalCode === null) {
    const ended = new Promise((r) => bus.once('exit', r));
    bus.kill();
    await ended;
  }
  // The web view's helper processes may still be writing their caches as the application ends.
  rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
});

// A JPEG drawn by the page itself, so that the comparison has something to show.
async function drawJpeg() {
  const url = await browser.execute(`
    const c = document.createElement('canvas');
    c.width = 640;
    c.height = 400;
    const g = c.getContext('2d');
    const sky = g.createLinearGradient(0, 0, 0, 300);
    sky.addColorStop(0, '#2f6bf3');
    sky.addColorStop(1, '#f2b84b');
    g.fillStyle = sky;
    g.fillRect(0, 0, 640, 300);
    g.fillStyle = '#fff6d8';
    g.beginPath();
    g.arc(470, 140, 60, 0, Math.PI * 2);
    g.fill();
    g.fillStyle = '#1f4d33';
    g.fillRect(0, 300, 640, 100);
    return c.toDataURL('image/jpeg', 0.92);`);
  assert.match(url, /^data:image\/jpeg;base64,/);
  return Buffer.from(url.slice(url.indexOf(',') + 1), 'base64');
}

// Written beside the folder and moved in whole, as a finished download lands.
function drop(bytes, name) {
  const part = join(home, `${name}.part`);
  writeFileSync(part, bytes);
  renameSync(part, join(watch, name));
}

test('a task from a template processes a dropped JPEG, listed in History and compared', async () => {
  await click('[data-tab="settings"]');
  await click('.mwk-seg-option', { text: 'Light' });
  await waitFor('the light theme', () => browser.execute(`return document.documentElement.classList.contains('light');`));
  assert.deepEqual([await token('--danger'), await token('--bg')], ['#e5484d', '#f6f6f8']);
  await click('[data-tab="tasks"]');

  const steps = await browser.execute(
    `return [...document.querySelectorAll('.guide-card ol > li')].map((li) => li.textContent);`,
  );
  assert.deepEqual(steps, [
    'New Task — pick a template that matches your needs (or start blank)',
    'Choose folders — browse to pick the watch (input) and output directories',
    'Process Now — run it on existing files once, then let the engine handle new ones',
  ]);
  await shot('en-light-01-guide');

  await click('.guide-card button', { text: 'New Task' });
  await browser.find('[data-template="minimal"]');
  await shot('en-light-02-template-picker');
  await click('[data-template="minimal"] button', { text: 'Use this template' });

  const name = await browser.find('.modal-box input[name="name"]');
  assert.equal(await value(name), 'minimal');
  await browser.type(await browser.find('.modal-box input[name="watch"]'), watch);
  await browser.type(await browser.find('.modal-box input[name="output"]'), output);

  // A name the back end refuses: its own message, translated whole.
  await browser.replace(name, '..');
  await click('.modal-box button[type="submit"]');
  const error = await browser.find('.modal-box .error-line');
  assert.equal(await text(error), 'Create failed: Task name cannot be "." or ".."');

  // Selecting the name with the mouse and letting go over the mask keeps the form open.
  await browser.drag(await center('.modal-box input[name="name"]'), await besideTheBox());
  assert.equal(await gone('.modal-box'), false);
  assert.equal(await value(name), '..');
  await shot('en-light-03-template-form-error');

  await browser.replace(name, 'photos');
  await click('.modal-box button[type="submit"]');
  await browser.find('[data-task="photos"]');
  await waitFor('the picker to close', () => gone('.modal-mask'));
  assert.match(scriptOnDisk(), /minimal/);
  await shot('en-light-04-task-created');

  await click('.engine-bar button', { text: 'Start' });
  await browser.find('.engine-bar button', { text: 'Stop', timeoutMs: SLOW });
  await waitFor('the engine-off banner to go', () =>
    browser.execute(`return !document.body.textContent.includes('The engine is not running');`),
  );
  await shot('en-light-05-engine-running');

  const jpeg = await drawJpeg();
  drop(jpeg, 'holiday.jpg');

  await click('[data-tab="history"]');
  // History does not poll: the user refreshes until the file shows up. Should the watcher have
  // missed the first file, a second one is dropped.
  let dropped = 1;
  const started = Date.now();
  await waitFor(
    'a History row for the dropped file',
    async () => {
      if (dropped === 1 && Date.now() - started > SLOW / 2) {
        drop(jpeg, 'holiday-2.jpg');
        dropped = 2;
      }
      await click('.history-view .toolbar button', { text: 'Refresh' });
      return browser.execute(
        `return [...document.querySelectorAll('tr.history-row')].some((r) =>
           r.querySelector('.status-ok') && /holiday(-2)?\\.jpg/.test(r.textContent));`,
      );
    },
    2 * SLOW,
  );
  await shot('en-light-06-history');

  await click('tr.history-row td:nth-child(3)');
  await browser.find('.modal-box .compare');
  const after = await waitFor('the result image', () =>
    browser.execute(
      `const img = document.querySelectorAll('.compare-cell')[1]?.querySelector('img');
       return img && img.complete && img.naturalWidth > 0 ? { w: img.naturalWidth, h: img.naturalHeight, src: img.src } : null;`,
    ),
  );
  assert.deepEqual([after.w, after.h], [640, 400]);
  assert.match(decodeURIComponent(after.src), /\.webp$/);
  assert.ok(existsSync(join(output, 'holiday.webp')) || existsSync(join(output, 'holiday-2.webp')));
  // Decoded and painted before the picture is taken.
  await browser.execute(`
    return document.querySelectorAll('.compare-cell')[1].querySelector('img').decode()
      .then(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))));`);
  await shot('en-light-07-comparison');

  const spot = await besideTheBox();
  await browser.drag(spot, spot);
  await waitFor('the comparison to close on a click on the mask', () => gone('.modal-mask'));
});

// Rows written straight into the history database beside the engine's own, oldest first: a
// long history, and as the newest a file whose name carries a right-to-left override.
function seedHistory(count) {
  const quote = (text) => `'${text.replaceAll("'", "''")}'`;
  const sql = `.timeout 30000
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)
  SELECT '2026-03-01 12:00:00+00:00', 'photos', printf('%s/bulk-%05d.jpg', ${quote(watch)}, i),
         printf('%s/bulk-%05d.webp', ${quote(output)}, i), 200000 + i, 80000 + i, 'ok', '' FROM n;
INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)
  VALUES ('2026-03-01 12:00:01+00:00', 'photos', ${quote(join(watch, '\u202Egpj.exe\u202C.jpg'))}, '', 1000, 0, 'fail', 'x');
`;
  execFileSync('sqlite3', [join(dataDir, 'history.db')], { input: sql });
}

// The names of the History rows that are in the page, and how many of them lie in the box's view.
const historyRowsShown = () =>
  browser.execute(`
    const box = document.querySelector('.history-view .table-box').getBoundingClientRect();
    const rows = [...document.querySelectorAll('tr.history-row')];
    const inView = rows.filter((r) => {
      const b = r.getBoundingClientRect();
      return b.bottom > box.top && b.top < box.bottom;
    });
    // How many rows the scrolled box is tall: the list held before a refresh is short.
    const span = rows.length ? Math.round(document.querySelector('.history-view .table-box').scrollHeight / rows[0].getBoundingClientRect().height) : 0;
    return { count: rows.length, span, inView: inView.map((r) => r.children[2].textContent) };`);

test('a history of 10,000 rows is listed and stays filled while it scrolls', async () => {
  const COUNT = 10000;
  seedHistory(COUNT);
  await click('[data-tab="history"]');
  await browser.replace(await browser.find('input[name="rows"]'), String(COUNT + 10));
  await click('.history-view .toolbar button', { text: 'Refresh' });
  const first = await waitFor('the long history', async () => {
    const shown = await historyRowsShown();
    // The short list the tab showed first has the same newest row: wait for the long one.
    return shown.inView[0] === '<U+202E>gpj.exe<U+202C>.jpg' && shown.span > COUNT / 2 ? shown : null;
  });
  // Only the rows in view (and a few beyond) are in the page.
  assert.ok(first.count < 200, `${first.count} rows in the page`);
  assert.ok(first.inView.length >= 5, `${first.inView.length} rows in view`);
  await shot('en-light-07b-history-long');

  // Half way down and at the very end, the view is filled with the rows that belong there.
  for (const [where, expected] of [
    [0.5, /^bulk-0[45]\d{3}\.jpg$/],
    [1, /^(bulk-\d{5}\.jpg|holiday(-2)?\.jpg)$/],
  ]) {
    await browser.execute(
      `const box = document.querySelector('.history-view .table-box');
       box.scrollTop = (box.scrollHeight - box.clientHeight) * arguments[0];`,
      [where],
    );
    const shown = await waitFor(`rows in view at ${where * 100}%`, async () => {
      const now = await historyRowsShown();
      return now.inView.length >= 5 && now.inView.every((name) => expected.test(name)) ? now : null;
    });
    assert.ok(shown.count < 200, `${shown.count} rows in the page`);
  }
  const atEnd = await historyRowsShown();
  assert.ok(atEnd.inView.includes('bulk-00001.jpg'), `the oldest bulk row in view: ${atEnd.inView}`);
  await shot('en-light-07c-history-long-end');
  await browser.replace(await browser.find('input[name="rows"]'), '50');
  await click('.history-view .toolbar button', { text: 'Refresh' });
});

test('on a wide window the banners stand in the column of the tabs and cards', async () => {
  const before = await browser.command('GET', '/window/rect');
  await browser.command('POST', '/window/rect', { width: 1600, height: 900 });
  await waitFor('the wide window', async () => (await browser.execute(`return window.innerWidth;`)) >= 1500);
  await click('[data-tab="tasks"]');
  // Asking for a script without an API key raises the action banner.
  await click('[data-task="photos"] [data-action="edit"]');
  await click('[data-task="photos"] .editor button', { text: 'AI Generate' });
  await browser.type(await browser.find('[data-task="photos"] textarea[name="request"]'), 'convert to webp');
  await click('[data-task="photos"] .ai-panel button', { text: 'Generate' });
  await browser.find('[data-banner="aikey"]');
  const edges = await browser.execute(`
    const box = (css) => { const r = document.querySelector(css).getBoundingClientRect(); return [Math.round(r.left), Math.round(r.right)]; };
    return { banner: box('[data-banner="aikey"]'), tabs: box('.tabs'), card: box('[data-task="photos"]') };`);
  assert.deepEqual(edges.banner, edges.tabs);
  assert.deepEqual(edges.card, edges.tabs);
  await shot('en-light-07d-wide-window');
  await click('[data-task="photos"] .editor button', { text: 'Close' });
  await browser.command('POST', '/window/rect', { width: before.width, height: before.height });
});

test('a script with a syntax error keeps its text and shows why; fixed, it is saved', async () => {
  await click('[data-tab="tasks"]');
  await click('[data-task="photos"] [data-action="edit"]');
  const editor = await browser.find('[data-task="photos"] textarea.editor-text');
  const before = scriptOnDisk();
  assert.equal(await value(editor), before);

  const broken = 'function on_file(file)\n  return {\nend\n';
  await browser.replace(editor, broken);
  await click('[data-task="photos"] .editor button', { text: 'Validate' });
  const error = await browser.find('[data-task="photos"] .editor-error');
  assert.match(await text(error), /^Script validation failed: .+/s);
  assert.equal(await value(editor), broken);
  assert.equal(scriptOnDisk(), before);
  await shot('en-light-08-script-error');

  const fixed = 'function on_file(file)\n  return { { op = "convert", format = "webp", quality = 75 } }\nend\n';
  await browser.replace(editor, fixed);
  await click('[data-task="photos"] .editor button', { text: 'Validate' });
  await waitFor('the script to be saved', () => scriptOnDisk() === fixed);
  await waitFor('the error line to go', () => gone('[data-task="photos"] .editor-error'));
  assert.equal(await value(editor), fixed);
  await shot('en-light-09-script-saved');
});

test('Chinese and the dark theme are kept across a restart', async () => {
  await click('[data-tab="settings"]');
  await click('[data-section="general"]');
  await click('select.mwk-select option[value="zh"]');
  await browser.find('[data-tab="tasks"]', { text: '任务' });
  await click('.mwk-seg-option', { text: '深色' });
  await waitFor('the dark theme', () => browser.execute(`return !document.documentElement.classList.contains('light');`));
  assert.deepEqual([await token('--danger'), await token('--bg')], ['#f2656a', '#191b21']);
  await shot('zh-dark-10-settings');

  await restart();

  await browser.find('[data-tab="tasks"]', { text: '任务' });
  assert.equal(await browser.execute(`return document.documentElement.classList.contains('light');`), false);
  await browser.find('[data-task="photos"]');
  await shot('zh-dark-11-tasks-after-restart');
  await click('[data-tab="settings"]');
  await click('[data-section="general"]');
  assert.equal(await value(await browser.find('select.mwk-select')), 'zh');
  const pressed = await browser.find('.mwk-seg-option[aria-pressed="true"]');
  assert.equal(await text(pressed), '深色');
  await shot('zh-dark-12-settings-after-restart');
});

// The menu-bar item sits on a bus of the test's own, where the test right-clicks it as a panel
// would: the shell then shows the pop-up in its real window.
function rightClickMenuBarItem() {
  const busEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: env.DBUS_SESSION_BUS_ADDRESS };
  const gdbus = (...args) => execFileSync('gdbus', ['call', '--session', ...args], { env: busEnv, encoding: 'utf8' });
  return waitFor('the menu-bar item on the bus', () => {
    const names = gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method',
      'org.freedesktop.DBus.ListNames');
    const item = browser.apps
      .map((pid) => names.match(new RegExp(`org\\.kde\\.StatusNotifierItem-${pid}-\\d+`))?.[0])
      .find(Boolean);
    if (!item) return false;
    gdbus('--dest', item, '--object-path', '/StatusNotifierItem', '--method', 'org.kde.StatusNotifierItem.ContextMenu',
      '0', '0');
    return true;
  });
}

// Makes the window showing `page` the driver's current one.
async function switchToWindowOf(page) {
  const handle = await waitFor(`a window showing ${page}`, async () => {
    for (const candidate of await browser.command('GET', '/window/handles')) {
      await browser.command('POST', '/window', { handle: candidate });
      if (new URL(await browser.command('GET', '/url')).pathname === page) return candidate;
    }
    return null;
  });
  await browser.command('POST', '/window', { handle });
}

// Quits as the pop-up menu does, and starts again on the same data and web storage. The page
// may go before its call is answered.
async function restart() {
  await browser.invoke('tray_menu_action', { action: 'quit' }).catch(() => {});
  await waitFor('the application to end', () => !browser.running, SLOW);
  await browser.close();
  browser = await launch();
}

// The pop-up page in its own window, shown from the menu-bar item, with the driver left on it.
async function showTrayPage({ paused, zh }) {
  await switchToWindowOf('/tray_menu.html');
  // Once loaded, the page hides its window: a right click before that would be undone, so it is
  // repeated now and then until the window stays shown.
  await waitFor('the pop-up page to load', () => browser.execute(`return !!document.querySelector('.mwk-traymenu-item');`));
  let probes = 0;
  await waitFor('the pop-up to show', async () => {
    if (probes++ % 30 === 0) await rightClickMenuBarItem();
    return browser.execute(`return document.visibilityState === 'visible';`);
  });
  await browser.execute(`window.__applyState(arguments[0], arguments[1]);`, [paused, zh]);
  // The page renders the new state on its own time.
  await waitFor('the state to be shown', () =>
    browser.execute(`return document.querySelector('.mwk-traymenu').getAttribute('aria-label') === arguments[0];`, [
      zh ? '菜单' : 'Tray menu',
    ]),
  );
  return browser.execute(`
    const menu = document.querySelector('.mwk-traymenu');
    const items = [...document.querySelectorAll('.mwk-traymenu-item')];
    return {
      window: window.innerWidth,
      width: menu.getBoundingClientRect().width,
      right: Math.max(...items.map((i) => i.getBoundingClientRect().right)),
      scrollWidth: document.documentElement.scrollWidth,
      background: getComputedStyle(menu).backgroundColor,
      name: menu.getAttribute('aria-label'),
      labels: items.map((i) => i.textContent),
    };`);
}

// Points the mouse at one item of the shown pop-up, and takes its window's picture. The X
// pointer itself is moved: the driver's simulated pointer is not dependable in a second window.
// The shell may still be placing and sizing the window, so the point is worked out again, one
// pixel aside each time so that the pointer does move, until the item is under it.
async function hoverAndCapture(action, name) {
  let tries = 0;
  await waitFor('the hover highlight', async () => {
    const { x, y } = await browser.command('GET', '/window/rect');
    const item = await browser.execute(
      `const i = document.querySelector('[data-action="' + arguments[0] + '"]').getBoundingClientRect();
       return { x: Math.round(i.left + i.width / 2), y: Math.round(i.top + i.height / 2) };`,
      [action],
    );
    tries += 1;
    execFileSync('/usr/bin/python3', [desktopTool, 'pointer', String(x + item.x + (tries % 2)), String(y + item.y)]);
    return browser.execute(`return document.querySelector('[data-action="' + arguments[0] + '"]').matches(':hover');`, [
      action,
    ]);
  });
  await browser.screenshot({ dir: artifacts, name: `ui-${name}.png` });
}

test('the pop-up page fits its 210 px window, dark and light, Chinese and English', async () => {
  const { right: darkRight, ...dark } = await showTrayPage({ paused: false, zh: true });
  assert.ok(darkRight <= 210, `menu items end at ${darkRight}`);
  assert.deepEqual(dark, {
    window: 210,
    width: 210,
    scrollWidth: 210,
    background: 'rgb(34, 37, 45)',
    name: '菜单',
    labels: ['暂停监控', '首选项...', '退出'],
  });
  await hoverAndCapture('prefs', 'tray-zh-dark');

  await switchToWindowOf('/index.html');
  await click('[data-tab="settings"]');
  await click('[data-section="general"]');
  await click('.mwk-seg-option', { text: '浅色' });
  // The pop-up reads the theme when it loads, which is when the application starts.
  await restart();
  const { right: lightRight, ...light } = await showTrayPage({ paused: true, zh: false });
  assert.ok(lightRight <= 210, `menu items end at ${lightRight}`);
  assert.deepEqual(light, {
    window: 210,
    width: 210,
    scrollWidth: 210,
    background: 'rgb(255, 255, 255)',
    name: 'Tray menu',
    labels: ['Resume watching', 'Preferences...', 'Quit'],
  });
  await hoverAndCapture('quit', 'tray-en-light');
  await switchToWindowOf('/index.html');
});
