import { useRef, useState } from 'react';
import type { Frame } from '../frame';
import { invoke } from '../shell';
import { errText } from '../types';
import { showControls } from '../bidi';

// Fixed texts of the back end's generation command.
const REJECTED_PREFIX = '生成内容未通过校验: ';
const SEPARATOR = '\n---生成内容---\n';
const NEEDS_KEY = '请先在设置中配置';

// The clipboard item is built from a promise started inside the click: the web view refuses a
// clipboard write that only starts after an awaited command reply.
async function copyFrom(text: Promise<string>): Promise<void> {
  const clip = globalThis.navigator?.clipboard;
  if (!clip) throw new Error('clipboard unavailable');
  const Item = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem;
  if (Item && typeof clip.write === 'function') {
    const blob = text.then((s) => new Blob([s], { type: 'text/plain' }));
    await Promise.all([text, clip.write([new Item({ 'text/plain': blob })])]);
    return;
  }
  await clip.writeText(await text);
}

export function useEditorModel(frame: Frame) {
  const { t, tr, showToast } = frame;
  const [task, setTask] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [aiOpen, setAiOpen] = useState(false);
  const [request, setRequest] = useState('');
  const [preview, setPreview] = useState<string | null>(null);
  const [dryLines, setDryLines] = useState<string[]>([]);
  // Every opening and closing starts a new session. A reply touches the editor only while the
  // session it was asked for is still the current one, so a late reply never lands in an editor
  // that was closed or moved to another task (nor in the same task's editor opened again).
  const session = useRef(0);
  const [current, setCurrent] = useState(0);
  // A script load asked for later, or a close, supersedes an outstanding load.
  const loading = useRef(0);
  // The busy flags hold the session whose call is under way, so that they do not carry over.
  const busy = useRef<{ generating: number | null; dryRunning: number | null }>({ generating: null, dryRunning: null });
  const [generatingIn, setGeneratingIn] = useState<number | null>(null);
  const [dryRunningIn, setDryRunningIn] = useState<number | null>(null);
  const generating = generatingIn === current;
  const dryRunning = dryRunningIn === current;

  const newSession = () => {
    session.current++;
    setCurrent(session.current);
  };

  const resetAi = () => {
    setAiOpen(false);
    setRequest('');
    setPreview(null);
    setDryLines([]);
  };

  const open = async (name: string) => {
    const mine = ++loading.current;
    let source: string;
    try {
      source = await invoke<string>('get_script', { name });
    } catch (e) {
      if (mine === loading.current) showToast('error', t('script.loadFail', { err: tr(e) }));
      return;
    }
    if (mine !== loading.current) return;
    newSession();
    setText(source);
    setTask(name);
    setError('');
    resetAi();
  };

  const close = () => {
    loading.current++;
    newSession();
    setTask(null);
    setText('');
    setError('');
    resetAi();
  };

  // A save that succeeds after its editor is gone is still reported: the script was written.
  const validate = async () => {
    if (task === null) return;
    const mine = session.current;
    try {
      await invoke('save_script', { name: task, source: text });
    } catch (e) {
      if (mine === session.current) setError(tr(e));
      return;
    }
    if (mine === session.current) setError('');
    showToast('ok', t('task.saved', { name: task }));
    await frame.refreshTasks();
  };

  const copyPrompt = async () => {
    if (task === null) return;
    try {
      await copyFrom(invoke<string>('get_ai_prompt', { name: task }));
      showToast('ok', t('prompt.copied'));
    } catch (e) {
      showToast('error', t('prompt.copyFail', { err: tr(e) }));
    }
  };

  const generate = async () => {
    const mine = session.current;
    if (task === null || !request.trim() || busy.current.generating === mine) return;
    busy.current.generating = mine;
    setGeneratingIn(mine);
    try {
      const script = await invoke<string>('ai_generate_script', { name: task, request });
      if (mine === session.current) {
        setDryLines([]);
        setError('');
        setPreview(script);
      }
    } catch (e) {
      const message = errText(e);
      if (message.includes(NEEDS_KEY)) {
        frame.setBanner({
          id: 'aikey',
          textKey: 'ai.needKey',
          action: { labelKey: 'ai.goSettings', run: () => frame.openSettings('ai') },
        });
      } else if (message.includes(SEPARATOR)) {
        if (mine === session.current) {
          const at = message.indexOf(SEPARATOR);
          let reason = message.slice(0, at);
          if (reason.startsWith(REJECTED_PREFIX)) reason = reason.slice(REJECTED_PREFIX.length);
          setDryLines([]);
          setPreview(message.slice(at + SEPARATOR.length));
          setError(t('ai.invalidTitle', { err: tr(reason) }) + t('ai.invalidTail'));
        }
      } else {
        showToast('error', t('ai.genFail', { err: tr(message) }));
      }
    } finally {
      if (busy.current.generating === mine) busy.current.generating = null;
      setGeneratingIn((s) => (s === mine ? null : s));
    }
  };

  const dryRun = async () => {
    const mine = session.current;
    if (task === null || preview === null || busy.current.dryRunning === mine) return;
    busy.current.dryRunning = mine;
    setDryRunningIn(mine);
    try {
      const lines = await invoke<string[]>('dry_run_script', { name: task, source: preview });
      if (mine === session.current) {
        setDryLines(lines);
        setError('');
      }
    } catch (e) {
      if (mine === session.current) setError(tr(e));
    } finally {
      if (busy.current.dryRunning === mine) busy.current.dryRunning = null;
      setDryRunningIn((s) => (s === mine ? null : s));
    }
  };

  const apply = async () => {
    if (task === null || preview === null) return;
    const mine = session.current;
    const source = preview;
    try {
      await invoke('save_script', { name: task, source });
    } catch (e) {
      if (mine === session.current) setError(tr(e));
      return;
    }
    if (mine === session.current) {
      setText(source);
      resetAi();
      setError('');
    }
    showToast('ok', t('ai.applied'));
    await frame.refreshTasks();
  };

  return {
    task,
    text,
    setText,
    error,
    aiOpen,
    toggleAi: () => setAiOpen((o) => !o),
    request,
    setRequest,
    generating,
    preview,
    setPreview,
    dryRunning,
    dryLines,
    open,
    close,
    validate,
    copyPrompt,
    generate,
    dryRun,
    apply,
    discard: resetAi,
  };
}

