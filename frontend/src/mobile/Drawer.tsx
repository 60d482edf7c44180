// The settings drawer: the socket's state, a new conversation, the mode, the model with its figures and
// picker, and the desktop's conversations by project folder to switch to. It slides in from the right and
// is swiped away to the right.
import { useRef, useState, type TouchEvent } from "react";
import { useT } from "../lib/i18n";
import { groupsOf, readShelf, visibleRows, type Group } from "../lib/shelf";
import type { MobileController, View } from "./controller";
import { Mark } from "./Mark";
import { mmss, useTick } from "./tick";
import { shortNumber } from "./Trace";

// Named as the desktop's mode menu names them.
const MODES: Array<{ id: string; nameKey: string; descKey: string }> = [
  { id: "leader", nameKey: "mode.leader", descKey: "mobile.modeLeaderDesc" },
  { id: "workflow", nameKey: "mode.workflow", descKey: "mobile.modeWorkflowDesc" },
  { id: "custom", nameKey: "mode.custom", descKey: "mobile.modeCustomDesc" },
];

// A swipe: far enough sideways (60 % of the drawer's width or 60 px) and not much up or down (under 40 px).
export const SWIPE = { share: 0.6, px: 60, maxVertical: 40, edge: 24, slideMs: 240 } as const;

export function swipeCloses(dx: number, dy: number, width: number): boolean {
  return dx > 0 && ((width > 0 && dx > width * SWIPE.share) || dx > SWIPE.px) && Math.abs(dy) < SWIPE.maxVertical;
}

// A leftward swipe that starts at the screen's right edge opens the drawer.
export function edgeSwipeOpens(startX: number, screenWidth: number, dx: number, dy: number): boolean {
  return startX >= screenWidth - SWIPE.edge && -dx > SWIPE.px && Math.abs(dy) < SWIPE.maxVertical;
}

export interface ModelFigures {
  window: string; // the context window shortened, or two dashes
  cells: number; // of five
  tone: "ok" | "warn" | "bad";
  used: string; // input tokens / window
  percent: number;
  cache: string | null;
  steps: number;
  time: string;
}

// The model card's figures: input tokens over the context window, the cache rate, the run's tool calls
// and time.
export function modelFigures(view: View, now: number): ModelFigures {
  const cw = typeof view.modelConfig?.contextWindow === "number" && view.modelConfig.contextWindow > 0 ? view.modelConfig.contextWindow : 0;
  const { inputTokens, cacheHitTokens } = view.conv.tokenUsage;
  const ratio = cw > 0 ? inputTokens / cw : 0;
  const act = view.conv.activity;
  const end = act.paused && act.pausedAt !== null ? act.pausedAt : now;
  return {
    window: cw > 0 ? shortNumber(cw) : "--",
    cells: Math.min(5, Math.round(ratio * 5)),
    tone: ratio > 0.8 ? "bad" : ratio > 0.6 ? "warn" : "ok",
    used: shortNumber(inputTokens) + "/" + (cw > 0 ? shortNumber(cw) : "--"),
    percent: Math.round(ratio * 100),
    cache: inputTokens > 0 ? "cache " + Math.round((cacheHitTokens / inputTokens) * 100) + "%" : null,
    steps: act.tools.length,
    time: mmss(act.startedAt === null ? 0 : end - act.startedAt),
  };
}

function busy(view: View): boolean {
  const stage = view.sessions?.stage;
  return typeof stage === "string" ? stage !== "idle" : view.conv.activity.running;
}

interface PickerModel {
  id: string;
  provider: string;
  label: string;
}

// The configuration's models by provider, in the order they come.
export function modelGroups(config: Record<string, unknown> | null): Array<{ provider: string; models: PickerModel[] }> {
  const models = Array.isArray(config?.models) ? (config.models as Array<Record<string, unknown>>) : [];
  const groups: Array<{ provider: string; models: PickerModel[] }> = [];
  for (const m of models) {
    const id = typeof m.id === "string" ? m.id : "";
    if (!id) continue;
    const provider = typeof m.provider === "string" ? m.provider : "";
    const label = Array.isArray(m.alias) && typeof m.alias[0] === "string" && m.alias[0] ? m.alias[0] : id;
    let g = groups.find((x) => x.provider === provider);
    if (!g) groups.push((g = { provider, models: [] }));
    g.models.push({ id, provider, label });
  }
  return groups;
}

