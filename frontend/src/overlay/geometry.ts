// The capture overlay's arithmetic: page pixels to the screen's physical pixels, the mask around a
// selection, where the magnifier and its colour label sit, and the selection seen through the magnifier.

export const MAGNIFIER_SIZE = 160;
export const SAMPLE_SIZE = 40;
export const ZOOM = MAGNIFIER_SIZE / SAMPLE_SIZE;
export const MIN_SELECTION = 5;
export const LABEL_HEIGHT = 22;
export const LABEL_GAP = 6;
// The magnifier's box: the circle and, under it, the colour label, both inside one canvas.
export const BOX_WIDTH = 180;
export const BOX_HEIGHT = MAGNIFIER_SIZE + LABEL_GAP + LABEL_HEIGHT;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Point {
  x: number;
  y: number;
}

/** Page pixels to physical screen pixels (the device-pixel ratio, 1 when unknown), rounded. */
export function toPhysical(v: number, ratio: number): number {
  const r = Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
  return Math.round(v * r);
}

export function normalise(a: Point, b: Point): Rect {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(a.x - b.x), h: Math.abs(a.y - b.y) };
}

export function bigEnough(r: Rect | null): r is Rect {
  return r !== null && r.w >= MIN_SELECTION && r.h >= MIN_SELECTION;
}

export interface Insets {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export function maskInsets(r: Rect, width: number, height: number): Insets {
  return { top: r.y, bottom: height - r.y - r.h, left: r.x, right: width - r.x - r.w };
}

/** The magnifier box beside and above the pointer, kept 10 px inside every edge of the window. */
export function magnifierPosition(pointer: Point, width: number, height: number): Point {
  const left = Math.max(10, Math.min(pointer.x + 20, width - BOX_WIDTH - 10));
  const top = Math.max(10, Math.min(pointer.y - 170, height - BOX_HEIGHT - 10));
  return { x: left, y: top };
}

/** The colour label's rectangle inside the box: under the circle, never past the box's edges. */
export function colourLabelRect(textWidth: number): Rect {
  const w = Math.min(BOX_WIDTH, Math.max(textWidth + 28, 60));
  return { x: Math.round((BOX_WIDTH - w) / 2), y: MAGNIFIER_SIZE + LABEL_GAP, w, h: LABEL_HEIGHT };
}

/** The top-left physical pixel of the square the native side cuts around the pointer. */
export function sampleOrigin(pointerPhysical: Point): Point {
  const half = SAMPLE_SIZE / 2;
  return { x: Math.max(0, pointerPhysical.x - half), y: Math.max(0, pointerPhysical.y - half) };
}

/** The selection (page pixels) in magnifier pixels, clipped to the magnifier; null when none of it shows. */
export function selectionInMagnifier(selection: Rect, pointerPhysical: Point, ratio: number): Rect | null {
  const origin = sampleOrigin(pointerPhysical);
  const x0 = (toPhysical(selection.x, ratio) - origin.x) * ZOOM;
  const y0 = (toPhysical(selection.y, ratio) - origin.y) * ZOOM;
  const x1 = x0 + toPhysical(selection.w, ratio) * ZOOM;
  const y1 = y0 + toPhysical(selection.h, ratio) * ZOOM;
  const cx0 = Math.max(0, x0);
  const cy0 = Math.max(0, y0);
  const cx1 = Math.min(MAGNIFIER_SIZE, x1);
  const cy1 = Math.min(MAGNIFIER_SIZE, y1);
  if (cx1 <= cx0 || cy1 <= cy0) return null;
  return { x: cx0, y: cy0, w: cx1 - cx0, h: cy1 - cy0 };
}

export function hexOf(r: number, g: number, b: number): string {
  return "#" + [r, g, b].map((v) => v.toString(16).toUpperCase().padStart(2, "0")).join("");
}
