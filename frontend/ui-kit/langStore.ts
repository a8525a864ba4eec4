import { LANG_CODES, isLangCode, type LangCode } from './langs';
import { defaultStorage, readKey, writeKey, type KvStorage } from './storage';

export type Dict = Record<string, Record<string, string>>;
export type TextValues = Record<string, string | number>;

export interface LangStoreOptions {
  dict: Dict;
  storageKey?: string;
  storage?: KvStorage | null;
  navigator?: { language?: string } | null;
  defaultLang?: LangCode;
}

export interface LangStore {
  getLang(): LangCode;
  setLang(code: string): void;
  subscribe(listener: () => void): () => void;
  init(): void;
  t(key: string, values?: TextValues): string;
}

// Fills every "{name}" of each given value; placeholders without a value stay as they are.
export function fill(text: string, values?: TextValues): string {
  if (!values) return text;
  let out = text;
  for (const [name, value] of Object.entries(values)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

function langFromTag(tag: string): LangCode {
  const lower = tag.toLowerCase();
  if (lower.startsWith('zh')) return 'zh';
  const candidates = LANG_CODES.filter((c) => c !== 'zh' && c !== 'en' && lower.startsWith(c));
  candidates.sort((a, b) => b.length - a.length);
  return candidates[0] ?? 'en';
}

export function createLangStore(options: LangStoreOptions): LangStore {
  const key = options.storageKey ?? 'mwk.lang';
  const storage = 'storage' in options ? (options.storage ?? null) : defaultStorage();
  const nav = 'navigator' in options ? (options.navigator ?? null) : (globalThis.navigator ?? null);
  let lang: LangCode = options.defaultLang ?? 'zh';
  const listeners = new Set<() => void>();

  return {
    getLang: () => lang,
    setLang(code) {
      if (!isLangCode(code)) return;
      lang = code;
      listeners.forEach((l) => l());
      writeKey(storage, key, code);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    init() {
      const stored = readKey(storage, key);
      if (isLangCode(stored)) lang = stored;
      else if (nav?.language) lang = langFromTag(nav.language);
    },
    t(k, values) {
      const text = options.dict[lang]?.[k] ?? options.dict.en?.[k] ?? k;
      return fill(text, values);
    },
  };
}
