// The phone's Markdown: local image paths found only where they stand on their own and shown through the
// desktop's /file route (one object URL per path), table columns sized for a narrow screen, task marks,
// code blocks with their copy button and colours, and model output that never becomes markup or a script
// link.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { PhoneMarkdown, trimBlankLines } from "../src/mobile/PhoneMarkdown";
import { FileImages, FileImagesContext, ScrollRootContext, type UrlMaker } from "../src/mobile/fileImages";
import { splitImagePaths, wholeImagePath } from "../src/mobile/imagePaths";
import { clampedShares, columnPercents, displayWidth } from "../src/mobile/markdownRules";
import { grammarOf } from "../src/mobile/highlight";

afterEach(() => {
  cleanup();
  delete (window as { __pwned?: unknown }).__pwned;
});

// A store whose fetches the test settles by hand, with URLs it can count.
// The grace before a picture nobody shows lets go of its URL: none unless a case is about it.
function fakeStore(graceMs = 0) {
  const asked: string[] = [];
  const waiting = new Map<string, Array<{ resolve(b: Blob): void; reject(e: Error): void }>>();
  const live = new Set<string>();
  let n = 0;
  const urls: UrlMaker = {
    create: () => {
      const u = "blob:test/" + ++n;
      live.add(u);
      return u;
    },
    revoke: (u) => live.delete(u),
  };
  const store = new FileImages((path) => {
    asked.push(path);
    return new Promise<Blob>((resolve, reject) => {
      waiting.set(path, [...(waiting.get(path) ?? []), { resolve, reject }]);
    });
  }, urls, graceMs);
  const settle = async (path: string, ok: boolean) => {
    const list = waiting.get(path) ?? [];
    waiting.delete(path);
    await act(async () => {
      for (const w of list) {
        if (ok) w.resolve(new Blob(["png"]));
        else w.reject(new Error("404"));
      }
      await Promise.resolve();
    });
  };
  return { store, asked, live, settle };
}

function show(text: string, store = fakeStore().store) {
  return render(
    <FileImagesContext.Provider value={store}>
      <PhoneMarkdown text={text} />
    </FileImagesContext.Provider>,
  );
}

describe("local image paths in text", () => {
  it.each<[string, string[]]>([
    ["截图在 C:\\Users\\me\\shot.png 里", ["C:\\Users\\me\\shot.png"]],
    ["截图在C:/Users/me/shot.PNG。", ["C:/Users/me/shot.PNG"]],
    ["\\\\nas\\share\\photo.jpeg", ["\\\\nas\\share\\photo.jpeg"]],
    ["saved /home/me/My Pictures/a b.webp today", ["/home/me/My Pictures/a b.webp"]],
    ["two: /tmp/a.png and /tmp/b.gif", ["/tmp/a.png", "/tmp/b.gif"]],
    ["(/tmp/x.bmp)", ["/tmp/x.bmp"]],
    // right after a URL scheme, glued to a word or a path, or a host first: text
    ["https://example.com/shots/a.png", []],
    ["see http://10.0.0.2:8080/a.png", []],
    ["file:///tmp/a.png", []],
    ["abc/tmp/a.png", []],
    ["//example.com/a.png", []],
    ["/10.0.0.2/a.png", []],
    ["x:C:\\a.png", []],
    // the extension must end the name
    ["/tmp/a.png.bak", []],
    ["/tmp/a.pngx", []],
    ["/tmp/a.png-1", []],
    ["/tmp/a_png", []],
    ["/tmp/a.txt", []],
    ["two  blanks /tmp/a  b.png", []],
  ])("%s", (text, want) => {
    const paths = splitImagePaths(text).flatMap((p) => ("path" in p ? [p.path] : []));
    expect(paths).toEqual(want);
    // Cutting never loses a character.
    expect(splitImagePaths(text).map((p) => ("path" in p ? p.path : p.text)).join("")).toBe(text);
  });

  it("a code span is a picture only when it is exactly one path", () => {
    expect(wholeImagePath("C:\\shots\\a.png")).toBe("C:\\shots\\a.png");
    expect(wholeImagePath("open C:\\shots\\a.png")).toBeNull();
    expect(wholeImagePath("ls /tmp")).toBeNull();
  });
});

