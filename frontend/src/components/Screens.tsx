// The screens that stand in for the conversation: start-up progress, a failed start-up, and a rendering
// failure caught by the error boundary.
import { AlertTriangle, CheckCircle2, Loader2 } from "lucide-react";
import { Component, useState, type ErrorInfo, type ReactNode } from "react";
import { bridgeInvoke } from "../bridge";
import { LanguageContext, useT, type Translate } from "../lib/i18n";
import type { ItemKey, ItemState } from "../lib/startup";

const ITEM_LABEL: Record<ItemKey, string> = { memory: "init.memory", tools: "init.tools", model: "init.model", ocr: "init.ocr" };

export function StartupScreen({ items }: { items: Record<ItemKey, ItemState> }) {
  const t = useT();
  const states = Object.values(items);
  const failed = states.includes("error");
  const done = states.every((s) => s === "done");
  const loading = (Object.keys(items) as ItemKey[]).find((k) => items[k] === "loading");
  return (
    <div className="startup-screen" data-testid="startup-screen">
      {failed ? <AlertTriangle size={28} /> : done ? <CheckCircle2 size={28} /> : <Loader2 className="spin" size={28} />}
      <div>{loading ? t("init.loading", t(ITEM_LABEL[loading])) : t("init.starting")}</div>
    </div>
  );
}

const KINDS = ["backend_unavailable", "config_corrupted", "api_key_invalid", "port_in_use", "unknown"] as const;
const ACTIONS: Record<(typeof KINDS)[number], Array<"retry" | "settings" | "exit">> = {
  backend_unavailable: ["retry", "exit"],
  config_corrupted: ["retry", "settings", "exit"],
  api_key_invalid: ["settings", "exit"],
  port_in_use: ["retry", "settings", "exit"],
  unknown: ["retry", "exit"],
};

export function ErrorScreen({
  kind,
  detail,
  onRetry,
  onSettings,
}: {
  kind: string;
  detail?: string;
  onRetry: () => void;
  onSettings: () => void;
}) {
  const t = useT();
  const [open, setOpen] = useState(false);
  const k = (KINDS as readonly string[]).includes(kind) ? (kind as (typeof KINDS)[number]) : "unknown";
  return (
    <div className="error-screen" data-testid="error-screen">
      <AlertTriangle size={32} />
      <h2>{t(`errorScreen.${k}.title`)}</h2>
      <p>{t(`errorScreen.${k}.text`)}</p>
      <div className="options row">
        {ACTIONS[k].map((a) => (
          <button
            key={a}
            onClick={() => (a === "retry" ? onRetry() : a === "settings" ? onSettings() : void bridgeInvoke("window_close"))}
          >
            {t(`errorScreen.${a}`)}
          </button>
        ))}
      </div>
      {detail && (
        <>
          <button className="link-button" onClick={() => setOpen((v) => !v)}>
            {open ? t("errorScreen.hideDetail") : t("errorScreen.showDetail")}
          </button>
          {open && <pre>{detail}</pre>}
        </>
      )}
    </div>
  );
}

// The exported log of a rendering failure, with its field names in the window's language.
export function errorReport(t: Translate, error: Error, now: Date, userAgent: string): string {
  return [
    t("errorReport.time", now.toISOString()),
    t("errorReport.userAgent", userAgent),
    t("errorReport.error", `${error.name}: ${error.message}`),
    t("errorReport.stack", error.stack ?? t("errorReport.noStack")),
  ].join("\n\n");
}

interface BoundaryState {
  error: Error | null;
  detail: boolean;
  exported: string;
}

export class ErrorBoundary extends Component<{ children: ReactNode }, BoundaryState> {
  static override contextType = LanguageContext;
  declare context: Translate;
  override state: BoundaryState = { error: null, detail: false, exported: "" };

  static getDerivedStateFromError(error: Error): Partial<BoundaryState> {
    return { error };
  }

  override componentDidCatch(error: Error, info: ErrorInfo): void {
    console.error("[UI] rendering failed:", error, info.componentStack);
  }

  private async export(): Promise<void> {
    const error = this.state.error;
    const t = this.context;
    if (!error) return;
    try {
      const path = await bridgeInvoke("export_error_log", {
        content: errorReport(t, error, new Date(), navigator.userAgent),
      });
      this.setState({
        exported: typeof path === "string" && path.length > 10 ? t("errorScreen.exported", path) : t("errorScreen.exportFailed"),
      });
    } catch {
      this.setState({ exported: t("errorScreen.exportFailed") });
    }
  }

  override render(): ReactNode {
    const { error, detail, exported } = this.state;
    const t = this.context;
    if (!error) return this.props.children;
    return (
      <div className="error-screen" data-testid="render-error">
        <AlertTriangle size={32} />
        <h2>{t("errorScreen.renderTitle")}</h2>
        <p>{t("errorScreen.renderText")}</p>
        <div className="options row">
          <button onClick={() => window.location.reload()}>{t("errorScreen.reload")}</button>
          <button onClick={() => void this.export()}>{t("errorScreen.exportLog")}</button>
          <button onClick={() => void bridgeInvoke("window_close")}>{t("errorScreen.safeExit")}</button>
        </div>
        {exported && <pre>{exported}</pre>}
        <button className="link-button" onClick={() => this.setState({ detail: !detail })}>
          {detail ? t("errorScreen.hideDetail") : t("errorScreen.showDetail")}
        </button>
        {detail && <pre>{`${error.name}: ${error.message}\n${error.stack ?? ""}`}</pre>}
      </div>
    );
  }
}
