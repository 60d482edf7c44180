// The desktop tool dock at the window's right edge: a screenshot, a region's coordinates and colours picked
// from the screen (through the capture overlay), the live pointer position, the dictionary OCR dialog,
// registering an application and the built-in tools page. The global shortcuts Ctrl+1, Ctrl+2 and Ctrl+3
// reach it as `desktop-tool-hotkey` and act as clicks on screenshot, region and colour.
import { AppWindow, Camera, Crosshair, MousePointer2, Pipette, Type, Wrench, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { bridgeInvoke, bridgeListen } from "../bridge";
import { CAPTURE_RESULT_EVENT, pollCapture, startCapture, type CaptureResult } from "../lib/capture";
import { useT } from "../lib/i18n";
import type { OverlayArg, OverlayId } from "../overlayTypes";
import { RegionPicker, type PickerMode } from "./RegionPicker";
import "./ToolDock.css";

export type DockTool = "screenshot" | "picker" | "color_picker";
type ActiveTool = DockTool | "mouse_pos" | null;

export const DOCK_HIDE_MS = 3000;
export const POINTER_POLL_MS = 60;
const SLOTS = 9;

export interface ColourSlot {
  hex: string;
  rgb: [number, number, number];
  filled: boolean;
}
const EMPTY_SLOT: ColourSlot = { hex: "#000000", rgb: [0, 0, 0], filled: false };

interface ResultDialog {
  title: string;
  content: string;
}

type Notify = (text: string, level: "info" | "success" | "warning" | "error") => void;

function messageOf(e: unknown): string {
  const text = e instanceof Error ? e.message : String(e);
  const failed = text.indexOf("failed: ");
  return failed >= 0 ? text.slice(failed + 8) : text;
}

/** The tool a hot key names; any other name is ignored. */
export function hotkeyTool(tool: unknown): DockTool | null {
  return tool === "screenshot" || tool === "picker" || tool === "color_picker" ? tool : null;
}

export function slotCopyText(slot: ColourSlot): string {
  return `${slot.hex}  RGB: ${slot.rgb.join(", ")}`;
}

async function copyText(text: string) {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    await bridgeInvoke("desktop_clipboard_write", { text });
  }
}

