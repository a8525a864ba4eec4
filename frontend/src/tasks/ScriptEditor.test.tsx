// @vitest-environment jsdom
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answer, fail, resetShell, sent } from '../testing/fakeShell';
import { renderApp, settle } from '../testing/renderApp';

vi.mock('../shell', () => import('../testing/fakeShell'));

const CHECK_FAIL = '脚本校验失败: [string "script.lua"]:1: syntax error';
const REJECTED = `生成内容未通过校验: no global on_file\n---生成内容---\nprint("hi")`;

beforeEach(() => {
  resetShell();
  answer({
    get_status: { engine: 'stopped', tasks_total: 1, tasks_enabled: 1, legacy_pending: false, legacy_count: 0 },
    list_tasks: [{ name: 'pics', watch: '/w', output: '/o', enabled: true, recursive: false, script_status: 'ok' }],
    'plugin:app|version': '0.9.7',
    'plugin:window|is_maximized': false,
    'plugin:updater|check': null,
    get_script: 'function on_file(f) return nil end',
    save_script: null,
  });
});
afterEach(cleanup);

const click = async (name: string) => {
  fireEvent.click(screen.getByRole('button', { name }));
  await settle();
};
const area = (name: string) => document.querySelector(`textarea[name="${name}"]`) as HTMLTextAreaElement;
const errorLine = () => document.querySelector('.editor-error')?.textContent ?? '';

async function openEditor(lang: 'en' | 'zh' = 'en') {
  await renderApp(lang);
  await click(lang === 'en' ? 'Edit Script' : '编辑脚本');
}

async function generate(request = 'only landscape') {
  await click('AI Generate');
  fireEvent.change(area('request'), { target: { value: request } });
  await click('Generate');
}

