// The History tab with a long history, measured on the real page of the real application:
//   list call from the page's list_history call to its whole text in the page (the reply, or the
//             last piece of a long reply), and to the first frame painted with rows
//   shown     from the whole text in the page to the first frame painted with rows
//   scroll    frame intervals while the table box scrolls down one row-step per frame
//   keystroke one edit of the Rows field, from the input event to the end of its handling, and
//             to the end of the next frame
//   memory    the main process's peak above its level before, while Refresh brings the whole list
//             into the page, set against the reply's size, with each load's list-call times
// Run on demand, from a debug or release build:
//   BIRCH_RUN=$PWD/build/debug/shell/birch_run xvfb-run -a node bench/history_page_bench.mjs [rows] [memory]
// ("memory" measures the memory and the list calls alone). With BIRCH_RUN_BASELINE naming a second
// build, both run side by side and take their loads in turn, so that both meet the same load on
// the machine; the list calls and memory of the second are reported under "baseline".
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Browser } from '../tests/e2e/webdriver.mjs';

const ROWS = Number(process.argv[2] ?? 10000);
const REPEATS = 7;
const SCROLL_FRAMES = 120;
const KEYSTROKES = 40;
const MEMORY_REPEATS = 3;
const MEMORY_ONLY = process.argv[3] === 'memory';

const app = process.env.BIRCH_RUN && resolve(process.env.BIRCH_RUN);
assert.ok(app, 'BIRCH_RUN names the application');
const baseline = process.env.BIRCH_RUN_BASELINE && resolve(process.env.BIRCH_RUN_BASELINE);
const driverBinary = process.env.WEBKIT_WEBDRIVER ?? '/usr/bin/WebKitWebDriver';

function seed(dataDir, count) {
  execFileSync('sqlite3', [join(dataDir, 'history.db')], {
    input: `.timeout 30000
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
INSERT INTO history (ts, task, src, result, orig_bytes, result_bytes, status, error)
  SELECT '2026-03-01 12:00:00+00:00', 'photos', printf('/home/u/in/bulk-%05d.jpg', i),
         printf('/home/u/out/bulk-%05d.webp', i), 200000 + i, 80000 + i, 'ok', '' FROM n;
`,
  });
}

const stats = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: +at(0.5).toFixed(1), p95: +at(0.95).toFixed(1), max: +sorted[sorted.length - 1].toFixed(1) };
};

