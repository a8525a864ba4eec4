// A small W3C WebDriver client for WebKit's driver, shared by the end-to-end tests: one driver
// process and one session per launch of the application, and the few commands the tests use.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import zlib from 'node:zlib';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls until `probe` returns a truthy value or the deadline passes; errors count as "not yet".
export async function waitFor(what, probe, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

// A port nobody listens on right now, for a driver or an inspector server.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// The key under which the protocol returns an element reference.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// Typed text: a line break is the Enter key.
const keys = (text) => text.replaceAll('\n', '\uE007');

// Writes `count` history rows with Chinese names into the database at `dbPath`, beside the
// application (which must have opened it first, so that its table exists).
export function insertHistoryRows(dbPath, count) {
  execFileSync('sqlite3', [dbPath], {
    input: `.timeout 30000
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)
  SELECT '2026-03-01 12:00:00+00:00', '照片', printf('/home/u/in/图-%05d.jpg', i), '', i, 0, 'ok', '' FROM n;
`,
  });
}

// A script for `execute` that loads the file named by its one argument through the asset scheme
// as an image, and answers 'loaded' or 'refused'.
export const LOAD_ASSET_SCRIPT = `return new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('refused');
  img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);
});`;

// A 1x1 PNG.
export const TINY_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

// A 1x1 PNG named `name` inside the application-data folder under `home`, where the asset scope
// starts, and one outside the scope; their paths.
export function writeScopePictures(home, name) {
  const inside = join(home, 'Library', 'Application Support', 'org.birchrun.app', name);
  const outside = join(home, 'outside.png');
  mkdirSync(join(inside, '..'), { recursive: true });
  writeFileSync(inside, TINY_PNG);
  writeFileSync(outside, TINY_PNG);
  return { inside, outside };
}

export class Browser {
  // `pages`: where the application's main page is expected to load from.
  static async launch({
    app,
    driverBinary = '/usr/bin/WebKitWebDriver',
    env,
    args = ['--automation'],
    pages = 'app://localhost/',
  }) {
    const port = await freePort();
    const b = new Browser(`http://127.0.0.1:${port}`);
    b.driver = spawn(driverBinary, [`--port=${port}`], { env, stdio: 'inherit' });
    try {
      await waitFor('the driver', async () => (await b.request('GET', '/status', undefined, 2000)).ready);
      // The driver itself has no limit on starting a session; ours is the request timeout.
      const created = await b.request(
        'POST',
        '/session',
        { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: app, args } } } },
        60000,
      );
      b.session = created.sessionId;
      b.capabilities = created.capabilities;
      // The driver starts the application as its child.
      b.apps = childrenOf(b.driver.pid);
      await waitFor('the main page', async () =>
        (await b.request('GET', `/session/${b.session}/url`)).startsWith(pages),
      );
    } catch (e) {
      // A launch that fails hands back no browser to close: the driver and the application it
      // started would keep the test's process alive until its time limit.
      if (b.apps.length === 0) b.apps = childrenOf(b.driver.pid);
      await b.close();
      throw e;
    }
    return b;
  }

  constructor(base) {
    this.base = base;
    this.driver = null;
    this.session = null;
    this.capabilities = {};
    this.apps = [];
  }

  // Whether the application this session started still runs.
  get running() {
    return this.apps.some(alive);
  }

  async request(method, path, body, timeoutMs = 60000) {
    const response = await fetch(this.base + path, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs),
    });
    const json = await response.json();
    if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  command(method, path, body, timeoutMs) {
    return this.request(method, `/session/${this.session}${path}`, body, timeoutMs);
  }

  execute(script, args = []) {
    return this.command('POST', '/execute/sync', { script, args });
  }

  // A command through the page's own transport, answered as {ok, value} or {ok: false, error}.
  // Error texts travel as JSON text, as the page's own interface unwraps them; a long reply is
  // taken piece by piece from the shell, as the page does.
  invoke(cmd, args) {
    return this.execute(
      `const h = window.webkit.messageHandlers.birch;
       const take = async (r) => {
         if (typeof r?.longReply !== 'string') return r;
         let text = '';
         for (let i = 0; i < r.pieces; i++) text += await h.postMessage({longReply: r.longReply});
         return text;
       };
       return h.postMessage({cmd: arguments[0], args: arguments[1]}).then(take)
         .then((text) => ({ok: true, value: JSON.parse(text)}),
               (e) => { const t = String(e && e.message || e);
                        try { const p = JSON.parse(t); return {ok: false, error: typeof p === 'string' ? p : t}; }
                        catch { return {ok: false, error: t}; } });`,
      [cmd, args],
    );
  }

  // The first element matching a CSS selector, or, with `text`, the first whose trimmed text is
  // exactly that; waits until it is there.
  async find(css, { text, timeoutMs = 30000 } = {}) {
    const id = await waitFor(
      text === undefined ? css : `${css} reading ${JSON.stringify(text)}`,
      () =>
        this.execute(
          `const [css, text] = arguments;
           return [...document.querySelectorAll(css)]
             .find((e) => text === null || e.textContent.trim() === text) ?? null;`,
          [css, text ?? null],
        ),
      timeoutMs,
    );
    return id;
  }

  async click(element) {
    await this.command('POST', `/element/${element[ELEMENT]}/click`, {});
  }

  async type(element, text) {
    await this.command('POST', `/element/${element[ELEMENT]}/value`, { text: keys(text) });
  }

  // Selects everything in a field and types over it, as a user would.
  async replace(element, text) {
    await this.command('POST', `/element/${element[ELEMENT]}/value`, { text: '\uE009a\uE000\uE003' });
    if (text) await this.type(element, text);
  }

  // Presses the left button at one point of the viewport and releases it at another.
  async drag(from, to) {
    await this.command('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', origin: 'viewport', x: from.x, y: from.y },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerMove', origin: 'viewport', x: to.x, y: to.y, duration: 100 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
    await this.command('DELETE', '/actions');
  }

  // Moves the mouse to a point of the viewport without pressing anything.
  async moveTo(point) {
    await this.command('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [{ type: 'pointerMove', origin: 'viewport', x: point.x, y: point.y }],
        },
      ],
    });
  }

  // The window's picture as PNG bytes, or the part of it inside `rect` (viewport pixels), also
  // saved under `dir` when given. WebKit draws a frame's content black in a picture of the frame
  // element alone, so parts are cut from the whole window.
  async screenshot({ rect, dir, name } = {}) {
    // Lets the page paint what it holds now; a hidden page paints nothing, hence the time limit.
    await this.execute(`
      return new Promise((done) => {
        requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
        setTimeout(() => done(false), 2000);
      });`);
    let bytes = Buffer.from(await this.command('GET', '/screenshot', undefined, 30000), 'base64');
    if (rect) bytes = cropPng(bytes, rect);
    if (dir && name) {
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, name), bytes);
    }
    return bytes;
  }

  // Closing the window only hides it, so the application is ended by its process id; a leftover
  // would keep the runner's output open and hang the run.
  async close() {
    if (this.session) await this.request('DELETE', `/session/${this.session}`).catch(() => {});
    this.session = null;
    await endProcesses(this.apps);
    const driver = this.driver;
    this.driver = null;
    if (driver && driver.exitCode === null && driver.signalCode === null) {
      const exited = new Promise((r) => driver.once('exit', r));
      driver.kill();
      // The driver may wait for a browser that only hides its window; it must not hold the test.
      const hard = setTimeout(() => driver.kill('SIGKILL'), 10000);
      await exited;
      clearTimeout(hard);
    }
  }
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      // The command name may hold spaces and parentheses: the parent id follows the last ')'.
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) found.push(Number(entry));
    } catch {
      // Gone between the listing and the read.
    }
  }
  return found;
}

