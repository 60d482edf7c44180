// The dialogs that answer a waiting run: the security choice for a tool call, the approval of a proposed
// principle or a critical desktop action, and the user-input request. Each answers with one command keyed
// by the request's action id.
import { ShieldAlert, ShieldCheck, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { bridgeInvoke } from "../bridge";
import type { ConversationController, Invoke } from "../conversation/controller";
import { sessionScopeText } from "../conversation/sessionScope";
import type { ApprovalDialog as ApprovalRequest, SecurityRequest, UserInputRequest } from "../conversation/types";
import { runCapture, type CaptureResult as OverlayResult } from "../lib/capture";
import { friendlyError } from "../lib/friendlyError";
import { useT } from "../lib/i18n";
import { Markdown } from "./Markdown";
import type { Level } from "./Toasts";
import { entersTheSelection } from "./dialogKeys";

export const SECURITY_TIMEOUT_MS = 300_000;
export const DESKTOP_APPROVAL_TIMEOUT_MS = 300_000;
export const TENET_APPROVAL_TIMEOUT_MS = 600_000;
export const CAPTURE_TIMEOUT_MS = 60_000;
export const MAX_STEPS = 12;

const RISKS = new Set(["low", "medium", "high", "critical"]);

// A request announces itself with its cue and gives up on its own after `ms`. Only a new request (a new
// action id) restarts the clock; the handler may change between renders without being a new request.
function useRequestClock(actionId: string, cue: (name: string) => void, name: string, ms: number, expire: () => void) {
  const latest = useRef(expire);
  latest.current = expire;
  useEffect(() => {
    cue(name);
    const timer = window.setTimeout(() => latest.current(), ms);
    return () => window.clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [actionId]);
}

export function SecurityDialog({
  request,
  controller,
  cue,
}: {
  request: SecurityRequest;
  controller: ConversationController;
  cue: (name: string) => void;
}) {
  const t = useT();
  const [selection, setSelection] = useState(0);
  const [busy, setBusy] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const risk = RISKS.has(request.risk) ? request.risk : "medium";
  const options = [
    { key: "once", label: t("security.allowOnce"), desc: t("security.allowOnceDesc") },
    { key: "session", label: t("security.allowSession"), desc: t(...sessionScopeText(request.sessionScope)) },
    { key: "deny", label: t("security.deny"), desc: t("security.denyDesc") },
  ];

  const choose = useCallback(
    async (key: string) => {
      if (busy) return;
      setBusy(true);
      const id = request.actionId;
      let ok: boolean;
      if (key === "once") {
        cue("send");
        ok = await controller.answer("approve_once_security", { actionId: id }, id);
      } else if (key === "session") {
        cue("send");
        ok = await controller.answer("approve_session_security", { actionId: id, tool: request.tool }, id);
      } else {
        cue("deny");
        ok = await controller.answer("reject_security", { actionId: id }, id);
      }
      if (!ok) setBusy(false);
    },
    [busy, controller, cue, request.actionId, request.tool],
  );

  useRequestClock(request.actionId, cue, "approval", SECURITY_TIMEOUT_MS, () => void choose("deny"));
  useEffect(() => root.current?.focus(), [request.actionId]);

  return (
    <div className="modal-backdrop top">
      <div
        className="modal security-dialog"
        data-testid="security-dialog"
        data-action-id={request.actionId}
        ref={root}
        tabIndex={-1}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" || e.key === "ArrowRight") setSelection((v) => (v + 1) % 3);
          else if (e.key === "ArrowUp" || e.key === "ArrowLeft") setSelection((v) => (v + 2) % 3);
          else if (entersTheSelection(e)) void choose(options[selection]?.key ?? "deny");
          else if (e.key === "Escape") void choose("deny");
        }}
      >
        <button className="modal-close" aria-label={t("common.close")} onClick={() => void choose("deny")}>
          <X size={14} />
        </button>
        <h3>
          <ShieldAlert size={16} /> {t("security.title")}
        </h3>
        <div className="security-tool">
          <code>{request.tool}</code>
          <span className={`risk risk-${risk}`} data-testid="risk-badge">
            {t(`security.${risk}`)}
          </span>
        </div>
        <div className="security-reason">{request.reason}</div>
        {request.params && <pre className="security-params">{request.params}</pre>}
        <div className="options">
          {options.map((o, i) => (
            <button
              key={o.key}
              className={i === selection ? "selected" : ""}
              disabled={busy}
              data-option={o.key}
              onClick={() => void choose(o.key)}
            >
              <strong>{o.label}</strong>
              <small>{o.desc}</small>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

export function ApprovalDialog({
  request,
  invoke,
  onClose,
  cue,
  notify,
}: {
  request: ApprovalRequest;
  invoke: Invoke;
  onClose: () => void;
  cue: (name: string) => void;
  notify: (text: string, level: Level) => void;
}) {
  const t = useT();
  const [result, setResult] = useState<"approved" | "rejected" | null>(null);
  const [busy, setBusy] = useState(false);
  const tenet = request.kind === "tenet";

  // An answer that did not take says why. A request the native side still holds (a principle it could not
  // write, the list being full) stays open, to be refused or granted again once there is room; one that is
  // no longer waiting (answered elsewhere, expired, its action ended) closes.
  const answer = async (approve: boolean) => {
    if (busy || result) return;
    setBusy(true);
    try {
      await invoke(approve ? "approve_pending" : "reject_pending", { actionId: request.actionId });
      setResult(approve ? "approved" : "rejected");
    } catch (e) {
      console.warn("[Approval] answer failed:", e);
      notify(friendlyError(e), "warning");
      let waiting = false;
      try {
        waiting = (await invoke("get_pending_details", { actionId: request.actionId }))?.action_id === request.actionId;
      } catch {
        waiting = false;
      }
      if (waiting) setBusy(false);
      else onClose();
    }
  };

  useRequestClock(request.actionId, cue, "approval", tenet ? TENET_APPROVAL_TIMEOUT_MS : DESKTOP_APPROVAL_TIMEOUT_MS, onClose);

  // The dialog takes the keyboard as it opens; the run's events redraw it, and the focus stays where it is.
  const root = useRef<HTMLDivElement>(null);
  useEffect(() => {
    root.current?.focus();
  }, []);

  return (
    <div className="modal-backdrop top">
      <div
        className="modal approval-dialog"
        data-testid="approval-dialog"
        data-kind={request.kind}
        data-action-id={request.actionId}
        tabIndex={-1}
        ref={root}
        onKeyDown={(e) => {
          if (result) return;
          if (e.key === "Escape") void answer(false);
          else if (tenet && entersTheSelection(e)) void answer(true);
        }}
      >
        <div className="eyebrow">{tenet ? t("approval.tenetEyebrow") : t("approval.desktopEyebrow")}</div>
        <h3>{request.title}</h3>
        {result === null ? (
          <>
            <p>{tenet ? t("approval.tenetText") : t("approval.desktopText")}</p>
            <div className="approval-content">{request.content}</div>
            {tenet && <div className="approval-count">{t("approval.tenetCount", request.tenetCount)}</div>}
            <div className="options row">
              <button disabled={busy} data-option="reject" onClick={() => void answer(false)}>
                {t("approval.reject")}
              </button>
              <button disabled={busy} data-option="approve" className="primary" onClick={() => void answer(true)}>
                {tenet ? t("approval.approveTenet") : t("approval.approveDesktop")}
              </button>
            </div>
          </>
        ) : (
          <>
            <div className="approval-result" data-testid="approval-result">
              <ShieldCheck size={16} />
              <strong>
                {result === "rejected"
                  ? t("approval.rejected")
                  : tenet
                    ? t("approval.tenetSaved")
                    : t("approval.desktopApproved")}
              </strong>
              <span>
                {result === "rejected"
                  ? tenet
                    ? t("approval.tenetRejectedDesc")
                    : t("approval.desktopRejectedDesc")
                  : tenet
                    ? t("approval.tenetSavedDesc")
                    : t("approval.desktopApprovedDesc")}
              </span>
            </div>
            <button autoFocus onClick={onClose}>
              {t("common.close")}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

// The i18n keys of each capture kind's button and of what it captured.
const CAPTURE_BUTTON: Record<string, string> = {
  screenshot: "capture.screenshot",
  region: "capture.region",
  color: "capture.color",
  mouse_pos: "capture.mousePos",
};
const CAPTURE_MODE: Record<string, string> = { screenshot: "screenshot", region: "picker", color: "picker", mouse_pos: "mouse_pos" };
const CAPTURED_LABEL: Record<string, string> = {
  screenshot: "capture.label.screenshot",
  region: "capture.label.region",
  color: "capture.label.color",
  mouse_pos: "capture.label.mousePos",
};

interface Region {
  x: number;
  y: number;
  width: number;
  height: number;
}
// A point capture answers a 1 × 1 region at the point.
type CaptureResult = OverlayResult & { region?: Region; pos?: { x: number; y: number } };

// What a capture request submits: only the fields its kind names.
export function captureValue(inputType: string, r: CaptureResult): string {
  if (inputType === "mouse_pos") {
    const at = r.pos ?? r.region;
    return JSON.stringify({ pos: { x: Math.round(at?.x ?? 0), y: Math.round(at?.y ?? 0) } });
  }
  if (inputType === "region" || inputType === "color") return JSON.stringify({ region: r.region ?? null });
  return JSON.stringify({ path: r.path ?? "", region: r.region ?? null });
}

export function stepFormValue(stage: string, steps: readonly string[]): string | null {
  const filled = steps.map((s) => s.trim()).filter((s) => s !== "");
  if (stage.trim() === "" || filled.length === 0) return null;
  return JSON.stringify({ stage: stage.trim(), steps: filled });
}

// A recaptured icon's file goes with the answer, so the run keeps the picture the user chose.
export function iconConfirmValue(
  f: { name: string; shortcut: string; relX: string; relY: string; note: string },
  recaptured?: string,
): string | null {
  if (f.name.trim() === "") return null;
  const out: Record<string, unknown> = { name: f.name.trim() };
  if (f.shortcut.trim()) out.shortcut = f.shortcut.trim();
  if (/^-?\d+$/.test(f.relX.trim())) out.rel_x = Number(f.relX.trim());
  if (/^-?\d+$/.test(f.relY.trim())) out.rel_y = Number(f.relY.trim());
  if (f.note.trim()) out.note = f.note.trim();
  if (recaptured) out.icon_path = recaptured;
  return JSON.stringify(out);
}

// The icon of an icon confirmation, read from its file; nothing while it cannot be read.
function IconPreview({ path }: { path: string }) {
  const t = useT();
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let gone = false;
    setSrc(null);
    bridgeInvoke("read_image_base64", { imagePath: path })
      .then((r) => {
        if (!gone && r?.base64) setSrc(`data:${r.mime || "image/png"};base64,${r.base64}`);
      })
      .catch((e: unknown) => console.warn("[Input] the icon could not be read:", e));
    return () => {
      gone = true;
    };
  }, [path]);
  return src ? <img className="icon-preview" data-testid="icon-preview" src={src} alt={t("iconForm.preview")} /> : null;
}

// A new capture while one is pending cancels the old one; the old capture's poller then stops on its own
// cancelled answer and never takes the new capture's result.
function useCapture() {
  const t = useT();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const active = useRef(0);
  const capture = async (mode: string): Promise<CaptureResult | null> => {
    if (active.current !== 0) {
      try {
        await bridgeInvoke("overlay_capture_cancel");
      } catch {
        // the old capture is dropped either way
      }
    }
    const ticket = ++active.current;
    setBusy(true);
    setError("");
    try {
      const r = await runCapture(mode, {
        alive: () => active.current === ticket,
        timeoutMs: CAPTURE_TIMEOUT_MS,
        timeoutText: t("capture.timeout"),
      });
      // Replaced by a newer capture: this one ends with the reason, the newer one is what the dialog shows.
      if (active.current !== ticket) {
        console.info(`[Input] ${t("capture.superseded")}`);
        return null;
      }
      if (!r || r.cancelled || r.saved_only) return null;
      return r;
    } catch (e) {
      if (active.current === ticket) setError(e instanceof Error ? e.message : String(e));
      return null;
    } finally {
      if (active.current === ticket) {
        active.current = 0;
        setBusy(false);
      }
    }
  };
  return { capture, busy, error };
}

export function UserInputDialog({
  request,
  controller,
  cue,
}: {
  request: UserInputRequest;
  controller: ConversationController;
  cue: (name: string) => void;
}) {
  const t = useT();
  const [value, setValue] = useState("");
  const [busy, setBusy] = useState(false);
  const [captured, setCaptured] = useState<CaptureResult | null>(null);
  const [stage, setStage] = useState(request.defaultStage ?? "");
  const [steps, setSteps] = useState<string[]>([""]);
  const [icon, setIcon] = useState({
    name: request.defaultName ?? "",
    shortcut: request.defaultShortcut ?? "",
    relX: request.relX !== undefined ? String(request.relX) : "",
    relY: request.relY !== undefined ? String(request.relY) : "",
    note: request.defaultNote ?? "",
  });
  const { capture, busy: capturing, error } = useCapture();
  // The icon the request came with, or the one captured anew here.
  const [iconPath, setIconPath] = useState(request.iconPath ?? "");
  const type = request.inputType || "text";
  const isCapture = type in CAPTURE_BUTTON;

  useEffect(() => {
    cue("request");
    // The cue belongs to the request, not to each render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [request.actionId]);

  const submit = async (text: string | null) => {
    if (text === null || busy) return;
    setBusy(true);
    const ok = await controller.answer("submit_user_input", { actionId: request.actionId, value: text }, request.actionId);
    if (!ok) setBusy(false);
  };
  const reject = () => {
    if (busy) return;
    void controller.answer("reject_user_input", { actionId: request.actionId }, request.actionId);
  };

  return (
    <div className="modal-backdrop top">
      <div
        className="modal input-dialog"
        data-testid="user-input-dialog"
        data-type={type}
        onKeyDown={(e) => e.key === "Escape" && reject()}
      >
        <button className="modal-close" aria-label={t("common.close")} onClick={reject}>
          <X size={14} />
        </button>
        <h3>
          {request.sensitive && <ShieldAlert size={16} />} {request.title}
        </h3>
        <Markdown text={request.prompt} />
        {type === "text" || !(isCapture || type === "icon_confirm" || type === "step_form") ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              if (value.trim() !== "") void submit(value);
            }}
          >
            <input
              autoFocus
              type={request.sensitive ? "password" : "text"}
              placeholder={t("userInput.placeholder")}
              value={value}
              disabled={busy}
              data-testid="user-input-field"
              onChange={(e) => setValue(e.target.value)}
            />
            <button type="submit" className="primary" disabled={busy || value.trim() === ""}>
              {t("common.submit")}
            </button>
          </form>
        ) : isCapture ? (
          <div className="capture">
            {captured ? (
              <div className="captured">
                <div>{t("capture.captured", t(CAPTURED_LABEL[type] ?? ""))}</div>
                {captured.region && (
                  <div>
                    {t("capture.regionValue", captured.region.x, captured.region.y, captured.region.width, captured.region.height)}
                  </div>
                )}
                {captured.pos && (
                  <div>
                    x={captured.pos.x} y={captured.pos.y}
                  </div>
                )}
                <button onClick={() => setCaptured(null)}>{t("capture.again")}</button>
                <button className="primary" disabled={busy} onClick={() => void submit(captureValue(type, captured))}>
                  {t("capture.submit")}
                </button>
              </div>
            ) : (
              <button
                className="primary"
                disabled={capturing}
                onClick={() => void capture(CAPTURE_MODE[type] ?? "screenshot").then((r) => r && setCaptured(r))}
              >
                {capturing ? t("capture.busy") : t(CAPTURE_BUTTON[type] ?? "capture.start")}
              </button>
            )}
            {error && <div className="error-text">{error}</div>}
          </div>
        ) : type === "step_form" ? (
          <div className="step-form">
            <label>{t("stepForm.stage")}</label>
            <input value={stage} placeholder={t("stepForm.stagePlaceholder")} onChange={(e) => setStage(e.target.value)} data-testid="stage-field" />
            <label>{t("stepForm.steps")}</label>
            {steps.map((s, i) => (
              <div key={i} className="step-row">
                <input
                  value={s}
                  placeholder={t("stepForm.stepPlaceholder", i + 1)}
                  onChange={(e) => setSteps((old) => old.map((v, j) => (j === i ? e.target.value : v)))}
                />
                {steps.length > 1 && <button onClick={() => setSteps((old) => old.filter((_, j) => j !== i))}>{t("common.delete")}</button>}
              </div>
            ))}
            {steps.length < MAX_STEPS ? (
              <button title={t("stepForm.addTitle")} onClick={() => setSteps((old) => [...old, ""])}>
                {t("stepForm.add")}
              </button>
            ) : (
              <div className="hint">{t("stepForm.max", MAX_STEPS)}</div>
            )}
            <button
              className="primary"
              disabled={busy || stepFormValue(stage, steps) === null}
              title={stepFormValue(stage, steps) === null ? t("stepForm.incomplete") : undefined}
              onClick={() => void submit(stepFormValue(stage, steps))}
            >
              {t("common.confirmSubmit")}
            </button>
          </div>
        ) : (
          <form
            className="icon-confirm"
            onSubmit={(e) => {
              e.preventDefault();
              void submit(iconConfirmValue(icon, iconPath !== (request.iconPath ?? "") ? iconPath : undefined));
            }}
          >
            <div className="hint">{iconPath ? t("iconForm.preview") : t("iconForm.capture")}</div>
            {iconPath && <IconPreview path={iconPath} />}
            <button
              type="button"
              data-testid="icon-recapture"
              disabled={capturing}
              onClick={() =>
                void capture("screenshot").then((r) => {
                  if (r?.path) setIconPath(r.path);
                })
              }
            >
              {capturing ? t("iconForm.capturing") : t("iconForm.recapture")}
            </button>
            {error && <div className="error-text">{error}</div>}
            <label>{t("iconForm.name")}</label>
            <input data-field="name" value={icon.name} placeholder={t("iconForm.namePlaceholder")} onChange={(e) => setIcon({ ...icon, name: e.target.value })} />
            <label>{t("iconForm.shortcut")}</label>
            <input data-field="shortcut" value={icon.shortcut} placeholder={t("iconForm.shortcutPlaceholder")} onChange={(e) => setIcon({ ...icon, shortcut: e.target.value })} />
            <label>{t("iconForm.relX")}</label>
            <input data-field="relX" value={icon.relX} placeholder="24" onChange={(e) => setIcon({ ...icon, relX: e.target.value })} />
            <label>{t("iconForm.relY")}</label>
            <input data-field="relY" value={icon.relY} placeholder="120" onChange={(e) => setIcon({ ...icon, relY: e.target.value })} />
            <label>{t("iconForm.note")}</label>
            <input data-field="note" value={icon.note} placeholder={t("iconForm.notePlaceholder")} onChange={(e) => setIcon({ ...icon, note: e.target.value })} />
            <button type="submit" className="primary" disabled={busy || icon.name.trim() === ""}>
              {t("common.confirmSubmit")}
            </button>
          </form>
        )}
      </div>
    </div>
  );
}
