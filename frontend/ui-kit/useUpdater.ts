import { useEffect, useState, useSyncExternalStore } from 'react';
import { UpdateController, type UpdateControllerOptions, type UpdaterAdapter } from './updateController';

// One controller per mounted view; its schedule starts once after mounting and stops with the view.
export function useUpdater(adapter: UpdaterAdapter, options: UpdateControllerOptions = {}) {
  const [controller] = useState(() => new UpdateController(adapter, options));
  const snapshot = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  useEffect(() => {
    controller.startSchedule();
    return controller.dispose;
  }, [controller]);
  return { controller, snapshot };
}
