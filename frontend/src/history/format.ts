// Derived texts of a history row.

export function fileName(path: string): string {
  const at = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return at < 0 ? path : path.slice(at + 1);
}

export function kb(bytes: number): string {
  return `${(bytes / 1024).toFixed(1)} KB`;
}

// A smaller result reads as a negative change.
export function savedText(origBytes: number, resultBytes: number): string {
  if (origBytes === 0) return '—';
  const p = Math.floor(((origBytes - resultBytes) * 100) / origBytes + 0.5);
  if (p > 0) return `-${p}%`;
  if (p < 0) return `+${-p}%`;
  return '0%';
}

// One formatter serves every row: building one per row is what makes a long history slow.
export function timeFormat(lang: string, timeZone?: string): Intl.DateTimeFormat {
  return new Intl.DateTimeFormat(lang === 'zh' ? 'zh-CN' : 'en-US', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    hour12: false,
    timeZone,
  });
}

// Time stamps with a UTC offset are read as that moment, those without as UTC; the moment is
// shown in the formatter's time zone (the machine's unless a test names one).
export function timeText(ts: string, format: Intl.DateTimeFormat): string {
  let iso = ts.replace(' ', 'T');
  if (!/[+-]\d{2}:\d{2}$/.test(iso)) iso += 'Z';
  const when = new Date(iso);
  if (Number.isNaN(when.getTime())) return ts;
  return format.format(when);
}