describe('script editor', () => {
  it('shows a failed validation, translated, and keeps the text', async () => {
    answer({ save_script: fail(CHECK_FAIL) });
    await openEditor();
    fireEvent.change(area('script'), { target: { value: 'broken(' } });
    await click('Validate');
    expect(errorLine()).toBe('Script validation failed: [string "script.lua"]:1: syntax error');
    expect(area('script').value).toBe('broken(');
    expect(sent('save_script')).toEqual([{ name: 'pics', source: 'broken(' }]);
  });

  it('confirms a valid save and refreshes the task list', async () => {
    await openEditor();
    await click('Validate');
    expect(screen.getByText('Script for "pics" saved and validated')).toBeTruthy();
    expect(sent('list_tasks')).toHaveLength(2);
  });

  it('keeps Generate disabled for a blank request and sends a request untrimmed', async () => {
    answer({ ai_generate_script: 'function on_file(f) return {} end' });
    await openEditor();
    await click('AI Generate');
    fireEvent.change(area('request'), { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Generate' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(area('request'), { target: { value: ' webp ' } });
    await click('Generate');
    expect(sent('ai_generate_script')).toEqual([{ name: 'pics', request: ' webp ' }]);
    expect(area('preview').value).toBe('function on_file(f) return {} end');
  });

  it('puts a rejected generation into the preview with the reason in the error line', async () => {
    answer({ ai_generate_script: fail(REJECTED) });
    await openEditor();
    await generate();
    expect(area('preview').value).toBe('print("hi")');
    expect(errorLine()).toBe(
      'Generated content failed validation:\nno global on_file\n' +
        'Content moved to the preview box — edit it and "Apply", or copy it to ask for a fix.',
    );
    expect(document.querySelectorAll('.toast')).toHaveLength(0);
  });

  it('reports any other generation failure in a toast and keeps the preview', async () => {
    answer({ ai_generate_script: 'first' });
    await openEditor();
    await generate();
    answer({ ai_generate_script: fail('HTTP 401 Unauthorized') });
    await click('Generate');
    expect(screen.getByText('Generate failed: HTTP 401 Unauthorized')).toBeTruthy();
    expect(area('preview').value).toBe('first');
  });

  it('dry-runs the preview and shows the decisions in English', async () => {
    answer({ ai_generate_script: 'src', dry_run_script: ['convert: 转码为 webp，质量 80', 'save: 写入输出目录'] });
    await openEditor();
    await generate();
    fireEvent.change(area('preview'), { target: { value: 'edited' } });
    await click('Dry run');
    expect(sent('dry_run_script')).toEqual([{ name: 'pics', source: 'edited' }]);
    expect([...document.querySelectorAll('.dry-lines li')].map((l) => l.textContent)).toEqual([
      'convert: transcode to webp, quality 80',
      'save: write to output root',
    ]);
  });

  it('shows the no-sample message of a dry run in the error line', async () => {
    answer({ ai_generate_script: 'src', dry_run_script: fail('监控目录暂无样例文件，先放一个图片再试跑') });
    await openEditor();
    await generate();
    await click('Dry run');
    expect(errorLine()).toBe('No sample file in the watch directory yet — drop an image in first, then dry run');
  });

  it('applies the preview into the editor and closes the panel', async () => {
    answer({ ai_generate_script: 'new source' });
    await openEditor();
    await generate();
    await click('Apply');
    expect(sent('save_script')).toEqual([{ name: 'pics', source: 'new source' }]);
    expect(area('script').value).toBe('new source');
    expect(area('preview')).toBeNull();
    expect(document.querySelector('.ai-panel')).toBeNull();
    expect(screen.getByText('Applied — generated script saved and validated')).toBeTruthy();
  });

  it('keeps the preview when applying it fails, and Discard keeps the error line', async () => {
    answer({ ai_generate_script: fail(REJECTED), save_script: fail('脚本校验失败: no global on_file') });
    await openEditor();
    await generate();
    await click('Apply');
    expect(errorLine()).toBe('Script validation failed: no global on_file');
    expect(area('preview').value).toBe('print("hi")');
    await click('Discard');
    expect(document.querySelector('.ai-panel')).toBeNull();
    expect(errorLine()).toBe('Script validation failed: no global on_file');
  });

  it('leaves messages untranslated in a Chinese interface', async () => {
    answer({ save_script: fail(CHECK_FAIL) });
    await openEditor('zh');
    await click('校验');
    expect(errorLine()).toBe(CHECK_FAIL);
  });

  it('drops a generation that arrives after the editor was closed', async () => {
    let reply!: (s: string) => void;
    answer({ ai_generate_script: () => new Promise((r) => (reply = r)) });
    await openEditor();
    await generate();
    fireEvent.click(document.querySelector('.editor .mwk-btn-ghost') as HTMLElement);
    await settle();
    expect(document.querySelector('.editor')).toBeNull();
    await click('Edit Script');
    reply('late');
    await settle();
    expect(document.querySelector('.ai-panel')).toBeNull();
    await click('AI Generate');
    expect(area('preview')).toBeNull();
  });

  it('copies the guide document to the clipboard', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    answer({ get_ai_prompt: '# guide' });
    await openEditor();
    await click('Copy AI Prompt');
    expect(writeText).toHaveBeenCalledWith('# guide');
    expect(screen.getByText(/^AI prompt copied to clipboard/)).toBeTruthy();
    answer({ get_ai_prompt: fail('任务不存在: pics') });
    await click('Copy AI Prompt');
    expect(screen.getByText('Copy failed: Task not found: pics')).toBeTruthy();
  });
});

describe('replies that arrive after the editor moved to another task', () => {
  const summary = (name: string) => ({
    name,
    watch: `/in/${name}`,
    output: `/out/${name}`,
    enabled: true,
    recursive: false,
    script_status: 'ok',
  });
  // The first call of a command waits for the test to release it; later calls answer at once.
  function holdFirst(later: (args: Record<string, unknown>) => unknown) {
    let release!: (outcome: { value?: unknown; error?: string }) => void;
    let held = false;
    const handler = (args: Record<string, unknown>) => {
      if (held) return later(args);
      held = true;
      return new Promise((resolve, reject) => {
        release = ({ value, error }) => (error === undefined ? resolve(value) : reject(error));
      });
    };
    return { handler, release: (outcome: { value?: unknown; error?: string }) => release(outcome) };
  }
  const card = (name: string) => document.querySelector(`[data-task="${name}"]`) as HTMLElement;
  const edit = async (name: string) => {
    fireEvent.click(card(name).querySelector('[data-action="edit"]') as HTMLElement);
    await settle();
  };

  beforeEach(() => {
    answer({
      list_tasks: [summary('a'), summary('b')],
      get_script: ({ name }: Record<string, unknown>) => `-- ${name}`,
    });
  });

  it.each([
    {
      what: 'a script load',
      command: 'get_script',
      later: ({ name }: Record<string, unknown>) => `-- ${name}`,
      askInA: async () => {},
      reply: { value: '-- stale a' },
    },
    {
      what: 'a failed Validate',
      command: 'save_script',
      later: () => null,
      askInA: async () => {
        await edit('a');
        await click('Validate');
      },
      reply: { error: CHECK_FAIL },
    },
    {
      what: 'an Apply',
      command: 'save_script',
      later: () => null,
      askInA: async () => {
        answer({ ai_generate_script: '-- preview of a' });
        await edit('a');
        await generate();
        await click('Apply');
      },
      reply: { value: null },
    },
  ])('$what asked in one editor leaves the next one alone', async ({ command, later, askInA, reply }) => {
    const held = holdFirst(later);
    answer({ [command]: held.handler });
    await renderApp('en');
    if (command === 'get_script') await edit('a');
    else await askInA();
    await edit('b');
    expect(area('script').value).toBe('-- b');

    held.release(reply);
    await settle();
    expect(card('b').querySelector('.editor')).not.toBeNull();
    expect(card('a').querySelector('.editor')).toBeNull();
    expect(area('script').value).toBe('-- b');
    expect(errorLine()).toBe('');
  });

  it('reports a save that succeeds after its editor moved on, without touching the next one', async () => {
    const held = holdFirst(() => null);
    answer({ save_script: held.handler, ai_generate_script: '-- preview of a' });
    await renderApp('en');
    await edit('a');
    await generate();
    await click('Apply');
    await edit('b');
    await click('AI Generate');
    held.release({ value: null });
    await settle();
    expect(screen.getByText('Applied — generated script saved and validated')).toBeTruthy();
    expect(document.querySelector('.ai-panel')).not.toBeNull();
    expect(area('script').value).toBe('-- b');
  });

  it('does not carry a running generation into the next editor', async () => {
    const held = holdFirst(() => '-- preview of b');
    answer({ ai_generate_script: held.handler });
    await renderApp('en');
    await edit('a');
    await generate();
    expect(screen.getByRole('button', { name: 'Generating…' })).toBeTruthy();
    await edit('b');
    await generate();
    expect(area('preview').value).toBe('-- preview of b');
    held.release({ value: '-- preview of a' });
    await settle();
    expect(area('preview').value).toBe('-- preview of b');
    expect(screen.getByRole('button', { name: 'Generate' })).toBeTruthy();
  });
});
