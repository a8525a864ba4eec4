import { isLangCode, type LangStore } from '../ui-kit';
import type { KvStorage } from '../ui-kit/storage';

export const LANG_KEY = 'birchrun.lang';
export const THEME_KEY = 'birchrun.theme';

// Until the user picks a language in Settings, the interface follows the system's. The code is
// set through the store (which stores it) and then removed again, so that it still counts as
// not chosen and the next start asks the system anew.
//
// The user may pick a language while the system is being asked: the stored choice is read again
// once the reply is in, and it wins.
export async function followSystemLang(
  store: LangStore,
  storage: KvStorage | null,
  askSystem: () => Promise<unknown>,
): Promise<void> {
  if (userHasChosen(storage)) return;
  let reply: unknown;
  try {
    reply = await askSystem();
  } catch {
    return;
  }
  if (!isLangCode(reply) || userHasChosen(storage)) return;
  store.setLang(reply);
  try {
    storage?.removeItem?.(LANG_KEY);
  } catch {
    /* nothing stored, nothing to undo */
  }
}

function userHasChosen(storage: KvStorage | null): boolean {
  try {
    return isLangCode(storage?.getItem(LANG_KEY) ?? null);
  } catch {
    return false;
  }
}
