// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { CodeBlock } from "../src/components/CodeBlock";
import { MessageList } from "../src/components/MessageList";
import { LiveTurnFigures, TurnFigures, patienceKey } from "../src/components/TurnFigures";
import { BackgroundTasks, elapsedText } from "../src/components/trace/BackgroundTasks";
import { TaskPanel } from "../src/components/trace/TaskPanel";
import { TracePanel } from "../src/components/trace/TracePanel";
import { ToolSteps } from "../src/components/ToolSteps";
import { stepsWithToolEnd, stepsWithToolStart } from "../src/conversation/turn";
import {
  argumentSummary,
  desktopState,
  headerState,
  lineDiff,
  progressPercent,
  shownOutput,
  toolClass,
} from "../src/components/trace/traceModel";
import { dispatchedText } from "../src/conversation/tasks";
import { LanguageContext, translate } from "../src/lib/i18n";
import { railTurns } from "../src/components/trace/TurnRail";
import type { ConversationController } from "../src/conversation/controller";
import type { OverlayId } from "../src/overlayTypes";
import { useShortcuts } from "../src/window/keyboard";
import type { Invoke } from "../src/bridge";
import type { Message, TaskRun, TimelineItem, ToolCallItem } from "../src/conversation/types";

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  vi.useRealTimers();
});

const call = (id: string, toolName: string, params: unknown, extra: Partial<ToolCallItem> = {}): ToolCallItem => ({
  id,
  kind: "tool_call",
  toolName,
  params,
  status: "success",
  output: "",
  ...extra,
});

function panel(items: readonly TimelineItem[], extra: Partial<Parameters<typeof TracePanel>[0]> = {}) {
  return render(
    <TracePanel items={items} durationMs={1500} processing={false} completed progress={null} rated={false} onClose={() => undefined} {...extra} />,
  );
}

const texts = (root: ParentNode, css: string) => Array.from(root.querySelectorAll(css)).map((e) => e.textContent ?? "");

