// The pages' only way to the native side: commands by name, application events, the current
// window's operations, local files as asset addresses, and the plugin calls the pages use.
//
// The native side registers the message handler "birch"; posting {cmd, args} to it answers with
// a promise that resolves with the command's JSON reply or rejects with its error text.

type Handler = { postMessage(message: unknown): Promise<unknown> };

function handler(): Handler {
  const h = (globalThis as { webkit?: { messageHandlers?: { birch?: Handler } } }).webkit
    ?.messageHandlers?.birch;
  if (!h) throw new Error('Birch Run shell is not available');
  return h;
}

// Command errors reach the pages as plain text, whatever form the transport gives them. The shell
// sends them as JSON text so that a message quoting its input keeps every character (NUL too).
function errorText(e: unknown): string {
  const raw = typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
  if (!raw.startsWith('"')) return raw;
  try {
    const parsed: unknown = JSON.parse(raw);
    return typeof parsed === 'string' ? parsed : raw;
  } catch {
    return raw;
  }
}

// A reply too long for one script string waits in the shell, which answers with its handle and
// the number of pieces; the page asks for them through the same channel and the shell hands them
// out in the order asked. The next piece is asked for while one is on its way, so that the round
// trips overlap, but never more than two are on their way at once.
type LongReply = { longReply: string; pieces: number };

function isLongReply(reply: unknown): reply is LongReply {
  const r = reply as Partial<LongReply> | null;
  return typeof r?.longReply === 'string' && typeof r.pieces === 'number';
}

async function takeLongReply(h: Handler, reply: LongReply): Promise<string> {
  const ask = () => {
    const piece = h.postMessage({ longReply: reply.longReply }) as Promise<string>;
    // Awaited below, unless an earlier piece failed first.
    piece.catch(() => {});
    return piece;
  };
  const pieces: string[] = [];
  let next = ask();
  for (let i = 0; i < reply.pieces; i++) {
    const current = next;
    if (i + 1 < reply.pieces) next = ask();
    pieces.push(await current);
  }
  return pieces.join('');
}

export async function invoke<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  let text: string;
  try {
    const h = handler();
    const reply = await h.postMessage({ cmd: command, args });
    text = isLongReply(reply) ? await takeLongReply(h, reply) : (reply as string);
  } catch (e) {
    throw errorText(e);
  }
  // Replies arrive as JSON text so that objects keep the key order the shell wrote.
  return JSON.parse(text) as T;
}

export type EventHandler<T = unknown> = (payload: T) => void;

const listeners = new Map<string, Set<EventHandler>>();

// The native side delivers events by evaluating `__birchEmit(name, payload)` in the page.
export function deliverEvent(event: string, payload: unknown): void {
  for (const h of [...(listeners.get(event) ?? [])]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
}

(globalThis as { __birchEmit?: typeof deliverEvent }).__birchEmit = deliverEvent;

// Returns the function that removes the listener again.
export function listen<T = unknown>(event: string, h: EventHandler<T>): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(h as EventHandler);
  return () => {
    set.delete(h as EventHandler);
  };
}

export const currentWindow = {
  minimize: () => invoke<null>('plugin:window|minimize'),
  toggleMaximize: () => invoke<null>('plugin:window|toggle_maximize'),
  close: () => invoke<null>('plugin:window|close'),
  hide: () => invoke<null>('plugin:window|hide'),
  startDragging: () => invoke<null>('plugin:window|start_dragging'),
};

// The address under which the asset scheme serves a local file (only inside the asset scope).
export function convertFileSrc(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export const getVersion = () => invoke<string>('plugin:app|version');

export const openUrl = (url: string) => invoke<null>('plugin:opener|open_url', { url });

// The chosen folder, or null when the dialog was cancelled.
export const pickFolder = (title?: string) =>
  invoke<string | null>('plugin:dialog|open', { directory: true, title: title ?? null });

export const relaunch = () => invoke<null>('plugin:process|restart');

export type UpdateInfo = { version: string; notes?: string; date?: string } | null;

export const checkUpdate = () => invoke<UpdateInfo>('plugin:updater|check');

export const downloadAndInstall = () => invoke<null>('plugin:updater|download_and_install');

export const isMaximized = () => invoke<boolean>('plugin:window|is_maximized');

// The shell sends no event of its own when the window is resized; the page's viewport follows the
// window, so its resize event serves.
export function onWindowResized(h: () => void): () => void {
  globalThis.addEventListener?.('resize', h);
  return () => globalThis.removeEventListener?.('resize', h);
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

// Download and install the update the last check found, reporting progress through the
// "updater-download" application event while it runs.
export async function downloadAndInstallWithProgress(onEvent: (e: DownloadEvent) => void): Promise<void> {
  const stop = listen<DownloadEvent>('updater-download', onEvent);
  try {
    await downloadAndInstall();
  } finally {
    stop();
  }
}
