import { useRef, useState } from 'react';
import type { Frame } from '../frame';
import { isolated, Name, showControls } from '../bidi';
import { invoke, pickFolder } from '../shell';
import type { TaskSummary, TemplateInfo } from '../types';
import { FolderForm, type FolderFields } from './FolderForm';
import { ScriptEditor, useEditorModel } from './ScriptEditor';
import { TemplatePicker } from './TemplatePicker';

const EMPTY: FolderFields = { name: '', watch: '', output: '' };

// The key of the first missing field of a task form, checked on the trimmed values.
export function missingField(v: FolderFields): string | null {
  if (!v.name.trim()) return 'form.needName';
  if (!v.watch.trim()) return 'form.needWatch';
  if (!v.output.trim()) return 'form.needOutput';
  return null;
}

function trimmed(v: FolderFields): FolderFields {
  return { name: v.name.trim(), watch: v.watch.trim(), output: v.output.trim() };
}

export function useTasksModel(frame: Frame) {
  const { t, tr, showToast, refreshBoth } = frame;
  const [formShown, setFormShown] = useState(false);
  const [form, setForm] = useState<FolderFields>(EMPTY);
  const [formError, setFormError] = useState('');
  const [running, setRunning] = useState<string | null>(null);
  const runningRef = useRef<string | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [templates, setTemplates] = useState<TemplateInfo[]>([]);
  const [category, setCategory] = useState('all');
  const [tplForm, setTplForm] = useState<({ tpl: TemplateInfo } & FolderFields) | null>(null);
  const editor = useEditorModel(frame);

  const toggle = async (command: 'set_task_enabled' | 'set_task_recursive', args: Record<string, unknown>) => {
    try {
      await invoke(command, args);
    } catch (e) {
      showToast('error', t('task.toggleFail', { err: tr(e) }));
    }
    await refreshBoth();
  };

  const runNow = async (name: string) => {
    if (runningRef.current !== null) return;
    runningRef.current = name;
    setRunning(name);
    try {
      const n = await invoke<number>('run_task_now', { name });
      showToast('ok', t('task.runNowDone', { name: isolated(name), n }));
    } catch (e) {
      showToast('error', t('task.runNowFail', { name: isolated(name), err: tr(e) }));
    }
    runningRef.current = null;
    setRunning(null);
    await refreshBoth();
  };

  const remove = (name: string) =>
    frame.askConfirm(t('task.deleteConfirm', { name: isolated(name) }), async () => {
      try {
        await invoke('remove_task', { name });
        if (editor.task === name) editor.close();
      } catch (e) {
        showToast('error', t('task.deleteFail', { err: tr(e) }));
      }
      await refreshBoth();
    });

  const openBlankForm = () => {
    setForm(EMPTY);
    setFormError('');
    setFormShown(true);
  };

  const submitBlank = async () => {
    const missing = missingField(form);
    if (missing) return setFormError(t(missing));
    const v = trimmed(form);
    try {
      await invoke('create_task', { name: v.name, watch: v.watch, output: v.output });
    } catch (e) {
      return setFormError(t('task.createFail', { err: tr(e) }));
    }
    setFormShown(false);
    setFormError('');
    showToast('ok', t('task.created', { name: isolated(v.name) }));
    await refreshBoth();
  };

  const openPicker = async () => {
    frame.modalOpened();
    setTplForm(null);
    setCategory('all');
    setFormError('');
    setPickerOpen(true);
    try {
      setTemplates(await invoke<TemplateInfo[]>('list_templates'));
    } catch (e) {
      setTemplates([]);
      showToast('error', t('err.templatesFail', { err: tr(e) }));
    }
  };

  const closePicker = () => {
    setPickerOpen(false);
    setTplForm(null);
    frame.modalClosed();
  };

  const submitTemplate = async (displayName: string) => {
    if (!tplForm) return;
    const missing = missingField(tplForm);
    if (missing) return setFormError(t(missing));
    const v = trimmed(tplForm);
    try {
      await invoke('create_task_from_template', {
        name: v.name,
        watch: v.watch,
        output: v.output,
        templateId: tplForm.tpl.id,
        lang: frame.langStore.getLang(),
      });
    } catch (e) {
      return setFormError(t('task.createFail', { err: tr(e) }));
    }
    closePicker();
    showToast('ok', t('tpl.created', { name: isolated(v.name), tpl: displayName }));
    await refreshBoth();
  };

  // A chosen folder goes to the template form while that is open, else to the blank form.
  const browse = async (field: 'watch' | 'output') => {
    let chosen: string | null = null;
    try {
      chosen = await pickFolder(t('form.pickDir'));
    } catch {
      return;
    }
    if (chosen === null || chosen === undefined) return;
    const path = chosen;
    if (pickerOpen) setTplForm((f) => (f ? { ...f, [field]: path } : f));
    else setForm((f) => ({ ...f, [field]: path }));
  };

  return {
    formShown,
    form,
    setForm,
    formError,
    running,
    pickerOpen,
    templates,
    category,
    setCategory,
    tplForm,
    setTplForm,
    editor,
    setEnabled: (task: TaskSummary) => toggle('set_task_enabled', { name: task.name, enabled: !task.enabled }),
    setRecursive: (task: TaskSummary) =>
      toggle('set_task_recursive', { name: task.name, recursive: !task.recursive }),
    runNow,
    remove,
    openBlankForm,
    hideForm: () => setFormShown(false),
    submitBlank,
    openPicker,
    closePicker,
    chooseTemplate: (tpl: TemplateInfo) => {
      setFormError('');
      setTplForm({ tpl, name: tpl.id, watch: '', output: '' });
    },
    backToGrid: () => setTplForm(null),
    submitTemplate,
    browse,
  };
}

