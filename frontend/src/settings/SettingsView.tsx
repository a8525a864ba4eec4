import { useEffect, useRef, useState } from 'react';
import { AboutPanel, GeneralSettings, type ThemeStore } from '../../ui-kit';
import type { Frame, Section } from '../frame';
import { invoke, openUrl } from '../shell';
import type { AiSettings } from '../types';

type AiField = keyof AiSettings;

const EMPTY_AI: AiSettings = { api_base: '', api_key: '', model: '', api_protocol: 'openai' };
export const SAVED_MS = 2500;

export function useSettingsModel(frame: Frame) {
  const { t, tr, showToast } = frame;
  const [form, setForm] = useState<AiSettings>(EMPTY_AI);
  const [saved, setSaved] = useState<AiSettings | null>(null);
  const [savedShown, setSavedShown] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // The "Saved" mark fades on a timer that must not outlive the view.
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
    },
    [],
  );
  const [aiError, setAiError] = useState('');
  const [testing, setTesting] = useState(false);
  const [logLines, setLogLines] = useState<string[]>([]);
  // Saves read the form as it stands after the change that triggered them.
  const formRef = useRef(form);
  formRef.current = form;
  const savedRef = useRef(saved);
  savedRef.current = saved;

  const hideIndicator = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    setSavedShown(false);
  };

  const loadAi = async () => {
    try {
      const s = await invoke<AiSettings>('get_ai_settings');
      const copy = { ...EMPTY_AI, ...s };
      setForm(copy);
      formRef.current = copy;
      setSaved(copy);
      savedRef.current = copy;
      setAiError('');
      hideIndicator();
    } catch (e) {
      showToast('error', t('set.loadFail', { err: tr(e) }));
    }
  };

  const saveField = async (field: AiField, next: AiSettings = formRef.current) => {
    const copy = savedRef.current;
    if (!copy || next[field] === copy[field]) return;
    try {
      await invoke('save_ai_settings_cmd', { s: { ...next } });
    } catch (e) {
      setForm((f) => ({ ...f, [field]: copy[field] ?? '' }));
      hideIndicator();
      setAiError(t('set.autoSaveFail', { err: tr(e) }));
      return;
    }
    setSaved({ ...next });
    savedRef.current = { ...next };
    setAiError('');
    setSavedShown(true);
    if (frame.banner?.id === 'aikey' && next.api_key.trim() !== '') frame.setBanner(null);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setSavedShown(false);
    }, SAVED_MS);
  };

  const chooseProtocol = (value: string) => {
    const next = { ...formRef.current, api_protocol: value };
    setForm(next);
    formRef.current = next;
    void saveField('api_protocol', next);
  };

  const test = async () => {
    setTesting(true);
    try {
      const reply = await invoke<string>('test_ai_connection');
      showToast('ok', t('set.testOk', { reply: tr(reply) }));
    } catch (e) {
      showToast('error', t('set.testFail', { err: tr(e) }));
    }
    setTesting(false);
  };

  const loadLogs = async () => {
    try {
      setLogLines(await invoke<string[]>('get_logs', { lines: 200 }));
    } catch (e) {
      showToast('error', t('err.logsFail', { err: tr(e) }));
    }
  };

  const openLogDir = async () => {
    let shown = false;
    try {
      shown = await invoke<boolean>('open_log_dir');
    } catch {
      shown = false;
    }
    if (!shown) showToast('error', t('logs.openFail'));
  };

  return {
    form,
    edit: (field: AiField, value: string) => setForm((f) => ({ ...f, [field]: value })),
    saveField,
    chooseProtocol,
    savedShown,
    aiError,
    testing,
    test,
    logLines,
    loadLogs,
    openLogDir,
    loadAi,
  };
}

export type SettingsModel = ReturnType<typeof useSettingsModel>;

