// The interface languages of the whole front end, in the order language lists show them.
export const LANGS = [
  { code: 'zh', native: '中文' },
  { code: 'en', native: 'English' },
  { code: 'de', native: 'Deutsch' },
  { code: 'ja', native: '日本語' },
  { code: 'es', native: 'Español' },
] as const;

export type LangCode = (typeof LANGS)[number]['code'];

export const LANG_CODES: readonly LangCode[] = LANGS.map((l) => l.code);

export function isLangCode(v: unknown): v is LangCode {
  return typeof v === 'string' && (LANG_CODES as readonly string[]).includes(v);
}

// Picks a component's own text for a language, English for any code it does not know.
export function pick<T>(table: Record<string, T>, lang: string): T {
  return table[lang] ?? table.en;
}