function ModelPicker({ c, view, onDone }: { c: MobileController; view: View; onDone(): void }) {
  const t = useT();
  const groups = modelGroups(view.modelConfig);
  const current = typeof view.modelConfig?.current === "string" ? view.modelConfig.current : "";
  // One provider open at a time, at first the current model's.
  const [open, setOpen] = useState(() => groups.find((g) => g.models.some((m) => m.id === current))?.provider ?? groups[0]?.provider ?? "");
  const [chosen, setChosen] = useState<PickerModel | null>(null);
  return (
    <div className="m-picker">
      <p className="m-muted">{t("mobile.modelPickerHint")}</p>
      {view.modelConfig === null && <p>{t("mobile.loading")}</p>}
      {view.modelConfig !== null && groups.length === 0 && <p>{t("mobile.noModels")}</p>}
      {groups.map((g) => (
        <div key={g.provider} className="m-picker-group">
          <button type="button" className="m-group-head" aria-expanded={open === g.provider} onClick={() => setOpen(g.provider)}>
            <span aria-hidden="true">{open === g.provider ? "▾" : "▸"}</span>
            <span className="m-group-name">{g.provider || t("mobile.uncategorised")}</span>
            <span className="m-muted">{g.models.length}</span>
          </button>
          {open === g.provider && (
            <ul>
              {g.models.map((m) => (
                <li key={m.id}>
                  <button type="button" className={chosen?.id === m.id && chosen.provider === m.provider ? "m-primary" : ""} onClick={() => setChosen(m)}>
                    {m.label}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      ))}
      <div className="m-actions">
        <button type="button" onClick={onDone}>
          {t("mobile.back")}
        </button>
        <button
          type="button"
          className="m-primary"
          disabled={!chosen}
          onClick={() => {
            if (chosen) void c.switchModel(chosen.id, chosen.provider).then((ok) => ok && onDone());
          }}
        >
          {t("mobile.confirm")}
        </button>
      </div>
    </div>
  );
}

function NewChatDialog({ c, view, onClose }: { c: MobileController; view: View; onClose(): void }) {
  const t = useT();
  const [mode, setMode] = useState(view.conv.activity.mode);
  const locked = busy(view);
  return (
    <div className="m-sheet-backdrop" onClick={onClose}>
      <div className="m-dialog" role="dialog" aria-label={t("mobile.newChat")} onClick={(e) => e.stopPropagation()}>
        <h2>{t("mobile.newChat")}</h2>
        <p className="m-muted">{t("mobile.newChatPickMode")}</p>
        <div className="m-modes">
          {MODES.filter((m) => m.id !== "custom" || view.customAgent).map((m) => (
            <button key={m.id} type="button" className={m.id === mode ? "m-primary" : ""} onClick={() => setMode(m.id)}>
              <strong>{m.id === "custom" ? view.customAgent ?? t(m.nameKey) : t(m.nameKey)}</strong>
              <span className="m-muted">{t(m.descKey)}</span>
            </button>
          ))}
        </div>
        <div className="m-actions">
          <button type="button" onClick={onClose}>
            {t("mobile.newChatCancel")}
          </button>
          <button
            type="button"
            className="m-primary"
            disabled={locked}
            onClick={() => {
              void c.newChat(mode === view.conv.activity.mode ? undefined : mode);
              onClose();
            }}
          >
            {t("mobile.newChatStart")}
          </button>
        </div>
      </div>
    </div>
  );
}

function ModeCard({ c, view, locked }: { c: MobileController; view: View; locked: boolean }) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const mode = view.conv.activity.mode;
  const current = MODES.find((m) => m.id === mode) ?? MODES[2]!;
  const name = (m: (typeof MODES)[number]) => (m.id === "custom" ? view.customAgent ?? t(m.nameKey) : t(m.nameKey));
  return (
    <section className="m-card m-mode-card">
      <button type="button" className="m-mode-current" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="m-muted">{t("mobile.currentMode")}</span>
        <strong>{name(current)}</strong>
        <span className="m-muted">{t(current.descKey)}</span>
      </button>
      {open && (
        <div className="m-modes">
          {MODES.filter((m) => m.id !== "custom" || view.customAgent).map((m) => (
            <button key={m.id} type="button" className={m.id === mode ? "m-primary" : ""} disabled={locked} onClick={() => void c.switchMode(m.id)}>
              <strong>{name(m)}</strong>
              <span className="m-muted">{t(m.descKey)}</span>
            </button>
          ))}
          {!view.customAgent && <p className="m-muted">{t("mobile.customOnDesktop")}</p>}
          {locked && <p className="m-muted">{t("mobile.modeLocked")}</p>}
        </div>
      )}
    </section>
  );
}

function ModelCard({ c, view }: { c: MobileController; view: View }) {
  const t = useT();
  const [picking, setPicking] = useState(false);
  const now = useTick(view.conv.activity.running);
  const f = modelFigures(view, now);
  const current = view.conv.model || (typeof view.modelConfig?.current === "string" ? view.modelConfig.current : "") || "—";
  return (
    <section className="m-card m-model-card">
      <div className="m-row">
        <strong className="m-model">{current}</strong>
        <span className="m-muted">{f.window}</span>
        <button type="button" onClick={() => setPicking((p) => !p)}>
          {t("mobile.switchModel")}
        </button>
      </div>
      <div className="m-gauge-row">
        <span className={"m-gauge m-gauge-" + f.tone} role="meter" aria-valuemin={0} aria-valuemax={100} aria-valuenow={f.percent} aria-label={f.used}>
          {[0, 1, 2, 3, 4].map((i) => (
            <span key={i} className={i < f.cells ? "m-cell m-cell-on" : "m-cell"} />
          ))}
        </span>
        <span>{f.used}</span>
        <span>{f.percent}%</span>
      </div>
      <div className="m-figures m-muted">
        {f.cache && <span>{f.cache}</span>}
        <span>{"step " + f.steps}</span>
        <span>{"time " + f.time}</span>
      </div>
      {picking && <ModelPicker c={c} view={view} onDone={() => setPicking(false)} />}
    </section>
  );
}

function Sessions({ c, view, locked }: { c: MobileController; view: View; locked: boolean }) {
  const t = useT();
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const shelf = readShelf(view.sessions);
  const groups: Group[] = shelf ? groupsOf(shelf) : [];
  // The phone's listing also counts each conversation's messages.
  const raw = Array.isArray(view.sessions?.items) ? (view.sessions.items as Array<Record<string, unknown>>) : [];
  const count = (id: string) => {
    const n = raw.find((i) => i.id === id)?.message_count;
    return typeof n === "number" ? n : 0;
  };
  const running = view.conv.activity.running;
  const toggle = (set: ReadonlySet<string>, key: string) => {
    const next = new Set(set);
    if (!next.delete(key)) next.add(key);
    return next;
  };
  return (
    <section className="m-sessions">
      <h3>{t("mobile.projectsTitle")}</h3>
      {groups.length === 0 && <p className="m-muted">{t("mobile.emptySessions")}</p>}
      {groups.map((g) => {
        const { rows, hidden } = visibleRows(g, shelf?.collapsed_limit ?? 6, expanded.has(g.key));
        const shut = collapsed.has(g.key);
        return (
          <div key={g.key || "-"} className="m-group" data-key={g.key}>
            <button type="button" className="m-group-head" aria-expanded={!shut} onClick={() => setCollapsed((s) => toggle(s, g.key))}>
              <span aria-hidden="true">{shut ? "▸" : "▾"}</span>
              <span className="m-group-name">{g.key ? g.name : t("sessionRail.ungrouped")}</span>
              <span className="m-muted">{g.sessions.length}</span>
            </button>
            {!shut && g.sessions.length === 0 && <p className="m-muted m-group-empty">{t("mobile.groupEmpty")}</p>}
            {!shut &&
              rows.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  className={"m-session" + (s.is_active ? " m-active" : "")}
                  disabled={locked || s.is_active}
                  onClick={() => void c.switchSession(s.id, s.mode || undefined)}
                >
                  <span className="m-session-mode">{s.mode.toUpperCase()}</span>
                  <span className="m-session-title">
                    {(s.is_active ? t("mobile.sessionCurrent") : running ? t("mobile.sessionRunLocked") : "") + (s.title || s.id)}
                  </span>
                  <span className="m-muted">{t("mobile.messageCount", count(s.id))}</span>
                </button>
              ))}
            {!shut && hidden > 0 && (
              <button type="button" className="m-more" onClick={() => setExpanded((s) => toggle(s, g.key))}>
                {t("sessionRail.showMore", hidden)}
              </button>
            )}
          </div>
        );
      })}
      <p className="m-muted">{t("mobile.sessionsNote")}</p>
    </section>
  );
}

export function Drawer({ c, view, onClose }: { c: MobileController; view: View; onClose(): void }) {
  const t = useT();
  const [newChat, setNewChat] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [drag, setDrag] = useState(0);
  const start = useRef<{ x: number; y: number } | null>(null);
  const panel = useRef<HTMLElement>(null);
  const locked = busy(view);
  const status = view.socket === "online" ? t("mobile.connected") : view.socket === "connecting" ? t("mobile.connecting") : t("mobile.disconnected");
  const close = () => {
    if (leaving) return;
    setLeaving(true);
    window.setTimeout(onClose, SWIPE.slideMs);
  };
  const point = (e: TouchEvent) => e.changedTouches[0] ?? e.touches[0];
  const onTouchStart = (e: TouchEvent) => {
    const p = point(e);
    start.current = p ? { x: p.clientX, y: p.clientY } : null;
  };
  const onTouchMove = (e: TouchEvent) => {
    const p = point(e);
    if (!start.current || !p) return;
    const dx = p.clientX - start.current.x;
    if (Math.abs(p.clientY - start.current.y) < SWIPE.maxVertical) setDrag(Math.max(0, dx));
  };
  const onTouchEnd = (e: TouchEvent) => {
    const p = point(e);
    const from = start.current;
    start.current = null;
    setDrag(0);
    if (!from || !p) return;
    if (swipeCloses(p.clientX - from.x, p.clientY - from.y, panel.current?.offsetWidth ?? 0)) close();
  };
  return (
    <div className={"m-sheet-backdrop m-drawer-backdrop" + (leaving ? " m-leaving" : "")} onClick={close}>
      <aside
        ref={panel}
        className={"m-drawer" + (leaving ? " m-drawer-leaving" : "")}
        style={drag > 0 && !leaving ? { transform: `translateX(${drag}px)`, transition: "none" } : undefined}
        role="dialog"
        aria-label="Velkor"
        onClick={(e) => e.stopPropagation()}
        onTouchStart={onTouchStart}
        onTouchMove={onTouchMove}
        onTouchEnd={onTouchEnd}
        onTouchCancel={() => {
          start.current = null;
          setDrag(0);
        }}
      >
        <header className="m-drawer-head">
          <Mark className="m-mark-small" />
          <strong>Velkor</strong>
          <span className={"m-badge m-badge-" + view.socket}>{status}</span>
          <button type="button" className="m-close" aria-label={t("mobile.netClose")} onClick={close}>
            ×
          </button>
        </header>
        <button type="button" className="m-primary" disabled={view.conv.activity.running} onClick={() => setNewChat(true)}>
          {t("mobile.newChat")}
        </button>
        {newChat && <NewChatDialog c={c} view={view} onClose={() => setNewChat(false)} />}
        <ModeCard c={c} view={view} locked={locked} />
        <ModelCard c={c} view={view} />
        <Sessions c={c} view={view} locked={locked} />
      </aside>
    </div>
  );
}
