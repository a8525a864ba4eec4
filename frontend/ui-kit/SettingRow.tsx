import type { ReactNode } from 'react';

export function SettingRow(props: { label: ReactNode; htmlFor?: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <div className="mwk-row">
      <label className="mwk-row-label" htmlFor={props.htmlFor}>
        {props.label}
      </label>
      <div className="mwk-row-control">{props.children}</div>
      {props.hint && <div className="mwk-row-hint">{props.hint}</div>}
    </div>
  );
}
