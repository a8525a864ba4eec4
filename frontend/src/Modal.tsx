import { useEffect, useRef, type ReactNode } from 'react';

// A modal layer over the whole window. The box takes the focus once the event that opened it
// has been handled. Only a click that both starts and ends on the mask closes it: a drag that
// selects text in a field and is released outside the box also ends in a click on the mask.
export function Modal(props: { label: string; wide?: boolean; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const pressedOnMask = useRef(false);
  useEffect(() => {
    const id = setTimeout(() => box.current?.focus(), 0);
    return () => clearTimeout(id);
  }, []);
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
