import { act, fireEvent } from '@testing-library/react';
import { tabbables } from '../focusTrap';

// Tab as a browser does it: the key goes to the focused element first, and unless a handler
// took it, the focus moves to the next (or previous) control of the whole page, wrapping at the
// ends. jsdom sends the key but moves nothing.
export function pressTab(shift = false) {
  const doc = document;
  const from = (doc.activeElement ?? doc.body) as HTMLElement;
  act(() => {
    const taken = !fireEvent.keyDown(from, { key: 'Tab', shiftKey: shift });
    if (taken) return;
    const all = tabbables(doc.body);
    if (all.length === 0) return;
    const at = all.indexOf(from);
    const next = at < 0 ? (shift ? all.length - 1 : 0) : (at + (shift ? -1 : 1) + all.length) % all.length;
    all[next].focus();
  });
}

// Lets the timers that move the focus after an opening event run.
export async function afterOpening() {
  await act(() => new Promise((done) => setTimeout(done, 1)));
}
