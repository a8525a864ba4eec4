import { isLangCode, type LangStore } from '../ui-kit';
import type { KvStorage } from '../ui-kit/storage';

export const LANG_KEY = 'birchrun.lang';
export const THEME_KEY = 'birchrun.theme';

// Until the user picks a language in Settings, the interface follows the system's. The code is
// set through the store (which stores it) and then removed again, so that it still counts as
// not chosen and the next start asks the system anew.
export async function followSystemLang(
  store: LangStore,
  storage: KvStorage | null,
  askSystem: () => Promise<unknown>,
): Promise<void> {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(LANG_KEY) ?? null;
  } catch {
    stored = null;
  }
  if (isLangCode(stored)) return;
  let reply: unknown;
  try {
    reply = await askSystem();
  } catch {
    return;
  }
  if (!isLangCode(reply)) return;
  store.setLang(reply);
  try {
    storage?.removeItem?.(LANG_KEY);
  } catch {
    /* nothing stored, nothing to undo */
  }
}
