// @vitest-environment jsdom
import { cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "../src/components/Markdown";
import { MessageList } from "../src/components/MessageList";
import { setLinkFailureNotice } from "../src/lib/links";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import hostileAnswer from "./fixtures/events/hostile_answer.json";

afterEach(() => {
  cleanup();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
  delete (window as { __pwned?: unknown }).__pwned;
});

function hostileText(): string {
  let state = initialState();
  for (const f of hostileAnswer) state = applyAgentEvent(state, f, 0)[0];
  const answer = state.messages.filter((m) => m.role === "assistant").at(-1);
  return answer?.content ?? "";
}

function installShell() {
  const invoke = vi.fn(async () => null);
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return invoke;
}

describe("Markdown from a model", () => {
  it("renders a hostile answer without any element or link that could run script", () => {
    const text = hostileText();
    expect(text).toContain("onerror");
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelectorAll("script, img, iframe, object, embed, style")).toHaveLength(0);
    for (const el of container.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
    }
    for (const a of container.querySelectorAll("a")) expect(a.getAttribute("href") ?? "").not.toMatch(/^\s*javascript:/i);
    expect(container.querySelector("strong")?.textContent).toBe("done");
    for (const a of container.querySelectorAll("a")) fireEvent.click(a);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("raw HTML in an answer shows as the text it is, inline and as a block", () => {
    const text = 'Use <b onclick="window.__pwned=1">bold</b> tags.\n\n<div class="x">block</div>\n\n<script>window.__pwned=2</script>';
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelectorAll("b, div.x, script")).toHaveLength(0);
    const shown = container.textContent ?? "";
    expect(shown).toContain('<b onclick="window.__pwned=1">bold</b>');
    expect(shown).toContain('<div class="x">block</div>');
    expect(shown).toContain("<script>window.__pwned=2</script>");
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
  });

  it("shows a text as it stands until the renderer has loaded, then as Markdown", async () => {
    // A fresh copy of the modules: the renderer is not loaded yet (the test setup loads it for the others).
    vi.resetModules();
    const fresh = await import("@testing-library/react");
    const { createElement } = await import("react");
    const { Markdown: LazyMarkdown, loadMarkdown } = await import("../src/components/Markdown");
    try {
      const { container } = fresh.render(createElement(LazyMarkdown, { text: "**粗体**\n第二行" }));
      expect(container.querySelector(".markdown-plain")?.textContent).toBe("**粗体**\n第二行");
      expect(container.querySelector("strong")).toBeNull();
      await fresh.act(async () => {
        await loadMarkdown();
      });
      expect(container.querySelector(".markdown-plain")).toBeNull();
      expect(container.querySelector("strong")?.textContent).toBe("粗体");
    } finally {
      fresh.cleanup();
    }
  });

  it("renders lists, code and tables as elements", () => {
    const { container } = render(<Markdown text={"# 标题\n\n- 一\n- [x] 完成\n\n```ts\nconst a = 1;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |"} />);
    expect(container.querySelector("h1")?.textContent).toBe("标题");
    expect(container.querySelectorAll("li")).toHaveLength(2);
    expect(container.querySelector("code[data-lang=ts]")?.textContent).toContain("const a = 1;");
    expect(container.querySelectorAll("td")).toHaveLength(2);
  });

  it("a web link leaves only through the agent's browser; other schemes go nowhere", () => {
    const invoke = installShell();
    const { container } = render(<Markdown text={"[web](https://example.com/a) [file](file:///etc/passwd) [app](velkor://app/index.html)"} />);
    const [web, file, app] = Array.from(container.querySelectorAll("a"));
    expect(file?.getAttribute("href")).toBeNull();
    expect(app?.getAttribute("href")).toBeNull();
    fireEvent.click(file as Element);
    fireEvent.click(app as Element);
    expect(invoke).not.toHaveBeenCalled();
    fireEvent.click(web as Element);
    expect(invoke).toHaveBeenCalledWith("browser_open_url", { url: "https://example.com/a" });
  });

  it("marks task items ✓ (done, struck through) or ○, with no box to tick", () => {
    const { container } = render(<Markdown text={"- [x] 写测试\n- [ ] 发版本\n- 普通一项"} />);
    expect(container.querySelector("input")).toBeNull();
    const items = Array.from(container.querySelectorAll("li")).map((li) => [li.getAttribute("data-done"), li.textContent]);
    expect(items).toEqual([
      ["true", "✓ 写测试"],
      ["false", "○ 发版本"],
      [null, "普通一项"],
    ]);
  });

  it("a link neither the agent's browser nor the desktop's opened says so", async () => {
    const said: string[] = [];
    const stop = setLinkFailureNotice((text) => said.push(text));
    const invoke = vi.fn(async (command: string) => {
      throw new Error(`IPC invoke ${command} failed: `);
    });
    window.__VELKOR__ = { invoke, listen: async () => () => undefined };
    try {
      const { container } = render(<Markdown text={"[web](https://example.com/a)"} />);
      fireEvent.click(container.querySelector("a") as Element);
      await waitFor(() => expect(said).toEqual(["打开链接失败"]));
      expect(invoke.mock.calls.map(([c]) => c)).toEqual(["browser_open_url", "open_external"]);
    } finally {
      stop();
    }
  });
});

describe("message rows", () => {
  it("show user, system and tool text as text, never as markup", () => {
    const markup = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
    const { container } = render(
      <MessageList
        messages={[
          { id: "1", role: "user", content: markup, timestamp: 0, runtime: "done" },
          { id: "2", role: "system", content: markup, timestamp: 0, runtime: "done" },
        ]}
        stage="idle"
        timeline={[]}
        streamingId={null}
        onRetry={() => undefined}
      />,
    );
    expect(container.querySelectorAll("img, b")).toHaveLength(0);
    expect(container.textContent).toContain(markup);
  });

  it("tool output is shown as text in its step", () => {
    const { container } = render(
      <MessageList
        messages={[{ id: "a", role: "assistant", content: "ok", timestamp: 0, runtime: "done", traceItems: [
          { id: "c", kind: "tool_call", toolName: "system_shell", params: { command: "cat x" }, status: "success", output: "<script>window.__pwned=1</script>\n" },
        ] }]}
        stage="idle"
        timeline={[]}
        streamingId={null}
        onRetry={() => undefined}
      />,
    );
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector(".tool-output")?.textContent).toBe("<script>window.__pwned=1</script>");
    expect(container.querySelector(".tool-args")?.textContent).toBe("cat x");
  });

  it("a collapsed reading step shows its first lines and how many there are; a shell step its exit", () => {
    const read = "/w/a.txt (lines 1-5 of 5)\n1\talpha\n2\tbeta\n3\tgamma\n4\tdelta\n";
    const { container } = render(
      <MessageList
        messages={[{ id: "a", role: "assistant", content: "ok", timestamp: 0, runtime: "done", traceItems: [
          { id: "r", kind: "tool_call", toolName: "Read", params: { path: "/w/a.txt" }, status: "success", output: read },
          { id: "s", kind: "tool_call", toolName: "system_shell", params: { command: "ls" }, status: "success", output: "a\n" },
        ] }]}
        stage="idle"
        timeline={[]}
        streamingId={null}
        onRetry={() => undefined}
      />,
    );
    const summary = container.querySelector("[data-tool=Read] [data-testid=tool-summary]")?.textContent ?? "";
    expect(summary).toContain("1\talpha");
    expect(summary).toContain("共 5 行");
    // The preview is the file's first three lines, not the tool's header line.
    expect(summary).toContain("3\tgamma");
    expect(summary).not.toContain("delta");
    expect(summary).not.toContain("(lines 1-5 of 5)");
    expect(container.querySelector("[data-tool=Read] .tool-status")?.textContent).toBe("完成");
    expect(container.querySelector("[data-tool=system_shell] .tool-status")?.textContent).toBe("exit 0");
  });
});

import { safeImageSource } from "../src/components/MessageList";

describe("message images", () => {
  it.each([
    ["data:image/png;base64,AAAA", "data:image/png;base64,AAAA"],
    ["/tmp/截图 1.png", "asset://localhost/%2Ftmp%2F%E6%88%AA%E5%9B%BE%201.png"],
    ["https://example.com/a.png", "https://example.com/a.png"],
    ["javascript:alert(1)", null],
    ["data:text/html;base64,PHNjcmlwdD4=", null],
  ])("%s is shown as %s", (src, shown) => expect(safeImageSource(src)).toBe(shown));
});
