// The menu-bar pop-up: three items on a transparent page. The shell shows the window at the
// cursor, asks for the height through `__zuTrayFit` (each report is also its sign of life) and
// passes the paused flag and the language through `__applyState`.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { prefersDarkTheme, TrayMenu, type TrayMenuItem } from '../ui-kit';
import { currentWindow, invoke } from './shell';

export function trayItems(paused: boolean, zh: boolean): TrayMenuItem[] {
  const pause = zh ? (paused ? '恢复监控' : '暂停监控') : paused ? 'Resume watching' : 'Pause watching';
  return [
    { action: 'pause', label: pause },
    { sep: true },
    { action: 'prefs', label: zh ? '首选项...' : 'Preferences...' },
    { sep: true },
    { action: 'quit', label: zh ? '退出' : 'Quit' },
  ];
}

// Height to report for content of the given (possibly fractional) height.
export function reportedHeight(contentHeight: number): number {
  return Math.ceil(contentHeight) + 2;
}

export type ThemePreference = 'light' | 'dark' | 'system';

export function readThemePreference(read: () => string | null): ThemePreference {
  try {
    const value = read();
    return value === 'light' || value === 'dark' || value === 'system' ? value : 'system';
  } catch {
    return 'system';
  }
}

export function startsChinese(language: string | undefined): boolean {
  return (language ?? '').toLowerCase().startsWith('zh');
}

type TrayWindow = Window & {
  __applyState?: (paused: boolean, zh: boolean) => void;
  __zuTrayFit?: () => void;
};

const ignore = () => {};

export function TrayPage({ initialZh }: { initialZh: boolean }) {
  const [state, setState] = useState({ paused: false, zh: initialZh });

  useEffect(() => {
    const w = window as TrayWindow;
    w.__applyState = (paused, zh) => setState({ paused: Boolean(paused), zh: Boolean(zh) });
    return () => {
      delete w.__applyState;
    };
  }, []);

  return (
    <TrayMenu
      items={trayItems(state.paused, state.zh)}
      lang={state.zh ? 'zh' : 'en'}
      onAction={(action) => void invoke('tray_menu_action', { action }).catch(ignore)}
    />
  );
}

// The same rule as the main window's theme store.
function applyTheme(preference: ThemePreference, darkQuery: MediaQueryList | null) {
  document.documentElement.classList.toggle('light', !prefersDarkTheme(preference, darkQuery?.matches ?? null));
}

function start(root: HTMLElement) {
  const preference = readThemePreference(() => window.localStorage.getItem('birchrun.theme'));
  const darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;
  applyTheme(preference, darkQuery);
  darkQuery?.addEventListener('change', () => applyTheme(preference, darkQuery));

  createRoot(root).render(
    <StrictMode>
      <TrayPage initialZh={startsChinese(navigator.language)} />
    </StrictMode>,
  );

  const fit = () => {
    try {
      const height = Math.max(root.scrollHeight, root.getBoundingClientRect().height);
      invoke('resize_tray_menu', { width: 210, height: reportedHeight(height) }).catch(ignore);
    } catch {
      // A failed measurement is left to the shell's watchdog.
    }
  };
  (window as TrayWindow).__zuTrayFit = fit;
  new ResizeObserver(fit).observe(root);

  let closing = false;
  const close = () => {
    if (closing) return;
    closing = true;
    root.classList.add('closing');
    setTimeout(() => {
      root.classList.remove('closing');
      closing = false;
      currentWindow.hide().catch(ignore);
    }, 100);
  };
  window.addEventListener('blur', close);
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') close();
  });

  currentWindow.hide().catch(ignore);
}

const root = typeof document === 'undefined' ? null : document.getElementById('tray-root');
if (root) start(root);
