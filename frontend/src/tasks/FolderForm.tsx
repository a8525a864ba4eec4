import type { Frame } from '../frame';

// The name and folder fields of a new task, shared by the blank form and the template form.
export interface FolderFields {
  name: string;
  watch: string;
  output: string;
}

export function FolderForm(props: {
  frame: Frame;
  values: FolderFields;
  onChange: (v: FolderFields) => void;
  error: string;
  onBrowse: (field: 'watch' | 'output') => void;
  onSubmit: () => void;
  submitLabel: string;
  cancelLabel: string;
  onCancel: () => void;
}) {
  const { t } = props.frame;
  const field = (key: keyof FolderFields, label: string, placeholder: string, browse: boolean) => (
    <label className="field">
      <span className="field-label">{label}</span>
      <span className="field-row">
        <input
          type="text"
          name={key}
          value={props.values[key]}
          placeholder={placeholder}
          onChange={(e) => props.onChange({ ...props.values, [key]: e.target.value })}
        />
        {browse && (
          <button
            type="button"
            className="mwk-btn mwk-btn-secondary mwk-btn-sm"
            onClick={() => props.onBrowse(key as 'watch' | 'output')}
          >
            {t('form.browse')}
          </button>
        )}
      </span>
    </label>
  );
  return (
    <form
      className="task-form"
      onSubmit={(e) => {
        e.preventDefault();
        props.onSubmit();
      }}
    >
      {props.error && <div className="error-line">{props.error}</div>}
      {field('name', t('form.name'), 'pics', false)}
      {field('watch', t('form.watch'), 'D:/pics', true)}
      {field('output', t('form.output'), 'D:/pics-webp', true)}
      <div className="row">
        <button type="submit" className="mwk-btn mwk-btn-primary">
          {props.submitLabel}
        </button>
        <button type="button" className="mwk-btn mwk-btn-ghost" onClick={props.onCancel}>
          {props.cancelLabel}
        </button>
      </div>
    </form>
  );
}
