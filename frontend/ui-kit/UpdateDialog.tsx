import { useRef } from 'react';
import { useModalDialog } from './dialog';
import { pick } from './langs';
import { fill } from './langStore';
import type { UpdateSnapshot } from './updateController';

type Texts = Record<'title' | 'later' | 'now' | 'downloading' | 'ready' | 'install' | 'failed' | 'retry', string>;

const TEXTS: Record<string, Texts> = {
  en: {
    title: 'New version {version}',
    later: 'Later',
    now: 'Update now',
    downloading: 'Downloading update… {percent}%',
    ready: 'Update downloaded and ready to install.',
    install: 'Install and Restart',
    failed: 'Update download failed.',
    retry: 'Retry',
  },
  zh: {
    title: '发现新版本 {version}',
    later: '稍后',
    now: '立即更新',
    downloading: '正在下载更新… {percent}%',
    ready: '更新已下载完成。',
    install: '立即安装并重启',
    failed: '更新下载失败。',
    retry: '重试',
  },
  de: {
    title: 'Neue Version {version}',
    later: 'Später',
    now: 'Jetzt aktualisieren',
    downloading: 'Update wird geladen… {percent}%',
    ready: 'Update geladen und bereit zur Installation.',
    install: 'Installieren und neu starten',
    failed: 'Update-Download fehlgeschlagen.',
    retry: 'Wiederholen',
  },
  ja: {
    title: '新しいバージョン {version}',
    later: '後で',
    now: '今すぐアップデート',
    downloading: 'アップデートをダウンロード中… {percent}%',
    ready: 'アップデートのダウンロードが完了しました。',
    install: 'インストールして再起動',
    failed: 'アップデートのダウンロードに失敗しました。',
    retry: '再試行',
  },
  es: {
    title: 'Nueva versión {version}',
    later: 'Más tarde',
    now: 'Actualizar ahora',
    downloading: 'Descargando actualización… {percent}%',
    ready: 'Actualización descargada y lista para instalar.',
    install: 'Instalar y reiniciar',
    failed: 'Error al descargar la actualización.',
    retry: 'Reintentar',
  },
};

export function UpdateDialog(props: {
  snapshot: UpdateSnapshot;
  lang?: string;
  onAccept: () => void;
  onDismiss: () => void;
  onRetry: () => void;
  onInstall: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  const { phase, version, notes, percent } = props.snapshot;
  const open = phase !== 'idle';
  useModalDialog(ref, open);
  if (!open) return null;
  const tx = pick(TEXTS, props.lang ?? 'zh');
  const escapable = phase === 'offered' || phase === 'error';
  const onEscape = (e: { preventDefault(): void }) => {
    e.preventDefault();
    if (escapable) props.onDismiss();
  };
  return (
    <dialog
      ref={ref}
      className="mwk-dialog mwk-update"
      onCancel={onEscape}
      onKeyDown={(e) => e.key === 'Escape' && onEscape(e)}
    >
      <h3 className="mwk-dialog-title">{fill(tx.title, { version: version ?? '' })}</h3>
      {phase === 'offered' && notes !== '' && <div className="mwk-update-notes">{notes}</div>}
      {(phase === 'downloading' || phase === 'ready') && (
        <progress className="mwk-update-bar" max={100} value={phase === 'ready' ? 100 : percent} />
      )}
      {phase === 'downloading' && <div className="mwk-update-status">{fill(tx.downloading, { percent })}</div>}
      {phase === 'ready' && <div className="mwk-update-status">{tx.ready}</div>}
      {phase === 'error' && <div className="mwk-update-status mwk-update-failed">{tx.failed}</div>}
      {phase !== 'downloading' && (
        <div className="mwk-dialog-actions">
          {phase === 'offered' && (
            <>
              <button type="button" className="mwk-btn mwk-btn-ghost" onClick={props.onDismiss}>
                {tx.later}
              </button>
              <button type="button" className="mwk-btn mwk-btn-primary" onClick={props.onAccept}>
                {tx.now}
              </button>
            </>
          )}
          {phase === 'ready' && (
            <button type="button" className="mwk-btn mwk-btn-primary" onClick={props.onInstall}>
              {tx.install}
            </button>
          )}
          {phase === 'error' && (
            <>
              <button type="button" className="mwk-btn mwk-btn-ghost" onClick={props.onDismiss}>
                {tx.later}
              </button>
              <button type="button" className="mwk-btn mwk-btn-primary" onClick={props.onRetry}>
                {tx.retry}
              </button>
            </>
          )}
        </div>
      )}
    </dialog>
  );
}
