import { pick } from './langs';

export type TrayMenuItem =
  | { sep: true }
  | { sep?: false; action: string; label: string; hint?: string; hotkey?: string; danger?: boolean };

const NAMES: Record<string, string> = { zh: '菜单', en: 'Tray menu', de: 'Menü', ja: 'メニュー', es: 'Menú' };

export function TrayMenu(props: {
  items: TrayMenuItem[];
  onAction: (action: string) => void;
  brand?: string;
  version?: string;
  lang?: string;
}) {
  return (
    <div className="mwk-traymenu" role="menu" aria-label={pick(NAMES, props.lang ?? 'zh')}>
      {props.brand && (
        <div className="mwk-traymenu-head">
          <span className="mwk-traymenu-mark" aria-hidden="true" />
          <span className="mwk-traymenu-brand">{props.brand}</span>
          {props.version && <span className="mwk-traymenu-version">{props.version}</span>}
        </div>
      )}
      {props.items.map((item, i) =>
        item.sep ? (
          <div key={`sep-${i}`} className="mwk-traymenu-sep" role="separator" />
        ) : (
          <div
            key={item.action}
            role="menuitem"
            tabIndex={-1}
            data-action={item.action}
            className={`mwk-traymenu-item${item.danger ? ' mwk-traymenu-danger' : ''}`}
            onClick={() => props.onAction(item.action)}
          >
            <span className="mwk-traymenu-label">{item.label}</span>
            {item.hint && <span className="mwk-traymenu-hint">{item.hint}</span>}
            {item.hotkey && <span className="mwk-traymenu-hotkey">{item.hotkey}</span>}
          </div>
        ),
      )}
    </div>
  );
}
