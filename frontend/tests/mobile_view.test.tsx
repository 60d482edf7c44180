// The phone's message list over the recorded conversation: model output becomes elements only (markup and
// script in an answer show as text, script links as plain text, web and mail links open in a new tab
// without opener), and a long conversation shows its last 50 messages with a button for the earlier ones.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render } from "@testing-library/react";
import recorded from "./fixtures/phone/conversation.json";
import { LinkPolicyContext, PHONE_LINKS } from "../src/components/markdownLinks";
import { MessageList } from "../src/mobile/MessageList";
import type { MobileController, View } from "../src/mobile/controller";
import { applyPhoneEvent, initialPhoneState, type PhoneMessage, type PhoneState } from "../src/mobile/state";
import { mmss } from "../src/mobile/tick";
import { tr } from "../src/lib/i18n";
import { paramSummary, progressLine, shortNumber } from "../src/mobile/Trace";

function viewOf(conv: PhoneState): View {
  return { conv } as unknown as View;
}

function show(conv: PhoneState) {
  return render(
    <LinkPolicyContext.Provider value={PHONE_LINKS}>
      <MessageList c={{} as MobileController} view={viewOf(conv)} />
    </LinkPolicyContext.Provider>,
  );
}

function replayed(): PhoneState {
  let s = initialPhoneState();
  let t = 1;
  for (const f of recorded.frames as Array<Record<string, unknown>>) [s] = applyPhoneEvent(s, f, t++);
  return s;
}

describe("the hostile answer", () => {
  it("shows markup as text, runs nothing and lets only web and mail links open", () => {
    const { container } = show(replayed());
    const win = window as unknown as { __pwned?: number };
    expect(win.__pwned).toBeUndefined();
    expect(container.querySelector("img, script, iframe")).toBeNull();
    expect(container.querySelectorAll("[onerror], [onclick]")).toHaveLength(0);
    expect(container.textContent).toContain("<img src=x onerror=");
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(["mailto:a@b.c", "https://example.com/x"]);
    for (const a of links) {
      expect(a.getAttribute("target")).toBe("_blank");
      expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    }
    const click = [...container.querySelectorAll(".md-link-text")].map((e) => e.textContent);
    expect(click).toContain("click");
    expect([...container.querySelectorAll("strong")].map((e) => e.textContent)).toContain("done");
  });
});

describe("the windowed list", () => {
  function many(n: number): PhoneState {
    const messages: PhoneMessage[] = Array.from({ length: n }, (_, i) => ({
      id: "h-" + i,
      message_id: "id" + i,
      role: i % 2 === 0 ? "user" : "assistant",
      content: "message " + i,
      timestamp: i,
    }));
    return { ...initialPhoneState(), messages };
  }

  it("shows the last 50 of 120 and names the 70 earlier ones; each tap shows 50 more", () => {
    const { container, getByText } = show(many(120));
    expect(container.querySelectorAll(".m-msg")).toHaveLength(50);
    expect(container.querySelector(".m-msg")?.textContent).toContain("message 70");
    act(() => {
      fireEvent.click(getByText("查看更早的 70 条消息"));
    });
    expect(container.querySelectorAll(".m-msg")).toHaveLength(100);
    act(() => {
      fireEvent.click(getByText("查看更早的 20 条消息"));
    });
    expect(container.querySelectorAll(".m-msg")).toHaveLength(120);
    expect(container.querySelector(".m-earlier")).toBeNull();
  });
});

describe("elapsed times", () => {
  it.each([
    [0, "00:00"],
    [59_999, "00:59"],
    [61_000, "01:01"],
    [6_000_000, "100:00"],
    [-5, "00:00"],
  ])("%i ms is %s", (ms, want) => {
    expect(mmss(ms)).toBe(want);
  });
});

describe("trace figures", () => {
  it.each([
    [999, "999"],
    [1000, "1.0k"],
    [1_234_567, "1.2M"],
  ])("%i is shortened to %s", (n, want) => {
    expect(shortNumber(n)).toBe(want);
  });

  it.each([
    ["ls -la", "ls -la"],
    [{ command: "ls", cwd: "/tmp", other: 1 }, "command: ls  cwd: /tmp"],
    [{ query: 3 }, "query: 3"],
    [{ a: "x".repeat(200) }, JSON.stringify({ a: "x".repeat(200) }).slice(0, 157) + "…"],
    [{ a: 1 }, '{"a":1}'],
  ])("parameters %j read %s", (params, want) => {
    expect(paramSummary(params)).toBe(want);
  });

  it("a plain answer streaming shows its text once, with no progress line repeating it", () => {
    const answer: PhoneMessage = {
      id: "a1",
      role: "assistant",
      content: "第一行回答\n第二行",
      timestamp: 1,
      streaming: true,
      traceItems: [{ id: "p1", kind: "text", text: "第一行回答\n第二行" }],
    } as PhoneMessage;
    const { container } = show({ ...initialPhoneState(), messages: [answer] });
    expect(container.querySelector(".m-progress-line")).toBeNull();
    expect(container.textContent?.split("第一行回答").length).toBe(2);
  });

  it("a cut answer and a refusal show their mark under the answer", () => {
    for (const [reason, note] of [
      ["length", "回答因长度上限被截断"],
      ["refusal", "模型拒绝回答"],
    ]) {
      let s = initialPhoneState();
      for (const ev of [
        { type: "execution_started", step_index: 0, goal: "g", tools: [], source: "desktop", mode: "leader" },
        { type: "llm_text_delta", text: "半句", is_thinking: false, from_task: false },
        { type: "execution_completed", step_index: 0, output: {}, total_duration_ms: 1, total_calls: 0, stop_reason: reason, stop_note: note },
      ])
        [s] = applyPhoneEvent(s, ev, 1);
      const { container, unmount } = show(s);
      const mark = container.querySelector(".m-msg-assistant .m-stop");
      expect([mark?.textContent, mark?.getAttribute("data-continue")]).toEqual([note, String(reason !== "refusal")]);
      unmount();
    }
  });

  it("the refine's record says it is refining while it streams, and that the conversation was refined at its end", () => {
    let s = initialPhoneState();
    const heads = () => {
      const { container, unmount } = show(s);
      const shown = [...container.querySelectorAll(".m-msg-refine")].map((m) => {
        const head = m.querySelector(".m-refine-head")?.textContent ?? "";
        return [head, m.querySelector(".m-body")?.textContent?.replace(head, "")];
      });
      unmount();
      return shown;
    };
    for (const ev of [{ type: "refine_executing" }, { type: "llm_text_delta", text: "要点", is_thinking: false, from_task: false }]) [s] = applyPhoneEvent(s, ev, 1);
    expect(heads()).toEqual([[tr("mobile.refining"), "要点"]]);
    [s] = applyPhoneEvent(s, { type: "session_refined", summary: "要点一二", message_count: 4, session_id: "s" }, 2);
    expect(heads()).toEqual([[tr("refine.done"), "要点一二"]]);
  });

  it("the progress line of the recorded tool turn names the last text, then the tool", () => {
    const s = replayed();
    const withTool = s.messages.find((m) => m.traceItems?.some((i) => i.kind === "tool_call"));
    expect(withTool).toBeDefined();
    const t = (k: string, ...a: Array<string | number>) => k + a.join(",");
    expect(progressLine(withTool as PhoneMessage, t).icon).toBe("ok");
    const toolOnly = { ...(withTool as PhoneMessage), traceItems: withTool?.traceItems?.filter((i) => i.kind === "tool_call") };
    expect(progressLine(toolOnly, t).text).toBe("echo · 1 mobile.toolsCount");
  });
});
