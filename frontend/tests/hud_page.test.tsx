// @vitest-environment jsdom
// The HUD page as it runs in its window: messages from both channels, the timers that hide it or tell the
// user to be patient, and its controls' failures, against the shell's two primitives.
import { act, fireEvent, screen } from "@testing-library/react";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installShell } from "./fake_shell";

const calls: string[] = [];
let failing: string | null = null;
let shell: ReturnType<typeof installShell>;

const strip = () => screen.getByTestId("hud");
const say = (text: string, phase: string) => act(() => shell.announce("hud-update", { text, phase }));
const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));

beforeAll(async () => {
  vi.useFakeTimers();
  shell = installShell(async (command) => {
    calls.push(command);
    if (command === failing) throw "没有活动工作流";
    return null;
  });
  document.body.innerHTML = `<div id="root"></div>`;
  await act(async () => {
    await import("../src/hud");
    await vi.advanceTimersByTimeAsync(0);
  });
  await vi.waitFor(() => expect(shell.listening("hud-update") && shell.listening("velkor-event")).toBe(true));
});
afterAll(() => vi.useRealTimers());
beforeEach(() => {
  calls.length = 0;
  failing = null;
});

describe("the HUD page", () => {
  it("a done message followed by a running one keeps the strip up: the running message stays", () => {
    say("完成", "done");
    advance(10_000);
    say("又在运行", "running");
    advance(60_000);
    expect(calls).not.toContain("hud_hide");
    expect(strip().dataset.phase).toBe("running");
  });

  it("a running message left alone for a minute turns to the patience text; a new one restores it", () => {
    say("构建中", "running");
    advance(59_999);
    expect(screen.getByText("构建中")).toBeTruthy();
    advance(1);
    expect(screen.getByText("（验证/构建/测试）中，请耐心等待...")).toBeTruthy();
    say("构建中", "running");
    expect(screen.getByText("构建中")).toBeTruthy();
  });

  it("an unknown phase shows as info and never hides by itself; info hides after 5 s", () => {
    say("未知", "mystery");
    expect(strip().dataset.phase).toBe("info");
    advance(60_000);
    expect(calls).not.toContain("hud_hide");
    say("提示", "info");
    advance(4_999);
    expect(calls).not.toContain("hud_hide");
    advance(1);
    expect(calls).toContain("hud_hide");
  });

  it("an agent event other than hud_update changes nothing; hud_update with its step kind is shown", () => {
    say("保持", "running");
    act(() => shell.announce("velkor-event", { seq: 1, event: { type: "llm_text_delta", text: "别处" } }));
    expect(screen.getByText("保持")).toBeTruthy();
    act(() => shell.announce("velkor-event", { seq: 2, event: { type: "hud_update", text: "步骤", phase: "workflow", step_kind: "wait" } }));
    expect(strip().dataset.phase).toBe("workflow");
    expect(screen.getByTitle("暂停")).toBeTruthy();
  });

  it("a wait step's prompt offers to go on, as the run is held there; a request for input keeps the pause", async () => {
    const hud = (seq: number, text: string, stepKind?: string) =>
      act(() =>
        shell.announce("velkor-event", {
          seq,
          event: { type: "hud_update", text, phase: "workflow_wait", ...(stepKind ? { step_kind: stepKind } : {}) },
        }),
      );
    hud(10, "等待: 请检查后继续", "wait");
    expect(screen.queryByTitle("暂停")).toBeNull();
    expect(strip().querySelector(".paused")?.textContent).toBe("已暂停");
    await act(async () => {
      fireEvent.click(screen.getByTitle("继续"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(calls).toEqual(["hud_resume"]);
    expect(screen.getByTitle("暂停")).toBeTruthy();
    expect(strip().querySelector(".paused")).toBeNull();

    const cases: Array<[string, string | undefined]> = [
      ["等待用户输入", undefined],
      ["等待: 别的步骤", "tool"],
    ];
    for (const [text, kind] of cases) {
      hud(11, text, kind);
      expect([text, !!screen.queryByTitle("暂停"), !!screen.queryByTitle("继续")]).toEqual([text, true, false]);
    }
  });

  it("a failed stop says so in the error colours, and the controls go", async () => {
    say("工作流步骤", "workflow_wait");
    failing = "hud_stop";
    await act(async () => {
      fireEvent.click(screen.getByTitle("终止"));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(strip().dataset.phase).toBe("error");
    expect(strip().textContent).toContain("终止失败：没有活动工作流");
    expect(screen.queryByTitle("暂停")).toBeNull();
    // An error from a control starts no timer.
    advance(60_000);
    expect(calls).not.toContain("hud_hide");
  });

  it("a theme chosen in the main window switches the strip's colours without a new message", () => {
    say("主题", "success");
    expect(strip().className).toContain("theme-dark");
    const accent = strip().style.getPropertyValue("--accent");
    window.localStorage.setItem("velkor_theme", "light");
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: "velkor_theme", newValue: "light" })));
    expect(strip().className).toContain("theme-light");
    expect([accent, strip().style.getPropertyValue("--accent")]).toEqual(["#34d399", "#2e7d32"]);
    window.localStorage.removeItem("velkor_theme");
    act(() => void window.dispatchEvent(new StorageEvent("storage", { key: "velkor_theme", newValue: null })));
  });

  it("a hidden phase hides the strip at once", () => {
    say("隐藏", "hidden");
    expect(calls).toContain("hud_hide");
    expect(strip().dataset.phase).toBe("hidden");
  });
});
