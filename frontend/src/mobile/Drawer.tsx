// The settings drawer: the socket's state, a new conversation, the mode, the model with its picker, and
// the desktop's conversations to switch to.
import { useState } from "react";
import { useT } from "../lib/i18n";
import type { MobileController, View } from "./controller";
import { Mark } from "./Mark";

const MODES: Array<{ id: string; name: string; descKey: string }> = [
  { id: "leader", name: "Leader", descKey: "mobile.modeLeaderDesc" },
  { id: "workflow", name: "Workflow", descKey: "mobile.modeWorkflowDesc" },
  { id: "custom", name: "Custom", descKey: "mobile.modeCustomDesc" },
];

interface SessionItem {
  id: string;
  title?: string;
  mode?: string;
  is_active?: boolean;
  message_count?: number;
}

function busy(view: View): boolean {
  const stage = view.sessions?.stage;
  return typeof stage === "string" ? stage !== "idle" : view.conv.activity.running;
}

function ModelPicker({ c, view, onDone }: { c: MobileController; view: View; onDone(): void }) {
  const t = useT();
  const models = Array.isArray(view.modelConfig?.models) ? (view.modelConfig.models as Array<Record<string, unknown>>) : [];
  const [chosen, setChosen] = useState<{ id: string; provider: string } | null>(null);
  return (
    <div className="m-picker">
      <p className="m-muted">{t("mobile.modelPickerHint")}</p>
      {view.modelConfig === null && <p>{t("mobile.loading")}</p>}
      {view.modelConfig !== null && models.length === 0 && <p>{t("mobile.noModels")}</p>}
      <ul>
        {models.map((m) => {
          const id = String(m.id ?? "");
          const provider = String(m.provider ?? "");
          const alias = Array.isArray(m.alias) && typeof m.alias[0] === "string" ? m.alias[0] : id;
          return (
            <li key={provider + "/" + id}>
              <button type="button" className={chosen?.id === id ? "m-primary" : ""} onClick={() => setChosen({ id, provider })}>
                {alias} <span className="m-muted">{provider || t("mobile.uncategorised")}</span>
              </button>
            </li>
          );
        })}
      </ul>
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
              <strong>{m.id === "custom" ? view.customAgent ?? m.name : m.name}</strong>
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

export function Drawer({ c, view, onClose }: { c: MobileController; view: View; onClose(): void }) {
  const t = useT();
  const [picking, setPicking] = useState(false);
  const [newChat, setNewChat] = useState(false);
  const locked = busy(view);
  const mode = view.conv.activity.mode;
  const current = view.conv.model || (typeof view.modelConfig?.current === "string" ? view.modelConfig.current : "") || "—";
  const items = Array.isArray(view.sessions?.items) ? (view.sessions.items as SessionItem[]) : [];
  const status = view.socket === "online" ? t("mobile.connected") : view.socket === "connecting" ? t("mobile.connecting") : t("mobile.disconnected");
  return (
    <div className="m-sheet-backdrop m-drawer-backdrop" onClick={onClose}>
      <aside className="m-drawer" role="dialog" aria-label="Velkor" onClick={(e) => e.stopPropagation()}>
        <header className="m-drawer-head">
          <Mark className="m-mark-small" />
          <strong>Velkor</strong>
          <span className={"m-badge m-badge-" + view.socket}>{status}</span>
          <button type="button" className="m-close" aria-label={t("mobile.netClose")} onClick={onClose}>
            ×
          </button>
        </header>
        <button type="button" className="m-primary" disabled={view.conv.activity.running} onClick={() => setNewChat(true)}>
          {t("mobile.newChat")}
        </button>
        {newChat && <NewChatDialog c={c} view={view} onClose={() => setNewChat(false)} />}
        <section className="m-card">
          <div className="m-muted">{t("mobile.currentMode")}</div>
          <div className="m-modes">
            {MODES.filter((m) => m.id !== "custom" || view.customAgent).map((m) => (
              <button key={m.id} type="button" className={m.id === mode ? "m-primary" : ""} disabled={locked} onClick={() => void c.switchMode(m.id)}>
                <strong>{m.id === "custom" ? view.customAgent ?? m.name : m.name}</strong>
                <span className="m-muted">{t(m.descKey)}</span>
              </button>
            ))}
          </div>
          {!view.customAgent && <p className="m-muted">{t("mobile.customOnDesktop")}</p>}
          {locked && <p className="m-muted">{t("mobile.modeLocked")}</p>}
        </section>
        <section className="m-card">
          <div className="m-row">
            <strong className="m-model">{current}</strong>
            <button type="button" onClick={() => setPicking((p) => !p)}>
              {t("mobile.switchModel")}
            </button>
          </div>
          {picking && <ModelPicker c={c} view={view} onDone={() => setPicking(false)} />}
        </section>
        <section className="m-sessions">
          <h3>{t("mobile.projectsTitle")}</h3>
          {items.length === 0 && <p className="m-muted">{t("mobile.emptySessions")}</p>}
          {items.map((s) => (
            <button key={s.id} type="button" className={"m-session" + (s.is_active ? " m-active" : "")} disabled={locked || s.is_active === true} onClick={() => void c.switchSession(s.id)}>
              <span className="m-session-mode">{(s.mode ?? "").toUpperCase()}</span>
              <span className="m-session-title">{(s.is_active ? t("mobile.sessionCurrent") : "") + (s.title || s.id)}</span>
              <span className="m-muted">{t("mobile.messageCount", s.message_count ?? 0)}</span>
            </button>
          ))}
          <p className="m-muted">{t("mobile.sessionsNote")}</p>
        </section>
      </aside>
    </div>
  );
}