describe("what the trace says of each call", () => {
  it.each([
    ["Read", "read"],
    ["desktop_find_text", "read"],
    ["Edit", "write"],
    ["Append", "write"],
    ["system_shell", "exec"],
    ["task_dispatch", "exec"],
    ["browser_click", "other"],
  ])("%s is a %s tool", (tool, kind) => expect(toolClass(tool)).toBe(kind));

  it.each([
    ["a dispatch by its number, total and brief", call("a", "task_dispatch", { task_id: 2, total_tasks: 5, description: "数一数\n文件" }), "#2/5 数一数 文件"],
    ["a command", call("a", "system_shell", JSON.stringify({ command: "ls -la", path: "/x" })), "ls -la"],
    ["a path", call("a", "Read", { path: "/tmp/a.txt" }), "/tmp/a.txt"],
    ["an id", call("a", "planner_get", { id: "p7" }), "id: p7"],
    ["else the JSON, cut", call("a", "x", { q: "y".repeat(200) }), `{"q":"${"y".repeat(154)}…`],
  ])("summarises %s", (_, item, want) => expect(argumentSummary(item)).toBe(want));

  it("diffs an Edit's lines by their longest common subsequence", () => {
    const d = lineDiff("a\nb\nc", "a\nB\nc\nd");
    expect(d.lines.map((l) => `${l.kind}:${l.text}`)).toEqual(["same:a", "add:B", "del:b", "same:c", "add:d"]);
    expect([d.added, d.removed]).toEqual([2, 1]);
  });

  it.each([
    ["desktop_mouse_click", 'desktop_action_result: {"dispatch_state":"not_sent"}', "not_sent"],
    ["desktop_mouse_click", 'Tool error: desktop_action_result: {"dispatch_state":"sent","effect":"confirmed"}', "confirmed"],
    ["desktop_input", '{"chars":3,"dispatch_state":"sent","effect":"unverifiable"}', "unverifiable"],
    ["desktop_semantic_execute", 'done. result: {"status":"dispatched"} ok', "sent"],
    ["desktop_keyboard_press", "pressed", "unknown"],
    ["desktop_screenshot", "a picture", null],
    ["Read", '{"dispatch_state":"sent"}', null],
  ])("%s with %j reaches %s", (tool, output, state) => expect(desktopState(tool, output)).toBe(state));

  // A read of the pointer sends nothing: its answer carries no dispatch, and none is unknown.
  const position = 'success: true\nresult: {"x":37,"y":23,"coordinate_space":"screen","coordinate_units":"physical_pixels"}';
  const refused = 'desktop_action_result:{"dispatch_state":"not_sent","effect":"refused","message":"Desktop error: 输入发送失败: x"}';
  it.each([
    [{ action: "position" }, position, null],
    [{}, position, null],
    [{ action: 5 }, position, null],
    [{ action: "position" }, refused, "not_sent"],
    [{ action: "move" }, position, "unknown"],
  ])("desktop_mouse %j answering %j reaches %s", (params, output, state) =>
    expect(desktopState("desktop_mouse", output, params)).toBe(state));

  it.each([
    ["a Write", call("w", "Write", {}, { output: "Wrote 17 bytes to /w/a.txt" }), "已写入 17 字节：/w/a.txt"],
    ["a sheet's Write", call("w", "Write", {}, { output: "Wrote 9 bytes to /w/a.xlsx (xlsx, 2 lines)" }), "已写入 9 字节：/w/a.xlsx（xlsx，2 行）"],
    ["an Append", call("a", "Append", {}, { output: "Appended 4 bytes to /w/a.txt (total 21 bytes)" }), "已追加 4 字节：/w/a.txt（共 21 字节）"],
    [
      "an Edit with its context",
      call("e", "Edit", {}, { output: "2 replacement(s) at L3, L9 in /w/a.py\n修改后上下文 (lines 1-4):\nx" }),
      "已替换 2 处（第 3 行、第 9 行）：/w/a.py\n修改后上下文 (lines 1-4):\nx",
    ],
    // The Edit's own first line: a file whose name holds " in ", a hit matched by its shape, and the note
    // that the file's line ends were made plain stay where the tool put them.
    [
      "an Edit of a file whose name holds the word in",
      call("e", "Edit", {}, { output: "1 replacement(s) at L2 in /w/notes in march.md\n修改后上下文 (lines 1-3):\nx" }),
      "已替换 1 处（第 2 行）：/w/notes in march.md\n修改后上下文 (lines 1-3):\nx",
    ],
    [
      "an Edit matched by its indentation, in a file whose line ends were made plain",
      call("e", "Edit", {}, { output: "2 replacement(s) at L3(缩进), L9 in /w/a.py [已标准化换行]\n修改后上下文 (lines 1-4):\nx" }),
      "已替换 2 处（第 3 行(缩进)、第 9 行）：/w/a.py [已标准化换行]\n修改后上下文 (lines 1-4):\nx",
    ],
    [
      "a call the user refused",
      call("s", "system_shell", {}, { status: "error", output: "用户拒绝了此操作：工具 'system_shell' 的「系统自动化」权限已关闭，用户未临时放行。此调用没有执行。" }),
      "你拒绝了这次调用，它没有执行",
    ],
    ["a shell's own output", call("s", "system_shell", {}, { output: "Wrote 17 bytes to /w/a.txt" }), "Wrote 17 bytes to /w/a.txt"],
    ["a failed Write", call("w", "Write", {}, { status: "error", output: "write failed: Permission denied" }), "write failed: Permission denied"],
  ])("shows %s in the window's words", (_, item, want) => expect(shownOutput(item, (k, ...a) => translate("zh", k, ...a))).toBe(want));

  it("says in its header what the run does now, how far it is, and how a turn that did not finish ended", () => {
    const running = call("r", "Grep", {}, { status: "running" });
    expect(headerState([], false, true, "interrupt")).toEqual({ state: "stopped" });
    expect(headerState([], false, true, "error")).toEqual({ state: "failed" });
    expect(headerState([], true, false, "interrupt")).toEqual({ state: "thinking" });
    expect(headerState([], false, true)).toEqual({ state: "done" });
    expect(headerState([], true, false)).toEqual({ state: "thinking" });
    expect(headerState([running], true, false)).toEqual({ state: "tool", tool: "Grep" });
    expect(headerState([{ ...running, toolName: "task_dispatch" }], true, false)).toEqual({ state: "dispatch" });
    expect(headerState([{ id: "t", kind: "text", text: "x" }], true, false)).toEqual({ state: "output" });
    expect(progressPercent(false, { iteration: 3, max: 12 }, [])).toBe(25);
    expect(progressPercent(false, null, [call("a", "Read", {})])).toBe(45);
    expect(progressPercent(false, null, [running])).toBe(0);
    expect(progressPercent(true, null, [])).toBe(100);
  });
});

describe("the size a cut tool output names", () => {
  // The native end of a call whose answer is 300 Chinese characters: a 200-character preview, and the whole
  // answer's size, which the program counts in bytes (900).
  const whole = "汉".repeat(300);
  const ended = stepsWithToolEnd(
    stepsWithToolStart([], { type: "tool_call_start", call_id: "f", tool_name: "web_fetch", params: {}, iteration: 1, from_task: false }, 0),
    {
      type: "tool_call_end",
      call_id: "f",
      tool_name: "web_fetch",
      success: true,
      duration_ms: 5,
      output_preview: whole.slice(0, 200),
      output_full_size: new TextEncoder().encode(whole).length,
      is_truncated: true,
      error: null,
      from_task: false,
    },
  );
  it.each([
    ["zh", "… 只收到输出的开头（共 900 字节）", "… output truncated (900 bytes, click to expand)"],
    ["en", "… only the start of the output arrived (900 bytes)", "… output truncated (900 bytes, click to expand)"],
  ] as const)("is told in bytes, the unit the figure has, on the steps and in the trace (%s)", (language, steps, trace) => {
    const words = (k: string, ...a: Array<string | number>) => translate(language, k, ...a);
    const view = render(
      <LanguageContext.Provider value={words}>
        <ToolSteps items={ended} />
        <TracePanel items={ended} durationMs={5} processing={false} completed progress={null} rated={false} onClose={() => undefined} />
      </LanguageContext.Provider>,
    );
    expect(view.getByTestId("tool-note").textContent).toBe(steps);
    expect(view.getByTestId("trace-truncated").textContent).toBe(trace);
  });
});

