// The update flow as a small state machine that any view can subscribe to: a check offers an
// update, the user accepts, the download reports progress, and a ready update relaunches.

export type UpdatePhase = 'idle' | 'offered' | 'downloading' | 'ready' | 'error';

export interface UpdateSnapshot {
  phase: UpdatePhase;
  version: string | null;
  notes: string;
  percent: number;
}

export interface FoundUpdate {
  version: string;
  notes?: string;
}

export interface UpdaterAdapter {
  check(): Promise<FoundUpdate | null | undefined>;
  downloadAndInstall(onProgress: (percent: number) => void): Promise<void>;
  relaunch(): Promise<void> | void;
}

export interface CheckSchedule {
  initialDelayMs: number;
  intervalMs?: number;
}

export interface UpdateControllerOptions {
  checkSchedule?: CheckSchedule;
  dedupeDownloads?: boolean;
}

export type CheckResult = 'available' | 'up-to-date' | 'error';

const IDLE: UpdateSnapshot = { phase: 'idle', version: null, notes: '', percent: 0 };

// Downloads under way, by the adapter function that runs them, so that a second start joins.
const running = new WeakMap<object, Promise<void>>();

export class UpdateController {
  private snapshot: UpdateSnapshot = IDLE;
  private readonly listeners = new Set<() => void>();
  private kept: FoundUpdate | null = null;
  private checking: Promise<CheckResult> | null = null;
  private scheduled = false;
  private timeout: ReturnType<typeof setTimeout> | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private readonly adapter: UpdaterAdapter;
  private readonly options: UpdateControllerOptions;

  constructor(adapter: UpdaterAdapter, options: UpdateControllerOptions = {}) {
    this.adapter = adapter;
    this.options = options;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getSnapshot = (): UpdateSnapshot => this.snapshot;

  private set(next: UpdateSnapshot) {
    this.snapshot = next;
    this.listeners.forEach((l) => l());
  }

  checkNow = (): Promise<CheckResult> => {
    if (this.snapshot.phase !== 'idle') return Promise.resolve('available');
    if (this.checking) return this.checking;
    this.checking = (async (): Promise<CheckResult> => {
      try {
        const found = await this.adapter.check();
        if (!found) return 'up-to-date';
        this.kept = found;
        this.set({ phase: 'offered', version: found.version, notes: found.notes ?? '', percent: 0 });
        return 'available';
      } catch {
        return 'error';
      } finally {
        this.checking = null;
      }
    })();
    return this.checking;
  };

  accept = (): void => {
    if (this.snapshot.phase === 'offered') this.startDownload();
  };

  retry = (): void => {
    if (this.snapshot.phase === 'error') this.startDownload();
  };

  dismiss = (): void => {
    if (this.snapshot.phase !== 'offered' && this.snapshot.phase !== 'error') return;
    this.kept = null;
    this.set(IDLE);
  };

  installAndRelaunch = (): void => {
    if (this.snapshot.phase === 'ready') void this.adapter.relaunch();
  };

  private startDownload() {
    const phase = this.snapshot.phase;
    if (!this.kept || phase === 'downloading' || phase === 'ready') return;
    this.set({ ...this.snapshot, phase: 'downloading', percent: 0 });
    const onProgress = (value: number) => {
      if (this.snapshot.phase !== 'downloading') return;
      const percent = Number.isFinite(value) ? Math.min(99, Math.max(0, Math.floor(value))) : 0;
      this.set({ ...this.snapshot, percent });
    };
    const fn = this.adapter.downloadAndInstall;
    const dedupe = this.options.dedupeDownloads ?? true;
    let download = dedupe ? running.get(fn) : undefined;
    if (!download) {
      download = Promise.resolve().then(() => fn.call(this.adapter, onProgress));
      if (dedupe) {
        const mine = download;
        running.set(fn, mine);
        void mine.then(
          () => running.get(fn) === mine && running.delete(fn),
          () => running.get(fn) === mine && running.delete(fn),
        );
      }
    }
    download.then(
      () => {
        if (this.snapshot.phase === 'downloading') this.set({ ...this.snapshot, phase: 'ready', percent: 100 });
      },
      () => {
        if (this.snapshot.phase === 'downloading') this.set({ ...this.snapshot, phase: 'error' });
      },
    );
  }

  startSchedule = (): void => {
    const schedule = this.options.checkSchedule;
    if (!schedule || this.scheduled) return;
    this.scheduled = true;
    this.timeout = setTimeout(() => {
      this.timeout = null;
      void this.checkNow();
      if (schedule.intervalMs) {
        this.interval = setInterval(() => void this.checkNow(), schedule.intervalMs);
      }
    }, schedule.initialDelayMs);
  };

  dispose = (): void => {
    if (this.timeout) clearTimeout(this.timeout);
    if (this.interval) clearInterval(this.interval);
    this.timeout = null;
    this.interval = null;
    // A view that mounts again (React's strict mode does so) may start the schedule anew.
    this.scheduled = false;
  };
}
