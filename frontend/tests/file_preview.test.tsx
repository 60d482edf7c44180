// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "../src/components/Markdown";
import {
  annotationBatchText,
  checkMessage,
  codeBlock,
  HISTORY_PREFIX,
  pageFileOf,
  parseHistory,
  previewKind,
  splitFilePaths,
  type Annotation,
} from "../src/lib/filePreview";
import { OPEN_PREVIEW_EVENT, openExternal } from "../src/lib/links";
import FilePreview from "../src/pages/FilePreview";
import HtmlPreview from "../src/pages/FilePreviewHtml";

afterEach(() => {
  cleanup();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
  window.localStorage.clear();
  vi.useRealTimers();
});

type Handler = (command: string, args: Record<string, unknown>) => unknown;

function installShell(handler: Handler) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => handler(command, args));
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return invoke;
}

const mark = (selector: string, comment = "", region?: Annotation["region"]): Annotation => ({
  css_selector: selector,
  outer_html_snippet: `<p id="x">${selector}</p>`,
  comment,
  rect: { x: 1, y: 2, w: 30, h: 40 },
  dpr: 2,
  ...(region ? { region } : {}),
});

describe("file kinds", () => {
  it("fences a file's text so no backticks in it end the block", () => {
    expect(codeBlock("md", "a ```` b")).toBe("`````md\na ```` b\n`````");
    expect(codeBlock("ts", "x")).toBe("```ts\nx\n```");
  });

  it("decides the viewer by the extension, in the table's order", () => {
    const cases: Array<[string, string]> = [
      ["/a/b.PNG", "image"],
      ["/a/b.pdf", "pdf"],
      ["/a/clip.ts", "video"],
      ["/a/song.flac", "audio"],
      ["/a/notes.md", "markdown"],
      ["/a/index.HTM", "html"],
      ["/a/run.log", "code"],
      ["/a/report.docx", "other"],
      ["/a/README", "other"],
    ];
    for (const [path, kind] of cases) expect(previewKind(path), path).toBe(kind);
  });
});

describe("annotator messages and history", () => {
  it("checks shape before source and names what it refused", () => {
    expect(checkMessage("hello", true, "a.html")).toEqual({ ok: false, by: "shape", reason: "非对象消息（hello）" });
    expect(checkMessage({ type: "other", file: "a.html" }, true, "a.html")).toMatchObject({ by: "shape", reason: "消息形状不匹配（type=other）" });
    expect(checkMessage({ type: "velkor:annotations", file: "a.html", annotations: [{ css_selector: 1 }] }, true, "a.html")).toMatchObject({ by: "shape" });
    expect(checkMessage({ type: "velkor:annotator-ready", file: "" }, true, "a.html")).toMatchObject({ by: "shape" });
    expect(checkMessage({ type: "velkor:annotator-ready", file: "a.html" }, false, "a.html")).toMatchObject({
      by: "source",
      reason: "消息来源不是本预览 iframe（被防伪校验拦截）",
    });
    expect(checkMessage({ type: "velkor:annotator-ready", file: "b.html" }, true, "a.html")).toMatchObject({
      by: "source",
      reason: "消息文件与当前预览不匹配（b.html）",
    });
    const ok = checkMessage({ type: "velkor:annotations", file: "a.html", annotations: [mark("p")] }, true, "a.html");
    expect(ok).toEqual({ ok: true, message: { type: "velkor:annotations", file: "a.html", annotations: [mark("p")] } });
  });

  it("reads back only well-formed stored annotations", () => {
    const stored = JSON.stringify([mark("p"), { css_selector: "q", comment: "", outer_html_snippet: "", rect: { x: 1, y: 2, w: 3, h: Infinity } }, 7]);
    expect(parseHistory(stored)).toEqual([mark("p")]);
    expect(parseHistory("{not json")).toEqual([]);
    expect(parseHistory("")).toEqual([]);
  });

  it("writes one batch as the agent reads it", () => {
    const text = annotationBatchText("a.html", [mark("div#main", "  bigger  "), mark("p", "", { x: 5, y: 6, w: 70, h: 80 })]);
    expect(text).toBe(
      [
        "【界面标注】a.html · 2 条 · 视口dpr 2",
        "1. div#main",
        "   comment: bigger",
        "   rect: 1,2 30x40",
        '   html: <p id="x">div#main</p>',
        "2. p",
        "   comment: （无）",
        "   rect: 1,2 30x40",
        "   region: 5,6 70x80",
        '   html: <p id="x">p</p>',
      ].join("\n"),
    );
  });
});

