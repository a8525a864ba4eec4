import { afterEach, describe, expect, it, vi } from 'vitest';
import { UpdateController, type UpdaterAdapter } from './updateController';

function deferred<T = void>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

function adapterWith(found: { version: string; notes?: string } | null = { version: '2.0.0' }) {
  // Each download call gets its own outcome; `download` settles the latest.
  let download = deferred();
  let report: (p: number) => void = () => {};
  const adapter: UpdaterAdapter = {
    check: vi.fn(async () => found),
    downloadAndInstall: vi.fn((onProgress: (p: number) => void) => {
      report = onProgress;
      download = deferred();
      return download.promise;
    }),
    relaunch: vi.fn(),
  };
  return {
    adapter,
    download: { resolve: () => download.resolve(), reject: (e: unknown) => download.reject(e) },
    report: (p: number) => report(p),
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  vi.useRealTimers();
});

describe('UpdateController', () => {
  it('offers a found update with empty notes when it has none', async () => {
    const { adapter } = adapterWith();
    const c = new UpdateController(adapter);
    await expect(c.checkNow()).resolves.toBe('available');
    expect(c.getSnapshot()).toEqual({ phase: 'offered', version: '2.0.0', notes: '', percent: 0 });
  });

  it.each([
    ['nothing found', async () => null, 'up-to-date'],
    ['a failing check', async () => Promise.reject(new Error('offline')), 'error'],
  ])('answers %s without leaving idle', async (_, check, result) => {
    const c = new UpdateController({ check, downloadAndInstall: vi.fn(), relaunch: vi.fn() });
    await expect(c.checkNow()).resolves.toBe(result);
    expect(c.getSnapshot().phase).toBe('idle');
  });

  it('runs one check for two calls at once, and none while an update is offered', async () => {
    const { adapter } = adapterWith();
    const c = new UpdateController(adapter);
    const [a, b] = await Promise.all([c.checkNow(), c.checkNow()]);
    expect([a, b]).toEqual(['available', 'available']);
    await expect(c.checkNow()).resolves.toBe('available');
    expect(adapter.check).toHaveBeenCalledTimes(1);
  });

  it('never shows 100 before the download has ended', async () => {
    const { adapter, download, report } = adapterWith();
    const c = new UpdateController(adapter);
    await c.checkNow();
    c.accept();
    await flush();
    expect(c.getSnapshot().phase).toBe('downloading');
    const seen: number[] = [];
    for (const p of [12.9, 99.7, 100, Number.NaN, -5]) {
      report(p);
      seen.push(c.getSnapshot().percent);
    }
    expect(seen).toEqual([12, 99, 99, 0, 0]);
    download.resolve();
    await flush();
    expect(c.getSnapshot()).toMatchObject({ phase: 'ready', percent: 100 });
    c.installAndRelaunch();
    expect(adapter.relaunch).toHaveBeenCalledTimes(1);
  });

  it('moves a failed download to error, from which retry downloads again and dismiss forgets it', async () => {
    const { adapter, download } = adapterWith();
    const c = new UpdateController(adapter);
    await c.checkNow();
    c.accept();
    await flush();
    download.reject(new Error('broken'));
    await flush();
    expect(c.getSnapshot().phase).toBe('error');
    c.retry();
    await flush();
    expect(adapter.downloadAndInstall).toHaveBeenCalledTimes(2);
    expect(c.getSnapshot().phase).toBe('downloading');

    const other = adapterWith();
    const d = new UpdateController(other.adapter);
    await d.checkNow();
    d.dismiss();
    expect(d.getSnapshot()).toEqual({ phase: 'idle', version: null, notes: '', percent: 0 });
    d.accept();
    expect(other.adapter.downloadAndInstall).not.toHaveBeenCalled();
  });

  it('ignores actions outside their phases', async () => {
    const { adapter } = adapterWith();
    const c = new UpdateController(adapter);
    c.accept();
    c.retry();
    c.installAndRelaunch();
    c.dismiss();
    await flush();
    expect(adapter.downloadAndInstall).not.toHaveBeenCalled();
    expect(adapter.relaunch).not.toHaveBeenCalled();
  });

  it('joins a download of the same adapter function that is still running', async () => {
    const { adapter, download } = adapterWith();
    const a = new UpdateController(adapter);
    const b = new UpdateController(adapter);
    await a.checkNow();
    await b.checkNow();
    a.accept();
    b.accept();
    await flush();
    expect(adapter.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(b.getSnapshot().phase).toBe('downloading');
    download.resolve();
    await flush();
    expect([a.getSnapshot().phase, b.getSnapshot().phase]).toEqual(['ready', 'ready']);
  });

  it('checks after the initial delay, then at every interval, until disposed', async () => {
    vi.useFakeTimers();
    const check = vi.fn(async () => null);
    const c = new UpdateController(
      { check, downloadAndInstall: vi.fn(), relaunch: vi.fn() },
      { checkSchedule: { initialDelayMs: 3000, intervalMs: 10_000 } },
    );
    c.startSchedule();
    c.startSchedule();
    await vi.advanceTimersByTimeAsync(2999);
    expect(check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(check).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(check).toHaveBeenCalledTimes(3);
    c.dispose();
    await vi.advanceTimersByTimeAsync(50_000);
    expect(check).toHaveBeenCalledTimes(3);
  });
});
