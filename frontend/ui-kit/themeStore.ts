import { defaultStorage, readKey, writeKey, type KvStorage } from './storage';

export type ThemePref = 'system' | 'light' | 'dark';
const PREFS: readonly string[] = ['system', 'light', 'dark'];
const DARK_QUERY = '(prefers-color-scheme: dark)';

type MediaQuery = {
  matches: boolean;
  addEventListener?(type: 'change', listener: () => void): void;
  removeEventListener?(type: 'change', listener: () => void): void;
};

// The one rule for every page: "system" follows the system's dark-mode answer, and a system
// that gives none (no media query, or one that fails) counts as light, the set a page without
// any theme would show.
export function prefersDarkTheme(pref: ThemePref, systemDark: boolean | null): boolean {
  if (pref === 'dark') return true;
  if (pref === 'light') return false;
  return systemDark === true;
}

export interface ThemeStoreOptions {
  storageKey?: string;
  storage?: KvStorage | null;
  matchMedia?: ((query: string) => MediaQuery) | null;
  document?: Pick<Document, 'documentElement'> | null;
}

export interface ThemeStore {
  getPref(): ThemePref;
  setPref(value: string): void;
  subscribe(listener: () => void): () => void;
  isDark(): boolean;
  apply(): void;
  init(): () => void;
}

export function createThemeStore(options: ThemeStoreOptions = {}): ThemeStore {
  const key = options.storageKey ?? 'mwk.theme';
  const storage = 'storage' in options ? (options.storage ?? null) : defaultStorage();
  const matchMedia =
    'matchMedia' in options
      ? (options.matchMedia ?? null)
      : typeof globalThis.matchMedia === 'function'
        ? (q: string) => globalThis.matchMedia(q)
        : null;
  const doc = 'document' in options ? (options.document ?? null) : (globalThis.document ?? null);

  const stored = readKey(storage, key);
  let pref: ThemePref = stored !== null && PREFS.includes(stored) ? (stored as ThemePref) : 'system';
  const listeners = new Set<() => void>();
  let stopListening: (() => void) | null = null;

  const notify = () => listeners.forEach((l) => l());

  const store: ThemeStore = {
    getPref: () => pref,
    setPref(value) {
      if (!PREFS.includes(value)) return;
      pref = value as ThemePref;
      notify();
      writeKey(storage, key, pref);
      store.apply();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    isDark() {
      let systemDark: boolean | null = null;
      try {
        systemDark = matchMedia ? matchMedia(DARK_QUERY).matches : null;
      } catch {
        systemDark = null;
      }
      return prefersDarkTheme(pref, systemDark);
    },
    apply() {
      doc?.documentElement.classList.toggle('light', !store.isDark());
    },
    init() {
      store.apply();
      if (stopListening) return stopListening;
      let query: MediaQuery | null = null;
      try {
        query = matchMedia ? matchMedia(DARK_QUERY) : null;
      } catch {
        query = null;
      }
      if (!query?.addEventListener) return () => {};
      const onChange = () => {
        if (pref !== 'system') return;
        store.apply();
        notify();
      };
      const q = query;
      q.addEventListener!('change', onChange);
      stopListening = () => {
        q.removeEventListener?.('change', onChange);
        stopListening = null;
      };
      return stopListening;
    },
  };
  return store;
}
