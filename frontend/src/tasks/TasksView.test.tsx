// @vitest-environment jsdom
import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { afterOpening, pressTab } from '../../ui-kit/testing/pressTab';
import { isolated } from '../bidi';
import { answer, fail, resetShell, sent } from '../testing/fakeShell';
import { renderApp, settle } from '../testing/renderApp';

vi.mock('../shell', () => import('../testing/fakeShell'));

const task = (name: string, over: Record<string, unknown> = {}) => ({
  name,
  watch: `/in/${name}`,
  output: `/out/${name}`,
  enabled: true,
  recursive: false,
  script_status: 'ok',
  ...over,
});

const templates = [
  {
    id: 'webp-default',
    category: 'compress',
    category_name: '压缩转码',
    name: 'WebP 压缩 + 按月归档',
    description: '转 WebP',
    use_cases: ['聊天图片'],
    tags: ['WebP'],
  },
  {
    id: 'date-organize',
    category: 'organize',
    category_name: '整理归档',
    name: '仅归档',
    description: '按日期复制',
    use_cases: ['扫描件'],
    tags: ['归档'],
  },
];

beforeEach(() => {
  resetShell();
  answer({
    get_status: { engine: 'stopped', tasks_total: 0, tasks_enabled: 0, legacy_pending: false, legacy_count: 0 },
    list_tasks: [],
    'plugin:app|version': '0.9.7',
    'plugin:window|is_maximized': false,
    'plugin:updater|check': null,
    list_templates: templates,
  });
});
afterEach(cleanup);

const click = async (el: HTMLElement) => {
  fireEvent.click(el);
  await settle();
};
const modal = () => document.querySelector('.modal-box') as HTMLElement;
const input = (scope: HTMLElement, name: string) => scope.querySelector(`input[name="${name}"]`) as HTMLInputElement;
const type = (el: HTMLInputElement, value: string) => fireEvent.change(el, { target: { value } });

async function openBlankForm() {
  await renderApp();
  await click(screen.getByRole('button', { name: 'New Task' }));
  await click(within(modal()).getByRole('button', { name: 'Start blank' }));
  return document.querySelector('.blank-form') as HTMLElement;
}

describe('guide card', () => {
  it.each(['en', 'zh', 'de', 'ja', 'es'] as const)('numbers the steps by the list alone in %s', async (lang) => {
    const { langStore } = await renderApp(lang);
    const list = document.querySelector('.guide-card ol') as HTMLElement;
    const steps = [...list.querySelectorAll('li')].map((li) => li.textContent ?? '');
    expect(steps).toHaveLength(3);
    steps.forEach((step, i) => {
      const text = langStore.t(`guide.step${i + 1}`);
      expect(text.startsWith(`${i + 1}. `)).toBe(true);
      expect(step).toBe(text.slice(`${i + 1}. `.length));
    });
    expect(document.querySelector('.guide-card ul')).toBeNull();
  });
});

describe('blank task form', () => {
  it.each([
    [{ name: '', watch: '', output: '/o' }, 'Task name is required'],
    [{ name: 'pics', watch: '   ', output: '/o' }, 'Watch directory is required'],
    [{ name: 'pics', watch: '/w', output: '' }, 'Output directory is required'],
  ])('refuses %j with one error line and sends nothing', async (values, error) => {
    const form = await openBlankForm();
    for (const [k, v] of Object.entries(values)) type(input(form, k), v);
    await click(within(form).getByRole('button', { name: 'Create' }));
    expect(form.querySelector('.error-line')?.textContent).toBe(error);
    expect(sent('create_task')).toEqual([]);
  });

  it('sends trimmed values, closes and confirms', async () => {
    answer({ create_task: '/data/tasks/pics' });
    const form = await openBlankForm();
    type(input(form, 'name'), '  pics ');
    type(input(form, 'watch'), ' /w ');
    type(input(form, 'output'), '/o');
    await click(within(form).getByRole('button', { name: 'Create' }));
    expect(sent('create_task')).toEqual([{ name: 'pics', watch: '/w', output: '/o' }]);
    expect(document.querySelector('.blank-form')).toBeNull();
    expect(screen.getByText(`Task "${isolated('pics')}" created.`, { exact: false })).toBeTruthy();
  });

  it('keeps the form and its values on a create error, translated', async () => {
    answer({ create_task: fail('任务目录已存在: /data/tasks/pics') });
    const form = await openBlankForm();
    type(input(form, 'name'), 'pics');
    type(input(form, 'watch'), '/w');
    type(input(form, 'output'), '/o');
    await click(within(form).getByRole('button', { name: 'Create' }));
    expect(form.querySelector('.error-line')?.textContent).toBe(
      'Create failed: Task directory already exists: /data/tasks/pics',
    );
    expect(input(form, 'name').value).toBe('pics');
  });

  it('puts a browsed folder into its field and leaves it on cancel', async () => {
    const form = await openBlankForm();
    answer({ 'plugin:dialog|open': '/picked' });
    await click(within(form).getAllByRole('button', { name: 'Browse…' })[0]);
    expect(input(form, 'watch').value).toBe('/picked');
    expect(sent('plugin:dialog|open')[0]).toMatchObject({ directory: true, title: 'Choose a folder' });
    answer({ 'plugin:dialog|open': null });
    await click(within(form).getAllByRole('button', { name: 'Browse…' })[1]);
    expect(input(form, 'output').value).toBe('');
  });
});

