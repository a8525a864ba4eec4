import { describe, expect, it, vi } from 'vitest';
import { createLangStore } from './langStore';
import { createThemeStore } from './themeStore';

function memory(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

const broken = {
  getItem: () => {
    throw new Error('denied');
  },
  setItem: () => {
    throw new Error('quota');
  },
};

const dict = {
  en: { greet: 'Hello {name}, {name}!', onlyEn: 'English only' },
  de: { greet: 'Hallo {name}, {name}!' },
};

describe('LangStore', () => {
  it('looks a key up in the current language, then English, then gives the key', () => {
    const store = createLangStore({ dict, storage: memory(), navigator: null, defaultLang: 'de' });
    expect(store.t('greet', { name: 'Ada' })).toBe('Hallo Ada, Ada!');
    expect(store.t('onlyEn')).toBe('English only');
    expect(store.t('nowhere')).toBe('nowhere');
  });

  it('leaves placeholders without a value untouched', () => {
    const store = createLangStore({ dict, storage: memory(), navigator: null, defaultLang: 'en' });
    expect(store.t('greet')).toBe('Hello {name}, {name}!');
    expect(store.t('greet', { other: 1 })).toBe('Hello {name}, {name}!');
  });

  it('ignores a code outside the language table and stores nothing', () => {
    const storage = memory();
    const store = createLangStore({ dict, storage, navigator: null, defaultLang: 'en' });
    const seen = vi.fn();
    store.subscribe(seen);
    store.setLang('fr');
    expect(store.getLang()).toBe('en');
    expect(storage.data.size).toBe(0);
    expect(seen).not.toHaveBeenCalled();
    store.setLang('ja');
    expect(storage.data.get('mwk.lang')).toBe('ja');
    expect(seen).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['es-MX', 'es'],
    ['zh-TW', 'zh'],
    ['pt-BR', 'en'],
    ['DE-at', 'de'],
    ['', 'zh'],
  ])('maps the navigator language %s to %s when nothing is stored', (language, expected) => {
    const store = createLangStore({ dict, storage: memory(), navigator: { language } });
    store.init();
    expect(store.getLang()).toBe(expected);
  });

  it('prefers a stored valid code, and ignores a stored invalid one', () => {
    const stored = createLangStore({ dict, storage: memory({ k: 'ja' }), storageKey: 'k', navigator: { language: 'de' } });
    stored.init();
    expect(stored.getLang()).toBe('ja');
    const invalid = createLangStore({ dict, storage: memory({ k: 'xx' }), storageKey: 'k', navigator: { language: 'de' } });
    invalid.init();
    expect(invalid.getLang()).toBe('de');
  });

  it('survives a storage that refuses every access', () => {
    const store = createLangStore({ dict, storage: broken, navigator: null, defaultLang: 'en' });
    store.init();
    store.setLang('de');
    expect(store.getLang()).toBe('de');
  });
});

function fakeMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, l: () => void) => void listeners.add(l),
    removeEventListener: (_: string, l: () => void) => void listeners.delete(l),
  };
  return {
    matchMedia: () => query,
    flip(next: boolean) {
      query.matches = next;
      listeners.forEach((l) => l());
    },
    listeners,
  };
}

function fakeDocument() {
  const classes = new Set<string>();
  return {
    documentElement: {
      classList: { toggle: (c: string, on: boolean) => (on ? classes.add(c) : classes.delete(c), on) },
    },
    light: () => classes.has('light'),
  };
}

describe('ThemeStore', () => {
  it('reads its stored preference, falling back to system for anything else', () => {
    for (const [stored, pref] of [
      ['dark', 'dark'],
      ['light', 'light'],
      ['purple', 'system'],
    ]) {
      const store = createThemeStore({ storage: memory({ t: stored }), storageKey: 't', matchMedia: null, document: null });
      expect(store.getPref()).toBe(pref);
    }
    expect(createThemeStore({ storage: broken, matchMedia: null, document: null }).getPref()).toBe('system');
  });

  it('ignores values other than the three preferences', () => {
    const storage = memory();
    const store = createThemeStore({ storage, matchMedia: null, document: null });
    store.setPref('blue');
    expect(store.getPref()).toBe('system');
    expect(storage.data.size).toBe(0);
  });

  it('follows the system only while the preference is system', () => {
    const media = fakeMedia(true);
    const doc = fakeDocument();
    const store = createThemeStore({ storage: memory(), matchMedia: media.matchMedia, document: doc as never });
    const seen = vi.fn();
    store.subscribe(seen);
    store.init();
    expect(doc.light()).toBe(false);
    media.flip(false);
    expect(doc.light()).toBe(true);
    expect(seen).toHaveBeenCalledTimes(1);

    store.setPref('light');
    seen.mockClear();
    media.flip(true);
    expect(doc.light()).toBe(true);
    expect(seen).not.toHaveBeenCalled();

    store.setPref('dark');
    expect(doc.light()).toBe(false);
  });

  it('listens once, however often init is called, and stops on request', () => {
    const media = fakeMedia(false);
    const store = createThemeStore({ storage: memory(), matchMedia: media.matchMedia, document: fakeDocument() as never });
    const stop = store.init();
    expect(store.init()).toBe(stop);
    expect(media.listeners.size).toBe(1);
    stop();
    expect(media.listeners.size).toBe(0);
  });

  it.each([
    ['no media query', null],
    [
      'a failing media query',
      () => {
        throw new Error('unsupported');
      },
    ],
  ])('counts system as light with %s', (_, matchMedia) => {
    const doc = fakeDocument();
    const store = createThemeStore({ storage: memory(), matchMedia: matchMedia as never, document: doc as never });
    expect(store.isDark()).toBe(false);
    store.init()();
    expect(doc.light()).toBe(true);
  });
});
