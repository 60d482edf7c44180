import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "@testing-library/react";
import { ConversationController, stopNotice, type Invoke } from "../src/conversation/controller";
import { ConversationStore } from "../src/conversation/store";
import { failedTurnText } from "../src/conversation/history";
import { ToolSteps } from "../src/components/ToolSteps";
import { readContent } from "../src/lib/readOutput";
import SoulPage from "../src/pages/settings/SoulPage";
import { LanguageContext, setPageLanguage, translate } from "../src/lib/i18n";

afterEach(() => {
  cleanup();
  setPageLanguage("zh");
});

// The interrupt command's reports, as the native side words them.
const report = (workflow: string, killed: number, gone: number, rest = "") =>
  `Task interrupted: ${workflow}；已终止 ${killed} 个前台进程（${gone} 个自行退出）${rest}`;

describe("the user's own stop reads as a stop", () => {
  it.each([
    ["nothing was running besides the turn", report("无活动工作流", 0, 0), "已停止", "Stopped"],
    ["a workflow and processes were ended", report("已取消工作流 run-1", 2, 1), "已停止：已取消工作流 run-1；已结束 2 个前台进程", "Stopped: 已取消工作流 run-1; ended 2 foreground processes"],
    [
      "background tasks were kept",
      report("无活动工作流", 0, 0, "，保留 1 个后台任务仍在运行（不会被中断杀掉，需按需结束）：npm"),
      "已停止：保留 1 个后台任务仍在运行（不会被中断杀掉，需按需结束）：npm",
      "Stopped: 保留 1 个后台任务仍在运行（不会被中断杀掉，需按需结束）：npm",
    ],
    ["a report of another form is shown whole", "something else", "中断报告：something else", "Interrupt report: something else"],
  ])("%s", (_name, text, zh, en) => {
    expect(stopNotice(text)).toBe(zh);
    setPageLanguage("en");
    expect(stopNotice(text)).toBe(en);
  });

  it.each([
    [0, "已按你的要求停止"],
    [1, "已按你的要求停止（已执行 1 步）"],
  ])("a turn stopped after %d steps says it stopped, not that it failed", (steps, text) => {
    expect(failedTurnText("任务已被用户中断", steps)).toBe(text);
    expect(failedTurnText("API error 500", 1)).toBe("执行在 1 步后失败：API error 500");
  });
});

describe("the first-run notice without a model", () => {
  it.each([
    ["zh", "请先配置 API Key"],
    ["en", "Please configure API Key first"],
  ] as const)("is in the window's language (%s)", async (language, text) => {
    setPageLanguage(language);
    const notices: string[] = [];
    const answers: Record<string, unknown> = { get_execution_state: { stage: "idle" }, is_llm_configured: false };
    const invoke: Invoke = async <T,>(command: string, args: Record<string, unknown> = {}) => {
      void args;
      return answers[command] as T;
    };
    const controller = new ConversationController(new ConversationStore(), invoke, (t) => notices.push(t));
    expect(await controller.send("hi")).toMatchObject({ ok: false, message: "toast.configureApiKey" });
    expect(notices).toEqual([text]);
  });
});

describe("a Read card counts the file's lines, not the header", () => {
  const three = "/tmp/a.txt (lines 1-3 of 3)\n     1\tone\n     2\ttwo\n     3\tthree\n";
  it.each([
    ["a whole three-line file", three, 3, "     1\tone"],
    ["a page of a longer file", "/tmp/b.txt [还有 10 行未显示（已显示 1-2，共 12 行）；需要续读请用 offset=3]\n     1\ta\n     2\tb", 12, "     1\ta"],
    ["output without a header", "x\ny", 2, "x"],
  ])("%s", (_name, output, total, first) => {
    const lines = output.replace(/\n$/, "").split("\n");
    const read = readContent("Read", lines);
    expect(read.total).toBe(total);
    expect(read.body[0]).toBe(first);
  });

  it("the collapsed card of a three-line file shows the three lines and no count", () => {
    const { container } = render(
      <ToolSteps items={[{ kind: "tool_call", id: "t1", toolName: "Read", status: "success", params: { path: "/tmp/a.txt" }, output: three }]} />,
    );
    const summary = container.querySelector("[data-testid=tool-summary]");
    expect(summary?.querySelector("pre")?.textContent).toBe("     1\tone\n     2\ttwo\n     3\tthree");
    expect(summary?.textContent).not.toContain("共");
  });
});

describe("the identity page", () => {
  it.each([
    ["zh", "用户"],
    ["en", "User"],
  ] as const)("names the user in the window's language when no name is set (%s)", (language, placeholder) => {
    const { container } = render(
      <LanguageContext.Provider value={(k, ...a) => translate(language, k, ...a)}>
        <SoulPage embedded onClose={() => undefined} open={() => undefined} />
      </LanguageContext.Provider>,
    );
    const names = Array.from(container.querySelectorAll("input[placeholder]")).map((i) => i.getAttribute("placeholder"));
    expect(names).toContain(placeholder);
    expect(names).not.toContain("USER");
  });
});
