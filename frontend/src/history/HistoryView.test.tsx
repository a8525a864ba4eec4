// @vitest-environment jsdom
import { cleanup, fireEvent, screen } from '@testing-library/react';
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

beforeEach(() => {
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
afterEach(cleanup);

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
    expect(rows().value).toBe('0');
    fireEvent.blur(rows());
    await settle();
    expect(sent('list_history')[1]).toEqual({ limit: null, task: null });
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
});
