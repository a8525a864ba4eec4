// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { calls, resetShell } from './testing/fakeShell';
import { TrayPage } from './trayMenu';

vi.mock('./shell', () => import('./testing/fakeShell'));

beforeEach(resetShell);
afterEach(cleanup);

const labels = () => screen.getAllByRole('menuitem').map((item) => item.textContent);
const applyState = (paused: boolean, zh: boolean) =>
  act(() => (window as { __applyState?: (p: boolean, z: boolean) => void }).__applyState?.(paused, zh));

test('the menu is the kit component with the state the shell applies', () => {
  render(<TrayPage initialZh={false} />);
  const menu = screen.getByRole('menu', { name: 'Tray menu' });
  expect(menu.classList.contains('mwk-traymenu')).toBe(true);
  expect(labels()).toEqual(['Pause watching', 'Preferences...', 'Quit']);
  expect(menu.querySelectorAll('.mwk-traymenu-sep')).toHaveLength(2);

  applyState(true, true);
  expect(screen.getByRole('menu', { name: '菜单' })).toBe(menu);
  expect(labels()).toEqual(['恢复监控', '首选项...', '退出']);
});

test('choosing Quit sends only its action', async () => {
  render(<TrayPage initialZh={false} />);
  fireEvent.click(screen.getByText('Quit'));
  await act(async () => {});
  expect(calls).toEqual([{ cmd: 'tray_menu_action', args: { action: 'quit' } }]);
});

test('the shell finds no state hook once the menu is gone', () => {
  const { unmount } = render(<TrayPage initialZh={false} />);
  expect(typeof (window as { __applyState?: unknown }).__applyState).toBe('function');
  unmount();
  expect((window as { __applyState?: unknown }).__applyState).toBeUndefined();
});
