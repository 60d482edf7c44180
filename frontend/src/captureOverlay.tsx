// The capture overlay: the frozen screen under a darkening mask, the selection cut out of it with its
// size, a magnifier that follows the pointer, and the confirmation panel of a screenshot. The page asks
// the native side for the picture and the mode once it is ready and again whenever a capture starts
// (`capture-overlay-start`), and answers through the overlay commands.
import { StrictMode, useCallback, useEffect, useRef, useState } from "react";
import { createRoot } from "react-dom/client";
import { bridgeInvoke, bridgeListen } from "./bridge";
import type { CaptureSelection } from "./generated/commands.gen";
import { LanguageContext, storedLanguage, translate, useT, whenLanguageReady } from "./lib/i18n";
import {
  BOX_HEIGHT,
  BOX_WIDTH,
  bigEnough,
  colourLabelRect,
  hexOf,
  MAGNIFIER_SIZE,
  magnifierPosition,
  maskInsets,
  normalise,
  SAMPLE_SIZE,
  selectionInMagnifier,
  toPhysical,
  type Insets,
  type Point,
  type Rect,
} from "./overlay/geometry";
import { OVERLAY_LOG } from "./overlay/logs";
import "./overlay/overlay.css";

type Pending = CaptureSelection;

interface OverlayWindow extends Window {
  __setBg__?: (url: string) => void;
  __setOverlayMode__?: (mode: string) => void;
  __overlayPendingBg__?: string | null;
  __overlayPendingMode__?: string | null;
}
const w = window as OverlayWindow;

// Entry points a script may still call before the component exists: the value waits as pending.
w.__setBg__ = (url: string) => {
  w.__overlayPendingBg__ = url;
  window.dispatchEvent(new CustomEvent("overlay-bg-changed", { detail: url }));
};
w.__setOverlayMode__ = (mode: string) => {
  w.__overlayPendingMode__ = mode;
  window.dispatchEvent(new CustomEvent("overlay-mode-changed", { detail: mode }));
};

function applyTheme() {
  try {
    const stored = window.localStorage.getItem("velkor_theme");
    let theme = stored === "dark" || stored === "light" || stored === "fresh" ? stored : "dark";
    const active = window.localStorage.getItem("velkor_custom_active");
    const customs: unknown = JSON.parse(window.localStorage.getItem("velkor_custom_themes") ?? "[]");
    if (active && Array.isArray(customs)) {
      const custom = customs.find((c) => c && typeof c === "object" && (c as { id?: unknown }).id === active) as
        | { base?: string; overrides?: Record<string, string> }
        | undefined;
      if (custom) {
        if (custom.base === "dark" || custom.base === "light" || custom.base === "fresh") theme = custom.base;
        for (const [k, v] of Object.entries(custom.overrides ?? {})) document.documentElement.style.setProperty(k, String(v));
      }
    }
    document.documentElement.setAttribute("data-theme", theme);
  } catch {
    document.documentElement.setAttribute("data-theme", "dark");
  }
}

const REGION_MODES_AT_ONCE = (mode: string) => mode !== "screenshot" && mode !== "color_picker" && mode !== "mouse_pos";

function hintKey(mode: string): string {
  if (mode === "rec_region") return "overlay.hintRegion";
  if (mode === "rec_template") return "overlay.hintTemplate";
  return "overlay.hint";
}

const NO_INSETS: Insets = { top: 0, bottom: 0, left: 0, right: 0 };

function initialMode(): string {
  return new URLSearchParams(window.location.search).get("mode") || "screenshot";
}