function AiSection({ frame, model }: { frame: Frame; model: SettingsModel }) {
  const { t } = frame;
  const text = (field: AiField, label: string, type: string, placeholder: string) => (
    <div className="set-row">
      <label htmlFor={`ai-${field}`}>{label}</label>
      <input
        id={`ai-${field}`}
        name={field}
        type={type}
        className="set-input"
        value={model.form[field]}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => model.edit(field, e.target.value)}
        onBlur={() => void model.saveField(field)}
      />
    </div>
  );
  return (
    <>
      <h2 className="section-title">{t('set.title')}</h2>
      <div className="set-box">
        <div className="set-row">
          <label htmlFor="ai-api_protocol">{t('set.protocol')}</label>
          <select
            id="ai-api_protocol"
            name="api_protocol"
            value={model.form.api_protocol === 'anthropic' ? 'anthropic' : 'openai'}
            onChange={(e) => model.chooseProtocol(e.target.value)}
          >
            <option value="openai">{t('set.protocolOpenai')}</option>
            <option value="anthropic">{t('set.protocolAnthropic')}</option>
          </select>
        </div>
        {text('api_base', t('set.apiBase'), 'text', 'https://api.openai.com/v1')}
        {text('api_key', t('set.apiKey'), 'password', 'sk-...')}
        {text('model', t('set.model'), 'text', 'gpt-4o-mini')}
      </div>
      {model.savedShown && <div className="saved-indicator">{t('set.autoSaved')}</div>}
      {model.aiError && <div className="error-line">{model.aiError}</div>}
      <p className="key-hint">{t('set.keyHint')}</p>
      <div className="row">
        <button
          type="button"
          className="mwk-btn mwk-btn-secondary"
          disabled={model.testing}
          onClick={() => void model.test()}
        >
          {model.testing ? t('set.testing') : t('set.test')}
        </button>
      </div>
    </>
  );
}

export function SettingsView(props: {
  frame: Frame;
  model: SettingsModel;
  section: Section;
  onSection: (s: Section) => void;
  themePref: string;
  themeStore: ThemeStore;
  version: string;
  updateChecking: boolean;
  onUpdateCheck: () => void;
}) {
  const { frame, model, section } = props;
  const { t, lang, langStore } = frame;
  const nav: [Section, string][] = [
    ['general', 'set.navGeneral'],
    ['ai', 'set.navAi'],
    ['diag', 'set.navDiag'],
    ['about', 'set.navAbout'],
  ];
  return (
    <section className="view settings-view">
      <div className="settings-nav">
        {nav.map(([id, key]) => (
          <button
            key={id}
            type="button"
            data-section={id}
            aria-current={section === id ? 'page' : undefined}
            className={`settings-nav-btn${section === id ? ' active' : ''}`}
            onClick={() => {
              props.onSection(id);
              if (id === 'diag') void model.loadLogs();
            }}
          >
            {t(key)}
          </button>
        ))}
      </div>
      <div className="settings-content">
        {section === 'general' && (
          <>
            <h2 className="section-title">{t('set.navGeneral')}</h2>
            <div className="set-box">
              <GeneralSettings
                lang={lang}
                onLang={langStore.setLang}
                theme={props.themePref}
                onTheme={props.themeStore.setPref}
              />
            </div>
          </>
        )}
        {section === 'ai' && <AiSection frame={frame} model={model} />}
        {section === 'diag' && (
          <>
            <h2 className="section-title">{t('set.navDiag')}</h2>
            <div className="toolbar">
              <span>{t('logs.tail')}</span>
              <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={() => void model.loadLogs()}>
                {t('logs.refresh')}
              </button>
              <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={() => void model.openLogDir()}>
                {t('logs.openFolder')}
              </button>
            </div>
            <div className="logs" id="log-lines" role="log">
              {model.logLines.length > 0
                ? model.logLines.map((line, i) => (
                    <div key={i} className="log-record">
                      {line}
                    </div>
                  ))
                : t('logs.empty')}
            </div>
          </>
        )}
        {section === 'about' && (
          <>
            <h2 className="section-title">{t('set.navAbout')}</h2>
            <AboutPanel
              labels={{
                appName: t('set.appName'),
                version: t('set.version'),
                checkUpdate: t('upd.checkNow'),
                checking: t('upd.checking'),
                terms: t('about.terms'),
                privacy: t('about.privacy'),
                contact: t('about.contact'),
                report: t('about.report'),
                aboutHint: t('set.aboutHint'),
              }}
              appName="Birch Run"
              version={props.version}
              checking={props.updateChecking}
              onUpdateCheck={props.onUpdateCheck}
              onOpenUrl={(url) => void openUrl(url).catch(() => {})}
              reportSubject="Birch Run Problem Report"
            />
          </>
        )}
      </div>
    </section>
  );
}
