// The image worker's rules, kept apart so they can be checked without a canvas.
export const MAX_INPUT_BYTES = 20_971_520;
export const MAX_OUTPUT_BYTES = 512_000;
export const MAX_SIDE = 1920;
export const MAX_IMAGES = 9;

export function scaledSize(w: number, h: number, max = MAX_SIDE): { width: number; height: number } {
  const scale = Math.min(1, max / Math.max(w, h, 1));
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) };
}

// 0.8 → 0.65 → 0.5 → 0.35, then none.
export function nextQuality(q: number): number | null {
  if (q <= 0.35 + 1e-9) return null;
  return Math.round((q - 0.15) * 100) / 100;
}

// How many of `picked` fit beside `attached` images.
export function fitting(attached: number, picked: number): number {
  return Math.max(0, Math.min(picked, MAX_IMAGES - attached));
}