export type EditorModel = ReturnType<typeof useEditorModel>;

export function ScriptEditor({ frame, model }: { frame: Frame; model: EditorModel }) {
  const { t } = frame;
  return (
    <div className="editor">
      <textarea
        className="code editor-text"
        name="script"
        rows={20}
        spellCheck={false}
        value={model.text}
        onChange={(e) => model.setText(e.target.value)}
      />
      {model.error && <div className="error-line editor-error">{model.error}</div>}
      <div className="row">
        <button
          type="button"
          className={`mwk-btn ${model.aiOpen ? 'mwk-btn-secondary' : 'mwk-btn-primary'}`}
          onClick={() => void model.validate()}
        >
          {t('editor.validate')}
        </button>
        <button type="button" className="mwk-btn mwk-btn-secondary" onClick={() => void model.copyPrompt()}>
          {t('editor.copyPrompt')}
        </button>
        <button
          type="button"
          className={`mwk-btn mwk-btn-secondary${model.aiOpen ? ' active' : ''}`}
          aria-pressed={model.aiOpen}
          onClick={model.toggleAi}
        >
          {t('editor.aiBtn')}
        </button>
        <span className="hint grow">{t('editor.hint')}</span>
        <button type="button" className="mwk-btn mwk-btn-ghost" onClick={model.close}>
          {t('editor.close')}
        </button>
      </div>
      {model.aiOpen && (
        <div className="ai-panel">
          <div className="label-row">
            <span className="label">{t('ai.needTitle')}</span>
            <span className="hint">{t('ai.needHint')}</span>
          </div>
          <textarea
            name="request"
            rows={3}
            placeholder={t('ai.needPh')}
            value={model.request}
            onChange={(e) => model.setRequest(e.target.value)}
          />
          <div className="row">
            <button
              type="button"
              className={`mwk-btn ${model.preview === null ? 'mwk-btn-primary' : 'mwk-btn-secondary'}`}
              disabled={model.generating || !model.request.trim()}
              onClick={() => void model.generate()}
            >
              {model.generating ? t('ai.generating') : t('ai.generate')}
            </button>
            <span className="hint">{t('ai.previewHint')}</span>
          </div>
          {model.preview !== null && (
            <>
              <div className="label">{t('ai.previewTitle')}</div>
              <textarea
                className="code"
                name="preview"
                rows={14}
                spellCheck={false}
                value={model.preview}
                onChange={(e) => model.setPreview(e.target.value)}
              />
              <div className="row">
                <button
                  type="button"
                  className="mwk-btn mwk-btn-secondary"
                  disabled={model.dryRunning}
                  onClick={() => void model.dryRun()}
                >
                  {model.dryRunning ? t('ai.dryRunning') : t('ai.dryRun')}
                </button>
                <button type="button" className="mwk-btn mwk-btn-primary" onClick={() => void model.apply()}>
                  {t('ai.apply')}
                </button>
                <button type="button" className="mwk-btn mwk-btn-ghost" onClick={model.discard}>
                  {t('ai.discard')}
                </button>
                <span className="hint">{t('ai.dryHint')}</span>
              </div>
            </>
          )}
          {model.dryLines.length > 0 && (
            <>
              <div className="label">{t('ai.dryTitle')}</div>
              <ul className="dry-lines">
                {model.dryLines.map((line, i) => (
                  <li key={i}>{showControls(frame.trLine(line))}</li>
                ))}
              </ul>
            </>
          )}
        </div>
      )}
    </div>
  );
}