describe("the execution trace panel", () => {
  const turn: TimelineItem[] = [
    { id: "k", kind: "thinking", text: "先读文件" },
    call("r", "Read", { path: "/w/a.txt" }, { output: "secret contents\n", durationMs: 12 }),
    call("e", "Edit", { path: "/w/a.txt", old_string: "one\ntwo", new_string: "one\n2\nthree" }, { output: "edited", durationMs: 5 }),
    call("s", "system_shell", { command: "seq 1 60" }, { output: Array.from({ length: 60 }, (_, i) => i + 1).join("\n") + "\n", durationMs: 40 }),
    call("g", "Grep", { pattern: "x" }, { status: "error", output: "bad", isTruncated: true, outputFullSize: 9000 }),
    call("w", "web_fetch", {}, { output: "x\n".repeat(14), isTruncated: true, outputFullSize: 9000 }),
  ];

  it("shows the calls as cards and as a terminal, with their figures, classes, diff and exits", () => {
    const view = panel(turn, { onRate: () => undefined });
    expect(view.getByTestId("trace-state").textContent).toBe("执行完成");
    expect(view.getByTestId("trace-figures").textContent).toBe("5 调用 · 1.5s · 1 失败");
    const toggle = view.getByTestId("trace-toggle");
    expect([toggle.textContent, toggle.getAttribute("title")]).toEqual(["UI", "终端模式"]);
    const read = view.container.querySelector("[data-testid=trace-call][data-tool=Read]");
    expect(read?.textContent).not.toContain("secret contents");
    expect(read?.getAttribute("data-class")).toBe("read");
    const diff = view.getByTestId("trace-diff");
    expect(diff.textContent).toContain("新增 2 行，删除 1 行");
    expect(texts(diff, "[data-line=add]")).toEqual(["+ 2", "+ three"]);
    expect(texts(diff, "[data-line=del]")).toEqual(["- two"]);
    const shell = view.container.querySelector("[data-tool=system_shell]") as HTMLElement;
    expect(shell.querySelector("pre")?.textContent?.split("\n")).toHaveLength(50);
    expect(shell.textContent).toContain("… 10 more lines (click to expand)");
    const fetched = view.container.querySelector("[data-tool=web_fetch]") as HTMLElement;
    expect(fetched.textContent).toContain("… 4 more lines (click to expand)");
    expect(fetched.textContent).toContain("… output truncated (9000 bytes, click to expand)");
    fireEvent.click(fetched.querySelector("[data-testid=trace-more]") as HTMLElement);
    expect(fetched.querySelector("pre")?.textContent?.split("\n")).toHaveLength(14);
    expect(texts(view.container, "[data-testid=trace-status]")).toEqual(["exit 0", "exit 0", "exit 0", "exit 1", "exit 0"]);

    fireEvent.click(toggle);
    expect([toggle.textContent, toggle.getAttribute("title")]).toEqual(["TERM", "切换回卡片模式"]);
    const prompts = texts(view.container, "[data-testid=trace-prompt]");
    expect(prompts[1]).toMatch(/^\$ Edit \/w\/a\.txt/);
    expect(prompts.every((p) => p.startsWith("$ "))).toBe(true);
    expect(view.getByTestId("trace-panel").getAttribute("data-view")).toBe("terminal");
  });

  it("keeps a sub-task agent's words apart from the leader's, each named", () => {
    const view = panel([
      { id: "a", kind: "text", text: "我把数文件交给子任务。" },
      { id: "b", kind: "text", text: "SUB-DONE：一共 3 个文件", fromTask: true },
      { id: "c", kind: "text", text: "子任务报告说一共 3 个。" },
    ]);
    const shown = Array.from(view.container.querySelectorAll("[data-testid=trace-text]")).map((e) => [
      e.getAttribute("data-agent"),
      e.textContent,
    ]);
    expect(shown).toEqual([
      ["leader", "LEADER 我把数文件交给子任务。"],
      ["task", "TASK SUB-DONE：一共 3 个文件"],
      ["leader", "LEADER 子任务报告说一共 3 个。"],
    ]);
  });

  it.each([
    ["stopped by the user", "interrupt", "已中断"],
    ["ended by a failure", "error", "执行失败"],
    ["finished", null, "执行完成"],
  ] as const)("heads a turn %s as such", (_, endedBy, want) => {
    const view = panel([call("r", "Read", { path: "/a" })], { endedBy });
    expect(view.getByTestId("trace-state").textContent).toBe(want);
  });

  it("marks a sub-task's calls, folds expanded thinking at once, and rates once", () => {
    const rate = vi.fn();
    const view = panel([{ id: "k1", kind: "thinking", text: "a" }, { id: "k2", kind: "thinking", text: "b" }, call("t", "Read", {}, { fromTask: true })], {
      onRate: rate,
    });
    fireEvent.click(view.getByTestId("trace-toggle"));
    expect(view.getByTestId("trace-prompt").textContent).toMatch(/^▸ Read.*TASK/);
    expect(view.queryByTestId("trace-fold-thinking")).toBeNull();
    for (const d of view.container.querySelectorAll("details")) {
      (d as HTMLDetailsElement).open = true;
      fireEvent(d, new Event("toggle"));
    }
    fireEvent.click(view.getByTestId("trace-fold-thinking"));
    expect(Array.from(view.container.querySelectorAll("details")).some((d) => (d as HTMLDetailsElement).open)).toBe(false);
    fireEvent.click(view.getByTestId("trace-rate"));
    expect(rate).toHaveBeenCalledOnce();
    view.rerender(<TracePanel items={[]} processing={false} completed progress={null} rated onRate={rate} onClose={() => undefined} />);
    expect(view.getByTestId("trace-rated").textContent).toBe("★ 已点评");
  });

  it("shows the last 30 of 75 calls with a fold line for 45 that opens 30 more at a time and folds back", () => {
    const items = Array.from({ length: 75 }, (_, i) => call(`c${i}`, "Read", { path: `/f${i}` }));
    const view = panel(items);
    const shown = () => texts(view.container, "[data-testid=trace-call] .trace-args");
    expect(shown()).toHaveLength(30);
    expect(shown()[0]).toBe("/f45");
    const fold = () => view.getByTestId("trace-fold");
    expect(fold().textContent).toBe("已折叠更早的 45 步 · 上滚展开");
    fireEvent.click(fold());
    expect(shown()).toHaveLength(60);
    expect(fold().textContent).toBe("已折叠更早的 15 步 · 上滚展开");
    // Scrolling up to the top reveals the rest.
    const body = view.getByTestId("trace-body");
    body.scrollTop = 200;
    fireEvent.scroll(body);
    body.scrollTop = 10;
    fireEvent.scroll(body);
    expect(shown()).toHaveLength(75);
    expect(fold().textContent).toBe("收起更早的 45 步");
    fireEvent.click(fold());
    expect(shown()).toHaveLength(30);
  });

  it("waits for the first step while the run works, and highlights steps new since it opened", () => {
    vi.useFakeTimers();
    const view = render(<TracePanel items={[]} processing completed={false} progress={null} rated={false} onClose={() => undefined} />);
    expect(view.getByTestId("trace-body").textContent).toBe("等待执行...");
    expect(view.getByTestId("trace-state").textContent).toBe("思考中…");
    const running = call("n", "system_shell", { command: "make" }, { status: "running" });
    view.rerender(<TracePanel items={[running]} processing completed={false} progress={null} rated={false} onClose={() => undefined} />);
    expect(view.getByTestId("trace-state").textContent).toBe("执行 system_shell…");
    expect(view.getByTestId("trace-call").className).toContain("fresh");
    expect(view.getByTestId("trace-status").textContent).toBe("running…");
    act(() => void vi.advanceTimersByTime(2000));
    // A step that comes meanwhile does not keep the earlier one lit.
    const next = call("m", "Read", {}, { status: "running" });
    view.rerender(<TracePanel items={[{ ...running, status: "success" }, next]} processing completed={false} progress={null} rated={false} onClose={() => undefined} />);
    act(() => void vi.advanceTimersByTime(1100));
    expect(view.getAllByTestId("trace-call").map((c) => c.className.includes("fresh"))).toEqual([false, true]);
    act(() => void vi.advanceTimersByTime(2000));
    expect(view.getAllByTestId("trace-call").map((c) => c.className.includes("fresh"))).toEqual([false, false]);
  });
});

