// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isolated } from './bidi';
import { answer, deliverEvent, fail, resetShell, sent } from './testing/fakeShell';
import { renderApp, settle } from './testing/renderApp';

vi.mock('./shell', () => import('./testing/fakeShell'));

const status = (over: Record<string, unknown> = {}) => ({
  engine: 'stopped',
  tasks_total: 3,
  tasks_enabled: 2,
  legacy_pending: false,
  legacy_count: 0,
  ...over,
});

beforeEach(() => {
  resetShell();
  answer({
    get_status: status(),
    list_tasks: [],
    'plugin:app|version': '0.9.7',
    'plugin:window|is_maximized': false,
    'plugin:updater|check': null,
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const bar = () => document.querySelector('.engine-bar') as HTMLElement;
const button = (name: string) => within(bar()).getByRole('button', { name });

describe('engine bar', () => {
  it.each([
    ['stopped', false, null],
    ['external', true, 'Engine is running outside this app'],
  ])('with the engine %s, Start disabled is %s', async (engine, disabled, hint) => {
    answer({ get_status: status({ engine }) });
    await renderApp();
    expect((button('Start') as HTMLButtonElement).disabled).toBe(disabled);
    expect(bar().textContent?.includes('Engine is running outside this app')).toBe(hint !== null);
    expect(bar().textContent).toContain('Tasks 2/3');
  });

  it('shows a disabled Start and dashes before the first status', async () => {
    answer({ get_status: fail('command get_status not found') });
    await renderApp();
    expect((button('Start') as HTMLButtonElement).disabled).toBe(true);
    expect(bar().textContent).toContain('Tasks -/-');
    expect(screen.getByText('Failed to get status: command get_status not found')).toBeTruthy();
  });

  it('pauses and resumes by its own flag, and a new start offers Pause again', async () => {
    answer({ get_status: status({ engine: 'running' }), set_paused: null, stop_engine: null, start_engine: 'running' });
    await renderApp();
    fireEvent.click(button('Pause'));
    await settle();
    expect(sent('set_paused')).toEqual([{ paused: true }]);
    expect(bar().textContent).toContain('Paused');
    fireEvent.click(button('Resume'));
    await settle();
    expect(sent('set_paused')).toEqual([{ paused: true }, { paused: false }]);

    fireEvent.click(button('Pause'));
    await settle();
    answer({ get_status: status({ engine: 'stopped' }) });
    fireEvent.click(button('Stop'));
    await settle();
    answer({ get_status: status({ engine: 'running' }) });
    fireEvent.click(button('Start'));
    await settle();
    expect(button('Pause')).toBeTruthy();
  });

  it('keeps the paused flag when pausing fails and says why', async () => {
    answer({ get_status: status({ engine: 'running' }), set_paused: fail('boom') });
    await renderApp();
    fireEvent.click(button('Pause'));
    await settle();
    expect(button('Pause')).toBeTruthy();
    expect(screen.getByText('Pause: boom')).toBeTruthy();
  });

  it('shows a failed start as the translated error alone', async () => {
    answer({ start_engine: fail('引擎已由 quillmat watch 运行') });
    await renderApp();
    fireEvent.click(button('Start'));
    await settle();
    expect(screen.getByText('The engine is already running outside this app')).toBeTruthy();
    expect(sent('get_status')).toHaveLength(2);
  });
});

describe('legacy migration', () => {
  it('reports skipped entries in one warning toast and refreshes', async () => {
    answer({
      get_status: status({ legacy_pending: true, legacy_count: 3 }),
      migrate_legacy_tasks: { migrated: ['a', 'b'], skipped: ['c（同名任务目录已存在，不覆盖）'] },
    });
    await renderApp();
    expect(screen.getByText(/Detected 3 task\(s\)/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Migrate now' }));
    await settle();
    const toasts = document.querySelectorAll('.toast');
    expect(toasts).toHaveLength(1);
    expect(toasts[0].getAttribute('data-kind')).toBe('warn');
    expect(toasts[0].textContent).toBe(`Migration finished: 2 migrated, 1 skipped:\n${isolated('c（同名任务目录已存在，不覆盖）')}`);
    expect(sent('list_tasks')).toHaveLength(2);
  });

  it('confirms a clean migration with an ok toast', async () => {
    answer({ get_status: status({ legacy_pending: true, legacy_count: 1 }), migrate_legacy_tasks: { migrated: ['a'], skipped: [] } });
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Migrate now' }));
    await settle();
    expect(document.querySelector('.toast')?.textContent).toBe('Migrated 1 legacy task(s) to script tasks');
  });
});

describe('toasts', () => {
  it('disappear one by one, each 3,500 ms after it appeared', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    answer({ set_paused: fail('x'), get_status: status({ engine: 'running' }) });
    await renderApp();
    for (let i = 0; i < 3; i++) {
      fireEvent.click(button('Pause'));
      await settle();
      await act(async () => {
        vi.advanceTimersByTime(300);
      });
    }
    const count = () => document.querySelectorAll('.toast').length;
    expect(count()).toBe(3);
    await act(async () => vi.advanceTimersByTime(3500 - 900));
    expect(count()).toBe(2);
    await act(async () => vi.advanceTimersByTime(300));
    expect(count()).toBe(1);
    await act(async () => vi.advanceTimersByTime(300));
    expect(count()).toBe(0);
  });
});

describe('tabs and events', () => {
  it('opens Settings with fresh AI settings on "open-settings"', async () => {
    answer({ get_ai_settings: { api_base: '', api_key: '', model: 'm1', api_protocol: 'openai' } });
    await renderApp();
    act(() => deliverEvent('open-settings', null));
    await settle();
    expect(sent('get_ai_settings')).toHaveLength(1);
    expect(screen.getByRole('tab', { name: 'Settings' }).getAttribute('aria-selected')).toBe('true');
  });

  it('asks before deleting and runs nothing when cancelled', async () => {
    answer({
      list_tasks: [{ name: 'pics', watch: '/w', output: '/o', enabled: true, recursive: false, script_status: 'ok' }],
      remove_task: null,
    });
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    const dialog = document.querySelector('dialog.mwk-dialog') as HTMLElement;
    expect(dialog.textContent).toContain(`Delete task "${isolated('pics')}"?`);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await settle();
    expect(sent('remove_task')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    fireEvent.click(within(document.querySelector('dialog.mwk-dialog') as HTMLElement).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(sent('remove_task')).toEqual([{ name: 'pics' }]);
  });
});
