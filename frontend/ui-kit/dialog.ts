import { useEffect, type RefObject } from 'react';
import { tabbables, useFocusTrap } from './focusTrap';

// Opens a native dialog as modal while `open` holds and closes it otherwise or on unmount; the
// focus goes back to where it was once the dialog is closed (while it is open the page behind
// it cannot take the focus). Web views without showModal get the plain open attribute, and the
// focus is put into the dialog and kept there by hand.
export function useModalDialog(ref: RefObject<HTMLDialogElement | null>, open: boolean) {
  useEffect(() => {
    const d = ref.current;
    if (!d || !open) return;
    const opener = d.ownerDocument.activeElement;
    if (!d.open) {
      if (typeof d.showModal === 'function') d.showModal();
      else {
        d.setAttribute('open', '');
        (tabbables(d)[0] ?? d).focus();
      }
    }
    return () => {
      if (typeof d.close === 'function') d.close();
      else d.removeAttribute('open');
      if (opener instanceof HTMLElement && opener.isConnected && opener !== d.ownerDocument.body) opener.focus();
    };
  }, [ref, open]);
  useFocusTrap(ref, open, false);
}
