import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import {
  ConfirmDialog,
  UpdateDialog,
  WinHeader,
  useUpdater,
  type LangStore,
  type ThemeStore,
} from '../ui-kit';
import { isolated } from './bidi';
import { EngineBar } from './EngineBar';
import type { Banner, Frame, Section, Tab, Toast, ToastKind } from './frame';
import { HistoryView, useHistoryModel } from './history/HistoryView';
import { translateDryRunLine, translateMessage } from './i18n/messages';
import { SettingsView, useSettingsModel } from './settings/SettingsView';
import { currentWindow, getVersion, invoke, isMaximized, listen, onWindowResized } from './shell';
import { TasksView, useTasksModel } from './tasks/TasksView';
import { Toasts } from './Toasts';
import { errText, type MigrationReport, type StatusReport, type TaskSummary } from './types';
import { CHECK_SCHEDULE, createUpdaterAdapter } from './updater';

export const TOAST_MS = 3500;

export function App({ langStore, themeStore }: { langStore: LangStore; themeStore: ThemeStore }) {
  const lang = useSyncExternalStore(langStore.subscribe, langStore.getLang);
  const themePref = useSyncExternalStore(themeStore.subscribe, themeStore.getPref);
  const t = langStore.t;

  const [tab, setTab] = useState<Tab>('tasks');
  const [section, setSection] = useState<Section>('general');
  const [status, setStatus] = useState<StatusReport | null>(null);
  const [tasks, setTasks] = useState<TaskSummary[]>([]);
  const [paused, setPaused] = useState(false);
  const [banner, setBanner] = useState<Banner | null>(null);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [confirm, setConfirm] = useState<{ message: string; action: () => void } | null>(null);
  const [version, setVersion] = useState('');
  const [updateChecking, setUpdateChecking] = useState(false);
  const [maximized, setMaximized] = useState(false);
  const focusToRestore = useRef<Element | null>(null);
  const nextToast = useRef(1);
  // Each toast removes itself later; those still pending when the window goes away must not fire.
  const toastTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const main = useRef<HTMLElement>(null);

  const [adapter] = useState(createUpdaterAdapter);
  const updater = useUpdater(adapter, { checkSchedule: CHECK_SCHEDULE });

  const tr = useCallback((e: unknown) => translateMessage(errText(e), langStore.getLang()), [langStore]);

  const showToast = useCallback((kind: ToastKind, text: string) => {
    const id = nextToast.current++;
    setToasts((list) => [...list, { id, kind, text }]);
    const timer = setTimeout(() => {
      toastTimers.current.delete(timer);
      setToasts((list) => list.filter((x) => x.id !== id));
    }, TOAST_MS);
    toastTimers.current.add(timer);
  }, []);

  useEffect(() => {
    const timers = toastTimers.current;
    return () => {
      for (const timer of timers) clearTimeout(timer);
      timers.clear();
    };
  }, []);

  const refreshStatus = useCallback(async () => {
    try {
      setStatus(await invoke<StatusReport>('get_status'));
    } catch (e) {
      showToast('error', t('err.statusFail', { err: tr(e) }));
    }
  }, [showToast, t, tr]);

  const refreshTasks = useCallback(async () => {
    try {
      setTasks(await invoke<TaskSummary[]>('list_tasks'));
    } catch (e) {
      showToast('error', t('err.tasksFail', { err: tr(e) }));
    }
  }, [showToast, t, tr]);

  const refreshBoth = useCallback(async () => {
    await Promise.all([refreshTasks(), refreshStatus()]);
  }, [refreshTasks, refreshStatus]);

  const startEngine = useCallback(async () => {
    try {
      await invoke('start_engine');
      setPaused(false);
    } catch (e) {
      showToast('error', tr(e));
    }
    await refreshStatus();
  }, [refreshStatus, showToast, tr]);

  const stopEngine = async () => {
    try {
      await invoke('stop_engine');
      setPaused(false);
    } catch (e) {
      showToast('error', `${t('ctrl.stop')}: ${tr(e)}`);
    }
    await refreshStatus();
  };

  const togglePause = async () => {
    const next = !paused;
    try {
      await invoke('set_paused', { paused: next });
      setPaused(next);
    } catch (e) {
      showToast('error', `${t('ctrl.pause')}: ${tr(e)}`);
    }
  };

  const migrate = async () => {
    try {
      const report = await invoke<MigrationReport>('migrate_legacy_tasks');
      if (report.skipped.length > 0) {
        showToast(
          'warn',
          t('migrate.report', {
            ok: report.migrated.length,
            skipped: report.skipped.length,
            list: report.skipped.map(isolated).join('\n'),
          }),
        );
      } else {
        showToast('ok', t('migrate.ok', { count: report.migrated.length }));
      }
    } catch (e) {
      showToast('error', t('migrate.fail', { err: tr(e) }));
    }
    await refreshBoth();
  };

  const modalOpened = useCallback((opener?: Element) => {
    focusToRestore.current = opener ?? document.activeElement;
  }, []);
  // The focus goes back once the layer has left the page: while it is there, it keeps the
  // focus inside itself.
  const focusToGiveBack = useRef<Element | null>(null);
  const modalClosed = useCallback(() => {
    focusToGiveBack.current = focusToRestore.current;
    focusToRestore.current = null;
  }, []);
  useEffect(() => {
    const el = focusToGiveBack.current as HTMLElement | null;
    if (!el) return;
    focusToGiveBack.current = null;
    if (el.isConnected) el.focus?.();
  });

  // Filled below once the settings model exists; the frame hands out a stable caller.
  const openSettingsRef = useRef<(section?: Section) => void>(() => {});
  const openSettings = useCallback((s?: Section) => openSettingsRef.current(s), []);
  const goTab = useCallback((next: Tab) => {
    if (next === 'settings') openSettingsRef.current();
    else setTab(next);
  }, []);

  const frame: Frame = {
    lang,
    t,
    tr,
    trLine: (line) => translateDryRunLine(line, langStore.getLang()),
    status,
    tasks,
    showToast,
    askConfirm: (message, action) => setConfirm({ message, action }),
    refreshStatus,
    refreshTasks,
    refreshBoth,
    startEngine,
    goTab,
    openSettings,
    banner,
    setBanner,
    modalOpened,
    modalClosed,
    langStore,
  };

  const tasksModel = useTasksModel(frame);
  const historyModel = useHistoryModel(frame);
  const settingsModel = useSettingsModel(frame);

  openSettingsRef.current = (s?: Section) => {
    setTab('settings');
    if (s) setSection(s);
    void settingsModel.loadAi();
  };

  const chooseTab = (next: Tab) => {
    if (next === 'history') {
      setTab('history');
      void historyModel.load();
    } else goTab(next);
  };

  useEffect(() => {
    main.current?.scrollTo?.(0, 0);
  }, [tab, section]);

  useEffect(() => {
    getVersion().then(setVersion, () => {});
    const stop = listen('open-settings', () => openSettingsRef.current());
    void refreshStatus();
    void refreshTasks();
    const readMax = () => isMaximized().then(setMaximized, () => {});
    readMax();
    const stopResize = onWindowResized(readMax);
    return () => {
      stop();
      stopResize();
    };
    // Once per page: the commands and the listener are set up at mount.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // One window-wide Escape: the image comparison first, else the template picker.
  const escRef = useRef<() => void>(() => {});
  escRef.current = () => {
    if (historyModel.compared) historyModel.closeCompare();
    else if (tasksModel.pickerOpen) tasksModel.closePicker();
  };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') escRef.current();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const checkForUpdates = async () => {
    if (updateChecking) return;
    setUpdateChecking(true);
    try {
      const result = await updater.controller.checkNow();
      if (result === 'up-to-date') showToast('ok', t('upd.upToDate'));
      else if (result === 'error') showToast('error', t('upd.checkFail'));
    } finally {
      setUpdateChecking(false);
    }
  };

  return (
    <>
      <WinHeader
        title="Birch Run"
        lang={lang}
        maximized={maximized}
        onMinimize={() => void currentWindow.minimize().catch(() => {})}
        onMaximize={() => void currentWindow.toggleMaximize().catch(() => {})}
        onClose={() => void currentWindow.close().catch(() => {})}
      />
      <main ref={main} className="main">
        <EngineBar
          frame={frame}
          paused={paused}
          onStart={() => void startEngine()}
          onStop={() => void stopEngine()}
          onTogglePause={() => void togglePause()}
        />
        {status?.legacy_pending && (
          <div className="banner banner-warn banner-row">
            <span className="banner-text">{t('migrate.banner', { count: status.legacy_count })}</span>
            <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={() => void migrate()}>
              {t('migrate.now')}
            </button>
          </div>
        )}
        {banner && (
          <div className="banner banner-warn banner-row" data-banner={banner.id}>
            <span className="banner-text">{t(banner.textKey)}</span>
            {banner.action && (
              <button type="button" className="mwk-btn mwk-btn-secondary mwk-btn-sm" onClick={banner.action.run}>
                {t(banner.action.labelKey)}
              </button>
            )}
          </div>
        )}
        <nav className="tabs" role="tablist">
          {(['tasks', 'history', 'settings'] as const).map((id) => (
            <button
              key={id}
              type="button"
              role="tab"
              data-tab={id}
              aria-selected={tab === id}
              className={`tab${tab === id ? ' active' : ''}`}
              onClick={() => chooseTab(id)}
            >
              {t(`nav.${id}`)}
            </button>
          ))}
        </nav>
        {tab === 'tasks' && <TasksView frame={frame} model={tasksModel} />}
        {tab === 'history' && <HistoryView frame={frame} model={historyModel} />}
        {tab === 'settings' && (
          <SettingsView
            frame={frame}
            model={settingsModel}
            section={section}
            onSection={setSection}
            themePref={themePref}
            themeStore={themeStore}
            version={version}
            updateChecking={updateChecking}
            onUpdateCheck={() => void checkForUpdates()}
          />
        )}
      </main>
      <Toasts toasts={toasts} />
      <ConfirmDialog
        open={confirm !== null}
        danger
        labels={{ title: confirm?.message ?? '', confirm: t('dlg.delete'), cancel: t('form.cancel') }}
        onConfirm={() => {
          const action = confirm?.action;
          setConfirm(null);
          action?.();
        }}
        onCancel={() => setConfirm(null)}
      />
      <UpdateDialog
        snapshot={updater.snapshot}
        lang={lang}
        onAccept={updater.controller.accept}
        onDismiss={updater.controller.dismiss}
        onRetry={updater.controller.retry}
        onInstall={updater.controller.installAndRelaunch}
      />
    </>
  );
}
