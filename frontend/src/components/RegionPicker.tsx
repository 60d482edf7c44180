// The in-page region picker: a full screenshot taken through the desktop tools, dimmed over the whole
// window, on which the user drags a rectangle in screenshot pixels; in capture mode the area is saved as
// a screenshot of its own. The screenshot is of the primary monitor, whose corner need not be the
// desktop's: the rectangle is drawn in the picture's pixels, but shown and asked for in desktop
// coordinates, the picture's pixels moved by that corner.
import { useEffect, useRef, useState } from "react";
import { backendErrorMessage, bridgeInvoke, commandFailureText, isAutomationBusy } from "../bridge";
import type { ManualToolRun } from "../generated/commands.gen";
import { useT } from "../lib/i18n";

export type PickerMode = "capture" | "picker";

interface Selection {
  x: number;
  y: number;
  width: number;
  height: number;
}

const MIN = 5;

/** The result object of a desktop tool run by hand: its text output carries it on the line "result: {...}"
 * after "success: true". Null when the output holds no object; a failed run throws its error. */
export function desktopToolResult(run: ManualToolRun | null): Record<string, unknown> | null {
  if (!run) return null;
  if (!run.success) throw new Error(run.error || run.output);
  const line = run.output.split("\n").find((l) => l.startsWith("result: "));
  if (!line) return null;
  try {
    const value: unknown = JSON.parse(line.slice("result: ".length));
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/** Where a screenshot's top-left pixel lies on the desktop: its `screen_x` and `screen_y` (0 when the
 * answer has none). */
function screenCorner(shot: Record<string, unknown> | null): { x: number; y: number } {
  const at = (v: unknown) => (typeof v === "number" && Number.isInteger(v) ? v : 0);
  return { x: at(shot?.screen_x), y: at(shot?.screen_y) };
}

/** A rectangle of the picture where it lies on the desktop, the picture's top-left pixel at `corner`. */
export function onDesktop(area: Selection, corner: { x: number; y: number }): Selection {
  return { ...area, x: area.x + corner.x, y: area.y + corner.y };
}

/** The drag between two points in screenshot pixels; null when narrower or lower than 5 px. */
export function pickedRegion(a: { x: number; y: number }, b: { x: number; y: number }, scale: number): Selection | null {
  const x = Math.round(Math.min(a.x, b.x) * scale);
  const y = Math.round(Math.min(a.y, b.y) * scale);
  const width = Math.round(Math.abs(a.x - b.x) * scale);
  const height = Math.round(Math.abs(a.y - b.y) * scale);
  return width < MIN || height < MIN ? null : { x, y, width, height };
}

export function RegionPicker({ mode, onClose }: { mode: PickerMode; onClose: () => void }) {
  const t = useT();
  const [size, setSize] = useState({ width: 1920, height: 1080 });
  const [image, setImage] = useState<string | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const [corner, setCorner] = useState({ x: 0, y: 0 });
  const [selection, setSelection] = useState<Selection | null>(null);
  const [drag, setDrag] = useState<{ a: { x: number; y: number }; b: { x: number; y: number } } | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);

  useEffect(() => {
    let gone = false;
    void (async () => {
      try {
        const s = desktopToolResult(await bridgeInvoke("execute_tool", { toolName: "desktop_screen_size", params: {} }));
        if (!gone && s && typeof s.width === "number" && typeof s.height === "number") setSize({ width: s.width, height: s.height });
        const shot = desktopToolResult(await bridgeInvoke("execute_tool", { toolName: "desktop_screenshot", params: {} }));
        if (!gone) setCorner(screenCorner(shot));
        if (typeof shot?.path === "string" && shot.path) {
          const read = await bridgeInvoke("read_image_base64", { imagePath: shot.path });
          if (!gone && read?.base64) setImage(`data:${read.mime || "image/png"};base64,${read.base64}`);
        }
      } catch (e) {
        if (!gone) setError(backendErrorMessage(commandFailureText(e)));
      } finally {
        if (!gone) setLoading(false);
      }
    })();
    return () => {
      gone = true;
    };
  }, []);

  const scale = () => {
    const c = canvas.current;
    return c && c.clientWidth > 0 ? size.width / c.clientWidth : 1;
  };

  // The selection undimmed, outlined, with its corners and its label.
  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return;
    c.width = size.width;
    c.height = size.height;
    ctx.clearRect(0, 0, c.width, c.height);
    ctx.fillStyle = "rgba(0,0,0,0.35)";
    ctx.fillRect(0, 0, c.width, c.height);
    const live = drag ? pickedRegion(drag.a, drag.b, scale()) : selection;
    if (!live) return;
    ctx.clearRect(live.x, live.y, live.width, live.height);
    ctx.strokeStyle = "rgba(59,130,246,0.8)";
    ctx.lineWidth = 2;
    ctx.strokeRect(live.x, live.y, live.width, live.height);
    ctx.fillStyle = "rgba(59,130,246,0.9)";
    for (const [cx, cy] of [
      [live.x, live.y],
      [live.x + live.width, live.y],
      [live.x, live.y + live.height],
      [live.x + live.width, live.y + live.height],
    ] as Array<[number, number]>) {
      ctx.fillRect(cx - 3, cy - 3, 6, 6);
    }
    ctx.font = "14px sans-serif";
    ctx.fillStyle = "#fff";
    const shown = onDesktop(live, corner);
    ctx.fillText(`${shown.width} × ${shown.height} (${shown.x}, ${shown.y})`, live.x, Math.max(14, live.y - 6));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [drag, selection, size, corner]);

  const at = (e: React.PointerEvent) => {
    const r = canvas.current?.getBoundingClientRect();
    return { x: e.clientX - (r?.left ?? 0), y: e.clientY - (r?.top ?? 0) };
  };

  const confirm = async () => {
    if (!selection) return;
    if (mode === "picker") {
      onClose();
      return;
    }
    const region = onDesktop(selection, corner);
    try {
      const saved = desktopToolResult(await bridgeInvoke("execute_tool", { toolName: "desktop_screenshot", params: { region } }));
      if (typeof saved?.path === "string" && saved.path) onClose();
      else setError(t("regionPicker.noPath"));
    } catch (e) {
      // A desktop another task holds is said as the refusal says it, without its lead.
      const text = commandFailureText(e);
      setError(isAutomationBusy(text) ? backendErrorMessage(text) : t("regionPicker.saveFailed", text));
    }
  };

  const shown = selection ? onDesktop(selection, corner) : null;

  return (
    <div className="region-picker" data-testid="region-picker">
      {image && <img src={image} alt="" />}
      <canvas
        ref={canvas}
        onPointerDown={(e) => {
          const p = at(e);
          setSelection(null);
          setDrag({ a: p, b: p });
        }}
        onPointerMove={(e) => drag && setDrag({ a: drag.a, b: at(e) })}
        onPointerUp={() => {
          if (!drag) return;
          setSelection(pickedRegion(drag.a, drag.b, scale()));
          setDrag(null);
        }}
      />
      <div className="bar">
        <strong>{t(mode === "capture" ? "regionPicker.capture" : "regionPicker.select")}</strong>
        <span>
          {shown
            ? t("regionPicker.at", shown.width, shown.height, shown.x, shown.y)
            : loading
              ? t("regionPicker.loading")
              : t("regionPicker.drag")}
        </span>
        {error && <span className="error">{error}</span>}
        {selection ? (
          <>
            <button onClick={() => setSelection(null)}>{t("regionPicker.again")}</button>
            <button onClick={() => void confirm()}>
              {t(mode === "capture" ? "regionPicker.confirmCapture" : "regionPicker.confirmRegion")}
            </button>
          </>
        ) : (
          <button onClick={onClose}>{t("common.cancel")}</button>
        )}
      </div>
    </div>
  );
}