describe("file paths in answers", () => {
  it("finds absolute paths with an extension and leaves other slashes alone", () => {
    expect(splitFilePaths("见 /home/u/site/index.html。还有 and/or /api 和 (/tmp/a.tar.gz)")).toEqual([
      { text: "见 " },
      { path: "/home/u/site/index.html" },
      { text: "。还有 and/or /api 和 (" },
      { path: "/tmp/a.tar.gz" },
      { text: ")" },
    ]);
  });

  it("turns a path into a link that opens the preview, not one inside code", () => {
    installShell(() => null);
    const opened: string[] = [];
    const listener = (e: Event) => opened.push((e as CustomEvent<{ path: string }>).detail.path);
    window.addEventListener(OPEN_PREVIEW_EVENT, listener);
    const { container } = render(<Markdown text={"报告在 /home/u/out/report.html 里，`/etc/x.conf` 不算"} />);
    const links = container.querySelectorAll("a.file-path");
    expect(links).toHaveLength(1);
    expect(links[0]?.getAttribute("href")).toBeNull();
    fireEvent.click(links[0]!);
    window.removeEventListener(OPEN_PREVIEW_EVENT, listener);
    expect(opened).toEqual(["/home/u/out/report.html"]);
  });

  it("gives a web link the desktop's browser when the agent's cannot take it", async () => {
    const invoke = installShell((command) => {
      if (command === "browser_open_url") throw new Error("no browser");
      return null;
    });
    await openExternal("https://example.org/x");
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(["browser_open_url", "open_external"]);
    expect(invoke.mock.calls[1]?.[1]).toEqual({ url: "https://example.org/x" });
  });
});

describe("the file preview", () => {
  it("hands an unknown type to the default program at once, asking first for one that runs something", async () => {
    const calls: Array<Record<string, unknown>> = [];
    installShell((command, args) => {
      if (command !== "open_path") return null;
      calls.push(args);
      if (!args.confirmed) throw new Error("该文件会运行程序（可执行文件、.desktop 启动项或脚本），确认后才会打开：/a/app.desktop");
      return null;
    });
    render(<FilePreview onClose={() => undefined} open={() => undefined} arg={{ path: "/a/app.desktop" }} />);
    fireEvent.click(await screen.findByText("仍然打开"));
    await screen.findByText("已请求系统默认程序打开");
    expect(calls).toEqual([{ path: "/a/app.desktop" }, { path: "/a/app.desktop", confirmed: true }]);
  });

  it("runs nothing and closes when the user declines", async () => {
    const calls: Array<Record<string, unknown>> = [];
    installShell((command, args) => {
      if (command !== "open_path") return null;
      calls.push(args);
      throw new Error("该文件会运行程序（可执行文件、.desktop 启动项或脚本），确认后才会打开：/a/start.desktop");
    });
    const closed = vi.fn();
    const { rerender } = render(<FilePreview onClose={closed} open={() => undefined} arg={{ path: "/a/start.desktop" }} />);
    // A new closer from the shell does not open the file again.
    rerender(<FilePreview onClose={closed} open={() => undefined} arg={{ path: "/a/start.desktop" }} />);
    fireEvent.click(await screen.findByText("取消"));
    await waitFor(() => expect(closed).toHaveBeenCalledTimes(1));
    expect(calls).toEqual([{ path: "/a/start.desktop" }]);
  });

  it("shows Markdown and code through the renderer, and a failed read with its way out", async () => {
    installShell((command, args) => {
      if (command === "read_file" && args.path === "/a/notes.md") return "# Title";
      if (command === "read_file") throw new Error("IPC invoke read_file failed: 文件不存在：/a/gone.log");
      return null;
    });
    const { container, unmount } = render(<FilePreview onClose={() => undefined} open={() => undefined} arg={{ path: "/a/notes.md" }} />);
    await waitFor(() => expect(container.querySelector("h1")?.textContent).toBe("Title"));
    unmount();
    render(<FilePreview onClose={() => undefined} open={() => undefined} arg={{ path: "/a/gone.log" }} />);
    await screen.findByText("无法预览此文件");
    expect(screen.getByTestId("preview-failure").textContent).toContain("/a/gone.log");
  });
});

