import { useEffect, useRef, type ReactNode } from 'react';

// A modal layer over the whole window. The box takes the focus once the event that opened it
// has been handled; a press on the mask outside the box closes it.
export function Modal(props: { label: string; wide?: boolean; onClose: () => void; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const id = setTimeout(() => box.current?.focus(), 0);
    return () => clearTimeout(id);
  }, []);
  return (
    <div
      className="modal-mask"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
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