describe('task cards', () => {
  it('disables Process Now on every card while one runs, naming only that one', async () => {
    let finish!: (n: number) => void;
    answer({ list_tasks: [task('a'), task('b')], run_task_now: () => new Promise((r) => (finish = r)) });
    await renderApp();
    const card = (n: string) => document.querySelector(`[data-task="${n}"]`) as HTMLElement;
    const run = (n: string) => card(n).querySelector('[data-action="run"]') as HTMLButtonElement;
    await click(run('a'));
    expect([run('a').textContent, run('b').textContent]).toEqual(['Processing…', 'Process Now']);
    expect([run('a').disabled, run('b').disabled]).toEqual([true, true]);
    finish(0);
    await settle();
    expect(screen.getByText(`Task "${isolated('a')}": processed 0 file(s)`)).toBeTruthy();
    expect(run('b').disabled).toBe(false);
    expect(sent('run_task_now')).toEqual([{ name: 'a' }]);
  });

  it('sends the negated switch value and shows the list as fetched again', async () => {
    answer({ list_tasks: [task('a', { enabled: true })], set_task_enabled: fail('disk full') });
    await renderApp();
    const toggle = document.querySelector('input[name="enabled"]') as HTMLInputElement;
    await click(toggle);
    expect(sent('set_task_enabled')).toEqual([{ name: 'a', enabled: false }]);
    expect(screen.getByText('Toggle failed: disk full')).toBeTruthy();
    expect(toggle.checked).toBe(true);
    expect(sent('list_tasks')).toHaveLength(2);
  });

  it('shows a script error as the back end gave it, in every language', async () => {
    answer({ list_tasks: [task('a', { script_status: '脚本校验失败: no on_file' })] });
    await renderApp('de');
    expect(document.querySelector('.task-script-error')?.textContent).toBe('Skriptfehler: 脚本校验失败: no on_file');
  });

  it('closes the open editor when its task is deleted', async () => {
    answer({ list_tasks: [task('a')], get_script: 'return 1', remove_task: null });
    await renderApp();
    await click(screen.getByRole('button', { name: 'Edit Script' }));
    expect(document.querySelector('.editor')).not.toBeNull();
    await click(screen.getByRole('button', { name: 'Delete' }));
    await click(within(document.querySelector('dialog') as HTMLElement).getByRole('button', { name: 'Delete' }));
    expect(document.querySelector('.editor')).toBeNull();
  });
});

