// Local storage that may be missing, full or refused (privacy mode): reads fall back to null and
// writes are dropped, so a preference never stops the page.
export type KvStorage = Pick<Storage, 'getItem' | 'setItem'> & Partial<Pick<Storage, 'removeItem'>>;

export function defaultStorage(): KvStorage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function readKey(storage: KvStorage | null, key: string): string | null {
  try {
    return storage ? storage.getItem(key) : null;
  } catch {
    return null;
  }
}

export function writeKey(storage: KvStorage | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    /* quota or privacy mode: the choice lasts for this page only */
  }
}