describe("code blocks of an answer", () => {
  it("colours a yaml block as YAML and shows a patch with file lines as a diff", () => {
    const yaml = render(<CodeBlock code={"name: velkor # the app\nport: 8080\n"} lang="yaml" />).container;
    expect(yaml.querySelector(".token.key")?.textContent).toBe("name");
    expect(yaml.querySelector(".token.comment")?.textContent).toBe("# the app");
    const patch = render(<CodeBlock code={"\n--- a/x.txt\n+++ b/x.txt\n-old\n+new\n same\n"} lang="patch" />).container;
    expect(Array.from(patch.querySelectorAll("[data-diff-line]")).map((l) => l.getAttribute("data-diff-line"))).toEqual([
      "file",
      "file",
      "del",
      "add",
      "context",
    ]);
    const plain = render(<CodeBlock code={"--- a note\nnot a diff"} lang="text" />).container;
    expect(plain.querySelector("[data-diff-line]")).toBeNull();
  });
});

describe("the turn rail", () => {
  const m = (id: string, role: Message["role"], content: string): Message => ({ id, role, content, timestamp: 1, runtime: "done" });

  it("counts the turns after the last compaction, each with its prompt and its answers", () => {
    const turns = railTurns([
      m("u0", "user", "早先的问题"),
      m("a0", "assistant", "早先的回答"),
      { ...m("r", "refine", "摘要"), refineStatus: "completed", messageCount: 2 },
      m("u1", "user", "  第一问  "),
      m("a1", "assistant", "答一"),
      m("a1b", "assistant", "再答"),
      m("u2", "user", "长".repeat(130)),
    ]);
    expect(turns.map((t) => [t.n, t.id, t.prompt.length, t.response])).toEqual([
      [1, "u1", 3, "答一  再答"],
      [2, "u2", 121, ""],
    ]);
  });

  it("is absent with one turn and shows a mark per turn with two", () => {
    const one = [m("u1", "user", "问"), m("a1", "assistant", "答")];
    const noop = () => undefined;
    const view = render(<MessageList messages={one} stage="idle" timeline={[]} streamingId={null} onRetry={noop} />);
    expect(view.queryByTestId("turn-rail")).toBeNull();
    view.rerender(<MessageList messages={[...one, m("u2", "user", "再问"), m("a2", "assistant", "再答")]} stage="idle" timeline={[]} streamingId={null} onRetry={noop} />);
    expect(view.getAllByTestId("turn-mark")).toHaveLength(2);
    fireEvent.mouseEnter(view.getAllByTestId("turn-mark")[0] as HTMLElement);
    expect(view.getByTestId("turn-preview").textContent).toContain("问");
  });
});

