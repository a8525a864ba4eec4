import { useRef, type ReactNode } from 'react';
import { useModalDialog } from './dialog';

export function ConfirmDialog(props: {
  open: boolean;
  labels: { title: string; confirm: string; cancel: string };
  children?: ReactNode;
  danger?: boolean;
  disabled?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const ref = useRef<HTMLDialogElement>(null);
  useModalDialog(ref, props.open);
  if (!props.open) return null;
  return (
    <dialog
      ref={ref}
      className="mwk-dialog"
      aria-label={props.labels.title}
      onCancel={(e) => {
        e.preventDefault();
        props.onCancel();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.preventDefault();
          props.onCancel();
        }
      }}
    >
      <h3 className="mwk-dialog-title">{props.labels.title}</h3>
      {props.children && <div className="mwk-dialog-body">{props.children}</div>}
      <div className="mwk-dialog-actions">
        <button type="button" className="mwk-btn mwk-btn-ghost" onClick={props.onCancel}>
          {props.labels.cancel}
        </button>
        <button
          type="button"
          className={`mwk-btn ${props.danger ? 'mwk-btn-danger' : 'mwk-btn-primary'}`}
          disabled={props.disabled}
          onClick={props.onConfirm}
        >
          {props.labels.confirm}
        </button>
      </div>
    </dialog>
  );
}
