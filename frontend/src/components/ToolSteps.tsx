// The steps of a turn: each tool call with its state, arguments and output, thinking and reminders.
import { CheckCircle2, ChevronRight, Loader2, XCircle } from "lucide-react";
import { useState } from "react";
import { cut, formatDuration } from "../lib/format";
import { useT } from "../lib/i18n";
import { readContent } from "../lib/readOutput";
import type { TimelineItem, ToolCallItem } from "../conversation/types";
import { argumentSummary, shownOutput } from "./trace/traceModel";


const SHOWN_CALLS = 30;
const OUTPUT_LINES = 10;
const EXEC_OUTPUT_LINES = 50;
const READ_PREVIEW_LINES = 3;
const READ_TOOLS = new Set(["Read", "Glob", "Grep", "FilesInfo", "ListDir", "memory_search", "web_search", "web_extract"]);
const EXEC_TOOLS = new Set(["system_shell", "process_kill", "task_dispatch", "workflow_run", "browser_evaluate"]);

function ToolCall({ item }: { item: ToolCallItem }) {
  const t = useT();
  const [expanded, setExpanded] = useState(false);
  const output = shownOutput(item, t);
  const lines = output === "" ? [] : output.replace(/\n$/, "").split("\n");
  const limit = EXEC_TOOLS.has(item.toolName) ? EXEC_OUTPUT_LINES : OUTPUT_LINES;
  const shown = READ_TOOLS.has(item.toolName) && !expanded ? [] : expanded ? lines : lines.slice(0, limit);
  const hidden = lines.length - shown.length;
  const read = readContent(item.toolName, lines);
  return (
    <div className={`tool-call status-${item.status}`} data-testid="tool-call" data-tool={item.toolName}>
      <div className="tool-head" onClick={() => setExpanded((v) => !v)}>
        {item.status === "running" ? (
          <Loader2 className="spin" size={14} />
        ) : item.status === "success" ? (
          <CheckCircle2 size={14} />
        ) : (
          <XCircle size={14} />
        )}
        <span className="tool-name">{item.toolName}</span>
        <span className="tool-args">{argumentSummary(item)}</span>
        {item.durationMs !== undefined && <span className="tool-duration">{formatDuration(item.durationMs)}</span>}
        <ChevronRight size={12} className={expanded ? "open" : ""} />
      </div>
      {shown.length > 0 && <pre className="tool-output">{shown.join("\n")}</pre>}
      {READ_TOOLS.has(item.toolName) && !expanded && lines.length > 0 && (
        // Collapsed, a reading step still says what it read: its first lines, and how many there are.
        <div className="tool-summary" data-testid="tool-summary" onClick={() => setExpanded(true)}>
          <pre className="tool-output">{read.body.slice(0, READ_PREVIEW_LINES).map((l) => cut(l, 160)).join("\n")}</pre>
          {read.total > READ_PREVIEW_LINES && <span className="link-button">{t("steps.readLines", read.total)}</span>}
        </div>
      )}
      {hidden > 0 && !READ_TOOLS.has(item.toolName) && (
        <button className="link-button" onClick={() => setExpanded(true)}>
          {t("steps.moreLines", hidden)}
        </button>
      )}
      {item.isTruncated && item.outputFullSize !== undefined && (
        <div className="tool-note" data-testid="tool-note">
          {t("steps.previewCut", item.outputFullSize)}
        </div>
      )}
      <div className="tool-status">
        {item.status === "running"
          ? t("steps.running")
          : EXEC_TOOLS.has(item.toolName)
            ? item.status === "success"
              ? "exit 0"
              : "exit 1"
            : item.status === "success"
              ? t("steps.done")
              : t("steps.failed")}
      </div>
    </div>
  );
}

export function ToolSteps({ items }: { items: readonly TimelineItem[] }) {
  const t = useT();
  const [showAll, setShowAll] = useState(false);
  const calls = items.filter((i) => i.kind === "tool_call");
  let start = 0;
  if (!showAll && calls.length > SHOWN_CALLS) {
    const firstShown = calls[calls.length - SHOWN_CALLS];
    start = items.findIndex((i) => i === firstShown);
  }
  const hiddenCalls = calls.length > SHOWN_CALLS ? calls.length - SHOWN_CALLS : 0;
  const visible = items.slice(start).filter((i) => i.kind !== "text");
  if (visible.length === 0) return null;
  return (
    <div className="tool-steps" data-testid="tool-steps">
      {hiddenCalls > 0 && (
        <button className="fold-line" onClick={() => setShowAll((v) => !v)}>
          {showAll ? t("steps.foldEarlier", hiddenCalls) : t("steps.foldedEarlier", hiddenCalls)}
        </button>
      )}
      {visible.map((item) =>
        item.kind === "tool_call" ? (
          <ToolCall key={item.id} item={item} />
        ) : item.kind === "thinking" ? (
          <details key={item.id} className="thinking-item">
            <summary>{t("steps.thinking")}</summary>
            <div className="thinking-text">{item.text}</div>
          </details>
        ) : item.kind === "reminder" ? (
          <div key={item.id} className="reminder-item">
            {item.text} ({item.count}/{item.maxCount})
          </div>
        ) : null,
      )}
    </div>
  );
}