describe('template picker', () => {
  it('groups templates by category in English texts for a German interface', async () => {
    await renderApp('de');
    await click(screen.getByRole('button', { name: 'Neue Aufgabe' }));
    const cats = [...modal().querySelectorAll('.category')].map((b) => b.textContent);
    expect(cats).toEqual(['Alle', 'Convert & compress', 'Organize']);
    expect(modal().textContent).toContain('WebP compress + monthly archive');
    await click(modal().querySelector('[data-category="organize"]') as HTMLElement);
    expect([...modal().querySelectorAll('[data-template]')].map((c) => c.getAttribute('data-template'))).toEqual([
      'date-organize',
    ]);
  });

  it('shows the back end texts in a Chinese interface', async () => {
    await renderApp('zh');
    await click(screen.getByRole('button', { name: '新建任务' }));
    expect(modal().textContent).toContain('WebP 压缩 + 按月归档');
    expect(modal().textContent).toContain('整理归档');
  });

  it('offers the blank task only under All when templates fail to load', async () => {
    answer({ list_templates: fail('boom') });
    await renderApp();
    await click(screen.getByRole('button', { name: 'New Task' }));
    expect(screen.getByText('Failed to load templates: boom')).toBeTruthy();
    expect(modal().textContent).toContain('Template loading failed');
    expect(modal().querySelector('.blank-card')).not.toBeNull();
  });

  it('proposes the template id as name and keeps the picker open on a create error', async () => {
    answer({ create_task_from_template: fail('任务目录已存在: /d/webp-default') });
    await renderApp('es');
    await click(screen.getByRole('button', { name: 'Nueva tarea' }));
    await click(within(modal().querySelector('[data-template="webp-default"]') as HTMLElement).getByRole('button'));
    expect(input(modal(), 'name').value).toBe('webp-default');
    type(input(modal(), 'watch'), '/w');
    type(input(modal(), 'output'), ' /o ');
    await click(within(modal()).getByRole('button', { name: 'Crear' }));
    expect(sent('create_task_from_template')).toEqual([
      { name: 'webp-default', watch: '/w', output: '/o', templateId: 'webp-default', lang: 'es' },
    ]);
    expect(modal().querySelector('.error-line')?.textContent).toBe(
      'Error al crear: Task directory already exists: /d/webp-default',
    );
  });

  it('closes on a click that starts and ends on the mask, not on a drag out of a field', async () => {
    await renderApp();
    await click(screen.getByRole('button', { name: 'New Task' }));
    await click(within(modal().querySelector('[data-template="webp-default"]') as HTMLElement).getByRole('button'));
    const mask = document.querySelector('.modal-mask') as HTMLElement;
    const name = input(modal(), 'name');

    // Pressed in the field, released on the mask: the browser clicks the mask.
    fireEvent.mouseDown(name);
    fireEvent.mouseUp(mask);
    await click(mask);
    expect(modal()).not.toBeNull();

    // Pressed on the mask, released in the box.
    fireEvent.mouseDown(mask);
    fireEvent.mouseUp(name);
    await click(modal());
    expect(modal()).not.toBeNull();

    fireEvent.mouseDown(mask);
    fireEvent.mouseUp(mask);
    await click(mask);
    expect(modal()).toBeNull();
  });

  it('keeps Tab inside, focuses the first field of the form, and gives the focus back on closing', async () => {
    // Cards with their own controls stand behind the mask.
    answer({ list_tasks: [task('a'), task('b')] });
    await renderApp();
    const opener = screen.getByRole('button', { name: 'New Task' });
    opener.focus();
    await click(opener);
    await afterOpening();
    const inside = () => modal().contains(document.activeElement);
    expect(inside()).toBe(true);
    for (const shift of [false, true]) {
      for (let i = 0; i < 40; i++) {
        pressTab(shift);
        expect(inside()).toBe(true);
      }
    }

    await click(within(modal().querySelector('[data-template="webp-default"]') as HTMLElement).getByRole('button'));
    await afterOpening();
    expect(document.activeElement).toBe(input(modal(), 'name'));
    for (let i = 0; i < 12; i++) {
      pressTab();
      expect(inside()).toBe(true);
    }

    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(modal()).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('closes on Escape, also from the template form, and forgets the chosen template', async () => {
    await renderApp();
    await click(screen.getByRole('button', { name: 'New Task' }));
    await click(within(modal().querySelector('[data-template="webp-default"]') as HTMLElement).getByRole('button'));
    fireEvent.keyDown(window, { key: 'Escape' });
    await settle();
    expect(modal()).toBeNull();
    await click(screen.getByRole('button', { name: 'New Task' }));
    expect(modal().querySelector('.template-grid')).not.toBeNull();
  });
});
