// A stand-in for the shell interface in view tests: commands answer from a table of handlers
// (a missing one fails like an unknown command) and every call is recorded.
import { vi } from 'vitest';

export type Handler = (args: Record<string, unknown>) => unknown;

export const calls: { cmd: string; args: Record<string, unknown> }[] = [];
export const handlers = new Map<string, Handler>();
const listeners = new Map<string, Set<(p: unknown) => void>>();

export function answer(table: Record<string, Handler | unknown>) {
  for (const [cmd, h] of Object.entries(table)) {
    handlers.set(cmd, typeof h === 'function' ? (h as Handler) : () => h);
  }
}

// A handler that fails with the given text.
export const fail = (text: string) => () => Promise.reject(text);

export function resetShell() {
  calls.length = 0;
  handlers.clear();
  listeners.clear();
}

export function sent(cmd: string) {
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args });
  const h = handlers.get(cmd);
  if (!h) throw `command ${cmd} not found`;
  return (await h(args)) as T;
}

export function listen<T>(event: string, h: (p: T) => void) {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(h as (p: unknown) => void);
  return () => set.delete(h as (p: unknown) => void);
}

export function deliverEvent(event: string, payload: unknown) {
  listeners.get(event)?.forEach((h) => h(payload));
}

const cmd = (name: string) => () => invoke<null>(name);
export const currentWindow = {
  minimize: cmd('plugin:window|minimize'),
  toggleMaximize: cmd('plugin:window|toggle_maximize'),
  close: cmd('plugin:window|close'),
  hide: cmd('plugin:window|hide'),
  startDragging: cmd('plugin:window|start_dragging'),
};
export const isMaximized = () => invoke<boolean>('plugin:window|is_maximized');
export const onWindowResized = () => () => {};
export const convertFileSrc = (path: string) => `asset://localhost/${encodeURIComponent(path)}`;
export const getVersion = () => invoke<string>('plugin:app|version');
export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });
export const pickFolder = (title?: string) => invoke<string | null>('plugin:dialog|open', { directory: true, title });
export const relaunch = vi.fn(async () => null);
export const checkUpdate = () => invoke<null>('plugin:updater|check');
export const downloadAndInstall = vi.fn(async () => null);
export const downloadAndInstallWithProgress = vi.fn(async () => {});
