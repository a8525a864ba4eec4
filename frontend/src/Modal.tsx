import { useEffect, useRef, type ReactNode } from 'react';
import { focusFirstField, useFocusTrap } from '../ui-kit';

// A modal layer over the whole window. Its first field (or the box) takes the focus once the
// event that opened it has been handled, and Tab stays inside; the root view gives the focus
// back to the opener, which it knows better than the layer does. Only a click that both starts and ends on the mask closes it: a drag that
// selects text in a field and is released outside the box also ends in a click on the mask.
export function Modal(props: { label: string; wide?: boolean; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const pressedOnMask = useRef(false);
  useEffect(() => {
    const id = setTimeout(() => {
      if (box.current) focusFirstField(box.current);
    }, 0);
    return () => clearTimeout(id);
  }, []);
  useFocusTrap(box, true, false);
  return (
    <div
      className="modal-mask"
      onMouseDown={(e) => {
        pressedOnMask.current = e.target === e.currentTarget;
      }}
      onClick={(e) => {
        const fromMask = pressedOnMask.current;
        pressedOnMask.current = false;
        if (fromMask && e.target === e.currentTarget) props.onClose();
      }}
    >
      <div
        ref={box}
        className={`modal-box${props.wide ? ' wide' : ''}`}
        role="dialog"
        aria-modal="true"
        aria-label={props.label}
        tabIndex={-1}
      >
        {props.children}
      </div>
    </div>
  );
}
