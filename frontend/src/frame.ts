import type { LangCode, LangStore, TextValues } from '../ui-kit';
import type { StatusReport, TaskSummary } from './types';

export type Tab = 'tasks' | 'history' | 'settings';
export type Section = 'general' | 'ai' | 'diag' | 'about';
export type ToastKind = 'ok' | 'warn' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

// The action banner keeps text keys, so that it follows a change of language.
export interface Banner {
  id: string;
  textKey: string;
  action?: { labelKey: string; run: () => void };
}

// What the root view offers its views.
export interface Frame {
  lang: LangCode;
  t: (key: string, values?: TextValues) => string;
  // A command's error, as text, through the message rewrite.
  tr: (error: unknown) => string;
  trLine: (line: string) => string;
  status: StatusReport | null;
  tasks: TaskSummary[];
  showToast: (kind: ToastKind, text: string) => void;
  askConfirm: (message: string, action: () => void) => void;
  refreshStatus: () => Promise<void>;
  refreshTasks: () => Promise<void>;
  refreshBoth: () => Promise<void>;
  startEngine: () => Promise<void>;
  goTab: (tab: Tab) => void;
  openSettings: (section?: Section) => void;
  banner: Banner | null;
  setBanner: (banner: Banner | null) => void;
  // Modal layers remember the focus (or the given opener) when they open and give it back when
  // they close.
  modalOpened: (opener?: Element) => void;
  modalClosed: () => void;
  langStore: LangStore;
}
