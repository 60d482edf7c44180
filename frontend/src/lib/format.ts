// How durations, token counts and speeds read on the turn figures, the context meter and the HUD.

export function formatDuration(ms: number): string {
  const v = Math.max(0, ms);
  if (v < 1000) return `${Math.round(v)}ms`;
  if (v < 60_000) return `${(v / 1000).toFixed(1)}s`;
  const minutes = Math.floor(v / 60_000);
  const seconds = Math.floor((v % 60_000) / 1000);
  return `${minutes}m ${seconds}s`;
}

// The HUD's meta line is finer below ten seconds than above it.
export function formatHudElapsed(ms: number): string {
  const v = Math.max(0, ms);
  if (v < 1000) return `${Math.floor(v)}ms`;
  if (v < 10_000) return `${(Math.floor(v / 100) / 10).toFixed(1)}s`;
  if (v < 60_000) return `${Math.floor(v / 1000)}s`;
  return `${Math.floor(v / 60_000)}m ${Math.floor((v % 60_000) / 1000)}s`;
}

export function formatCount(n: number): string {
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)}M`;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return String(n);
}

export function formatSpeed(tps: number): string {
  if (tps >= 100) return tps.toFixed(0);
  if (tps >= 10) return tps.toFixed(1);
  return tps.toFixed(2);
}

// Cuts to `limit` characters (code points, so a surrogate pair is never split) and marks the cut.
export function cut(text: string, limit: number, mark = "…"): string {
  const chars = Array.from(text);
  return chars.length > limit ? chars.slice(0, limit).join("") + mark : text;
}

/** A local time of day as "HH:MM", or "HH:MM:SS" with `seconds`. */
export function formatClock(ms: number, seconds = false): string {
  const d = new Date(ms);
  const parts = [d.getHours(), d.getMinutes(), ...(seconds ? [d.getSeconds()] : [])];
  return parts.map((n) => String(n).padStart(2, "0")).join(":");
}
