// @vitest-environment jsdom
import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, fail, resetShell, sent } from '../testing/fakeShell';
import { renderApp, settle } from '../testing/renderApp';

vi.mock('../shell', () => import('../testing/fakeShell'));

const row = (over: Record<string, unknown> = {}) => ({
  ts: '2026-03-01 14:05:09+08:00',
  task: 'pics',
  src: '/in/pics/a b.png',
  result: '/out/pics/a b.webp',
  orig_bytes: 1000,
  result_bytes: 600,
  status: 'ok',
  error: '',
  ...over,
});

// jsdom lays nothing out: the history's scroll box is given the height of a small window, so
// that the rows in view can be told from the rest.
const BOX_HEIGHT = 310;

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('table-box') ? BOX_HEIGHT : 0;
  });
  resetShell();
  answer({
    get_status: { engine: 'stopped', tasks_total: 2, tasks_enabled: 2, legacy_pending: false, legacy_count: 0 },
    list_tasks: ['pics', 'docs'].map((name) => ({
      name,
      watch: `/in/${name}`,
      output: `/out/${name}`,
      enabled: true,
      recursive: false,
      script_status: 'ok',
    })),
    'plugin:app|version': '0.9.7',
    'plugin:window|is_maximized': false,
    'plugin:updater|check': null,
    list_history: [row()],
  });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function openHistory() {
  await renderApp();
  fireEvent.click(screen.getByRole('tab', { name: 'History' }));
  await settle();
}

const rows = () => document.querySelector('input[name="rows"]') as HTMLInputElement;

describe('history view', () => {
  it('loads on entering the tab with the default limit and every task', async () => {
    await openHistory();
    expect(sent('list_history')).toEqual([{ limit: 50, task: null }]);
    const cells = [...document.querySelectorAll('.history-row td')].map((c) => c.textContent);
    expect(cells.slice(1)).toEqual(['pics', 'a b.png', 'a b.webp', '1.0 KB', '0.6 KB', '-40%', 'ok']);
  });

  it('loads a chosen task at once, and null again for All', async () => {
    await openHistory();
    const select = document.querySelector('select[name="task"]') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['All', 'pics', 'docs']);
    fireEvent.change(select, { target: { value: 'docs' } });
    await settle();
    fireEvent.change(select, { target: { value: '' } });
    await settle();
    expect(sent('list_history').slice(1)).toEqual([
      { limit: 50, task: 'docs' },
      { limit: 50, task: null },
    ]);
  });

  it('asks for the default number of rows when the Rows field is cleared', async () => {
    await openHistory();
    fireEvent.change(rows(), { target: { value: '' } });
    expect(rows().value).toBe('');
    fireEvent.blur(rows());
    await settle();
    expect(sent('list_history')[1]).toEqual({ limit: null, task: null });
    // The back end's default is what is listed now, and what the field says.
    expect(rows().value).toBe('50');
  });

  it('keeps only the rows in view in the page, and follows the scrolling', async () => {
    const many = Array.from({ length: 10000 }, (_, i) => row({ src: `/in/pics/f${i}.png` }));
    answer({ list_history: many });
    await openHistory();
    const shown = () => [...document.querySelectorAll('.history-row td:nth-child(3)')].map((c) => c.textContent);
    const first = shown();
    expect(first[0]).toBe('f0.png');
    expect(first.length).toBeGreaterThanOrEqual(10);
    expect(first.length).toBeLessThan(100);

    const box = document.querySelector('.table-box') as HTMLElement;
    box.scrollTop = 5000 * 31;
    fireEvent.scroll(box);
    await settle();
    const later = shown();
    expect(later).toContain('f5000.png');
    expect(later).not.toContain('f0.png');
    expect(later.length).toBeLessThan(100);
    // The spacer rows keep the full height, so that the scroll bar tells where one is.
    const spacers = [...document.querySelectorAll('tr.spacer td')].map((td) => parseFloat((td as HTMLElement).style.height));
    expect(spacers.reduce((a, b) => a + b, 0) + later.length * 31).toBe(10000 * 31);
  });

  it('shows bidi controls in names as visible marks, each name set apart', async () => {
    answer({ list_history: [row({ task: 'p\u202Eab', src: '/in/\u202Egpj.exe\u202C.jpg' })] });
    await openHistory();
    const cells = document.querySelectorAll('.history-row td');
    expect(cells[2].querySelector('bdi')?.textContent).toBe('<U+202E>gpj.exe<U+202C>.jpg');
    expect(cells[2].getAttribute('title')).toBe('/in/<U+202E>gpj.exe<U+202C>.jpg');
    expect(cells[1].querySelector('bdi')?.textContent).toBe('p<U+202E>ab');
  });

  it('keeps the rows shown when a load fails, and reports it', async () => {
    await openHistory();
    answer({ list_history: fail('invalid args `limit` for command `list_history`: invalid type') });
    fireEvent.change(rows(), { target: { value: '2.5' } });
    fireEvent.blur(rows());
    await settle();
    expect(sent('list_history')[1]).toEqual({ limit: 2.5, task: null });
    expect(document.querySelectorAll('.history-row')).toHaveLength(1);
    expect(screen.getByText(/^Failed to load history: invalid args/)).toBeTruthy();
  });

  it('offers the Tasks tab when there is no history', async () => {
    answer({ list_history: [] });
    await openHistory();
    expect(screen.getByText(/^No history yet/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Go to tasks' }));
    await settle();
    expect(screen.getByRole('tab', { name: 'Tasks' }).getAttribute('aria-selected')).toBe('true');
  });

  it('compares source and result through their asset addresses, and closes on Escape', async () => {
    answer({ list_history: [row({ result: '' })] });
    await openHistory();
    fireEvent.click(document.querySelector('.history-row') as HTMLElement);
    await settle();
    const box = document.querySelector('.modal-box') as HTMLElement;
    expect(box.getAttribute('aria-label')).toBe('Image comparison');
    const img = box.querySelector('img') as HTMLImageElement;
    expect(img.getAttribute('src')).toBe('asset://localhost/%2Fin%2Fpics%2Fa%20b.png');
    expect(box.textContent).toContain('File no longer exists on disk');
    fireEvent.error(img);
    await settle();
    expect(box.querySelector('img')).toBeNull();
    expect(box.textContent).toContain('/in/pics/a b.png');
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(document.querySelector('.modal-box')).toBeNull();
  });

  it('opens the comparison from the keyboard and gives the focus back to its row', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      await openHistory();
      const first = document.querySelector('.history-row') as HTMLElement;
      first.focus();
      fireEvent.keyDown(first, { key: 'Enter' });
      await settle();
      vi.runOnlyPendingTimers();
      const box = document.querySelector('.modal-box') as HTMLElement;
      expect(box.contains(document.activeElement)).toBe(true);
      fireEvent.click(within(box).getByRole('button', { name: 'Close' }));
      await settle();
      expect(document.querySelector('.modal-box')).toBeNull();
      expect(document.activeElement).toBe(document.querySelector('.history-row'));
    } finally {
      vi.useRealTimers();
    }
  });
});
