import type { Frame } from './frame';

export function EngineBar(props: {
  frame: Frame;
  paused: boolean;
  onStart: () => void;
  onStop: () => void;
  onTogglePause: () => void;
}) {
  const { t, status } = props.frame;
  const engine = status?.engine;
  return (
    <div className="engine-bar">
      {engine === 'running' ? (
        <>
          <button type="button" className="mwk-btn mwk-btn-secondary" onClick={props.onTogglePause}>
            {t(props.paused ? 'ctrl.resume' : 'ctrl.pause')}
          </button>
          <button type="button" className="mwk-btn mwk-btn-secondary" onClick={props.onStop}>
            {t('ctrl.stop')}
          </button>
          {props.paused && <span className="hint">{t('state.paused')}</span>}
        </>
      ) : (
        <>
          <button
            type="button"
            className="mwk-btn mwk-btn-secondary"
            disabled={engine !== 'stopped'}
            onClick={props.onStart}
          >
            {t('ctrl.start')}
          </button>
          {engine === 'external' && <span className="hint">{t('state.externalHint')}</span>}
        </>
      )}
      <span className="engine-tasks">
        {t('header.tasks', {
          enabled: status ? status.tasks_enabled : '-',
          total: status ? status.tasks_total : '-',
        })}
      </span>
    </div>
  );
}
