import { pick } from './langs';

const LABELS: Record<string, [string, string, string, string]> = {
  en: ['Minimize', 'Maximize', 'Restore', 'Close'],
  zh: ['最小化', '最大化', '还原', '关闭'],
  de: ['Minimieren', 'Maximieren', 'Wiederherstellen', 'Schließen'],
  ja: ['最小化', '最大化', '元に戻す', '閉じる'],
  es: ['Minimizar', 'Maximizar', 'Restaurar', 'Cerrar'],
};

export function isMacOS(nav: { userAgent?: string; maxTouchPoints?: number } | undefined = globalThis.navigator) {
  return !!nav?.userAgent?.includes('Macintosh') && (nav.maxTouchPoints ?? 0) < 2;
}

function Icon({ d }: { d: string }) {
  return (
    <svg width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.2">
      <path d={d} />
    </svg>
  );
}

// The title bar of a frameless window. The header and its title are the shell's drag region
// (attribute data-mwk-drag-region); the buttons are not.
export function WinHeader(props: {
  title: string;
  lang?: string;
  onMinimize: () => void;
  onMaximize?: () => void;
  maximized?: boolean;
  onClose: () => void;
}) {
  const [minimize, maximize, restore, close] = pick(LABELS, props.lang ?? 'zh');
  const mac = isMacOS();
  const maxLabel = props.maximized ? restore : maximize;
  return (
    <header className="mwk-winheader" data-mwk-drag-region="" data-macos={mac ? 'true' : undefined}>
      <span className="mwk-winheader-title" data-mwk-drag-region="">
        {props.title}
      </span>
      {!mac && (
        <div className="mwk-winheader-buttons">
          <button type="button" className="mwk-winbtn" title={minimize} aria-label={minimize} onClick={props.onMinimize}>
            <Icon d="M3 7h8" />
          </button>
          {props.onMaximize && (
            <button type="button" className="mwk-winbtn" title={maxLabel} aria-label={maxLabel} onClick={props.onMaximize}>
              <Icon d={props.maximized ? 'M3 5h6v6H3zM5 5V3h6v6H9' : 'M3 3h8v8H3z'} />
            </button>
          )}
          <button
            type="button"
            className="mwk-winbtn mwk-winbtn-close"
            title={close}
            aria-label={close}
            onClick={props.onClose}
          >
            <Icon d="M3.5 3.5l7 7M10.5 3.5l-7 7" />
          </button>
        </div>
      )}
    </header>
  );
}
