// Replies of the back-end commands, as the views read them.

export interface StatusReport {
  engine: 'running' | 'stopped' | 'external' | string;
  data_dir?: string;
  config_path?: string;
  tasks_total: number;
  tasks_enabled: number;
  legacy_pending: boolean;
  legacy_count: number;
}

export interface TaskSummary {
  name: string;
  watch: string;
  output: string;
  enabled: boolean;
  recursive: boolean;
  script_status: string;
}

export interface MigrationReport {
  migrated: string[];
  skipped: string[];
}

export interface HistoryEntry {
  ts: string;
  task: string;
  src: string;
  result: string;
  orig_bytes: number;
  result_bytes: number;
  status: string;
  error: string;
}

export interface AiSettings {
  api_base: string;
  api_key: string;
  model: string;
  api_protocol: string;
}

export type { TemplateInfo } from './i18n/templates';

// Command failures arrive as text; anything else is turned into text.
export function errText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
