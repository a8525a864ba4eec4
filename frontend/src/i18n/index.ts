import type { Dict } from '../../ui-kit';
import { de } from './de';
import { en } from './en';
import { es } from './es';
import { ja } from './ja';
import { zh } from './zh';

type Nested = { [key: string]: string | Nested };

// "hist.th.time"-style keys; only text values remain.
export function flatten(tree: Nested, prefix = '', out: Record<string, string> = {}): Record<string, string> {
  for (const [k, v] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string') out[key] = v;
    else if (v && typeof v === 'object') flatten(v, key, out);
  }
  return out;
}

export const DICT: Dict = {
  zh: flatten(zh),
  en: flatten(en),
  de: flatten(de),
  ja: flatten(ja),
  es: flatten(es),
};
