import { describe, expect, it, vi } from 'vitest';
import type { DownloadEvent } from './shell';
import { createUpdaterAdapter } from './updater';

function shellWith(events: DownloadEvent[], found = { version: '1.2.0' }) {
  return {
    checkUpdate: vi.fn(async () => found),
    downloadAndInstallWithProgress: vi.fn(async (on: (e: DownloadEvent) => void) => events.forEach(on)),
    relaunch: vi.fn(async () => null),
  };
}

describe('updater adapter', () => {
  it('refuses to download before a check found an update', async () => {
    const adapter = createUpdaterAdapter(shellWith([]));
    await expect(adapter.downloadAndInstall(() => {})).rejects.toThrow('updater: no pending update (check first)');
  });

  it.each([
    [
      'a known length',
      [
        { event: 'Started', data: { contentLength: 400 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 199 } },
        { event: 'Finished' },
      ],
      [25, 74, 100],
    ],
    [
      'no length',
      [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Finished' }],
      [0, 100],
    ],
  ] as [string, DownloadEvent[], number[]][])('reports percentages for %s', async (_, events, percents) => {
    const adapter = createUpdaterAdapter(shellWith(events));
    await expect(adapter.check()).resolves.toEqual({ version: '1.2.0', notes: '' });
    const seen: number[] = [];
    await adapter.downloadAndInstall((p) => seen.push(p));
    expect(seen).toEqual(percents);
  });

  it('writes a failed check to the console and fails in turn', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const shell = shellWith([]);
    shell.checkUpdate.mockRejectedValueOnce('offline');
    await expect(createUpdaterAdapter(shell).check()).rejects.toBe('offline');
    expect(errors).toHaveBeenCalledWith('update check failed:', 'offline');
    errors.mockRestore();
  });
});