describe("the page annotator host", () => {
  function frameWindow(): Window {
    const frame = screen.getByTestId("preview-frame") as HTMLIFrameElement;
    return frame.contentWindow!;
  }
  function fromFrame(data: unknown, source: Window | null = frameWindow()) {
    act(() => {
      window.dispatchEvent(new MessageEvent("message", { data, source }));
    });
  }

  it("restores the stored marks on the handshake, keeps every change and sends the batch as one quote", async () => {
    const path = "/home/u/site/a.html";
    window.localStorage.setItem(HISTORY_PREFIX + path, JSON.stringify([mark("div#main", "old note")]));
    render(<HtmlPreview path={path} url="preview://localhost/t/%2Fhome/u/site/a.html" fromChat />);
    const posted: unknown[] = [];
    vi.spyOn(frameWindow(), "postMessage").mockImplementation((m: unknown) => void posted.push(m));

    fromFrame({ type: "velkor:annotator-ready", file: "a.html" });
    expect(posted.map((m) => (m as { type: string }).type)).toEqual([
      "velkor:annotate-theme",
      "velkor:annotations-restore",
      "velkor:annotate-mode",
    ]);
    expect(screen.getByTestId("preview-notice").textContent).toBe("已恢复 1 条历史标注");
    expect(screen.getByTestId("annotate-count").textContent).toBe("1");

    // Another file's message and one from elsewhere change nothing.
    fromFrame({ type: "velkor:annotations", file: "b.html", annotations: [] });
    fromFrame({ type: "velkor:annotations", file: "a.html", annotations: [] }, window);
    expect(window.localStorage.getItem(HISTORY_PREFIX + path)).not.toBeNull();

    fireEvent.click(screen.getByTestId("annotate-toggle"));
    fromFrame({ type: "velkor:annotations", file: "a.html", annotations: [mark("div#main", "old note"), mark("p")] });
    expect(parseHistory(window.localStorage.getItem(HISTORY_PREFIX + path))).toHaveLength(2);
    expect(screen.getAllByTestId("annotation-item")).toHaveLength(2);

    const quoted: string[] = [];
    const onQuote = (e: Event) => quoted.push((e as CustomEvent<{ text: string }>).detail.text);
    window.addEventListener("velkor:add-quote-reference", onQuote);
    fireEvent.click(screen.getByTestId("annotations-send"));
    window.removeEventListener("velkor:add-quote-reference", onQuote);
    expect(quoted).toHaveLength(1);
    expect(quoted[0]?.startsWith("【界面标注】a.html · 2 条")).toBe(true);
    expect(window.localStorage.getItem(HISTORY_PREFIX + path)).toBeNull();
    expect(posted.slice(-2)).toEqual([{ type: "velkor:annotate-clear-all" }, { type: "velkor:annotate-mode", on: false }]);
    expect(screen.getByTestId("preview-notice").textContent).toBe("已加入引用栏：2 条标注，回车发送");
  });

  it("takes the marks of a page opened through a link, named as the file the address serves", () => {
    // The native grant resolves the link: the address ends in the file it points to, and so does the name
    // the page's overlay reports.
    const cases: Array<[string, string | null]> = [
      ["preview://localhost/t/%2Fw/site/index.html", "index.html"],
      ["preview://localhost/t/%2Fw/site/a%5Cb%20c.html?v=2", "a\\b c.html"],
      ["preview://localhost/t/%2Fw/site/bad%E0.html", null],
      ["not an address", null],
    ];
    for (const [url, name] of cases) expect(pageFileOf(url), url).toBe(name);
    const path = "/w/site/latest.html";
    render(<HtmlPreview path={path} url="preview://localhost/t/%2Fw/site/index.html" fromChat />);
    fromFrame({ type: "velkor:annotator-ready", file: "index.html" });
    fireEvent.click(screen.getByTestId("annotate-toggle"));
    fromFrame({ type: "velkor:annotations", file: "index.html", annotations: [mark("h1#title")] });
    expect(screen.getAllByTestId("annotation-item")).toHaveLength(1);
    expect(parseHistory(window.localStorage.getItem(HISTORY_PREFIX + path))).toHaveLength(1);
  });

  it("shows the diagnostics when the page never answers", () => {
    vi.useFakeTimers();
    render(<HtmlPreview path="/x/a.html" url="preview://localhost/t/%2Fx/a.html" fromChat={false} />);
    fromFrame({ type: "velkor:annotator-ready", file: "other.html" });
    fireEvent.load(screen.getByTestId("preview-frame"));
    act(() => {
      vi.advanceTimersByTime(2000);
    });
    expect(screen.getByTestId("annotator-missing").textContent).toContain("标注器未就绪");
    fireEvent.click(screen.getByText("诊断详情"));
    const text = screen.getByTestId("annotator-missing").textContent ?? "";
    expect(text).toContain("消息到了但被来源校验拦截");
    expect(text).toContain("消息文件与当前预览不匹配（other.html）");
    // A late handshake still completes it: the panel goes and the page is given its colours.
    const posted: unknown[] = [];
    vi.spyOn(frameWindow(), "postMessage").mockImplementation((m: unknown) => void posted.push(m));
    fromFrame({ type: "velkor:annotator-ready", file: "a.html" });
    expect(screen.queryByTestId("annotator-missing")).toBeNull();
    expect((posted[0] as { type: string }).type).toBe("velkor:annotate-theme");
    // Opened from outside the conversation, a batch cannot be sent to it.
    fireEvent.click(screen.getByTestId("annotate-toggle"));
    fromFrame({ type: "velkor:annotations", file: "a.html", annotations: [mark("p")] });
    const send = screen.getByTestId("annotations-send") as HTMLButtonElement;
    expect(send.disabled).toBe(true);
    expect(send.title).toBe("当前视图不支持发送到对话（请从对话内打开预览）");
  });
});