export function CaptureOverlay() {
  const t = useT();
  const [mode, setMode] = useState(initialMode);
  const [background, setBackground] = useState<string | null>(null);
  const [capture, setCapture] = useState(0);
  const [dragging, setDragging] = useState(false);
  const [selection, setSelection] = useState<Rect | null>(null);
  const [pointer, setPointer] = useState<Point | null>(null);
  const [insets, setInsets] = useState<Insets>(NO_INSETS);
  const [pending, setPending] = useState<Pending | null>(null);
  const start = useRef<Point | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const crop = useRef<HTMLImageElement | null>(null);
  const wanted = useRef<Point | null>(null);
  const asking = useRef(false);
  const live = useRef({ selection, pointer, pending, mode, dragging });
  live.current = { selection, pointer, pending, mode, dragging };
  const ratio = () => window.devicePixelRatio || 1;

  const reset = useCallback((nextMode?: string) => {
    if (nextMode !== undefined) setMode(nextMode);
    setDragging(false);
    setSelection(null);
    setPointer(null);
    setPending(null);
    setInsets(NO_INSETS);
    start.current = null;
    crop.current = null;
  }, []);

  // The picture and mode of the open capture, asked for when the page is ready and at each new capture.
  const fetchSession = useCallback(async () => {
    try {
      const session = await bridgeInvoke("overlay_capture_session");
      if (!session) return;
      setBackground(session.background);
      reset(session.mode);
      setCapture(session.capture);
    } catch (e) {
      console.warn("[overlay] the capture could not be read:", e);
    }
  }, [reset]);

  useEffect(() => {
    const onBg = (e: Event) => {
      setBackground(String((e as CustomEvent).detail));
      w.__overlayPendingBg__ = null;
    };
    const onMode = (e: Event) => {
      reset(String((e as CustomEvent).detail));
      w.__overlayPendingMode__ = null;
    };
    if (w.__overlayPendingBg__) onBg(new CustomEvent("x", { detail: w.__overlayPendingBg__ }));
    if (w.__overlayPendingMode__) onMode(new CustomEvent("x", { detail: w.__overlayPendingMode__ }));
    window.addEventListener("overlay-bg-changed", onBg);
    window.addEventListener("overlay-mode-changed", onMode);
    let unlisten: (() => void) | undefined;
    let gone = false;
    void bridgeListen("capture-overlay-start", () => void fetchSession()).then((u) => (gone ? u() : (unlisten = u)));
    void fetchSession();
    return () => {
      gone = true;
      unlisten?.();
      window.removeEventListener("overlay-bg-changed", onBg);
      window.removeEventListener("overlay-mode-changed", onMode);
    };
  }, [fetchSession, reset]);

  // At most one crop request in flight; the latest pointer position wins.
  const requestCrop = useCallback((p: Point) => {
    wanted.current = p;
    if (asking.current) return;
    const next = () => {
      const at = wanted.current;
      wanted.current = null;
      if (!at) {
        asking.current = false;
        return;
      }
      asking.current = true;
      const r = ratio();
      bridgeInvoke("overlay_magnifier_region", { x: toPhysical(at.x, r), y: toPhysical(at.y, r), size: SAMPLE_SIZE })
        .then((url) => {
          if (typeof url !== "string") return;
          const img = new Image();
          img.onload = () => (crop.current = img);
          img.src = url;
        })
        .catch(() => undefined)
        .finally(() => window.requestAnimationFrame(next));
    };
    window.requestAnimationFrame(next);
  }, []);

  // Ends the capture on the native side; the page forgets it at once, so the next one starts clean.
  const finishWith = useCallback(
    async (command: () => Promise<unknown>, failure: string) => {
      try {
        await command();
        setBackground(null);
        reset();
      } catch (e) {
        console.error(failure, e);
      }
    },
    [reset],
  );

  const cancel = useCallback(() => void finishWith(() => bridgeInvoke("overlay_capture_cancel"), OVERLAY_LOG.cancel), [finishWith]);
  const done = useCallback(
    (p: Pending) =>
      void finishWith(
        () => bridgeInvoke("overlay_capture_done", { path: p.path, x: p.x, y: p.y, width: p.width, height: p.height, base64: p.base64 }),
        OVERLAY_LOG.done,
      ),
    [finishWith],
  );
  const saveOnly = useCallback(
    (p: Pending) => void finishWith(() => bridgeInvoke("overlay_capture_save_only", { path: p.path }), OVERLAY_LOG.saveOnly),
    [finishWith],
  );

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const now = live.current;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        cancel();
        return;
      }
      if (!now.pending || now.mode !== "screenshot") return;
      if (e.key === "Enter") {
        e.preventDefault();
        done(now.pending);
      } else if (e.key === "s" || e.key === "S") {
        e.preventDefault();
        saveOnly(now.pending);
      }
    };
    // Caught first on the window; the document's own listener covers a focus the window does not see.
    let handled: KeyboardEvent | null = null;
    const once = (e: KeyboardEvent) => {
      if (handled === e) return;
      handled = e;
      onKey(e);
    };
    window.addEventListener("keydown", once, true);
    document.addEventListener("keydown", once, true);
    return () => {
      window.removeEventListener("keydown", once, true);
      document.removeEventListener("keydown", once, true);
    };
  }, [cancel, done, saveOnly]);

  const onPointerDown = (e: React.PointerEvent) => {
    if (e.button !== 0 || pending) return;
    const p = { x: e.clientX, y: e.clientY };
    start.current = p;
    setSelection(null);
    setDragging(true);
    setInsets(NO_INSETS);
    setPointer(p);
    requestCrop(p);
  };

  const onPointerMove = (e: React.PointerEvent) => {
    const p = { x: e.clientX, y: e.clientY };
    setPointer(p);
    if (dragging && !pending && start.current) {
      const r = normalise(start.current, p);
      setSelection(r);
      setInsets(maskInsets(r, window.innerWidth, window.innerHeight));
    }
    requestCrop(p);
  };

  // The release's own position is the last one: a move and the release that follows it may arrive before
  // the page has drawn the move, so the selection is made from the start and this point.
  const onPointerUp = async (e: React.PointerEvent) => {
    if (e.button !== 0 || !dragging || pending) return;
    setDragging(false);
    const r = ratio();
    const at = { x: e.clientX, y: e.clientY };
    setPointer(at);
    if (mode === "color_picker") {
      void finishWith(() => bridgeInvoke("overlay_pick_color", { x: toPhysical(at.x, r), y: toPhysical(at.y, r) }), OVERLAY_LOG.pick);
      return;
    }
    if (mode === "mouse_pos") {
      const x = toPhysical(Math.round(at.x), r);
      const y = toPhysical(Math.round(at.y), r);
      void finishWith(() => bridgeInvoke("overlay_capture_done", { path: "", x, y, width: 1, height: 1 }), OVERLAY_LOG.point);
      return;
    }
    const chosen = start.current ? normalise(start.current, at) : null;
    setSelection(chosen);
    if (!bigEnough(chosen)) return;
    setInsets(maskInsets(chosen, window.innerWidth, window.innerHeight));
    try {
      const answer = await bridgeInvoke("overlay_capture_confirm", {
        x: toPhysical(chosen.x, r),
        y: toPhysical(chosen.y, r),
        width: toPhysical(chosen.w, r),
        height: toPhysical(chosen.h, r),
        mode,
      });
      if (!answer) return;
      if (REGION_MODES_AT_ONCE(mode)) done(answer);
      else setPending(answer);
    } catch (err) {
      console.error(OVERLAY_LOG.confirm, err);
      setSelection(null);
      setInsets(NO_INSETS);
    }
  };

  const onContextMenu = (e: React.MouseEvent) => {
    if (pending) return;
    e.preventDefault();
    cancel();
  };

  // The magnifier, drawn on every frame.
  useEffect(() => {
    let frame = 0;
    const draw = () => {
      frame = window.requestAnimationFrame(draw);
      const c = canvas.current;
      const ctx = c?.getContext("2d");
      const now = live.current;
      if (!c || !ctx || !now.pointer) return;
      // Drawn at the screen's own pixels, so the magnified pixels stay sharp at any scale.
      const scale = window.devicePixelRatio || 1;
      if (c.width !== Math.round(BOX_WIDTH * scale)) {
        c.width = Math.round(BOX_WIDTH * scale);
        c.height = Math.round(BOX_HEIGHT * scale);
      }
      ctx.setTransform(scale, 0, 0, scale, 0, 0);
      ctx.clearRect(0, 0, BOX_WIDTH, BOX_HEIGHT);
      const ox = (BOX_WIDTH - MAGNIFIER_SIZE) / 2;
      ctx.save();
      ctx.beginPath();
      ctx.arc(ox + MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE / 2, 0, Math.PI * 2);
      ctx.clip();
      ctx.translate(ox, 0);
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, MAGNIFIER_SIZE, MAGNIFIER_SIZE);
      ctx.imageSmoothingEnabled = false;
      const img = crop.current;
      if (img) ctx.drawImage(img, 0, 0, img.naturalWidth * (MAGNIFIER_SIZE / SAMPLE_SIZE), img.naturalHeight * (MAGNIFIER_SIZE / SAMPLE_SIZE));
      // The centre pixel of the crop, for the live colour read-out: read before anything is drawn over it.
      let centre: [number, number, number] | null = null;
      if (now.mode === "color_picker" && img) {
        const d = ctx.getImageData(Math.round((ox + MAGNIFIER_SIZE / 2) * scale), Math.round((MAGNIFIER_SIZE / 2) * scale), 1, 1).data;
        centre = [d[0] ?? 0, d[1] ?? 0, d[2] ?? 0];
      }
      const r = window.devicePixelRatio || 1;
      const physical = { x: toPhysical(now.pointer.x, r), y: toPhysical(now.pointer.y, r) };
      if (bigEnough(now.selection)) {
        const m = selectionInMagnifier(now.selection, physical, r);
        if (m) {
          ctx.fillStyle = "rgba(0,0,0,0.35)";
          ctx.fillRect(0, 0, MAGNIFIER_SIZE, m.y);
          ctx.fillRect(0, m.y + m.h, MAGNIFIER_SIZE, MAGNIFIER_SIZE - m.y - m.h);
          ctx.fillRect(0, m.y, m.x, m.h);
          ctx.fillRect(m.x + m.w, m.y, MAGNIFIER_SIZE - m.x - m.w, m.h);
          ctx.strokeStyle = "#00aaff";
          ctx.lineWidth = 2;
          ctx.strokeRect(m.x, m.y, m.w, m.h);
          ctx.strokeStyle = "#00ddff";
          ctx.lineWidth = 1.5;
          const corners: Array<[number, number, number, number]> = [
            [m.x, m.y, 1, 1],
            [m.x + m.w, m.y, -1, 1],
            [m.x, m.y + m.h, 1, -1],
            [m.x + m.w, m.y + m.h, -1, -1],
          ];
          for (const [cx, cy, dx, dy] of corners) {
            ctx.beginPath();
            ctx.moveTo(cx + 6 * dx, cy);
            ctx.lineTo(cx, cy);
            ctx.lineTo(cx, cy + 6 * dy);
            ctx.stroke();
          }
          const size = `${Math.round(now.selection.w)} × ${Math.round(now.selection.h)}`;
          ctx.font = "10px sans-serif";
          const tw = ctx.measureText(size).width;
          const lx = Math.max(2, Math.min(m.x + m.w - tw - 6, MAGNIFIER_SIZE - tw - 6));
          const ly = Math.max(2, Math.min(m.y + 2, MAGNIFIER_SIZE - 16));
          ctx.fillStyle = "rgba(0,0,0,0.6)";
          ctx.fillRect(lx, ly, tw + 4, 13);
          ctx.fillStyle = "#00ddff";
          ctx.fillText(size, lx + 2, ly + 10);
        }
      }
      ctx.strokeStyle = "rgba(255,255,255,0.75)";
      ctx.lineWidth = 0.5;
      ctx.beginPath();
      ctx.moveTo(MAGNIFIER_SIZE / 2, 0);
      ctx.lineTo(MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE);
      ctx.moveTo(0, MAGNIFIER_SIZE / 2);
      ctx.lineTo(MAGNIFIER_SIZE, MAGNIFIER_SIZE / 2);
      ctx.stroke();
      ctx.fillStyle = "red";
      ctx.beginPath();
      ctx.arc(MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE / 2, 2, 0, Math.PI * 2);
      ctx.fill();
      ctx.restore();
      ctx.beginPath();
      ctx.arc(ox + MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE / 2, MAGNIFIER_SIZE / 2 - 1, 0, Math.PI * 2);
      ctx.strokeStyle = "rgba(255,255,255,0.7)";
      ctx.lineWidth = 2;
      ctx.stroke();
      if (centre) {
        const text = `${hexOf(...centre)}  RGB(${centre.join(",")})`;
        ctx.font = "11px monospace";
        const box = colourLabelRect(ctx.measureText(text).width);
        ctx.fillStyle = "rgba(0,0,0,0.75)";
        ctx.fillRect(box.x, box.y, box.w, box.h);
        ctx.fillStyle = `rgb(${centre.join(",")})`;
        ctx.fillRect(box.x + 4, box.y + 4, 14, 14);
        ctx.fillStyle = "#fff";
        ctx.fillText(text, box.x + 22, box.y + 15, box.w - 26);
      }
    };
    frame = window.requestAnimationFrame(draw);
    return () => window.cancelAnimationFrame(frame);
  }, []);

  const showSelection = !pending && bigEnough(selection);
  const magnifierAt = pointer && !pending ? magnifierPosition(pointer, window.innerWidth, window.innerHeight) : null;
  return (
    <div
      className="overlay"
      style={{
        backgroundImage: background ? `url(${background})` : undefined,
        cursor: pending ? "default" : "crosshair",
      }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(e) => void onPointerUp(e)}
      onContextMenu={onContextMenu}
      data-mode={mode}
      data-capture={capture || undefined}
    >
      {!pending && (
        <>
          <div className="mask" style={{ left: 0, top: 0, right: 0, height: insets.top }} />
          <div className="mask" style={{ left: 0, bottom: 0, right: 0, height: insets.bottom }} />
          <div className="mask" style={{ left: 0, top: insets.top, bottom: insets.bottom, width: insets.left }} />
          <div className="mask" style={{ right: 0, top: insets.top, bottom: insets.bottom, width: insets.right }} />
        </>
      )}
      {showSelection && selection && (
        <div className="selection" style={{ left: selection.x, top: selection.y, width: selection.w, height: selection.h }}>
          <span className="size">
            {Math.round(selection.w)} × {Math.round(selection.h)}
          </span>
        </div>
      )}
      {!selection && !dragging && !pending && <div className="hint">{t(hintKey(mode))}</div>}
      <canvas
        ref={canvas}
        className="magnifier"
        width={BOX_WIDTH}
        height={BOX_HEIGHT}
        style={{ width: BOX_WIDTH, height: BOX_HEIGHT, left: magnifierAt?.x ?? 0, top: magnifierAt?.y ?? 0, visibility: magnifierAt ? "visible" : "hidden" }}
      />
      {pending && mode === "screenshot" && (
        <div className="panel" onPointerDown={(e) => e.stopPropagation()} onPointerUp={(e) => e.stopPropagation()}>
          <img src={pending.base64} alt="" />
          <div className="path" title={pending.path}>
            {pending.path}
          </div>
          <div className="meta">{t("overlay.region", pending.x, pending.y, pending.width, pending.height)}</div>
          <div className="buttons">
            <button onClick={() => reset()}>{t("overlay.again")}</button>
            <button onClick={() => saveOnly(pending)}>{t("overlay.saveDesktop")}</button>
            <button className="primary" onClick={() => done(pending)}>
              {t("overlay.confirm")}
            </button>
          </div>
          <div className="keys">
            <kbd>Enter</kbd>
            {t("overlay.keyConfirm")}
            <kbd>S</kbd>
            {t("overlay.keySave")}
            <kbd>Esc</kbd>
            {t("overlay.keyCancel")}
          </div>
        </div>
      )}
    </div>
  );
}

const root = document.getElementById("root");
if (root) {
  applyTheme();
  const language = storedLanguage() ?? "zh";
  const render = () =>
    createRoot(root).render(
      <StrictMode>
        <LanguageContext.Provider value={(key, ...args) => translate(language, key, ...args)}>
          <CaptureOverlay />
        </LanguageContext.Provider>
      </StrictMode>,
    );
  // In English the overlay is drawn once its texts are loaded.
  whenLanguageReady(language, render);
}
