import type { UpdaterAdapter } from '../ui-kit';
import { checkUpdate, downloadAndInstallWithProgress, relaunch, type UpdateInfo } from './shell';

export const CHECK_SCHEDULE = { initialDelayMs: 3000, intervalMs: 14_400_000 };

// The main page's bridge between the kit's update controller and the shell's updater.
export function createUpdaterAdapter(
  shell = { checkUpdate, downloadAndInstallWithProgress, relaunch },
): UpdaterAdapter {
  let pending: NonNullable<UpdateInfo> | null = null;
  return {
    async check() {
      let found: UpdateInfo;
      try {
        found = await shell.checkUpdate();
      } catch (e) {
        console.error('update check failed:', e);
        throw e;
      }
      if (!found) return null;
      pending = found;
      return { version: found.version, notes: found.notes ?? '' };
    },
    async downloadAndInstall(onPercent) {
      if (!pending) throw new Error('updater: no pending update (check first)');
      let total = 0;
      let received = 0;
      await shell.downloadAndInstallWithProgress((e) => {
        if (e.event === 'Started') {
          total = e.data?.contentLength ?? 0;
        } else if (e.event === 'Progress') {
          received += e.data.chunkLength;
          onPercent(total > 0 ? Math.floor((received * 100) / total) : 0);
        } else if (e.event === 'Finished') {
          onPercent(100);
        }
      });
    },
    async relaunch() {
      await shell.relaunch();
    },
  };
}