// An ended child that its parent has not reaped yet counts as gone.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}

async function endProcesses(pids) {
  // WebKit's own processes outlive the application for a moment and may still write its cache:
  // they too must be gone before the test removes its folders.
  const helpers = pids.flatMap(descendantsOf);
  for (const pid of pids) if (alive(pid)) process.kill(pid, 'SIGTERM');
  const all = [...pids, ...helpers];
  const deadline = Date.now() + 30000;
  while (all.some(alive) && Date.now() < deadline) await sleep(100);
  for (const pid of all) if (alive(pid)) process.kill(pid, 'SIGKILL');
}

function descendantsOf(pid) {
  return childrenOf(pid).flatMap((child) => [child, ...descendantsOf(child)]);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// Cuts a rectangle out of an 8-bit RGB or RGBA PNG without interlacing (what the driver sends).
export function cropPng(png, { x, y, width, height }) {
  let offset = 8;
  let ihdr;
  const idat = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const data = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') ihdr = data;
    if (type === 'IDAT') idat.push(data);
    offset += 12 + length;
  }
  const w = ihdr.readUInt32BE(0);
  const h = ihdr.readUInt32BE(4);
  const [depth, colour, , , interlace] = ihdr.subarray(8);
  if (depth !== 8 || (colour !== 2 && colour !== 6) || interlace !== 0) throw new Error('unsupported PNG');
  const bpp = colour === 6 ? 4 : 3;
  const stride = w * bpp;
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const pixels = Buffer.alloc(stride * h);
  for (let row = 0; row < h; row++) {
    const filter = raw[row * (stride + 1)];
    const line = raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1));
    const out = pixels.subarray(row * stride, (row + 1) * stride);
    const up = row > 0 ? pixels.subarray((row - 1) * stride, row * stride) : Buffer.alloc(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? out[i - bpp] : 0;
      const b = up[i];
      const c = i >= bpp ? up[i - bpp] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  const left = Math.max(0, Math.min(w, Math.round(x)));
  const top = Math.max(0, Math.min(h, Math.round(y)));
  const cw = Math.max(0, Math.min(w - left, Math.round(width)));
  const ch = Math.max(0, Math.min(h - top, Math.round(height)));
  const rows = [];
  for (let row = top; row < top + ch; row++) {
    rows.push(Buffer.from([0]), pixels.subarray(row * stride + left * bpp, row * stride + (left + cw) * bpp));
  }
  const header = Buffer.from(ihdr);
  header.writeUInt32BE(cw, 0);
  header.writeUInt32BE(ch, 4);
  return Buffer.concat([
    png.subarray(0, 8),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