describe("a reply's actions and pictures", () => {
  const picture = "data:image/png;base64,iVBORw0KGgo=";
  const reply: Message = {
    id: "a1",
    role: "assistant",
    content: "看图",
    images: [picture],
    timestamp: 1,
    runtime: "done",
    traceItems: [call("c", "Read", { path: "/x" })],
  };

  it("opens the trace of the reply, and the picture in the viewer that Escape, its button or a click beside it close", () => {
    const onTrace = vi.fn();
    const view = render(<MessageList messages={[reply]} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} onTrace={onTrace} />);
    const button = view.getByTestId("trace-button");
    expect([button.textContent?.trim(), button.getAttribute("title")]).toEqual(["执行回溯", "查看该轮执行过程"]);
    fireEvent.click(button);
    expect(onTrace).toHaveBeenCalledWith(reply);
    const open = () => fireEvent.click(view.getByTestId("msg-image"));
    open();
    expect(view.getByTestId("image-viewer-img").getAttribute("src")).toBe(picture);
    fireEvent.click(view.getByTestId("image-viewer-img"));
    expect(view.queryByTestId("image-viewer")).not.toBeNull();
    fireEvent.keyDown(window, { key: "Escape" });
    expect(view.queryByTestId("image-viewer")).toBeNull();
    open();
    fireEvent.click(view.getByTestId("image-viewer-close"));
    expect(view.queryByTestId("image-viewer")).toBeNull();
    open();
    fireEvent.click(view.getByTestId("image-viewer"));
    expect(view.queryByTestId("image-viewer")).toBeNull();
  });

  it("shows references with their kind, capture references as pictures, and audio players", () => {
    const view = render(
      <MessageList
        messages={[
          {
            id: "u",
            role: "user",
            content: "看这些",
            timestamp: 1,
            references: [
              { type: "skill", id: "s", label: "技能".repeat(40) },
              { type: "capture", id: "c", label: "截图", meta: { base64: "iVBORw0KGgo=" } },
              { type: "capture", id: "d", label: "没有图的截图", meta: {} },
            ],
            audio: ["/tmp/voice.wav", "javascript:alert(1)"],
          },
        ]}
        stage="idle"
        timeline={[]}
        streamingId={null}
        onRetry={() => undefined}
      />,
    );
    const chip = view.container.querySelector(".ref-chip[data-type=skill]");
    expect(chip?.querySelector("svg")).not.toBeNull();
    expect(chip?.textContent?.trim()).toBe("技能".repeat(30) + "…");
    expect(Array.from(view.container.querySelectorAll(".ref-capture")).map((i) => i.getAttribute("src"))).toEqual(["data:image/png;base64,iVBORw0KGgo="]);
    expect(view.getAllByTestId("msg-audio").map((a) => a.getAttribute("src"))).toEqual(["asset://localhost/%2Ftmp%2Fvoice.wav"]);
    fireEvent.click(view.container.querySelector(".ref-capture") as HTMLElement);
    expect(view.getByTestId("image-viewer")).toBeTruthy();
  });

  it("names the writers by the relation and shows their avatars only when asked, letters without a picture", () => {
    window.localStorage.setItem("velkor_rel_user_label", "老王");
    window.localStorage.setItem("velkor_rel_assistant", "小助");
    const rows = [
      { id: "u", role: "user" as const, content: "问", timestamp: 1 },
      { id: "a", role: "assistant" as const, content: "答", timestamp: 2 },
    ];
    const view = render(<MessageList messages={rows} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    expect(texts(view.container, ".msg-label")).toEqual(["老王", "小助"]);
    expect(view.queryByTestId("msg-avatar")).toBeNull();
    cleanup();
    window.localStorage.setItem("velkor_show_avatar", "true");
    window.localStorage.setItem("velkor_velkor_avatar", "data:image/png;base64,iVBORw0KGgo=");
    const shown = render(<MessageList messages={rows} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    const avatars = shown.getAllByTestId("msg-avatar");
    expect(avatars[0]?.textContent).toBe("U");
    expect(avatars[1]?.querySelector("img")?.getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
  });

  it("offers no trace for a reply without steps", () => {
    const view = render(
      <MessageList messages={[{ ...reply, traceItems: [] }]} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} onTrace={() => undefined} />,
    );
    expect(view.queryByTestId("trace-button")).toBeNull();
  });
});

describe("the turn figures' patience chip", () => {
  it.each([
    ["npm test", "turn.patience.test"],
    ["pytest -q tests/", "turn.patience.test"],
    ["cmake --build build -j 8", "turn.patience.build"],
    ["eslint .", "turn.patience.check"],
    ["sleep 100", "turn.patience.run"],
  ])("%s reads as %s", (command, key) => expect(patienceKey(command)).toBe(key));

  it("comes a minute after a call started in an open turn", () => {
    vi.useFakeTimers();
    const started = Date.now();
    const running = call("s", "system_shell", { command: "make all" }, { status: "running", startedAt: started });
    const view = render(<TurnFigures meta={{ toolCalls: 1 }} live running={running} />);
    expect(view.container.querySelector("[data-figure=patience]")).toBeNull();
    act(() => void vi.advanceTimersByTime(60_001));
    expect(view.container.querySelector("[data-figure=patience]")?.textContent).toBe("Building...");
  });

  it("comes beside the input for any running turn, and goes with the turn's end", () => {
    vi.useFakeTimers();
    const started = Date.now();
    const earlier = call("a", "system_shell", { command: "ls" });
    const running = call("s", "system_shell", { command: "npm test" }, { status: "running", startedAt: started });
    const live = { stage: "running" as const, liveMeta: { startedAtMs: started, toolCalls: 2 }, timeline: [earlier, running] };
    const view = render(<LiveTurnFigures state={live} />);
    expect(view.getByTestId("turn-figures").querySelector("[data-figure=patience]")).toBeNull();
    act(() => void vi.advanceTimersByTime(60_001));
    expect(view.container.querySelector("[data-figure=patience]")?.textContent).toBe("Testing...");
    // The call ended and the turn goes on: the chip was about that call.
    view.rerender(<LiveTurnFigures state={{ ...live, timeline: [earlier, { ...running, status: "success" }] }} />);
    expect(view.getByTestId("turn-figures").querySelector("[data-figure=patience]")).toBeNull();
    view.rerender(<LiveTurnFigures state={{ ...live, stage: "idle" }} />);
    expect(view.queryByTestId("turn-figures")).toBeNull();
  });
});

describe("the sub-task panel", () => {
  const run = (runId: string, state: TaskRun["state"], extra: Partial<TaskRun> = {}): TaskRun => ({
    runId,
    title: `任务${runId}`,
    task: "## 任务\n数文件",
    goalType: "file_operation",
    attempt: 1,
    state,
    startedAt: 1,
    ...extra,
  });

  it("says what runs and how many ended, and opens a run's brief and delivery", () => {
    const view = render(
      <TaskPanel
        runs={[
          run("1", "running"),
          run("2", "running"),
          run("3", "completed", { summary: "数好了", durationMs: 1200, attempt: 2, planTaskNo: 4 }),
          run("4", "failed"),
          run("5", "interrupted"),
        ]}
      />,
    );
    expect(view.getByTestId("task-panel-title").textContent).toBe("任务1 等 2 项");
    expect(view.getByTestId("task-panel-count").textContent).toBe("3/5 · 1失败 · 1未结算");
    const rows = view.getAllByTestId("task-row");
    expect(rows[2]?.textContent).toContain("#2");
    expect(rows[2]?.textContent).toContain("计划#4");
    fireEvent.click(rows[0] as HTMLElement);
    expect(view.getByTestId("task-delivery").textContent).toBe("任务执行中，完成后在此显示交付内容");
    fireEvent.click(rows[3] as HTMLElement);
    expect(view.getByTestId("task-delivery").textContent).toBe("该任务没有留下交付内容");
    fireEvent.click(rows[2] as HTMLElement);
    expect(view.getByTestId("task-detail").textContent).toContain("第 2 次执行");
  });

  it("shows what the leader asked without the sub-agent's context, and the goal by its name", () => {
    const task =
      "## 任务\n数一数 work 目录里有几个文件\n\n## 参考上下文\n## 执行上下文\n- 任务链ID: 0b6c-chain\n- 链步骤号: 1\n" +
      "- 来源对话 turn_id: t-9\n- 来源 session_id: s-1\n";
    expect(dispatchedText(task)).toBe("数一数 work 目录里有几个文件");
    expect(dispatchedText("只有一句话")).toBe("只有一句话");
    const view = render(<TaskPanel runs={[run("1", "completed", { task, summary: "一共 3 个" })]} />);
    fireEvent.click(view.getByTestId("task-row"));
    const detail = view.getByTestId("task-detail").textContent ?? "";
    expect(detail).toContain("数一数 work 目录里有几个文件");
    expect(detail).toContain("文件操作");
    for (const inner of ["任务链ID", "0b6c-chain", "turn_id", "session_id", "file_operation"]) expect(detail).not.toContain(inner);
  });

  it("stands beside an open trace, not where it was dragged, and goes back there when the trace closes", () => {
    window.localStorage.setItem("task_track_pos", JSON.stringify({ x: 40, y: 30 }));
    const view = render(<TaskPanel runs={[run("1", "completed")]} besideTrace />);
    const box = view.getByTestId("task-panel");
    expect([box.className, box.style.left]).toEqual(["task-panel beside-trace", ""]);
    view.rerender(<TaskPanel runs={[run("1", "completed")]} besideTrace={false} />);
    expect([box.className, box.style.left, box.style.top]).toEqual(["task-panel", "40px", "30px"]);
  });

  it("is dragged by its head and keeps its place", () => {
    const view = render(<TaskPanel runs={[run("1", "completed")]} />);
    expect(view.getByTestId("task-panel-title").textContent).toBe("待命");
    fireEvent.mouseDown(view.getByTestId("task-panel-head"), { button: 0, clientX: 10, clientY: 10 });
    fireEvent.mouseMove(window, { clientX: 110, clientY: 60 });
    fireEvent.mouseUp(window);
    expect(JSON.parse(window.localStorage.getItem("task_track_pos") ?? "null")).toEqual({ x: expect.any(Number), y: expect.any(Number) });
    cleanup();
    window.localStorage.setItem("task_track_pos", JSON.stringify({ x: 40, y: 30 }));
    const again = render(<TaskPanel runs={[run("1", "completed")]} />);
    expect(again.getByTestId("task-panel").style.left).toBe("40px");
    expect(again.getByTestId("task-panel").style.top).toBe("30px");
  });
});

describe("the background tasks", () => {
  it.each([
    [42_000, "42s"],
    [192_000, "3m 12s"],
    [3_900_000, "1h 5m"],
  ])("%d ms elapsed read %s", (ms, text) => expect(elapsedText(ms)).toBe(text));

  it("shows while one is kept, lists them while open, and ends one after its confirmation", async () => {
    let kept = 1;
    const calls: string[] = [];
    const invoke = (async (command: string, args?: Record<string, unknown>) => {
      calls.push(args?.id ? `${command} ${String(args.id)}` : command);
      if (command === "count_retained_background_tasks") return kept;
      if (command === "list_background_tasks") {
        return kept > 0
          ? [{ id: "bg-1", tool: "system_shell", command: "sleep 300", pid: 4242, started_at_ms: 0, elapsed_ms: 65_000, retain: true, output_path: "/tmp/o.log" }]
          : [];
      }
      if (command === "kill_background_task") {
        kept = 0;
        return "已结束 bg-1";
      }
      throw new Error(`IPC invoke ${command} failed`);
    }) as unknown as Invoke;
    const notify = vi.fn();
    const view = render(<BackgroundTasks invoke={invoke} stage="idle" version={0} notify={notify} />);
    await waitFor(() => expect(view.getByTestId("bg-tasks-chip").textContent).toContain("1"));
    fireEvent.click(view.getByTestId("bg-tasks-chip"));
    const row = await view.findByTestId("bg-task");
    expect(row.textContent).toContain("sleep 300");
    expect(row.textContent).toContain("PID 4242");
    expect(row.textContent).toContain("1m 5s");
    expect(row.textContent).toContain("后台保留");
    fireEvent.click(view.getByTestId("bg-task-kill"));
    fireEvent.click(await view.findByTestId("confirm-yes"));
    await waitFor(() => expect(notify).toHaveBeenCalledWith("已结束 bg-1", "success"));
    expect(calls).toContain("kill_background_task bg-1");
    await waitFor(() => expect(view.queryByTestId("bg-task")).toBeNull());
    fireEvent.click(view.getByTestId("bg-tasks-close"));
    await waitFor(() => expect(view.queryByTestId("bg-tasks-chip")).toBeNull());
    // The native side's word has it read the count again.
    kept = 2;
    view.rerender(<BackgroundTasks invoke={invoke} stage="idle" version={1} notify={notify} />);
    await waitFor(() => expect(view.getByTestId("bg-tasks-chip").textContent).toContain("2"));
    // So does the word heard while a run goes on: the chip does not wait for the run's end.
    kept = 3;
    view.rerender(<BackgroundTasks invoke={invoke} stage="running" version={2} notify={notify} />);
    await waitFor(() => expect(view.getByTestId("bg-tasks-chip").textContent).toContain("3"));
  });
});

describe("which trace the panel shows", () => {
  it("opens on the live turn when a call starts while the run works, and stays closed for the run the user closed it in", async () => {
    const { renderHook } = await import("@testing-library/react");
    const { useTrace } = await import("../src/components/trace/useTrace");
    const idle = { timeline: [] as TimelineItem[], stage: "running" as const, runCounter: 1 };
    const hook = renderHook((s: Parameters<typeof useTrace>[0]) => useTrace(s), { initialProps: idle });
    expect(hook.result.current.choice).toBeNull();
    const calling = { ...idle, timeline: [call("c", "Read", {}, { status: "running" })] };
    hook.rerender(calling);
    expect(hook.result.current.choice).toEqual({ kind: "live" });
    act(() => hook.result.current.close());
    hook.rerender({ ...calling, timeline: [...calling.timeline, call("d", "Grep", {}, { status: "running" })] });
    expect(hook.result.current.choice).toBeNull();
    hook.rerender({ ...calling, runCounter: 2 });
    expect(hook.result.current.choice).toEqual({ kind: "live" });
    act(() => hook.result.current.openReply({ id: "m", role: "assistant", content: "", timestamp: 1, traceItems: [call("x", "Read", {})], meta: { durationMs: 9 } }));
    expect(hook.result.current.choice).toMatchObject({ kind: "reply", id: "m", source: { durationMs: 9 } });
    expect(hook.result.current.key).toBe("reply:m");
  });
});

describe("the status strip and the header's browser button", () => {
  it("the ended strip opens the trace and can be put away, without opening it", async () => {
    const { ThinkingIndicator } = await import("../src/components/ThinkingIndicator");
    const { initialState } = await import("../src/conversation/reducer");
    const open = vi.fn();
    const dismiss = vi.fn();
    const view = render(<ThinkingIndicator state={{ ...initialState(), completed: true }} onOpen={open} onDismiss={dismiss} />);
    expect(view.getByTestId("thinking-indicator").textContent).toContain("回复完成，点击回顾过程");
    fireEvent.click(view.getByTestId("thinking-indicator"));
    expect(open).toHaveBeenCalledOnce();
    fireEvent.click(view.getByTestId("thinking-close"));
    expect([open.mock.calls.length, dismiss.mock.calls.length]).toEqual([1, 1]);
    view.rerender(<ThinkingIndicator state={{ ...initialState(), stage: "running" }} onOpen={open} onDismiss={dismiss} />);
    expect(view.queryByTestId("thinking-close")).toBeNull();
  });

  it.each([
    ["opens the home page the user named when nothing runs", false, "https://example.org/start", "https://example.org/start"],
    ["shows the browser as it is while a run may use it", true, "https://example.org/start", null],
    ["names no page when the setting is not a web address", false, "file:///etc/passwd", null],
  ])("%s", async (_, running, home, want) => {
    const { BrowserButton, HOME_PAGE_KEY } = await import("../src/components/trace/BrowserButton");
    window.localStorage.setItem(HOME_PAGE_KEY, home);
    const calls: unknown[] = [];
    const notify = vi.fn();
    const invoke = (async (command: string, args: unknown) => {
      calls.push([command, args]);
      if (calls.length > 1) throw new Error("IPC invoke browser_show_window failed: connection refused");
      return null;
    }) as unknown as Invoke;
    const view = render(<BrowserButton invoke={invoke} running={running} notify={notify} />);
    const button = view.getByTestId("open-browser");
    expect([button.textContent, button.getAttribute("title")]).toEqual(["应用内浏览器", "打开 / 唤出浏览器窗口"]);
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(button.getAttribute("aria-busy")).toBe("false"));
    expect(calls).toEqual([["browser_show_window", { defaultUrl: want }]]);
    expect(notify).toHaveBeenCalledWith("正在启动浏览器…", "info");
    fireEvent.click(button);
    await waitFor(() => expect(notify).toHaveBeenLastCalledWith(expect.any(String), "warning"));
  });
});