describe("pictures from the desktop", () => {
  it("a Windows path shows the picture, in text and in backticks; in a link or after a scheme it stays text", async () => {
    const f = fakeStore();
    const { container } = show(
      "图：C:\\shots\\a.png\n\n代码：`C:\\shots\\a.png`\n\n[C:\\shots\\b.png](https://example.com/x)\n\nhttps://example.com/C:\\shots\\c.png",
      f.store,
    );
    expect(f.asked).toEqual(["C:\\shots\\a.png"]);
    expect(container.querySelectorAll(".m-local-image-loading")).toHaveLength(2);
    await f.settle("C:\\shots\\a.png", true);
    const imgs = [...container.querySelectorAll(".m-local-image img")];
    expect(imgs.map((i) => i.getAttribute("src"))).toEqual(["blob:test/1", "blob:test/1"]);
    expect(container.textContent).toContain("C:\\shots\\b.png");
    expect(container.textContent).toContain("c.png");
    expect(container.querySelectorAll("img")).toHaveLength(2);
  });

  it("one fetch and one URL per path for every message; revoked when the last one showing it goes", async () => {
    const f = fakeStore();
    const two = render(
      <FileImagesContext.Provider value={f.store}>
        <PhoneMarkdown text="/home/me/a.png" />
        <PhoneMarkdown text="again /home/me/a.png" />
      </FileImagesContext.Provider>,
    );
    await f.settle("/home/me/a.png", true);
    expect(f.asked).toEqual(["/home/me/a.png"]);
    expect(f.store.held()).toEqual({ "/home/me/a.png": 2 });
    expect([...f.live]).toEqual(["blob:test/1"]);
    two.rerender(
      <FileImagesContext.Provider value={f.store}>
        <PhoneMarkdown text="/home/me/a.png" />
      </FileImagesContext.Provider>,
    );
    expect(f.store.held()).toEqual({ "/home/me/a.png": 1 });
    expect(f.live.size).toBe(1);
    two.unmount();
    expect(f.store.held()).toEqual({});
    expect(f.live.size).toBe(0);
  });

  it("a picture shown again within the grace (a message replaced by its copy from the history) is not fetched again", async () => {
    vi.useFakeTimers();
    try {
      const f = fakeStore(3000);
      const first = show("/home/me/a.png", f.store);
      await f.settle("/home/me/a.png", true);
      first.unmount();
      expect(f.live.size).toBe(1);
      const copy = show("see /home/me/a.png", f.store);
      expect(f.asked).toEqual(["/home/me/a.png"]);
      expect(copy.container.querySelector(".m-local-image img")?.getAttribute("src")).toBe("blob:test/1");
      vi.advanceTimersByTime(5000);
      expect(f.live.size).toBe(1);
      copy.unmount();
      vi.advanceTimersByTime(2999);
      expect(f.live.size).toBe(1);
      vi.advanceTimersByTime(1);
      expect(f.live.size).toBe(0);
      expect(f.store.held()).toEqual({});
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed picture shows its path and a reload button that fetches again", async () => {
    const f = fakeStore();
    const { container, getByRole } = show("/home/me/gone.png", f.store);
    await f.settle("/home/me/gone.png", false);
    expect(container.querySelector(".m-local-image-path")?.textContent).toBe("/home/me/gone.png");
    fireEvent.click(getByRole("button", { name: "重新加载图片" }));
    expect(getByRole("button", { name: "正在加载图片…" }).hasAttribute("disabled")).toBe(true);
    expect(f.asked).toEqual(["/home/me/gone.png", "/home/me/gone.png"]);
    await f.settle("/home/me/gone.png", true);
    expect(container.querySelector(".m-local-image img")?.getAttribute("src")).toBe("blob:test/1");
  });

  it("a picture that arrives after its message is gone is not kept", async () => {
    const f = fakeStore();
    const { unmount } = show("/home/me/late.png", f.store);
    unmount();
    await f.settle("/home/me/late.png", true);
    expect(f.live.size).toBe(0);
    expect(f.store.held()).toEqual({});
  });

  it("a picture is fetched only once it comes within 200 px of what the list shows", async () => {
    const observers: Array<{ cb: IntersectionObserverCallback; options: IntersectionObserverInit | undefined; watched: Element[] }> = [];
    class FakeObserver {
      watched: Element[] = [];
      constructor(
        public cb: IntersectionObserverCallback,
        public options: IntersectionObserverInit | undefined,
      ) {
        observers.push(this);
      }
      observe(el: Element) {
        this.watched.push(el);
      }
      disconnect() {
        this.watched = [];
      }
    }
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    try {
      const f = fakeStore();
      const list = document.createElement("div");
      const { container } = render(
        <ScrollRootContext.Provider value={list}>
          <FileImagesContext.Provider value={f.store}>
            <PhoneMarkdown text="/home/me/far.png" />
          </FileImagesContext.Provider>
        </ScrollRootContext.Provider>,
      );
      expect(f.asked).toEqual([]);
      const io = observers.find((o) => o.watched.length > 0)!;
      expect(io.options).toEqual({ root: list, rootMargin: "200px" });
      expect(io.watched[0]).toBe(container.querySelector(".m-local-image-loading"));
      act(() => io.cb([{ isIntersecting: false } as IntersectionObserverEntry], io as unknown as IntersectionObserver));
      expect(f.asked).toEqual([]);
      act(() => io.cb([{ isIntersecting: true } as IntersectionObserverEntry], io as unknown as IntersectionObserver));
      expect(f.asked).toEqual(["/home/me/far.png"]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("a tap on a picture opens the preview, which closes again", async () => {
    const f = fakeStore();
    const { container, getByRole, queryByRole } = show("/home/me/a.png", f.store);
    await f.settle("/home/me/a.png", true);
    fireEvent.click(container.querySelector(".m-local-image img")!);
    expect(getByRole("dialog", { name: "图片预览" })).toBeTruthy();
    fireEvent.click(getByRole("button", { name: "关闭预览" }));
    expect(queryByRole("dialog", { name: "图片预览" })).toBeNull();
  });
});

describe("model output never becomes markup or a script link", () => {
  it.each<[string, string | null]>([
    ["<img src=x onerror=\"window.__pwned=1\">", null],
    ["<script>window.__pwned=2</script>", null],
    ["[click](javascript:window.__pwned=3)", null],
    ["[click](JavaScript:window.__pwned=3)", null],
    ["[click](data:text/html,<script>window.__pwned=4</script>)", null],
    ["[click](vbscript:msgbox)", null],
    ["![pic](javascript:window.__pwned=5)", null],
    ["<a href=\"javascript:window.__pwned=6\">x</a>", null],
    ["[mail](MAILTO:a@b.c)", "MAILTO:a@b.c"],
    ["[web](HTTPS://example.com/x)", "HTTPS://example.com/x"],
  ])("%s", (text, href) => {
    const { container } = show(text + "\n\n```html\n<script>window.__pwned=7</script>\n```");
    expect(container.querySelectorAll("script, img, iframe, object, embed, style, input")).toHaveLength(0);
    for (const el of container.querySelectorAll("*")) {
      for (const attr of el.getAttributeNames()) expect(attr.startsWith("on")).toBe(false);
    }
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => a.getAttribute("href"))).toEqual(href === null ? [] : [href]);
    for (const a of links) {
      expect(a.getAttribute("target")).toBe("_blank");
      expect(a.getAttribute("rel")).toBe("noopener noreferrer");
      fireEvent.click(a);
    }
    for (const el of container.querySelectorAll(".md-link-text")) fireEvent.click(el);
    expect((window as { __pwned?: unknown }).__pwned).toBeUndefined();
    // Raw HTML is shown as the characters it is.
    if (text.startsWith("<")) expect(container.textContent).toContain(text);
    expect(container.textContent).toContain("<script>window.__pwned=7</script>");
  });
});

describe("tables", () => {
  it("short Chinese names and long English descriptions: 18 % at least, 45 % at most, then renormalised", () => {
    const names = Math.max(displayWidth("名称"), displayWidth("表格"));
    const desc = displayWidth("A long English description of what the tool does on the desktop");
    expect(clampedShares([names, desc])).toEqual([0.18, 0.45]);
    expect(columnPercents([names, desc])).toEqual([29, 71]);
    const { container } = show(
      "| 名称 | 说明 |\n|:-:|--:|\n| 表格 | A long English description of what the tool does on the desktop |",
    );
    const th = [...container.querySelectorAll("th")] as HTMLElement[];
    expect(th.map((h) => h.style.width)).toEqual(["29%", "71%"]);
    expect(th.map((h) => h.style.textAlign)).toEqual(["center", "right"]);
  });

  it.each<[string, number]>([
    ["abc", 1.65],
    ["名称", 2],
    ["a名", 1.55],
    ["", 0],
  ])("the display width of %j is %d", (text, want) => {
    expect(displayWidth(text)).toBeCloseTo(want);
  });

  it("cell widths are read without the emphasis, code and link marks", () => {
    const { container } = show("| a | b | c |\n|---|---|---|\n| **x** | `y` | [名称名称名称](https://e.x) |");
    const widths = [...container.querySelectorAll("th")].map((h) => (h as HTMLElement).style.width);
    // 0.55, 0.55 and 6: the clamps give 0.18, 0.18 and 0.45.
    expect(widths).toEqual(["22%", "22%", "56%"]);
  });
});

describe("task lists", () => {
  it("open items show ○, done ones ✓ with their text struck, in tight and loose lists", () => {
    const { container } = show("- [x] 完成\n- [ ] 待办\n- [X] 大写\n\n1. [ ] a\n\n2. [x] b\n");
    const items = [...container.querySelectorAll("li")];
    expect(items.map((li) => li.querySelector(".m-task-mark")?.textContent)).toEqual(["✓", "○", "✓", "○", "✓"]);
    expect(items.map((li) => li.querySelector("s")?.textContent ?? null)).toEqual(["完成", null, "大写", null, "b"]);
    expect(container.querySelector("input")).toBeNull();
  });
});

describe("code blocks", () => {
  function tokens(text: string): string {
    const { container } = show(text);
    const html = container.querySelector(".m-code code")?.innerHTML ?? "";
    cleanup();
    return html;
  }

  it("yml is coloured by the same rules as yaml (and toml); an unknown language is plain", () => {
    const body = "# comment\nname = \"velkor\"\nport = 8080\n";
    const yaml = tokens("```yaml\n" + body + "```");
    expect(yaml).toContain('class="token comment"');
    expect(tokens("```yml\n" + body + "```")).toBe(yaml);
    expect(tokens("```toml\n" + body + "```")).toBe(yaml);
    expect(tokens("```brainfuck\n" + body + "```")).not.toContain("token");
  });

  it.each<[string, string | null]>([
    ["ts", "typescript"],
    ["TSX", "typescript"],
    ["jsx", "javascript"],
    ["py", "python"],
    ["zsh", "bash"],
    ["rs", "rust"],
    ["vue", "markup"],
    ["svelte", "markup"],
    ["sql", "sql"],
    ["diff", "diff"],
    ["css", "css"],
    ["json", "json"],
    ["xml", null],
    [undefined as unknown as string, null],
  ])("the fence word %s uses %s", (word, grammar) => {
    expect(grammarOf(word)).toBe(grammar);
  });

  it("each language of the list colours what it should", () => {
    const cases: Array<[string, string, string]> = [
      ["rust", "fn main() { let x: u32 = 5; }", "keyword"],
      ["python", "def f():\n    return 'x'  # c", "comment"],
      ["json", '{"a": 1}', "property"],
      ["bash", "echo $HOME # hi", "comment"],
      ["css", "a { margin: 4px; }", "property"],
      ["html", '<div class="x">hi</div>', "attr-name"],
      ["sql", "SELECT * FROM t WHERE a = 'x';", "keyword"],
      ["diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new", "inserted"],
      ["ts", "interface A { b: string }", "keyword"],
    ];
    for (const [lang, code, kind] of cases) expect(tokens("```" + lang + "\n" + code + "\n```"), lang).toContain("token " + kind);
  });

  it("shows the language, drops blank lines around the code and copies it", async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(window, "isSecureContext", { value: true, configurable: true });
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { container, getByRole } = show("```py\n\n\nprint(1)\n\n```");
    expect(container.querySelector(".m-code-lang")?.textContent).toBe("py");
    expect(container.querySelector(".m-code code")?.textContent).toBe("print(1)");
    const button = getByRole("button", { name: "复制代码" });
    expect(button.textContent).toBe("复制");
    await act(async () => {
      fireEvent.click(button);
      await Promise.resolve();
    });
    expect(writeText).toHaveBeenCalledWith("print(1)");
    expect(button.textContent).toBe("已复制");
  });

  it.each([
    ["\n\na\n\n", "a"],
    ["  \na\n b\n  \n", "a\n b"],
    ["a", "a"],
  ])("blank lines around %j are dropped", (code, want) => {
    expect(trimBlankLines(code)).toBe(want);
  });
});
