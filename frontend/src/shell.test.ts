import { afterEach, describe, expect, it, vi } from 'vitest';
import { convertFileSrc, deliverEvent, invoke, listen, pickFolder } from './shell';

// A command, or the page asking for the next piece of a long reply.
type Posted = { cmd: string; args: Record<string, unknown> } | { longReply: string };

function installHandler(answer: (m: Posted) => Promise<unknown>) {
  const posted: Posted[] = [];
  (globalThis as Record<string, unknown>).webkit = {
    messageHandlers: {
      birch: {
        postMessage: (m: Posted) => {
          posted.push(m);
          return answer(m);
        },
      },
    },
  };
  return posted;
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).webkit;
});

describe('invoke', () => {
  it('posts the command with its arguments and resolves with the reply', async () => {
    const posted = installHandler(async () => JSON.stringify(['a', 'b']));
    await expect(invoke('get_logs', { lines: 2 })).resolves.toEqual(['a', 'b']);
    expect(posted).toEqual([{ cmd: 'get_logs', args: { lines: 2 } }]);
  });

  it('takes a long reply piece by piece from the shell and joins them in order', async () => {
    const pieces = ['[{"src":"/a/', '中文', '.jpg"},', '{"src":"/b"}]'];
    const posted = installHandler(async (m: Posted) => {
      if ('cmd' in m) return { longReply: 't1', pieces: pieces.length };
      const next = pieces.shift();
      return next === undefined ? Promise.reject(new Error('"no such reply"')) : next;
    });
    await expect(invoke('list_history')).resolves.toEqual([{ src: '/a/中文.jpg' }, { src: '/b' }]);
    expect(posted).toEqual([
      { cmd: 'list_history', args: {} },
      ...Array(4).fill({ longReply: 't1' }),
    ]);
  });

  it('rejects with the shell\'s text when a piece of a long reply is refused', async () => {
    installHandler(async (m: Posted) =>
      'cmd' in m ? { longReply: 't1', pieces: 2 } : Promise.reject(new Error('"no such reply"')),
    );
    await expect(invoke('list_history')).rejects.toBe('no such reply');
  });

  it('keeps the key order the shell wrote', async () => {
    installHandler(async () => '{"engine":"stopped","data_dir":"/d","tasks_total":0}');
    const reply = await invoke<Record<string, unknown>>('get_status');
    expect(Object.keys(reply)).toEqual(['engine', 'data_dir', 'tasks_total']);
  });

  it.each([
    ['a string', 'boom'],
    ['an Error', new Error('boom')],
  ])('rejects with the error text when the shell rejects with %s', async (_, failure) => {
    installHandler(() => Promise.reject(failure));
    await expect(invoke('get_status')).rejects.toBe('boom');
  });

  it('unwraps error texts sent as JSON, keeping every character', async () => {
    installHandler(() => Promise.reject(new Error(JSON.stringify('任务名含非法字符 "a\u0000b"'))));
    await expect(invoke('create_task')).rejects.toBe('任务名含非法字符 "a\u0000b"');
  });

  it('rejects outside the shell instead of throwing synchronously', async () => {
    await expect(invoke('get_status')).rejects.toMatch(/not available/);
  });

  it('sends the folder picker as a directory dialog', async () => {
    const posted = installHandler(async () => 'null');
    await expect(pickFolder()).resolves.toBeNull();
    expect(posted[0]).toEqual({ cmd: 'plugin:dialog|open', args: { directory: true, title: null } });
  });
});

describe('events', () => {
  it('delivers to current listeners only, and a failing listener does not stop the others', () => {
    const seen: unknown[] = [];
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const stopFirst = listen('open-settings', (p) => seen.push(['first', p]));
    listen('open-settings', () => {
      throw new Error('bad listener');
    });
    listen('open-settings', (p) => seen.push(['third', p]));
    deliverEvent('open-settings', 1);
    stopFirst();
    deliverEvent('open-settings', 2);
    deliverEvent('other', 3);
    expect(seen).toEqual([['first', 1], ['third', 1], ['third', 2]]);
    errors.mockRestore();
  });
});

describe('convertFileSrc', () => {
  it.each([
    ['/home/u/a b/猫.png', 'asset://localhost/%2Fhome%2Fu%2Fa%20b%2F%E7%8C%AB.png'],
    ['/x/100%/#1?.png', 'asset://localhost/%2Fx%2F100%25%2F%231%3F.png'],
  ])('encodes %s so that the whole path survives', (path, address) => {
    expect(convertFileSrc(path)).toBe(address);
    expect(decodeURIComponent(address.slice('asset://localhost/'.length))).toBe(path);
  });
});