// One application with its own data folder, the history seeded and its History tab open.
async function open(appPath) {
  const home = mkdtempSync(join(tmpdir(), 'birch-history-bench-'));
  const dataDir = join(home, 'data');
  const env = { ...process.env, HOME: home, QUILL_MAT_DATA_DIR: dataDir, XDG_RUNTIME_DIR: home, LANGUAGE: 'en' };
  const browser = await Browser.launch({ app: appPath, driverBinary, env });
  const close = async () => {
    await browser.close();
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  try {
    return await prepare(browser, dataDir, close);
  } catch (e) {
    await close();
    throw e;
  }
}

async function prepare(browser, dataDir, close) {
  await browser.command('POST', '/timeouts', { script: 300000 });
  // Opens the database (and creates its table) before rows are written beside the application.
  await browser.invoke('list_history', { limit: 1 });
  seed(dataDir, ROWS);
  await browser.execute(`document.querySelector('[data-tab="history"]').click();`);
  await browser.find('.history-view');

  // The list call and the moment its whole text is in the page (the reply itself, or the last
  // piece of a long one) are stamped by wrapping the page's command transport. The texts are kept
  // and measured after the load, so that measuring them costs the load nothing.
  const wrapped = await browser.execute(`
    const h = window.webkit.messageHandlers.birch;
    // Held, so that the page keeps getting this same object (and not a fresh one without the
    // wrapper) after a garbage collection.
    window.__birchHandler = h;
    const send = h.postMessage.bind(h);
    h.postMessage = (m) => {
      const listing = m && m.cmd === 'list_history';
      const piece = m && typeof m.longReply === 'string';
      if (listing) {
        window.__callAt = performance.now();
        window.__texts = [];
        window.__pieces = 0;
        window.__piecesLeft = 0;
      }
      return send(m).then((r) => {
        if (listing && typeof r === 'string') {
          window.__replyAt = performance.now();
          window.__texts.push(r);
        } else if (listing) {
          window.__pieces = window.__piecesLeft = r.pieces;
        } else if (piece) {
          if (--window.__piecesLeft === 0) window.__replyAt = performance.now();
          window.__texts.push(r);
        }
        return r;
      });
    };
    return h.postMessage !== send;`);
  assert.ok(wrapped, 'the command transport can be wrapped');

  // Sets the Rows field as typing does and presses Refresh.
  const loadRows = async (n) => {
    await browser.execute(
      `const field = document.querySelector('input[name="rows"]');
       const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
       set.call(field, String(arguments[0]));
       field.dispatchEvent(new Event('input', { bubbles: true }));`,
      [n],
    );
    return browser.execute(
      `window.__replyAt = null;
       [...document.querySelectorAll('.history-view .toolbar button')].find((b) => b.textContent === 'Refresh').click();
       const want = arguments[0];
       return new Promise((done) => {
         const check = () => {
           const rows = document.querySelectorAll('tr.history-row');
           const spacer = document.querySelector('tr.spacer');
           const full = want > 1 ? rows.length > 1 && spacer !== null : rows.length === 1;
           if (window.__replyAt !== null && full) {
             const committed = performance.now();
             // The frame's paint follows its animation callbacks.
             requestAnimationFrame(() => setTimeout(() => {
               const now = performance.now();
               done({ commit: committed - window.__replyAt, painted: now - window.__replyAt,
                      callToText: window.__replyAt - window.__callAt, callToPainted: now - window.__callAt,
                      pieces: window.__pieces });
             }, 0));
           } else setTimeout(check, 0);
         };
         check();
       });`,
      [n],
    );
  };

  // The high-water mark of the main process's resident memory, reset just before each load.
  const main = browser.apps[0];
  const kib = (field) =>
    Number(readFileSync(`/proc/${main}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'))[1]);
  // The size of the last list reply, in UTF-8 bytes, its texts let go afterwards.
  const replyBytes = () => browser.execute(
    `const texts = window.__texts;
     window.__texts = [];
     const encoder = new TextEncoder();
     return texts.reduce((n, t) => n + encoder.encode(t).length, 0);`,
  );
  // One load of the whole list with the main process's peak above its level before.
  const memoryLoad = async () => {
    await loadRows(1);
    writeFileSync(`/proc/${main}/clear_refs`, '5');
    const before = kib('VmRSS');
    const load = await loadRows(ROWS);
    const peak = kib('VmHWM') - before;
    const reply = await replyBytes();
    return { reply_mb: +(reply / 1e6).toFixed(1), pieces: load.pieces,
             peak_above_before_mb: +((peak * 1024) / 1e6).toFixed(1),
             times_reply: +((peak * 1024) / reply).toFixed(2),
             call_to_text_ms: Math.round(load.callToText), call_to_painted_ms: Math.round(load.callToPainted) };
  };
  return { browser, close, loadRows, memoryLoad, memory: [], shown: [] };
}

// The list calls and the time to the painted rows, over the loads of one application.
const listing = (shown) => ({
  reply_pieces: shown[0].pieces,
  list_call_ms: { to_whole_text: stats(shown.map((s) => s.callToText)),
                  to_rows_painted: stats(shown.map((s) => s.callToPainted)) },
  shown_after_reply_ms: { commit: stats(shown.map((s) => s.commit)), painted: stats(shown.map((s) => s.painted)) },
});

const subjects = [await open(app)];
try {
  if (baseline) subjects.push(await open(baseline));
  const [{ browser }] = subjects;
  for (let i = 0; i < MEMORY_REPEATS; i++) {
    for (const subject of subjects) subject.memory.push(await subject.memoryLoad());
  }
  const baselineResult = (extra) => subjects[1] && { baseline: { main_process_memory: subjects[1].memory, ...extra() } };

  timings: {
  if (MEMORY_ONLY) {
    console.log(JSON.stringify({ rows: ROWS, main_process_memory: subjects[0].memory, ...baselineResult(() => ({})) },
                               null, 2));
    break timings;
  }

  for (let i = 0; i < REPEATS; i++) {
    for (const subject of subjects) {
      await subject.loadRows(1);
      subject.shown.push(await subject.loadRows(ROWS));
    }
  }

  // The page's frame rate with nothing changing, as the floor for the figures below: under a
  // virtual display the web view paints in software.
  const idle = await browser.execute(
    `const count = arguments[0];
     const times = [];
     return new Promise((done) => {
       let last = null;
       const frame = (now) => {
         if (last !== null) times.push(now - last);
         last = now;
         if (times.length < count) requestAnimationFrame(frame);
         else done(times);
       };
       requestAnimationFrame(frame);
     });`,
    [SCROLL_FRAMES / 2],
  );

  const frames = await browser.execute(
    `const box = document.querySelector('.history-view .table-box');
     box.scrollTop = 0;
     const step = 31 * 5;
     const count = arguments[0];
     const times = [];
     // The page's own work for each scroll step: the list's scroll handler and the render it
     // causes run between these two listeners (capture runs first at the target; the later
     // listener after the list's own).
     const work = [];
     let t0 = 0;
     box.addEventListener('scroll', () => { t0 = performance.now(); }, { capture: true });
     box.addEventListener('scroll', () => work.push(performance.now() - t0));
     return new Promise((done) => {
       let last = null;
       const frame = (now) => {
         if (last !== null) times.push(now - last);
         last = now;
         box.scrollTop += step;
         if (times.length < count) requestAnimationFrame(frame);
         else done({ times, work, rowsInPage: document.querySelectorAll('tr.history-row').length, top: box.scrollTop });
       };
       requestAnimationFrame(frame);
     });`,
    [SCROLL_FRAMES],
  );

  const keys = await browser.execute(
    `const field = document.querySelector('input[name="rows"]');
     const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
     field.focus();
     const count = arguments[0];
     const handled = [];
     const painted = [];
     let i = 0;
     return new Promise((done) => {
       const one = () => {
         const value = i % 2 === 0 ? '1000' : '10000';
         const t0 = performance.now();
         set.call(field, value);
         field.dispatchEvent(new Event('input', { bubbles: true }));
         handled.push(performance.now() - t0);
         requestAnimationFrame(() => setTimeout(() => {
           painted.push(performance.now() - t0);
           if (++i < count) setTimeout(one, 20);
           else done({ handled, painted, value: field.value });
         }, 0));
       };
       one();
     });`,
    [KEYSTROKES],
  );

  const result = {
    rows: ROWS,
    main_process_memory: subjects[0].memory,
    ...listing(subjects[0].shown),
    idle_frame_interval_ms: stats(idle),
    scroll: { frames: frames.times.length, interval_ms: stats(frames.times), work_per_step_ms: stats(frames.work), over_20ms: frames.times.filter((t) => t > 20).length, rowsInPage: frames.rowsInPage },
    keystroke_ms: { handled: stats(keys.handled), to_next_paint: stats(keys.painted) },
    ...baselineResult(() => listing(subjects[1].shown)),
  };
  console.log(JSON.stringify(result, null, 2));
  }
} finally {
  for (const subject of subjects) await subject.close();
}
