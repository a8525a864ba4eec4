import { useId } from 'react';
import { LANGS, LANG_CODES, pick } from './langs';
import { SegmentedControl } from './SegmentedControl';
import { SettingRow } from './SettingRow';

const LABELS: Record<string, [string, string, string, string, string]> = {
  en: ['Theme', 'Language', 'System', 'Light', 'Dark'],
  zh: ['主题', '语言', '跟随系统', '浅色', '深色'],
  de: ['Erscheinungsbild', 'Sprache', 'System', 'Hell', 'Dunkel'],
  ja: ['テーマ', '言語', 'システムに従う', 'ライト', 'ダーク'],
  es: ['Tema', 'Idioma', 'Sistema', 'Claro', 'Oscuro'],
};

export function GeneralSettings(props: {
  lang: string;
  onLang: (code: string) => void;
  theme: string;
  onTheme: (pref: string) => void;
  disabled?: boolean;
  langs?: readonly string[];
}) {
  const [theme, language, system, light, dark] = pick(LABELS, props.lang);
  const selectId = useId();
  const wanted = props.langs ?? LANG_CODES;
  return (
    <div className="mwk-general">
      <SettingRow label={theme}>
        <SegmentedControl
          ariaLabel={theme}
          value={props.theme}
          disabled={props.disabled}
          options={[
            { value: 'system', label: system },
            { value: 'light', label: light },
            { value: 'dark', label: dark },
          ]}
          onChange={props.onTheme}
        />
      </SettingRow>
      <SettingRow label={language} htmlFor={selectId}>
        <select
          id={selectId}
          className="mwk-select"
          value={props.lang}
          disabled={props.disabled}
          onChange={(e) => props.onLang(e.target.value)}
        >
          {LANGS.filter((l) => wanted.includes(l.code)).map((l) => (
            <option key={l.code} value={l.code}>
              {l.native}
            </option>
          ))}
        </select>
      </SettingRow>
    </div>
  );
}
