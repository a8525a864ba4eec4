import { useEffect, type RefObject } from 'react';

// Opens a native dialog as modal while `open` holds and closes it otherwise or on unmount. Web
// views without showModal get the plain open attribute.
export function useModalDialog(ref: RefObject<HTMLDialogElement | null>, open: boolean) {
  useEffect(() => {
    const d = ref.current;
    if (!d || !open) return;
    if (!d.open) {
      if (typeof d.showModal === 'function') d.showModal();
      else d.setAttribute('open', '');
    }
    return () => {
      if (typeof d.close === 'function') d.close();
      else d.removeAttribute('open');
    };
  }, [ref, open]);
}