export type TasksModel = ReturnType<typeof useTasksModel>;

// The step texts carry their own numbers; the list draws them instead.
function withoutNumber(step: string): string {
  return step.replace(/^\d+\.\s*/, '');
}

function TaskCard({ frame, model, task }: { frame: Frame; model: TasksModel; task: TaskSummary }) {
  const { t } = frame;
  const folders = showControls(`${task.watch} → ${task.output}`);
  return (
    <div className={`card task-card${task.enabled ? '' : ' disabled'}`} data-task={task.name}>
      <div className="task-head">
        <strong className="task-name" title={showControls(task.name)}>
          <Name text={task.name} />
        </strong>
        <label className="switch">
          <input type="checkbox" name="enabled" checked={task.enabled} onChange={() => void model.setEnabled(task)} />
          <span>{t('task.enabled')}</span>
        </label>
        <label className="switch" title={t('task.recursiveTip')}>
          <input
            type="checkbox"
            name="recursive"
            checked={task.recursive}
            onChange={() => void model.setRecursive(task)}
          />
          <span>{t('task.recursive')}</span>
        </label>
        <span className="spacer" />
        <button
          type="button"
          className="mwk-btn mwk-btn-secondary mwk-btn-sm"
          data-action="run"
          disabled={model.running !== null}
          onClick={() => void model.runNow(task.name)}
        >
          {model.running === task.name ? t('task.running') : t('task.runNow')}
        </button>
        <button
          type="button"
          className="mwk-btn mwk-btn-secondary mwk-btn-sm"
          data-action="edit"
          onClick={() => void model.editor.open(task.name)}
        >
          {t('task.editScript')}
        </button>
        <button
          type="button"
          className="mwk-btn mwk-btn-danger mwk-btn-sm"
          data-action="delete"
          onClick={() => model.remove(task.name)}
        >
          {t('task.delete')}
        </button>
      </div>
      <div className="task-folders ellipsis" title={folders}>
        <Name text={task.watch} /> → <Name text={task.output} />
      </div>
      {task.script_status !== 'ok' && (
        <div className="task-script-error ellipsis" title={task.script_status}>
          {t('task.scriptError', { err: task.script_status })}
        </div>
      )}
      {model.editor.task === task.name && <ScriptEditor frame={frame} model={model.editor} />}
    </div>
  );
}

export function TasksView({ frame, model }: { frame: Frame; model: TasksModel }) {
  const { t, tasks, status } = frame;
  const engine = status?.engine;
  return (
    <section className="view tasks-view">
      {tasks.length > 0 && (
        <div className="toolbar">
          <button type="button" className="mwk-btn mwk-btn-primary" onClick={() => void model.openPicker()}>
            {t('tpl.newBtn')}
          </button>
          <span className="hint">{t('toolbar.hint')}</span>
        </div>
      )}
      {status && engine !== 'running' && engine !== 'external' && (
        <div className="banner banner-warn banner-row">
          <span className="banner-text">{t('guide.engineOff')}</span>
          <button
            type="button"
            className="mwk-btn mwk-btn-secondary mwk-btn-sm"
            disabled={engine !== 'stopped'}
            onClick={() => void frame.startEngine()}
          >
            {t('guide.startNow')}
          </button>
        </div>
      )}
      {model.formShown && (
        <div className="card blank-form">
          <h3 className="card-title">{t('form.title')}</h3>
          <FolderForm
            frame={frame}
            values={model.form}
            onChange={model.setForm}
            error={model.formError}
            onBrowse={(f) => void model.browse(f)}
            onSubmit={() => void model.submitBlank()}
            submitLabel={t('form.save')}
            cancelLabel={t('form.cancel')}
            onCancel={model.hideForm}
          />
        </div>
      )}
      {tasks.length === 0 ? (
        <div className="card guide-card">
          <strong>{t('guide.title')}</strong>
          <ol>
            {(['guide.step1', 'guide.step2', 'guide.step3'] as const).map((key) => (
              <li key={key}>{withoutNumber(t(key))}</li>
            ))}
          </ol>
          <button type="button" className="mwk-btn mwk-btn-primary guide-btn" onClick={() => void model.openPicker()}>
            {t('tpl.newBtn')}
          </button>
        </div>
      ) : (
        tasks.map((task) => <TaskCard key={task.name} frame={frame} model={model} task={task} />)
      )}
      {model.pickerOpen && <TemplatePicker frame={frame} model={model} />}
    </section>
  );
}
