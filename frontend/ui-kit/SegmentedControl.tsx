export interface SegmentOption {
  value: string;
  label: string;
  disabled?: boolean;
}

export function SegmentedControl(props: {
  value: string;
  options: SegmentOption[];
  onChange: (value: string) => void;
  ariaLabel?: string;
  disabled?: boolean;
}) {
  return (
    <div className="mwk-seg" role="group" aria-label={props.ariaLabel}>
      {props.options.map((o) => (
        <button
          key={o.value}
          type="button"
          className="mwk-seg-option"
          aria-pressed={o.value === props.value}
          disabled={props.disabled || o.disabled}
          onClick={() => props.onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}
