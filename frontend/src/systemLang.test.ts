import { describe, expect, it, vi } from 'vitest';
import { createLangStore } from '../ui-kit';
import { DICT } from './i18n';
import { LANG_KEY, followSystemLang } from './systemLang';
import { memoryStorage } from './testing/storage';

function start(stored: Record<string, string>) {
  const storage = memoryStorage(stored);
  const store = createLangStore({ dict: DICT, storageKey: LANG_KEY, storage, navigator: null, defaultLang: 'en' });
  store.init();
  return { storage, store };
}

describe('following the system language', () => {
  it('switches to the system language without keeping it as a choice', async () => {
    const { storage, store } = start({});
    expect(store.getLang()).toBe('en');
    await followSystemLang(store, storage, async () => 'de');
    expect(store.getLang()).toBe('de');
    expect(storage.data.has(LANG_KEY)).toBe(false);

    const next = start(Object.fromEntries(storage.data));
    expect(next.store.getLang()).toBe('en');
  });

  it('does not ask the system once the user has chosen', async () => {
    const { storage, store } = start({ [LANG_KEY]: 'ja' });
    const ask = vi.fn(async () => 'de');
    await followSystemLang(store, storage, ask);
    expect(ask).not.toHaveBeenCalled();
    expect(store.getLang()).toBe('ja');
  });

  it('keeps a language the user picks while the system is being asked', async () => {
    const { storage, store } = start({});
    let reply!: (code: string) => void;
    const following = followSystemLang(store, storage, () => new Promise((r) => (reply = r)));
    store.setLang('ja');
    reply('de');
    await following;
    expect(store.getLang()).toBe('ja');
    expect(storage.data.get(LANG_KEY)).toBe('ja');

    const next = start(Object.fromEntries(storage.data));
    expect(next.store.getLang()).toBe('ja');
  });

  it.each([
    ['an unknown code', async () => 'fr'],
    ['a failure', async () => Promise.reject('command get_system_lang not found')],
  ])('stays in English on %s', async (_, ask) => {
    const { storage, store } = start({});
    await followSystemLang(store, storage, ask);
    expect(store.getLang()).toBe('en');
  });
});
