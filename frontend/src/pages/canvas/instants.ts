// The times the workflow records carry (a run's start, a workflow's last change) as comparable instants.
// The program writes them with no fraction, or with three, six or nine fraction digits, so their text does
// not sort as their time does.

// The whole second in milliseconds and the fraction in nanoseconds (up to nine fraction digits, more than a
// millisecond clock keeps); null for a time that cannot be read.
export function recordedInstant(at: string | null | undefined): [number, number] | null {
  const m = /^(.+T\d{2}:\d{2}:\d{2})(?:\.(\d{1,9}))?(Z|[+-]\d{2}:\d{2})$/i.exec(at ?? "");
  if (!m) return null;
  const whole = Date.parse(m[1]! + m[3]!);
  return Number.isNaN(whole) ? null : [whole, Number((m[2] ?? "").padEnd(9, "0"))];
}

// A sort order, newest first: equal instants keep their order, and a time that cannot be read goes after
// all the others.
export function newestFirst(a: string | null | undefined, b: string | null | undefined): number {
  const x = recordedInstant(a);
  const y = recordedInstant(b);
  if (!x || !y) return (x ? 0 : 1) - (y ? 0 : 1);
  return y[0] - x[0] || y[1] - x[1];
}
