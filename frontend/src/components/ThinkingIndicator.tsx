// What the run is doing right now, in one line under the list.
import type { ConversationState, TimelineItem } from "../conversation/types";
import { cut } from "../lib/format";
import { useT } from "../lib/i18n";

const PHASE_COLOUR: Record<string, string> = {
  understanding: "#3b82f6",
  executing: "#f59e0b",
  recording: "#22c55e",
  workflow: "#8b5cf6",
  retrying: "#f97316",
};
const PATH_KEYS = ["path", "file_path", "original_path", "modified_path", "template_path", "image_path", "from", "to", "url", "source", "destination", "dir", "folder"];
const TEXT_KEYS = ["command", "query", "title", "id", "keywords", "desc", "prompt"];

export function describeRunningTool(toolName: string, params: unknown): string | null {
  if (!params || typeof params !== "object") return null;
  const p = params as Record<string, unknown>;
  const looksLikePath = (v: string) => /[\\/]|^[a-z]+:\/\//i.test(v);
  for (const key of PATH_KEYS) {
    const v = p[key];
    if (typeof v === "string" && looksLikePath(v)) return `${toolName} ${cut(v.replace(/\s+/g, " ").trim(), 120)}`;
  }
  for (const key of TEXT_KEYS) {
    const v = p[key];
    if (typeof v === "string" && v.trim() !== "") {
      const text = cut(v.replace(/\s+/g, " ").trim(), 120);
      return key === "id" ? `${toolName} id: ${text}` : `${toolName} ${text}`;
    }
  }
  return null;
}

function latestText(timeline: readonly TimelineItem[]): string {
  for (let i = timeline.length - 1; i >= 0; i--) {
    const item = timeline[i];
    if (item && (item.kind === "text" || item.kind === "thinking") && item.text.trim() !== "") return item.text.trim();
  }
  return "";
}

// Clicking the strip opens the execution trace; once the turn has ended it can be put away until the next.
export function ThinkingIndicator({ state, onOpen, onDismiss }: { state: ConversationState; onOpen?: () => void; onDismiss?: () => void }) {
  const t = useT();
  if (state.stage !== "running" && !state.completed) return null;
  const running = [...state.timeline].reverse().find((i) => i.kind === "tool_call" && i.status === "running");
  const calls = state.timeline.filter((i) => i.kind === "tool_call").length;
  let text: string;
  if (state.completed) text = t(state.endedBy === "interrupt" ? "thinking.interrupted" : state.endedBy === "error" ? "thinking.failed" : "thinking.done");
  // Paused, the run does nothing until the user chooses: the strip says so instead of the last chunk.
  else if (state.pause) text = t("thinking.pausedText");
  else {
    const latest = latestText(state.timeline);
    if (latest) text = cut(latest.split("\n").pop() ?? latest, 120);
    else if (running && running.kind === "tool_call")
      text = describeRunningTool(running.toolName, running.params) ?? t("thinking.calling", running.toolName);
    else text = t("thinking.thinking");
  }
  const colour = state.completed ? (state.endedBy === null ? "#22c55e" : "#9ca3af") : PHASE_COLOUR[state.phase] ?? "#3b82f6";
  return (
    <div
      className={`thinking-indicator${onOpen ? " opens" : ""}`}
      data-testid="thinking-indicator"
      style={{ borderColor: colour }}
      onClick={onOpen}
    >
      {/* The phase belongs to a run going on: once the answer has ended the strip only says it is done. */}
      {state.phase && !state.completed && (
        <span className="phase" style={{ color: colour }}>
          {state.pause ? t("thinking.paused") : t(`thinking.${state.phase}`)}
        </span>
      )}
      <span className="count">{t("thinking.steps", calls)}</span>
      <span className="text">{text}</span>
      {state.completed && state.stage !== "running" && onDismiss && (
        <button
          className="thinking-close"
          data-testid="thinking-close"
          onClick={(e) => {
            e.stopPropagation();
            onDismiss();
          }}
        >
          {t("thinking.close")}
        </button>
      )}
    </div>
  );
}
