import { useRef, useState } from 'react';
import type { Frame } from '../frame';
import { Modal } from '../Modal';
import { convertFileSrc, invoke } from '../shell';
import type { HistoryEntry } from '../types';
import { fileName, kb, savedText, timeText } from './format';

export function useHistoryModel(frame: Frame) {
  const [rows, setRows] = useState<HistoryEntry[]>([]);
  const [limit, setLimit] = useState(50);
  const [taskFilter, setTaskFilter] = useState('');
  const [compared, setCompared] = useState<HistoryEntry | null>(null);
  // Loads read the latest filter and limit, also right after they were set in the same event.
  const current = useRef({ limit, taskFilter });
  current.current = { limit, taskFilter };

  const load = async (override?: { taskFilter?: string }) => {
    const filter = (override?.taskFilter ?? current.current.taskFilter).trim();
    const n = current.current.limit;
    try {
      const reply = await invoke<HistoryEntry[]>('list_history', {
        limit: n > 0 ? n : null,
        task: filter === '' ? null : filter,
      });
      setRows(reply);
    } catch (e) {
      frame.showToast('error', frame.t('err.historyFail', { err: frame.tr(e) }));
    }
  };

  return {
    rows,
    limit,
    setLimit,
    taskFilter,
    chooseTask: (name: string) => {
      setTaskFilter(name);
      void load({ taskFilter: name });
    },
    compared,
    openCompare: (row: HistoryEntry) => {
      frame.modalOpened();
      setCompared(row);
    },
    closeCompare: () => {
      setCompared(null);
      frame.modalClosed();
    },
    load,
  };
}

export type HistoryModel = ReturnType<typeof useHistoryModel>;

function Side({ frame, label, path }: { frame: Frame; label: string; path: string }) {
  const [failed, setFailed] = useState(false);
  return (
    <div className="compare-cell">
      <div className="label">{label}</div>
      {path === '' ? (
        <div className="hint">{frame.t('hist.gone')}</div>
      ) : (
        <>
          {!failed && (
            <img className="compare-img" src={convertFileSrc(path)} alt={fileName(path)} onError={() => setFailed(true)} />
          )}
          <div className="hint path">{path}</div>
        </>
      )}
    </div>
  );
}

function Compare({ frame, model, row }: { frame: Frame; model: HistoryModel; row: HistoryEntry }) {
  const { t } = frame;
  return (
    <Modal label={t('hist.preview')} wide onClose={model.closeCompare}>
      <div className="modal-head">
        <div>
          <h3 className="modal-title">{t('hist.preview')}</h3>
          <div className="hint mono">
            {row.task} · {fileName(row.src)}
          </div>
        </div>
        <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={model.closeCompare}>
          {t('hist.close')}
        </button>
      </div>
      <div className="compare">
        <Side key={`a${row.src}`} frame={frame} label={t('hist.before')} path={row.src} />
        <Side key={`b${row.result}`} frame={frame} label={t('hist.after')} path={row.result} />
      </div>
      <div className="hint">
        {savedText(row.orig_bytes, row.result_bytes)} · {kb(row.orig_bytes)} → {kb(row.result_bytes)}
      </div>
    </Modal>
  );
}

export function HistoryView({ frame, model }: { frame: Frame; model: HistoryModel }) {
  const { t, lang } = frame;
  return (
    <section className="view history-view">
      <div className="toolbar">
        <label className="inline">
          <span>{t('hist.task')}</span>
          <select name="task" value={model.taskFilter} onChange={(e) => model.chooseTask(e.target.value)}>
            <option value="">{t('hist.all')}</option>
            {frame.tasks.map((task) => (
              <option key={task.name} value={task.name}>
                {task.name}
              </option>
            ))}
          </select>
        </label>
        <label className="inline">
          <span>{t('hist.rows')}</span>
          <input
            type="number"
            name="rows"
            className="rows-input"
            min={1}
            value={model.limit}
            onChange={(e) => model.setLimit(e.target.value === '' ? 0 : Number(e.target.value))}
            onBlur={() => void model.load()}
          />
        </label>
        <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={() => void model.load()}>
          {t('hist.refresh')}
        </button>
      </div>
      <div className="table-box">
        <table className="history">
          <thead>
            <tr>
              {['time', 'task', 'src', 'result', 'kbIn', 'kbOut', 'saved', 'status'].map((k) => (
                <th key={k}>{t(`hist.th.${k}`)}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {model.rows.length === 0 ? (
              <tr>
                <td colSpan={8} className="empty">
                  <span>{t('hist.empty')}</span>{' '}
                  <button
                    type="button"
                    className="mwk-btn mwk-btn-secondary mwk-btn-sm"
                    onClick={() => frame.goTab('tasks')}
                  >
                    {t('hist.goTasks')}
                  </button>
                </td>
              </tr>
            ) : (
              model.rows.map((row, i) => (
                <tr key={i} className="history-row" title={row.src} onClick={() => model.openCompare(row)}>
                  <td>{timeText(row.ts, lang)}</td>
                  <td>{row.task}</td>
                  <td title={row.src}>{fileName(row.src)}</td>
                  <td title={row.result}>{fileName(row.result)}</td>
                  <td>{kb(row.orig_bytes)}</td>
                  <td>{kb(row.result_bytes)}</td>
                  <td className="saved">{savedText(row.orig_bytes, row.result_bytes)}</td>
                  <td className={`status status-${row.status}`} title={row.error}>
                    {row.status}
                  </td>
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
      {model.compared && <Compare frame={frame} model={model} row={model.compared} />}
    </section>
  );
}
