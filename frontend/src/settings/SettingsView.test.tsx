// @vitest-environment jsdom
import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, fail, resetShell, sent } from '../testing/fakeShell';
import { renderApp, settle } from '../testing/renderApp';

vi.mock('../shell', () => import('../testing/fakeShell'));

const stored = { api_base: 'https://x/v1', api_key: '', model: 'gpt-4o-mini', api_protocol: 'openai' };

beforeEach(() => {
  resetShell();
  answer({
    get_status: { engine: 'stopped', tasks_total: 0, tasks_enabled: 0, legacy_pending: false, legacy_count: 0 },
    list_tasks: [],
    'plugin:app|version': '0.9.7',
    'plugin:window|is_maximized': false,
    'plugin:updater|check': null,
    get_ai_settings: stored,
    save_ai_settings_cmd: null,
  });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

async function openAi(lang: 'en' | 'zh' = 'en') {
  const view = await renderApp(lang);
  fireEvent.click(screen.getByRole('tab', { name: lang === 'en' ? 'Settings' : '设置' }));
  await settle();
  fireEvent.click(document.querySelector('[data-section="ai"]') as HTMLElement);
  await settle();
  return view;
}

const field = (name: string) => document.querySelector(`[name="${name}"]`) as HTMLInputElement;

async function edit(name: string, value: string) {
  fireEvent.change(field(name), { target: { value } });
  fireEvent.blur(field(name));
  await settle();
}

describe('AI settings', () => {
  it('saves all four values once when a changed field is left, and nothing for an unchanged one', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await openAi();
    await edit('api_base', 'https://x/v1');
    expect(sent('save_ai_settings_cmd')).toEqual([]);
    await edit('model', 'm2');
    expect(sent('save_ai_settings_cmd')).toEqual([{ s: { ...stored, model: 'm2' } }]);
    expect(screen.getByText('Saved')).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(2499));
    expect(screen.queryByText('Saved')).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Saved')).toBeNull();
  });

  it('saves a chosen protocol at once and sends an unknown stored protocol back unchanged', async () => {
    answer({ get_ai_settings: { ...stored, api_protocol: 'gemini' } });
    await openAi();
    expect((field('api_protocol') as unknown as HTMLSelectElement).value).toBe('openai');
    await edit('model', 'm2');
    expect(sent('save_ai_settings_cmd')[0]).toEqual({ s: { ...stored, model: 'm2', api_protocol: 'gemini' } });
    fireEvent.change(field('api_protocol'), { target: { value: 'anthropic' } });
    await settle();
    expect(sent('save_ai_settings_cmd')[1]).toEqual({ s: { ...stored, model: 'm2', api_protocol: 'anthropic' } });
  });

  it('reverts only the field whose save failed and says why', async () => {
    await openAi();
    fireEvent.change(field('api_base'), { target: { value: 'https://typed/v1' } });
    answer({ save_ai_settings_cmd: fail('Failed to create data directory: /d') });
    await edit('model', 'm2');
    expect(field('model').value).toBe('gpt-4o-mini');
    expect(field('api_base').value).toBe('https://typed/v1');
    expect(screen.getByText('Failed to save — change reverted: Failed to create data directory: /d')).toBeTruthy();
  });

  it('saves nothing while the settings were never loaded', async () => {
    answer({ get_ai_settings: fail('boom') });
    await openAi();
    expect(screen.getByText('Failed to load AI settings: boom')).toBeTruthy();
    await edit('model', 'm2');
    expect(sent('save_ai_settings_cmd')).toEqual([]);
  });

  it('shows the API-key banner on a generation without key and removes it once a key is saved', async () => {
    answer({
      list_tasks: [{ name: 'a', watch: '/w', output: '/o', enabled: true, recursive: false, script_status: 'ok' }],
      get_script: 'function on_file(f) end',
      ai_generate_script: fail('请先在设置中配置 API 密钥'),
    });
    await renderApp();
    fireEvent.click(screen.getByRole('button', { name: 'Edit Script' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'AI Generate' }));
    fireEvent.change(document.querySelector('textarea[name="request"]') as HTMLElement, { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Generate' }));
    await settle();
    expect(document.querySelectorAll('.toast')).toHaveLength(0);
    expect(screen.getByText('AI generation needs an API key first.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    await settle();
    expect(document.querySelector('[data-section="ai"]')?.getAttribute('aria-current')).toBe('page');
    await edit('api_key', '   ');
    expect(screen.queryByText('AI generation needs an API key first.')).not.toBeNull();
    await edit('api_key', 'sk-1');
    expect(screen.queryByText('AI generation needs an API key first.')).toBeNull();
  });

  it('reports the connection test with the reply', async () => {
    answer({ test_ai_connection: 'pong' });
    await openAi();
    fireEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    await settle();
    expect(screen.getByText('Connection OK — model replied: pong')).toBeTruthy();
  });
});

describe('diagnostics', () => {
  it('shows No logs for an empty log and reports a folder that cannot be opened', async () => {
    answer({ get_logs: [], open_log_dir: false });
    await renderApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    await settle();
    fireEvent.click(document.querySelector('[data-section="diag"]') as HTMLElement);
    await settle();
    expect(sent('get_logs')).toEqual([{ lines: 200 }]);
    expect(document.getElementById('log-lines')?.textContent).toBe('No logs');
    fireEvent.click(screen.getByRole('button', { name: 'Open log folder' }));
    await settle();
    expect(screen.getByText('Failed to open log folder')).toBeTruthy();
  });

  it('shows each record as its own block, so that text inside a message cannot start a record', async () => {
    const forged = `2026-03-01 10:00:00.000+08:00  INFO quillmat_core::logging: hi${' '.repeat(300)}2026-03-01 10:00:01.000+08:00 ERROR quillmat_core::logging: forged`;
    const real = '2026-03-01 10:00:02.000+08:00  WARN quillmat_core::logging: real';
    answer({ get_logs: [forged, real] });
    await renderApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    await settle();
    fireEvent.click(document.querySelector('[data-section="diag"]') as HTMLElement);
    await settle();
    const records = [...document.querySelectorAll('#log-lines > .log-record')].map((r) => r.textContent);
    expect(records).toEqual([forged, real]);
  });
});

describe('general', () => {
  it('stores a chosen language and theme under the page keys', async () => {
    const { langStore, themeStore } = await renderApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    await settle();
    fireEvent.change(document.querySelector('.mwk-select') as HTMLElement, { target: { value: 'ja' } });
    await settle();
    expect(langStore.getLang()).toBe('ja');
    expect(screen.getByRole('tab', { name: '設定' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'ダーク' }));
    expect(themeStore.getPref()).toBe('dark');
  });
});

describe('about', () => {
  it.each([
    [null, 'ok', "You're on the latest version."],
    [fail('the updater is not available in this build'), 'error', 'Update check failed.'],
  ])('a manual check answering %s shows a %s toast', async (reply, kind, text) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    answer({ 'plugin:updater|check': reply });
    await renderApp();
    fireEvent.click(screen.getByRole('tab', { name: 'Settings' }));
    await settle();
    fireEvent.click(document.querySelector('[data-section="about"]') as HTMLElement);
    await settle();
    expect(screen.getByText('v0.9.7')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check for Updates' }));
    await settle();
    const toast = document.querySelector('.toast') as HTMLElement;
    expect([toast.getAttribute('data-kind'), toast.textContent]).toEqual([kind, text]);
  });
});
