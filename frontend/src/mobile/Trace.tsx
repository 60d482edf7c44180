// What an assistant turn did: a progress line on the message and the sheet of its trace.
import { useEffect, useRef } from "react";
import { useT } from "../lib/i18n";
import type { PhoneMessage, TraceTool } from "./state";

// 1,234,567 → 1.2M; 1,234 → 1.2k.
export function shortNumber(n: number): string {
  if (n >= 1_000_000) return (n / 1_000_000).toFixed(1) + "M";
  if (n >= 1_000) return (n / 1_000).toFixed(1) + "k";
  return String(n);
}

const SUMMARY_KEYS = ["command", "cwd", "path", "file", "file_path", "url", "query", "repo"];

// A tool's parameters in one line.
export function paramSummary(params: unknown): string {
  if (typeof params === "string") return params;
  if (params && typeof params === "object" && !Array.isArray(params)) {
    const p = params as Record<string, unknown>;
    const pairs = SUMMARY_KEYS.flatMap((k) => {
      const v = p[k];
      return (typeof v === "string" && v !== "") || typeof v === "number" ? [k + ": " + String(v)] : [];
    });
    if (pairs.length) return pairs.join("  ");
  }
  const json = JSON.stringify(params) ?? "";
  return json.length > 160 ? json.slice(0, 157) + "…" : json;
}

/** Whether a turn did more than answer: a tool ran or the model thought aloud. A plain answer's trace
 * holds its own text alone, which a progress line would only show a second time. */
export function hasSteps(m: PhoneMessage): boolean {
  return (m.traceItems ?? []).some((i) => i.kind === "tool_call" || i.kind === "thinking");
}

export function progressLine(m: PhoneMessage, t: (k: string, ...a: Array<string | number>) => string): { text: string; icon: string } {
  const items = m.traceItems ?? [];
  const tools = items.filter((i): i is TraceTool => i.kind === "tool_call");
  const lastText = [...items].reverse().find((i) => i.kind === "text");
  const lastTool = tools[tools.length - 1];
  const icon = m.streaming && lastTool?.status === "running" ? "spin" : lastTool ? (lastTool.status === "error" ? "fail" : "ok") : "text";
  if (lastText && lastText.kind === "text" && lastText.text.trim()) return { text: lastText.text.trim().split("\n")[0] ?? "", icon };
  if (lastTool) return { text: lastTool.toolName + " · " + tools.length + " " + t("mobile.toolsCount"), icon };
  if (m.streaming) return { text: t("mobile.thinking"), icon };
  return { text: t("mobile.execDoneShort") + " · " + tools.length + " " + t("mobile.toolsCount"), icon };
}

const ICONS: Record<string, string> = { ok: "✓", fail: "✕", text: "✎", spin: "◌" };

export function ProgressLine({ m, onOpen }: { m: PhoneMessage; onOpen(): void }) {
  const t = useT();
  const line = progressLine(m, t);
  const count = (m.traceItems ?? []).filter((i) => i.kind === "tool_call").length;
  return (
    <button type="button" className="m-progress-line" onClick={onOpen}>
      <span className={line.icon === "spin" ? "m-spinner" : "m-progress-icon"} aria-hidden="true">
        {line.icon === "spin" ? "" : ICONS[line.icon]}
      </span>
      <span className="m-progress-text">{line.text}</span>
      {count > 0 && <span className="m-muted">{count}</span>}
    </button>
  );
}

export function TraceSheet({
  m,
  usage,
  onClose,
}: {
  m: PhoneMessage;
  usage: { inputTokens: number; outputTokens: number; cacheHitTokens: number };
  onClose(): void;
}) {
  const t = useT();
  const end = useRef<HTMLDivElement>(null);
  const items = m.traceItems ?? [];
  useEffect(() => {
    end.current?.scrollIntoView({ block: "end" });
  }, [items.length, m.content]);
  const rate = usage.inputTokens > 0 ? Math.round((usage.cacheHitTokens / usage.inputTokens) * 100) : 0;
  const tone = rate > 60 ? "ok" : rate > 30 ? "warn" : "bad";
  const total = usage.inputTokens + usage.outputTokens;
  return (
    <div className="m-sheet-backdrop" onClick={onClose}>
      <div className="m-dialog m-trace" role="dialog" aria-label={t("mobile.traceTitle")} onClick={(e) => e.stopPropagation()}>
        <header className="m-row">
          <h2>{t("mobile.traceTitle")}</h2>
          <span className={"m-rate m-rate-" + tone} title={t("mobile.cacheTooltip", shortNumber(usage.cacheHitTokens), shortNumber(usage.inputTokens), rate)}>
            {rate}%
          </span>
          <span className="m-muted" title={t("mobile.tokenTooltip", shortNumber(total), shortNumber(usage.inputTokens), shortNumber(usage.outputTokens))}>
            {shortNumber(total)}
          </span>
        </header>
        {items.length === 0 && <p className="m-muted">{t("mobile.traceEmpty")}</p>}
        <ol className="m-trace-items">
          {items.map((i, k) =>
            i.kind === "tool_call" ? (
              <li key={k} className="m-trace-tool" data-status={i.status === "success" ? "ok" : i.status === "error" ? "fail" : "running"}>
                <span aria-hidden="true">{i.status === "running" ? "◌" : i.status === "success" ? "✓" : "✕"}</span> <strong>{i.toolName}</strong>{" "}
                <span className="m-muted">{paramSummary(i.params)}</span>
                {i.durationMs !== undefined && <span className="m-muted">{" (" + i.durationMs + "ms)"}</span>}
              </li>
            ) : i.kind === "text" || i.kind === "thinking" ? (
              <li key={k} className={"m-trace-" + i.kind}>
                {i.text}
              </li>
            ) : null,
          )}
        </ol>
        <div ref={end} />
      </div>
    </div>
  );
}