export function ToolDock({ open, notify }: { open: (id: OverlayId, arg?: OverlayArg) => void; notify: Notify }) {
  const t = useT();
  const [shown, setShown] = useState(false);
  const [active, setActive] = useState<ActiveTool>(null);
  const [busy, setBusy] = useState(false);
  const [slots, setSlots] = useState<ColourSlot[]>(() => Array.from({ length: SLOTS }, () => ({ ...EMPTY_SLOT })));
  const [pointer, setPointer] = useState<{ x: number; y: number } | null>(null);
  const [pointerError, setPointerError] = useState<string | null>(null);
  const [dialog, setDialog] = useState<ResultDialog | null>(null);
  const [copied, setCopied] = useState(false);
  const [picker, setPicker] = useState<PickerMode | null>(null);
  const hideTimer = useRef<number | null>(null);
  const hovering = useRef(false);
  const capture = useRef(0);
  const fillSlot = useRef<number | null>(null);

  const end = useCallback(() => {
    capture.current = 0;
    fillSlot.current = null;
    setActive(null);
    setBusy(false);
  }, []);

  const finishCapture = useCallback(
    (tool: DockTool, r: CaptureResult, slot: number | null) => {
      if (r.cancelled) {
        notify(t(slot !== null ? "toolbar.colorCancelled" : "toolbar.cancelled"), "info");
      } else if (r.saved_only) {
        notify(t("toolbar.savedDesktop", r.path ?? ""), "success");
      } else if (tool === "color_picker") {
        const rgb = (r.color_rgb ?? [0, 0, 0]).slice(0, 3) as [number, number, number];
        const hex = r.hex ?? "#000000";
        setSlots((all) => {
          const index = slot ?? Math.max(0, all.findIndex((s) => !s.filled));
          return all.map((s, i) => (i === index ? { hex, rgb, filled: true } : s));
        });
      } else if (tool === "picker") {
        const g = r.region ?? { x: 0, y: 0, width: 0, height: 0 };
        setDialog({ title: t("toolbar.regionTitle"), content: t("toolbar.regionText", g.x, g.y, g.width, g.height) });
      } else {
        window.dispatchEvent(
          new CustomEvent(CAPTURE_RESULT_EVENT, { detail: { path: r.path, region: r.region, base64: r.base64 ?? null } }),
        );
      }
    },
    [notify, t],
  );

  const run = useCallback(
    async (tool: DockTool, slot: number | null = null) => {
      setActive(tool);
      setBusy(true);
      fillSlot.current = slot;
      let number: number;
      try {
        number = await startCapture(tool);
      } catch (e) {
        notify(t("toolbar.failed", messageOf(e)), "error");
        end();
        return;
      }
      capture.current = number;
      try {
        const r = await pollCapture(number, { alive: () => capture.current === number });
        if (r) finishCapture(tool, r, slot);
      } catch (e) {
        notify(t("toolbar.pollError", messageOf(e)), "error");
      }
      if (capture.current === number) {
        capture.current = 0;
        fillSlot.current = null;
        setBusy(false);
        // The colour panel stays up after a pick; every other tool ends with its capture.
        setActive(tool === "color_picker" ? "color_picker" : null);
      }
    },
    [end, finishCapture, notify, t],
  );

  const click = useCallback(
    (tool: DockTool) => {
      if (busy) return;
      void run(tool);
    },
    [busy, run],
  );

  // The global shortcuts: exactly a click on the tool.
  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void bridgeListen("desktop-tool-hotkey", (payload) => {
      const tool = hotkeyTool(payload?.tool);
      if (!tool) {
        console.info("[ToolDock] ignored hot key tool:", payload?.tool);
        return;
      }
      click(tool);
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [click]);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    void bridgeListen("toolbar:action", (payload) => {
      const action = payload?.action;
      if (action === "screenshot" || action === "template") setPicker("capture");
      else if (action === "picker") setPicker("picker");
    }).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, []);

  // The live pointer read-out: one failure is ignored, a second in a row stops it.
  useEffect(() => {
    if (active !== "mouse_pos" || pointerError !== null) return;
    let failures = 0;
    let stopped = false;
    const tick = async () => {
      try {
        const p = await bridgeInvoke("desktop_mouse_position");
        failures = 0;
        if (!stopped && p) setPointer({ x: p.x, y: p.y });
      } catch (e) {
        failures += 1;
        if (failures >= 2 && !stopped) {
          stopped = true;
          setPointerError(messageOf(e));
        }
      }
    };
    void tick();
    const timer = window.setInterval(() => void tick(), POINTER_POLL_MS);
    return () => {
      stopped = true;
      window.clearInterval(timer);
    };
  }, [active, pointerError]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && active !== null && !busy) end();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [active, busy, end]);

  useEffect(() => {
    if (active !== null) setShown(true);
    else if (!hovering.current) {
      hideTimer.current = window.setTimeout(() => setShown(false), DOCK_HIDE_MS);
    }
    return () => {
      if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    };
  }, [active]);

  const enter = () => {
    hovering.current = true;
    if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    setShown(true);
  };
  const leave = () => {
    hovering.current = false;
    if (hideTimer.current !== null) window.clearTimeout(hideTimer.current);
    if (active === null) hideTimer.current = window.setTimeout(() => setShown(false), DOCK_HIDE_MS);
  };

  const register = async () => {
    try {
      // Answers null when the user picks nothing; a pick this platform cannot register fails with its reason.
      await bridgeInvoke("desktop_register_application");
    } catch (e) {
      notify(t("toolbar.registerFailed", messageOf(e)), "error");
    }
  };

  const togglePointer = () => {
    if (active === "mouse_pos") {
      setActive(null);
      setPointer(null);
      setPointerError(null);
    } else if (!busy) {
      setPointerError(null);
      setActive("mouse_pos");
    }
  };

  const button = (key: string, icon: ReactNode, label: string, hint: string, onClick: () => void, shortcut?: string) => (
    <button
      key={key}
      data-testid={`dock-${key}`}
      className={active === key ? "active" : ""}
      title={shortcut ? `${hint} (${shortcut})` : hint}
      onClick={onClick}
    >
      {icon}
      <span>{label}</span>
      {shortcut && <kbd>{shortcut}</kbd>}
    </button>
  );

  return (
    <>
      <div
        className={`tool-dock${shown ? " shown" : ""}`}
        data-testid="tool-dock"
        data-active={active ?? ""}
        onMouseEnter={enter}
        onMouseLeave={leave}
      >
        {button("screenshot", <Camera size={16} />, t("toolbar.screenshot"), t("toolbar.screenshotHint"), () => click("screenshot"), "Ctrl+1")}
        {button("picker", <Crosshair size={16} />, t("toolbar.region"), t("toolbar.regionHint"), () => click("picker"), "Ctrl+2")}
        {button("color_picker", <Pipette size={16} />, t("toolbar.color"), t("toolbar.colorHint"), () => click("color_picker"), "Ctrl+3")}
        {button("mouse_pos", <MousePointer2 size={16} />, t("toolbar.mouse"), t("toolbar.mouseHint"), togglePointer)}
        {button("ocr", <Type size={16} />, t("toolbar.ocr"), t("toolbar.ocrHint"), () => open("ocr"))}
        <div className="sep" />
        {button("register", <AppWindow size={16} />, t("toolbar.registerApp"), t("toolbar.registerAppHint"), () => void register())}
        {button("tools", <Wrench size={16} />, t("toolbar.tools"), t("toolbar.toolsHint"), () => open("tools"))}
      </div>
      {active === "mouse_pos" && (
        <div className="dock-pointer" data-testid="dock-pointer">
          {pointerError !== null ? (
            <span className="failed" title={t("toolbar.posUnavailableHint", pointerError)} onClick={togglePointer}>
              {t("toolbar.posUnavailable")}
            </span>
          ) : (
            <span title={t("toolbar.copyPos")} onClick={() => pointer && void copyText(`${pointer.x},${pointer.y}`)}>
              ({pointer?.x ?? 0}, {pointer?.y ?? 0})
            </span>
          )}
          <button title={t("toolbar.closeMouse")} onClick={togglePointer}>
            <X size={12} />
          </button>
        </div>
      )}
      {active === "color_picker" && (
        <div className="dock-backdrop" onClick={() => !busy && end()}>
          <div className="dock-colours" data-testid="dock-colours" onClick={(e) => e.stopPropagation()}>
            <div className="head">
              <span>{t("toolbar.picker")}</span>
              <button title={t("common.close")} onClick={() => !busy && end()}>
                <X size={12} />
              </button>
            </div>
            {slots.map((s, i) => (
              <div key={i} className={`slot${s.filled ? " filled" : ""}`} data-testid={`colour-slot-${i}`}>
                <button className="pick" disabled={busy} onClick={() => void run("color_picker", i)}>
                  <i style={{ background: s.filled ? s.hex : "transparent" }} />
                  {s.filled ? (
                    <span>
                      {s.hex} RGB({s.rgb.join(", ")})
                    </span>
                  ) : (
                    <span>{t("toolbar.slotEmpty", i + 1)}</span>
                  )}
                </button>
                {s.filled && <button onClick={() => void copyText(slotCopyText(s))}>{t("toolbar.copy")}</button>}
              </div>
            ))}
            <button className="clear" onClick={() => setSlots((all) => all.map(() => ({ ...EMPTY_SLOT })))}>
              {t("toolbar.clearColors")}
            </button>
          </div>
        </div>
      )}
      {dialog && (
        <div className="dock-backdrop" onClick={() => setDialog(null)}>
          <div className="dock-dialog" data-testid="dock-dialog" onClick={(e) => e.stopPropagation()}>
            <div className="head">
              <span>{dialog.title}</span>
              <button title={t("common.close")} onClick={() => setDialog(null)}>
                <X size={12} />
              </button>
            </div>
            <pre>{dialog.content}</pre>
            <button
              onClick={() =>
                void copyText(dialog.content).then(() => {
                  setCopied(true);
                  window.setTimeout(() => setCopied(false), 2000);
                })
              }
            >
              {copied ? t("toolbar.copied") : t("toolbar.copy")}
            </button>
          </div>
        </div>
      )}
      {picker && <RegionPicker mode={picker} onClose={() => setPicker(null)} />}
    </>
  );
}
