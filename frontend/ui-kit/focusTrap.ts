import { useEffect, type RefObject } from 'react';

// Keyboard focus for a modal layer: Tab and Shift+Tab cycle through the layer's own controls,
// the first field takes the focus when the layer opens, and whatever had the focus before gets
// it back when the layer goes.

const TABBABLE =
  'a[href], area[href], button, input:not([type="hidden"]), select, textarea, iframe, summary, [contenteditable="true"], [tabindex]';
const FIELDS = 'input:not([type="hidden"]), select, textarea';
// Other layers that hold the focus themselves, such as the kit's dialogs over a page's modal.
const LAYERS = '[aria-modal="true"], dialog[open]';

function usable(el: Element): el is HTMLElement {
  if (!(el instanceof HTMLElement)) return false;
  if ((el as HTMLButtonElement).disabled || el.closest('[inert], [hidden]')) return false;
  return el.tabIndex >= 0;
}

export function tabbables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll(TABBABLE)].filter(usable);
}

// The first field, else the layer itself (it carries tabIndex -1 for this).
export function focusFirstField(root: HTMLElement) {
  const field = [...root.querySelectorAll(FIELDS)].find(usable);
  (field ?? root).focus();
}

// Wraps Tab at either end of the layer; the caller's key handler on the layer's root.
export function keepTabInside(e: { key: string; shiftKey: boolean; preventDefault(): void }, root: HTMLElement) {
  if (e.key !== 'Tab') return;
  const all = tabbables(root);
  if (all.length === 0) {
    e.preventDefault();
    root.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const active = root.ownerDocument.activeElement;
  const inside = active instanceof Node && root.contains(active) && active !== root;
  if (e.shiftKey && (!inside || active === first)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (!inside || active === last)) {
    e.preventDefault();
    first.focus();
  }
}

// While `active`: Tab stays inside the layer, focus that lands outside it (and outside any
// other layer above the page) is brought back, and on the way out the focus returns to the
// element that had it when the layer opened, if that is still on the page.
export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean, restore = true) {
  useEffect(() => {
    const root = ref.current;
    if (!root || !active) return;
    const doc = root.ownerDocument;
    const opener = doc.activeElement;
    const onKey = (e: KeyboardEvent) => keepTabInside(e, root);
    const onFocusIn = (e: FocusEvent) => {
      const target = e.target;
      if (!(target instanceof Element) || root.contains(target)) return;
      const layer = target.closest(LAYERS);
      if (layer && layer !== root) return;
      (tabbables(root)[0] ?? root).focus();
    };
    root.addEventListener('keydown', onKey);
    doc.addEventListener('focusin', onFocusIn);
    return () => {
      root.removeEventListener('keydown', onKey);
      doc.removeEventListener('focusin', onFocusIn);
      if (restore && opener instanceof HTMLElement && opener.isConnected && opener !== doc.body) opener.focus();
    };
  }, [ref, active, restore]);
}