describe("Escape over the chat", () => {
  function Keys({ open, closeTrace, close }: { open: OverlayId[]; closeTrace: (() => void) | null; close: (id: OverlayId) => void }) {
    useShortcuts({
      controller: {} as ConversationController,
      mode: "leader",
      overlays: open.map((id) => ({ id })),
      settingsOpen: false,
      palette: false,
      togglePalette: () => undefined,
      open: () => undefined,
      close,
      closeTrace,
    });
    return null;
  }

  it.each([
    ["the tools page over the trace", ["tools"], "tools", false],
    ["a framed page under the tools page", ["workflows", "tools"], "tools", false],
    ["the settings centre, which has its own Escape", ["settings"], null, false],
    ["the trace alone", [], null, true],
  ] as const)("closes %s first", (_, open, closed, traceClosed) => {
    const close = vi.fn();
    const closeTrace = vi.fn();
    render(<Keys open={[...open]} closeTrace={closeTrace} close={close} />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect([close.mock.calls.map((c) => c[0]), closeTrace.mock.calls.length]).toEqual([closed ? [closed] : [], traceClosed ? 1 : 0]);
  });

  it("leaves the trace open while a dialog or menu over the chat takes the key", () => {
    const closeTrace = vi.fn();
    render(
      <>
        <Keys open={[]} closeTrace={closeTrace} close={() => undefined} />
        <div className="modal-backdrop" />
      </>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect(closeTrace).not.toHaveBeenCalled();
  });
});

describe("the welcome view", () => {
  it.each([
    [0, "working", 0],
    [1799, "working", 0],
    [1800, "thinking", 0],
    [3800, "confirm", 0],
    [5200, "success", 0],
    [5349, "success", 0],
    [5350, "success", 1],
    [5470, "success", 2],
    [6000, "success", 6],
    [6500, "idle", 6],
  ] as const)("at %d ms the mark is %s with %d letters of the name", async (ms, state, letters) => {
    const { welcomeAt } = await import("../src/components/WelcomeLogo");
    expect(welcomeAt(ms)).toEqual({ state, letters });
  });

  it("plays its states in the window, names itself a letter at a time, then follows the pointer", () => {
    vi.useFakeTimers();
    const view = render(<MessageList messages={[]} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    const logo = view.getByTestId("welcome-logo");
    const shownLetters = () => Array.from(view.container.querySelectorAll(".welcome-letter[data-shown=true]")).map((e) => e.textContent).join("");
    const seen: string[] = [logo.getAttribute("data-state") ?? ""];
    for (const step of [1800, 2000, 1400, 150, 120, 120, 120, 120, 120, 750]) {
      act(() => void vi.advanceTimersByTime(step));
      const state = logo.getAttribute("data-state") ?? "";
      if (seen.at(-1) !== state) seen.push(state);
    }
    expect(seen).toEqual(["working", "thinking", "confirm", "success", "idle"]);
    expect(shownLetters()).toBe("VELKOR");
    expect(view.getByTestId("welcome").textContent).toContain("你的智慧协作伙伴 随时待命！");
    // Settled, the mark leans toward the pointer, at most a few pixels.
    act(() => void window.dispatchEvent(new MouseEvent("mousemove", { clientX: 900, clientY: 0 })));
    const lean = (name: string) => parseFloat(logo.style.getPropertyValue(name));
    expect(lean("--look-x")).toBeGreaterThan(0);
    expect(lean("--look-x")).toBeLessThanOrEqual(6);
    expect(lean("--look-y")).toBe(0);
  });

  it("does not follow the pointer before it has settled", () => {
    vi.useFakeTimers();
    const view = render(<MessageList messages={[]} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    act(() => void window.dispatchEvent(new MouseEvent("mousemove", { clientX: 900, clientY: 300 })));
    expect(view.getByTestId("welcome-logo").style.getPropertyValue("--look-x")).toBe("0px");
  });
});
