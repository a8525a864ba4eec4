// Names and paths come from the user's disk. Bidi control characters in them would reorder the
// text around them (a name that ends in ".jpg" can be made to read as if it did not), so they
// are shown as visible marks, and every name is set apart from its surroundings.

const CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

export function showControls(text: string): string {
  return text.replace(CONTROLS, (c) => `<U+${c.codePointAt(0)!.toString(16).toUpperCase().padStart(4, '0')}>`);
}

// For a name inside a running text (a toast, a confirmation): isolated by the first-strong
// isolate marks, as an element cannot be there.
export function isolated(text: string): string {
  return `\u2068${showControls(text)}\u2069`;
}

// A name or path as its own element: it keeps its own direction whatever stands beside it.
export function Name({ text }: { text: string }) {
  return <bdi>{showControls(text)}</bdi>;
}
