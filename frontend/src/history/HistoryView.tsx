import { useVirtualizer } from '@tanstack/react-virtual';
import { useMemo, useRef, useState, type RefObject } from 'react';
import { Name, showControls } from '../bidi';
import type { Frame } from '../frame';
import { Modal } from '../Modal';
import { convertFileSrc, invoke } from '../shell';
import type { HistoryEntry } from '../types';
import { fileName, kb, savedText, timeFormat, timeText } from './format';

// What the back end lists when no number of rows is sent.
const DEFAULT_ROWS = 50;
// Every row is one line high (cells do not wrap): 18 px of text, 2 × 6 px padding, 1 px border.
const ROW_HEIGHT = 31;
// Rows kept ready beyond each edge of the box, so that a quick scroll shows no gap.
const OVERSCAN = 12;

export function useHistoryModel(frame: Frame) {
  const [rows, setRows] = useState<HistoryEntry[]>([]);
  const [limit, setLimit] = useState(DEFAULT_ROWS);
  // The Rows field's own text: an emptied field stays empty while the user types.
  const [limitText, setLimitText] = useState(String(DEFAULT_ROWS));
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
    limitText,
    editLimit: (text: string) => {
      setLimitText(text);
      setLimit(text === '' ? 0 : Number(text));
    },
    // A field left without a number lists the back end's default, and then says so.
    leaveLimit: () => {
      void load();
      if (current.current.limit > 0) return;
      setLimit(DEFAULT_ROWS);
      setLimitText(String(DEFAULT_ROWS));
    },
    taskFilter,
    chooseTask: (name: string) => {
      setTaskFilter(name);
      void load({ taskFilter: name });
    },
    compared,
    openCompare: (row: HistoryEntry, opener?: Element) => {
      frame.modalOpened(opener);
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
          <div className="hint path">
            <Name text={path} />
          </div>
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
            <Name text={row.task} /> · <Name text={fileName(row.src)} />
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

const COLUMNS = ['time', 'task', 'src', 'result', 'kbIn', 'kbOut', 'saved', 'status'] as const;

// Only the rows in view (and a few beyond) are in the page; two spacer rows stand for the rest,
// so that the box scrolls as if all were there.
function HistoryRows({ frame, model, box }: { frame: Frame; model: HistoryModel; box: RefObject<HTMLDivElement | null> }) {
  const { lang } = frame;
  const format = useMemo(() => timeFormat(lang), [lang]);
  const virtualizer = useVirtualizer({
    count: model.rows.length,
    getScrollElement: () => box.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: OVERSCAN,
  });
  const items = virtualizer.getVirtualItems();
  const before = items.length > 0 ? items[0].start : 0;
  const after = items.length > 0 ? virtualizer.getTotalSize() - items[items.length - 1].end : 0;
  const spacer = (height: number, key: string) =>
    height > 0 && (
      <tr key={key} className="spacer" aria-hidden="true">
        <td colSpan={8} style={{ height }} />
      </tr>
    );
  return (
    <>
      {spacer(before, 'before')}
      {items.map(({ index }) => {
        const row = model.rows[index];
        const src = showControls(row.src);
        return (
          <tr
            key={index}
            className="history-row"
            title={src}
            tabIndex={0}
            onClick={(e) => model.openCompare(row, e.currentTarget)}
            onKeyDown={(e) => {
              if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
              e.preventDefault();
              model.openCompare(row, e.currentTarget);
            }}
          >
            <td>{timeText(row.ts, format)}</td>
            <td>
              <Name text={row.task} />
            </td>
            <td title={src}>
              <Name text={fileName(row.src)} />
            </td>
            <td title={showControls(row.result)}>
              <Name text={fileName(row.result)} />
            </td>
            <td>{kb(row.orig_bytes)}</td>
            <td>{kb(row.result_bytes)}</td>
            <td className="saved">{savedText(row.orig_bytes, row.result_bytes)}</td>
            <td className={`status status-${row.status}`} title={row.error}>
              {row.status}
            </td>
          </tr>
        );
      })}
      {spacer(after, 'after')}
    </>
  );
}

export function HistoryView({ frame, model }: { frame: Frame; model: HistoryModel }) {
  const { t } = frame;
  const box = useRef<HTMLDivElement>(null);
  return (
    <section className="view history-view">
      <div className="toolbar">
        <label className="inline">
          <span>{t('hist.task')}</span>
          <select name="task" className="task-filter" value={model.taskFilter} onChange={(e) => model.chooseTask(e.target.value)}>
            <option value="">{t('hist.all')}</option>
            {frame.tasks.map((task) => (
              <option key={task.name} value={task.name}>
                {showControls(task.name)}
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
            value={model.limitText}
            onChange={(e) => model.editLimit(e.target.value)}
            onBlur={model.leaveLimit}
          />
        </label>
        <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={() => void model.load()}>
          {t('hist.refresh')}
        </button>
      </div>
      <div className="table-box" ref={box}>
        <table className="history">
          <colgroup>
            {COLUMNS.map((k) => (
              <col key={k} className={`col-${k}`} />
            ))}
          </colgroup>
          <thead>
            <tr>
              {COLUMNS.map((k) => (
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
              <HistoryRows frame={frame} model={model} box={box} />
            )}
          </tbody>
        </table>
      </div>
      {model.compared && <Compare frame={frame} model={model} row={model.compared} />}
    </section>
  );
}
