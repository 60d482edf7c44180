import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import {
  autoIconSource,
  checkDispatchSteps,
  checkedTools,
  coverage,
  dbSize,
  duration,
  fileSize,
  filterSkills,
  groupTools,
  isCustomIcon,
  keyProblem,
  sessionGroup,
  snippetCut,
  spanDays,
  splitPaths,
  storedTools,
  bareAddress,
} from "../src/lib/capability";
import {
  TOOLS,
  batchDir,
  buildCall,
  initialSettings,
  madeFolderOf,
  outputOf,
  parsePages,
  probeSeconds,
  proposedOutput,
  VIDEO_EXTS,
  type ToolAnswer,
} from "../src/pages/tools/catalogue";
import ToolsPage from "../src/pages/ToolsPage";
import SkillsPage from "../src/pages/SkillsPage";
import CustomAgentsPage from "../src/pages/CustomAgentsPage";
import KnowledgePage from "../src/pages/KnowledgePage";
import McpPage from "../src/pages/McpPage";
import BrowserPage from "../src/pages/BrowserPage";
import ExternalAgentsPage from "../src/pages/ExternalAgentsPage";
import { ExternalAgentsBar } from "../src/components/composer/ExternalAgentsBar";
import { PluginRestoreFab } from "../src/components/PluginRestoreFab";
import AppShellPage from "../src/pages/AppShellPage";
import MemoriesPage from "../src/pages/MemoriesPage";
import type { DetectedBrowser, MemoryOverview, MemorySessionSummary, SessionTurn, Skill, UserMemory } from "../src/generated/commands.gen";
import { translate } from "../src/lib/i18n";

afterEach(() => {
  cleanup();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
  vi.useRealTimers();
});

function shell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown>) => {
    const answer = answers[command];
    if (!answer) throw new Error(`no ${command}`);
    return answer(args);
  });
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return invoke;
}

const tool = (id: string) => TOOLS.find((t) => t.id === id)!;

describe("skills", () => {
  const listed = (name: string, display_name: string, description: string, keywords: string[], builtin: boolean): Skill => ({
    name, path: `/skills/${name}`, version: "", display_name, description, installed_at: "", active: true, keywords, builtin,
  });
  const skills = [
    listed("pdf-tools", "PDF Tools", "Reads PDF", ["documents"], false),
    listed("web", "Web", "browse", [], false),
    listed("core", "Core", "pdf core", [], true),
  ];
  it.each([
    ["", ["pdf-tools", "web"]],
    ["PDF", ["pdf-tools"]],
    ["DOCUMENTS", ["pdf-tools"]],
    ["brow", ["web"]],
    ["core", []],
  ])("the search %j keeps community skills by name, description and keywords", (q, names) => {
    expect(filterSkills(skills, q).map((s) => s.name)).toEqual(names);
  });

  it("installs from the typed address on Enter, names a failed install and removal, and asks inline before removing", async () => {
    let listed = [
      { name: "pdf-tools", display_name: "PDF Tools", version: "1.2", description: "Reads PDF", keywords: ["a", "b", "c", "d", "e"], author: "me", active: true, builtin: false },
      { name: "web", display_name: "", version: "", description: "", keywords: [], author: "", active: false, builtin: false },
      { name: "core", display_name: "Core", description: "", keywords: [], active: true, builtin: true },
    ];
    let git: () => unknown = () => {
      throw new Error("仓库不存在");
    };
    const invoke = shell({
      skill_list: () => listed,
      skill_install_git: () => git(),
      skill_remove: (a) => {
        if (a.name === "web") throw new Error("正在使用");
        listed = listed.filter((x) => x.name !== a.name);
        return null;
      },
    });
    render(<SkillsPage />);
    await waitFor(() => expect(screen.getByTestId("skill-counter").textContent).toBe("1/2"));
    const card = (name: string) => document.querySelector(`[data-skill="${name}"]`) as HTMLElement;
    expect(card("pdf-tools").textContent).toContain("v1.2");
    expect(card("pdf-tools").querySelectorAll(".cap-tag")).toHaveLength(4);
    expect(card("web").textContent).toContain("web");
    expect(document.querySelector('[data-skill="core"]')).toBeNull();

    const url = screen.getByTestId("skill-git-url");
    fireEvent.change(url, { target: { value: " https://github.com/u/s " } });
    fireEvent.keyDown(url, { key: "Enter" });
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("GitHub 安装失败: 仓库不存在"));
    expect(invoke).toHaveBeenCalledWith("skill_install_git", { url: "https://github.com/u/s" });
    git = () => null;
    fireEvent.click(screen.getByTestId("skill-install-git"));
    await waitFor(() => expect((url as HTMLInputElement).value).toBe(""));

    fireEvent.click(within(card("web")).getByText("卸载"));
    expect(card("web").textContent).toContain("确认？");
    expect(invoke).not.toHaveBeenCalledWith("skill_remove", expect.anything());
    fireEvent.click(within(card("web")).getByText("卸载"));
    await waitFor(() => expect(screen.getByRole("alert").textContent).toContain("卸载失败: 正在使用"));
    expect(card("web")).toBeTruthy();
    fireEvent.click(within(card("pdf-tools")).getByText("卸载"));
    fireEvent.click(within(card("pdf-tools")).getByText("卸载"));
    await waitFor(() => expect(document.querySelector('[data-skill="pdf-tools"]')).toBeNull());
  });

  it("opens one folder chooser however often the button is pressed while it is open", async () => {
    let choose: (path: unknown) => void = () => undefined;
    const invoke = shell({
      skill_list: () => [],
      dialog_open: () => new Promise((resolve) => (choose = resolve)),
      skill_install: () => null,
    });
    render(<SkillsPage />);
    const button = await screen.findByText(translate("zh", "skill.install"));
    fireEvent.click(button);
    fireEvent.click(button);
    await waitFor(() => expect(invoke.mock.calls.filter((c) => c[0] === "dialog_open").length).toBe(1));
    fireEvent.click(button);
    await act(async () => choose("/home/u/skills/pdf"));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("skill_install", { path: "/home/u/skills/pdf" }));
    expect(invoke.mock.calls.filter((c) => c[0] === "dialog_open").length).toBe(1);
  });
});

describe("the custom-agent tool allowlist", () => {
  const all = ["file_read", "browser_open", "memory_search", "echo", "web_fetch", "filesystem_x"];
  it("groups by the name's head in the fixed order, the rest under basic", () => {
    expect(groupTools(all)).toEqual([
      { group: "file", tools: ["file_read"] },
      { group: "browser", tools: ["browser_open"] },
      { group: "memory", tools: ["memory_search"] },
      { group: "web", tools: ["web_fetch"] },
      { group: "basic", tools: ["echo", "filesystem_x"] },
    ]);
  });
  it.each([
    ["every tool: no list (unrestricted)", all, undefined],
    ["all but one: the rest in catalogue order", all.filter((t) => t !== "echo"), all.filter((t) => t !== "echo")],
    ["none: an empty list (no tool)", [], []],
  ])("%s", (_name, checked, stored) => {
    expect(storedTools(new Set(checked), all)).toEqual(stored);
    expect([...checkedTools(stored, all)].sort()).toEqual([...checked].sort());
  });
  it("knowledge paths split at lines and commas, trimmed, empties dropped", () => {
    expect(splitPaths(" /a/b.md ,\n\n/c ，/d\n")).toEqual(["/a/b.md", "/c", "/d"]);
  });

  it("saves every tool as no list, none as an empty list", async () => {
    const saved: unknown[] = [];
    shell({
      list_custom_agents: () => [],
      get_active_custom_agent: () => null,
      get_tools: () => all.map((name) => ({ name })),
      save_custom_agent: (a) => {
        saved.push(a.config);
        return { ...(a.config as object), id: "new" };
      },
    });
    render(<CustomAgentsPage />);
    await screen.findByText("file_read");
    fireEvent.change(document.querySelector("input[name=name]")!, { target: { value: " 写手 " } });
    fireEvent.click(screen.getByTestId("tools-all"));
    fireEvent.click(screen.getByTestId("agent-save"));
    await waitFor(() => expect(saved).toHaveLength(1));
    fireEvent.change(document.querySelector("input[name=name]")!, { target: { value: "none" } });
    fireEvent.click(screen.getByTestId("tools-none"));
    fireEvent.click(screen.getByTestId("agent-save"));
    await waitFor(() => expect(saved).toHaveLength(2));
    expect(saved[0]).not.toHaveProperty("tools");
    expect(saved[0]).toMatchObject({ name: "写手", updated_at: "" });
    expect(saved[1]).toMatchObject({ name: "none", tools: [] });
  });
});

describe("external agents", () => {
  it.each([
    ["", "missing"],
    ["my agent", "chars"],
    ["a/b", "chars"],
    ["Agent-1_x", null],
  ])("the key %j", (key, problem) => expect(keyProblem(key)).toBe(problem));

  it.each([
    ["", { ok: true, steps: [] }],
    ["   ", { ok: true, steps: [] }],
    ["{}", { ok: false, problem: "array" }],
    ["[", { ok: false, problem: "array" }],
    ["[{}]", { ok: false, problem: "tool" }],
    ['[{"tool": " "}]', { ok: false, problem: "tool" }],
    ['[{"tool": "desktop_click", "with": {"x": 1}}]', { ok: true, steps: [{ tool: "desktop_click", with: { x: 1 } }] }],
  ])("the dispatch sequence %j", (text, want) => expect(checkDispatchSteps(text)).toEqual(want));

  it.each([
    ['"C:\\Program Files\\Agent\\agent.exe" --flag', "", "C:\\Program Files\\Agent\\agent.exe"],
    ["", "D:\\tools\\run.cmd", "D:\\tools\\run.cmd"],
    ["/usr/bin/agent", "agent", null],
    ["C:\\a\\readme.txt", "", null],
  ])("the automatic icon of %j / %j", (open, process, want) => expect(autoIconSource(open, process)).toBe(want));

  it.each([
    ["auto", false],
    ["/home/u/icon.png", true],
    ["C:\\x\\a.exe", true],
    ["agent.ico", true],
    ["plain", false],
  ])("a custom icon value %j", (value, want) => expect(isCustomIcon(value)).toBe(want));
});

describe("an external agent saved on its page", () => {
  it("is sent with its fields trimmed and its steps parsed, and the bar above the input pins it although it is idle", async () => {
    const stored: Array<Record<string, unknown>> = [];
    const invoke = shell({
      list_external_agents: () => stored,
      upsert_external_agent: (a) => {
        stored.push(a.agent as Record<string, unknown>);
        return null;
      },
      list_agent_statuses: () => stored.map((x) => ({ agent: x.key, state: "idle", hidden: false })),
    });
    render(
      <>
        <ExternalAgentsBar running={false} openPage={() => undefined} notify={() => undefined} />
        <ExternalAgentsPage />
      </>,
    );
    await waitFor(() => expect(invoke.mock.calls.map(([c]) => c)).toContain("list_agent_statuses"));
    const type = (name: string, value: string) => fireEvent.change(document.querySelector(`[name=${name}]`)!, { target: { value } });
    type("display_name", " Codex ");
    type("key", "my agent");
    fireEvent.click(screen.getByTestId("ext-save"));
    expect(screen.getByRole("alert").textContent).toBe("标识只能包含字母、数字、-、_");
    type("key", " codex-1 ");
    type("open", " codex ");
    type("steps", '[{"tool": "desktop_type", "with": {"text": "{message}"}}]');
    fireEvent.click(screen.getByTestId("ext-save"));
    await waitFor(() => expect(stored).toHaveLength(1));
    expect(stored[0]).toMatchObject({
      key: "codex-1",
      display_name: "Codex",
      icon: "auto",
      mode: "embedded",
      open: "codex",
      dispatch_steps: [{ tool: "desktop_type", with: { text: "{message}" } }],
    });
    await waitFor(() => expect(document.querySelector('.ext-agents-bar [data-agent="codex-1"]')).not.toBeNull());
    expect(screen.getByText("已保存")).toBeTruthy();
  });
});

describe("the custom icon picker of the external-agent page", () => {
  it("offers the pictures the icon command reads, and no icon file or program it refuses", async () => {
    const invoke = shell({
      list_external_agents: () => [],
      dialog_open: () => "/home/u/pics/agent.webp",
    });
    render(<ExternalAgentsPage />);
    await waitFor(() => expect(invoke.mock.calls.map(([c]) => c)).toContain("list_external_agents"));
    fireEvent.click(screen.getByLabelText("自定义"));
    await waitFor(() => expect(screen.getByText("/home/u/pics/agent.webp")).toBeTruthy());
    const asked = invoke.mock.calls.filter(([c]) => c === "dialog_open");
    expect(asked).toHaveLength(1);
    const filters = (asked[0]![1] as { filters: Array<{ extensions: string[] }> }).filters;
    expect(filters).toHaveLength(1);
    // The types extract_agent_icon answers a picture for; .ico, .exe and the rest it refuses.
    expect([...filters[0]!.extensions].sort()).toEqual(["bmp", "gif", "jpeg", "jpg", "png", "webp"]);
  });
});

describe("a stored external agent saved again on its page", () => {
  // As list_external_agents answers for an older hand-written block: the default glyph and keys the page
  // no longer offers.
  const older = {
    key: "legacy",
    display_name: "Legacy",
    icon: "bot",
    type: "terminal",
    mode: "embedded",
    open: "C:\\Tools\\agent.exe",
    args: "",
    process: "",
    description: "writes code",
    dir: "",
    note: "tested by the leader",
    launch: "",
    window_hint: "",
    cooldown_secs: 30,
    dispatch_steps: [],
    await_timeout_secs: -5,
    timeout_action: "",
    timeout_script: "echo timeout",
    auto_approve: "yes",
    auto_approve_script: "approve.sh",
    confirm_keywords: ["继续", "y/n"],
  };

  it("sends back its icon and every key it was read with, with only the edited field changed", async () => {
    const sent: Array<Record<string, unknown>> = [];
    shell({
      list_external_agents: () => [older],
      upsert_external_agent: (a) => {
        sent.push(a.agent as Record<string, unknown>);
        return null;
      },
    });
    render(<ExternalAgentsPage />);
    await waitFor(() => expect((document.querySelector("[name=display_name]") as HTMLInputElement).value).toBe("Legacy"));
    fireEvent.change(document.querySelector("[name=description]")!, { target: { value: " reviews code " } });
    fireEvent.click(screen.getByTestId("ext-save"));
    await waitFor(() => expect(sent).toHaveLength(1));
    expect(sent[0]).toEqual({ ...older, description: "reviews code" });
  });
});

describe("the tools catalogue", () => {
  it("has the 23 tools, each with its title", () => {
    expect(TOOLS).toHaveLength(23);
    for (const t of TOOLS) expect(translate("zh", `tools.${t.id}`)).not.toBe(`tools.${t.id}`);
  });
  it("offers videos to the video-to-GIF tool, whose command takes a video", () => {
    expect(tool("video-gif").exts).toEqual(VIDEO_EXTS);
  });

  const calls: [string, string[], string, Record<string, string>, unknown][] = [
    ["image-compress", ["/in/a.png"], "/out/a-out.png", {}, { command: "image_compress", args: { inputPath: "/in/a.png", outputPath: "/out/a-out.png", maxWidth: 1920, quality: 82 } }],
    [
      "image-compress",
      ["/in/a.png", "/in/b.jpg", "/in/c.png"],
      "/out/a-out.png",
      { quality: "60" },
      { command: "image_compress_batch", args: { inputPaths: ["/in/a.png", "/in/b.jpg", "/in/c.png"], outputDir: "/out", maxWidth: 1920, quality: 60 } },
    ],
    ["image-convert", ["/in/a.png"], "/o/a-out.png", { format: "webp" }, { command: "image_convert", args: { inputPath: "/in/a.png", outputPath: "/o/a-out.webp" } }],
    ["image-resize", ["/in/a.png"], "/o/x.png", {}, { command: "image_resize", args: { inputPath: "/in/a.png", outputPath: "/o/x.png", width: 1280, height: 720 } }],
    ["video-gif", ["/v.mp4"], "/v-out.gif", {}, { command: "video_to_gif", args: { inputPath: "/v.mp4", outputPath: "/v-out.gif", fps: 10, scale: 480 } }],
    ["video-cut", ["/v.mp4"], "/c.mp4", { startSec: "2", endSec: "" }, { command: "video_cut", args: { inputPath: "/v.mp4", outputPath: "/c.mp4", startSec: 2 } }],
    ["pdf-extract-pages", ["/d.pdf"], "/p.pdf", { pages: "1，3, 5 x -2 0" }, { command: "pdf_extract_pages", args: { inputPath: "/d.pdf", pages: [1, 3, 5], outputPath: "/p.pdf" } }],
    ["pdf-extract", ["/d.pdf"], "", {}, { command: "pdf_extract_text", args: { path: "/d.pdf", maxPages: 200 } }],
    ["voice-clone", ["/r.wav"], "/s.mp3", { text: "你好" }, { command: "voice_clone", args: { referencePath: "/r.wav", text: "你好", outputPath: "/s.mp3" } }],
  ];
  it.each(calls)("%s with %j calls its command", (id, inputs, output, settings, want) => {
    const t = tool(id);
    expect(buildCall(t, inputs, output, { ...initialSettings(t), ...settings })).toEqual({ ok: true, call: want });
  });

  it.each([
    ["image-info", [], "", "tools.needInput"],
    ["pdf-merge", ["/a.pdf"], " ", "tools.needOutput"],
    ["pdf-extract-pages", ["/a.pdf"], "/o.pdf", "tools.needPages"],
  ])("%s refuses before any command: %s", (id, inputs, output, error) => {
    expect(buildCall(tool(id), inputs, output, initialSettings(tool(id)))).toEqual({ ok: false, error });
  });

  // A path not from the root would be written into the program's working folder, which the user never sees.
  const writers = TOOLS.filter((t) => t.output.kind !== "none");
  it.each(writers.flatMap((t) => ["out.png", "~/out.png", "./x/out.pdf", "frames"].map((p) => [t.id, p])))(
    "%s refuses the output %j, which is not a full path, before any command",
    (id, output) => {
      const t = tool(id);
      const inputs = t.multi ? ["/in/a", "/in/b"] : ["/in/a"];
      expect(buildCall(t, inputs, ` ${output} `, { ...initialSettings(t), pages: "1" })).toEqual({ ok: false, error: "tools.needFullPath", args: [output] });
    },
  );
  it("names the path refused and what to type instead, in the window's language", () => {
    expect(writers.length).toBeGreaterThan(15);
    expect(buildCall(tool("doc-extract"), ["/d.docx"], "", {})).toEqual({ ok: true, call: { command: "doc_extract_text", args: { path: "/d.docx" } } });
    const zh = translate("zh", "tools.needFullPath", "out.png");
    expect(zh).toContain("「out.png」");
    expect(zh).toContain("以 / 开头的完整路径");
    expect(zh).toContain("「浏览」");
    const en = translate("en", "tools.needFullPath", "out.png");
    expect(en).toContain("“out.png”");
    expect(en).toContain("Browse");
  });

  it("refuses a cut whose end is not after its start", () => {
    const t = tool("video-cut");
    expect(buildCall(t, ["/v.mp4"], "/o.mp4", { startSec: "10", endSec: "5" })).toEqual({ ok: false, error: "tools.endAfterStart" });
    expect(buildCall(t, ["/v.mp4"], "/o.mp4", { startSec: "5", endSec: "5" })).toEqual({ ok: false, error: "tools.endAfterStart" });
    expect(translate("zh", "tools.endAfterStart")).toBe("结束时间需大于开始时间");
  });

  it("proposes outputs next to the first input", () => {
    expect(proposedOutput(tool("pdf-merge"), ["/d/x.pdf", "/e/y.pdf"], {})).toBe("/d/x-out.pdf");
    expect(proposedOutput(tool("image-convert"), ["/d/x.png"], { format: "jpg" })).toBe("/d/x-out.jpg");
    expect(proposedOutput(tool("video-frames"), ["/d/v.mp4"], {})).toBe("/d");
    expect(batchDir("", ["/in/a.png"])).toBe("/in");
    expect(batchDir("", ["a.png"])).toBe(".");
    expect(parsePages("")).toEqual([]);
  });

  // Answers as the native side writes them (tests/media, tests/pdf pin the same keys).
  const places: [string, ToolAnswer, ReturnType<typeof outputOf>][] = [
    ["a batch names its folder", { command: "image_resize_batch", answer: { output_dir: "/o", count: 1, results: [{ input: "/a.png", output: "/o/a-out.png", width: 2, height: 1, size_after: 9 }] } }, { path: "/o", dir: true }],
    ["frames name their folder", { command: "video_extract_frames", answer: { output_dir: "/f", frames: 3, interval_secs: 1 } }, { path: "/f", dir: true }],
    ["a cut names its file", { command: "video_cut", answer: { output: "/c.mp4", start_sec: 1, end_sec: null, size_bytes: 10 } }, { path: "/c.mp4", dir: false }],
    ["a merge names its file", { command: "pdf_merge", answer: { output: "/m.pdf", pages: 4, sources: 2 } }, { path: "/m.pdf", dir: false }],
    ["a page count names none", { command: "pdf_page_count", answer: { path: "/d.pdf", pages: 3 } }, null],
    ["no answer names none", { command: "image_convert", answer: null }, null],
  ];
  it.each(places)("%s", (_name, answered, want) => {
    expect(outputOf(answered)).toEqual(want);
  });

  it.each([
    ["a file in a folder made for it", { command: "image_convert", answer: { output: "/n/a.bmp", created_dir: "/n" } }, "/n"],
    ["a batch into a folder made for it", { command: "image_compress_batch", answer: { output_dir: "/b", created_dir: "/b", count: 0, results: [] } }, "/b"],
    ["frames into a folder made for them", { command: "video_extract_frames", answer: { output_dir: "/f", created_dir: "/f", frames: 1, interval_secs: 1 } }, "/f"],
    ["a folder that was there", { command: "pdf_merge", answer: { output: "/m.pdf", pages: 2, sources: 2 } }, null],
    ["no answer", { command: "image_convert", answer: null }, null],
  ] as [string, ToolAnswer, string | null][])("%s: the folder made is %j", (_name, answered, want) => {
    expect(madeFolderOf(answered)).toBe(want);
  });

  it("says which folder it made for the result, and refuses a name that is not a full path without running", async () => {
    const invoke = shell({
      dialog_open: () => "/in/a.png",
      image_convert: (args) => ({ output: args.outputPath, created_dir: "/home/u/新文件夹", width: 2, height: 1, format: "png", size_after: 9 }),
    });
    const { container } = render(<ToolsPage open={() => undefined} onClose={() => undefined} />);
    fireEvent.click(container.querySelector("[data-tool-id=image-convert]")!);
    fireEvent.click(container.querySelector(".cap-drop")!);
    await waitFor(() => expect(screen.getByTestId("tool-inputs").textContent).toContain("/in/a.png"));
    const output = container.querySelector<HTMLInputElement>("input[name=output]")!;
    fireEvent.change(output, { target: { value: "a.png" } });
    fireEvent.click(screen.getByTestId("tool-run"));
    await waitFor(() => expect(screen.getByTestId("tool-error").textContent).toBe(translate("zh", "tools.needFullPath", "a.png")));
    expect(invoke.mock.calls.map(([command]) => command)).toEqual(["dialog_open"]);

    fireEvent.change(output, { target: { value: "/home/u/新文件夹/a.png" } });
    fireEvent.click(screen.getByTestId("tool-run"));
    await waitFor(() => expect(screen.getByTestId("tool-made-folder").textContent).toBe("已新建文件夹：/home/u/新文件夹"));
    expect(screen.getByTestId("tool-result-path").textContent).toBe("/home/u/新文件夹/a.png");
    expect(screen.queryByTestId("tool-error")).toBeNull();
  });

  it.each([
    ["75.500000", 75.5],
    ["3", 3],
    ["N/A", 0],
    ["", 0],
    [null, 0],
  ])("reads the probe's duration %j as %d seconds", (text, seconds) => {
    expect(probeSeconds(text)).toBe(seconds);
  });

  it("shows a video's duration from the probe's text", async () => {
    shell({
      dialog_open: () => "/v/clip.mp4",
      video_info: () => ({ path: "/v/clip.mp4", duration_seconds: "75.500000", video_codec: "h264", audio_codec: null, width: 160, height: 120, size_bytes: 2048 }),
    });
    const { container } = render(<ToolsPage open={() => undefined} onClose={() => undefined} />);
    fireEvent.click(container.querySelector("[data-tool-id=video-info]")!);
    fireEvent.click(container.querySelector(".cap-drop")!);
    await waitFor(() => expect(screen.getByTestId("tool-inputs").textContent).toContain("/v/clip.mp4"));
    fireEvent.click(screen.getByTestId("tool-run"));
    await waitFor(() => expect(screen.getByTestId("tool-duration").textContent).toBe("1:16"));
    expect(container.querySelector(".cap-info")!.textContent).toContain("h264");
    expect(container.querySelector(".cap-info")!.textContent).toContain("160×120");
    expect(screen.queryByTestId("tool-result-path")).toBeNull();
  });
});

describe("the figures", () => {
  it.each([
    [0, "0 B", "0 B"],
    [1023, "1023 B", "1023 B"],
    [1536, "1.5 KB", "1.5 KB"],
    [5 * 1024 * 1024 + 300000, "5.3 MB", "5.29 MB"],
  ])("%d bytes: database %s, file %s", (bytes, db, file) => {
    expect(dbSize(bytes)).toBe(db);
    expect(fileSize(bytes)).toBe(file);
  });
  it.each([
    [59, "0:59"],
    [61, "1:01"],
    [3600 + 62, "1:01:02"],
  ])("%d seconds read %s", (s, want) => expect(duration(s)).toBe(want));
  it("coverage and span", () => {
    expect(coverage(0, 0)).toBe(0);
    expect(coverage(1, 3)).toBe(33);
    expect(spanDays(0, 0)).toBeNull();
    const day = new Date(2026, 0, 5, 9).getTime();
    expect(spanDays(day, day + 3600_000)).toBe(1);
    expect(spanDays(day, day + 2.5 * 86_400_000)).toBe(3);
  });
  it.each([
    ["today 00:01", new Date(2026, 5, 10, 0, 1), "today"],
    ["yesterday 23:59", new Date(2026, 5, 9, 23, 59), "yesterday"],
    ["6 days ago", new Date(2026, 5, 4, 8), "week"],
    ["8 days ago", new Date(2026, 5, 2, 12), "earlier"],
  ])("a session from %s is under %s", (_name, when, group) => {
    expect(sessionGroup(when.getTime(), new Date(2026, 5, 10, 12).getTime())).toBe(group);
  });
  it("cuts snippets at 200 characters and strips the address", () => {
    expect(snippetCut("字".repeat(201))).toBe(`${"字".repeat(200)}...`);
    expect(snippetCut("short")).toBe("short");
    expect(bareAddress("http://127.0.0.1:9222//")).toBe("127.0.0.1:9222");
  });
});

describe("the knowledge page", () => {
  it("hides self documents from the listing and the search, searches 300 ms after typing, and a second click on a tag clears it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const invoke = shell({
      list_knowledge: () => [
        { rel_path: "a.md", title: "Alpha", tags: ["x"], snippet: "s", file_mtime: 1 },
        { rel_path: "velkor-self/me.md", title: "Self", tags: [], snippet: "", file_mtime: 1 },
      ],
      list_knowledge_tags: () => ["x"],
      search_knowledge: () => [
        { rel_path: "velkor-self/me.md", title: "Self", tags: [], snippet: "", file_mtime: 1 },
        { rel_path: "b.md", title: "Beta about self", tags: [], snippet: "", file_mtime: 1 },
      ],
    });
    render(<KnowledgePage />);
    await screen.findByText("Alpha");
    expect(screen.queryByText("Self")).toBeNull();
    fireEvent.change(screen.getByTestId("knowledge-search"), { target: { value: "se" } });
    fireEvent.change(screen.getByTestId("knowledge-search"), { target: { value: "self" } });
    expect(invoke.mock.calls.filter((c) => c[0] === "search_knowledge")).toHaveLength(0);
    await act(async () => {
      vi.advanceTimersByTime(300);
    });
    // The program's own documents are not the user's: not found here, so never offered for deletion.
    await screen.findByText("Beta about self");
    expect(screen.queryByText("Self")).toBeNull();
    expect(invoke.mock.calls.filter((c) => c[0] === "search_knowledge")).toEqual([["search_knowledge", { query: "self", tags: null, maxResults: Number.MAX_SAFE_INTEGER }]]);

    fireEvent.change(screen.getByTestId("knowledge-search"), { target: { value: "" } });
    await act(async () => {
      vi.advanceTimersByTime(300);
    });
    const tag = await screen.findByText("#x", { selector: "button" });
    fireEvent.click(tag);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("search_knowledge", { query: "", tags: ["x"], maxResults: Number.MAX_SAFE_INTEGER }));
    const lists = invoke.mock.calls.filter((c) => c[0] === "list_knowledge").length;
    fireEvent.click(screen.getByText("#x", { selector: "button" }));
    await waitFor(() => expect(invoke.mock.calls.filter((c) => c[0] === "list_knowledge").length).toBe(lists + 1));
  });
});

describe("the memories page", () => {
  // The answers as the native side writes them (typed by the generated records, so a change there fails here).
  const entry = (kind: string, over: Partial<UserMemory>): UserMemory => ({
    id: `${kind}-1`, session_id: "s1", kind, agent_type: "leader", goal_type: null, title: "", intent: "", summary: "",
    tags: [], quality_score: 0.8, user_rating: null, is_marked: false, block_injection: false, pattern: null,
    created_at: "2026-12-01T08:00:00Z", updated_at: "2026-12-01T08:00:00Z", ...over,
  });
  const overview: MemoryOverview = {
    total_entries: 12, success_rate: 75, db_size_bytes: 2048, embedded_count: 3, oldest_ms: 0, newest_ms: 0, distill_count: 2, pattern_count: 1,
  };
  const session: MemorySessionSummary = {
    session_id: "s1", user_message: "周报怎么写", intent: "周报", last_assistant_message: "先列要点", entry_count: 2, tool_call_count: 1,
    timestamp: "2026-12-01T08:00:00Z", success: true, tags: [],
  };
  const turn: SessionTurn = {
    id: "t1", kind: "conversation", user_message: "周报怎么写", assistant_message: "先列**要点**", steps_summary: ["read_file"], goal_type: null,
    timestamp: "2026-12-01T08:00:00Z", success: true,
  };

  it("shows an entry by its summary, else its pattern, else the request it was made for", async () => {
    shell({
      get_memory_overview: () => overview,
      get_session_history: () => [session],
      get_session_detail: () => [turn],
      list_memories: (a) => {
        const kind = (a.filter as { kind: string }).kind;
        const memories =
          kind === "snapshot"
            ? [entry("snapshot", { id: "a", intent: "整理本周周报" }), entry("snapshot", { id: "b", intent: "x", summary: "摘要在先" })]
            : [];
        return { memories, total: memories.length, offset: 0, limit: 100 };
      },
    });
    render(<MemoriesPage />);
    await screen.findByText("12");
    fireEvent.click(document.querySelector('[data-tab="experience"]')!);
    expect(await screen.findByText("整理本周周报")).toBeTruthy();
    expect(screen.getByText("摘要在先")).toBeTruthy();

    fireEvent.click(document.querySelector('[data-tab="sessions"]')!);
    fireEvent.click(await screen.findByText("周报怎么写"));
    expect(await screen.findByText("read_file")).toBeTruthy();
    // The answer in the session's detail is drawn as the chat draws it, not as raw Markdown.
    await waitFor(() => expect(document.querySelector(".cap-sub .cap-turn strong")?.textContent).toBe("要点"));
    expect(document.querySelector(".cap-sub .cap-turn")?.textContent).not.toContain("**");
  });

  it("reads the three kinds of experience once, keeps to the chosen one, jumps to a listed conversation and deletes an entry", async () => {
    const invoke = shell({
      get_memory_overview: () => overview,
      get_session_history: () => [session, { ...session, session_id: "s2", user_message: "发票报销", intent: "报销" }],
      get_session_detail: (a) => (a.sessionId === "s2" ? [] : [turn]),
      list_memories: (a) => {
        const kind = (a.filter as { kind: string }).kind;
        const memories =
          kind === "pattern"
            ? [entry("pattern", { id: "p1", summary: "好评策略", tags: ["strategy"], created_at: "2026-12-03T08:00:00Z" }), entry("pattern", { id: "p2", summary: "普通模式", tags: [] })]
            : kind === "distill"
              ? [entry("distill", { id: "d1", summary: "提炼甲", session_id: "gone" })]
              : [entry("snapshot", { id: "s-old", summary: "旧快照", created_at: "2026-11-01T08:00:00Z" }), entry("snapshot", { id: "s-new", summary: "新快照", created_at: "2026-12-02T08:00:00Z", session_id: "s2" })];
        return { memories, total: memories.length, offset: 0, limit: 100 };
      },
      delete_memory: () => null,
    });
    render(<MemoriesPage />);
    await screen.findByText("12");
    expect(invoke.mock.calls.filter(([c]) => c === "list_memories").map(([, a]) => a)).toEqual([
      { filter: { kind: "pattern", limit: 200 } },
      { filter: { kind: "distill", limit: 100 } },
      { filter: { kind: "snapshot", limit: 100 } },
    ]);
    fireEvent.click(document.querySelector('[data-tab="experience"]')!);
    const shownTexts = () => [...document.querySelectorAll(".cap-cards .cap-text")].map((e) => e.textContent);
    await waitFor(() => expect(shownTexts()).toEqual(["新快照", "旧快照"]));
    fireEvent.click(screen.getByText("点评"));
    expect(shownTexts()).toEqual(["好评策略"]);
    fireEvent.click(screen.getByText("提炼"));
    fireEvent.click(screen.getByText("提炼甲"));
    fireEvent.click(screen.getByText("跳转到会话"));
    expect(await screen.findByText("源会话不在最近会话列表中")).toBeTruthy();
    fireEvent.click(screen.getByText("删除"));
    await waitFor(() => expect(screen.getByText("暂无条目", { exact: false })).toBeTruthy());
    expect(invoke).toHaveBeenCalledWith("delete_memory", { id: "d1" });

    fireEvent.click(screen.getByText("快照"));
    fireEvent.click(screen.getByText("新快照"));
    fireEvent.click(screen.getByText("跳转到会话"));
    // The sessions tab opens on that conversation, which has nothing to show.
    expect(await screen.findByText("该会话暂无可显示内容")).toBeTruthy();
    expect(invoke).toHaveBeenCalledWith("get_session_detail", { sessionId: "s2" });
    fireEvent.change(screen.getByPlaceholderText("搜索对话..."), { target: { value: "报销" } });
    expect(screen.queryByText("周报怎么写")).toBeNull();
    expect(screen.getByText("发票报销")).toBeTruthy();
  });
});

describe("the MCP page", () => {
  it("lists a server's tools once from the server's reply, and offers a retry after a failure", async () => {
    let fail = true;
    const invoke = shell({
      list_mcp_servers: () => ({ servers: [{ key: "everything", command: "node", args: ["x.js", "stdio"], timeout_ms: 500, auto_start: true }] }),
      list_mcp_tools: () => {
        if (fail) throw new Error("boom");
        return { jsonrpc: "2.0", id: 2, result: { tools: [{ name: "echo", description: "Echoes" }] } };
      },
    });
    render(<McpPage />);
    expect(await screen.findByText("node x.js stdio")).toBeTruthy();
    expect(screen.getByText("超时: 500ms")).toBeTruthy();
    fireEvent.click(screen.getByText("everything"));
    expect(await screen.findByText("boom")).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByText("重试"));
    expect(await screen.findByText("echo")).toBeTruthy();
    fireEvent.click(screen.getByText("everything"));
    fireEvent.click(screen.getByText("everything"));
    expect(invoke.mock.calls.filter((c) => c[0] === "list_mcp_tools")).toHaveLength(2);
  });

  it("names the shared list in the plugin root the program reads, whatever that folder is called", async () => {
    shell({
      list_mcp_servers: () => ({ servers: [] }),
      list_data_dirs: () => [
        { key: "plugin", path: "/home/u/addons", exists: true },
        { key: "runtime", path: "/home/u/.local/share/velkor", exists: true },
      ],
    });
    const { container } = render(<McpPage />);
    await waitFor(() =>
      expect(container.querySelector('[data-file="shared"]')?.textContent).toBe("/home/u/addons/mcp/servers.yaml"),
    );
    expect(container.querySelector('[data-file="local"]')?.textContent).toBe("/home/u/.local/share/velkor/mcp/servers.local.yaml");
  });
});

describe("the browser page", () => {
  it("switching to the managed browser with no address stored sends nothing to the native side", async () => {
    const invoke = shell({ get_browser_connection: () => ({ url: "", name: null, exe_path: null, user_data_dir: null }) });
    render(<BrowserPage />);
    await waitFor(() => expect(invoke.mock.calls.map(([c]) => c)).toEqual(["get_browser_connection"]));
    fireEvent.click(screen.getByText("内置浏览器（自动管理）"));
    await act(async () => undefined);
    expect(invoke.mock.calls.map(([c]) => c)).toEqual(["get_browser_connection"]);
    expect(screen.queryByText("已切换回内置浏览器")).toBeNull();
  });

  it("opens on a stored address in external mode, shows a failed probe as stale, and switches back by storing an empty address", async () => {
    const invoke = shell({
      get_browser_connection: () => ({ url: "http://127.0.0.1:9333/", name: "AdsPower", exe_path: null, user_data_dir: null }),
      test_browser_cdp_url: () => {
        throw new Error("connection refused");
      },
      set_browser_cdp_url: () => null,
    });
    render(<BrowserPage />);
    await screen.findByText("无法连接——窗口可能已关闭，重新打开后将自动恢复");
    expect(screen.getByText("已失效")).toBeTruthy();
    expect(invoke).toHaveBeenCalledWith("test_browser_cdp_url", { url: "http://127.0.0.1:9333/" });
    fireEvent.click(screen.getByText("内置浏览器（自动管理）"));
    await screen.findByText("已切换回内置浏览器");
    expect(invoke).toHaveBeenCalledWith("set_browser_cdp_url", { url: "" });
  });
});

describe("the detected browsers", () => {
  const browser = (pages: string[]): DetectedBrowser => ({
    name: "Chromium",
    exe_path: "/usr/bin/chromium",
    port: 9222,
    url: "http://127.0.0.1:9222",
    version: "Chrome/120",
    pages,
    user_data_dir: null,
  });
  it.each([
    [[], "Chrome/120 · 0 个页面"],
    [["Inbox", "News"], "Chrome/120 · 2 个页面"],
  ])("a browser with the open pages %j shows %j", async (pages, shown) => {
    shell({ get_browser_connection: () => null, detect_cdp_browsers: () => [browser(pages)] });
    render(<BrowserPage />);
    fireEvent.click(screen.getByText(translate("zh", "browser.external")));
    fireEvent.click(screen.getByText(translate("zh", "browser.detect")));
    expect(await screen.findByText(shown)).toBeTruthy();
  });
});

describe("the button that restores a minimised plugin app", () => {
  it("starts the phone server when it was stopped, then shows the plugin's icon from it and its name", async () => {
    const invoke = shell({
      mobile_server_status: () => ({ running: false, port: 0, token: "", lan_url: null, password_set: false }),
      mobile_server_ensure: () => ({ running: true, port: 18777 }),
      plugin_app_list: () => [
        { id: "com.other", name: "Other", version: "1", icon: "o.png", permissions: [] },
        { id: "com.hello", name: "Hello Velkor", version: "1.2", icon: "img/icon.png", permissions: ["kv"] },
      ],
    });
    const restore = vi.fn();
    render(<PluginRestoreFab pluginId="com.hello" onRestore={restore} />);
    const button = screen.getByTestId("plugin-restore");
    await waitFor(() => expect(button.getAttribute("aria-label")).toBe("恢复插件 · Hello Velkor"));
    expect(invoke.mock.calls.map(([c]) => c)).toEqual(["mobile_server_status", "mobile_server_ensure", "plugin_app_list"]);
    const picture = button.querySelector("img")!;
    expect(picture.getAttribute("src")).toBe("http://127.0.0.1:18777/plugins/com.hello/img/icon.png");
    // A picture that does not load gives way to the generic icon.
    fireEvent.error(picture);
    expect(button.querySelector("img")).toBeNull();
    expect(button.querySelector("svg")).not.toBeNull();
    fireEvent.click(button);
    expect(restore).toHaveBeenCalledTimes(1);
  });

  // The manifest's path rule takes a backslash for a slash; the phone server refuses one in a file's path.
  it.each([
    ["img\\icon.svg", "img/icon.svg"],
    ["img\\dark\\icon.svg", "img/dark/icon.svg"],
    ["assets/img\\icon 1.svg", "assets/img/icon%201.svg"],
  ])("asks for an icon named %s by its folders", async (icon, path) => {
    shell({
      mobile_server_status: () => ({ running: true, port: 18777 }),
      plugin_app_list: () => [{ id: "com.hello", name: "Hello Velkor", version: "1.2", icon, permissions: [] }],
    });
    render(<PluginRestoreFab pluginId="com.hello" onRestore={() => undefined} />);
    const button = screen.getByTestId("plugin-restore");
    await waitFor(() => expect(button.querySelector("img")).not.toBeNull());
    expect(button.querySelector("img")!.getAttribute("src")).toBe(`http://127.0.0.1:18777/plugins/com.hello/${path}`);
  });
});

describe("the plugin app host's loading", () => {
  const plugins = () => [{ id: "com.hello", name: "Hello", version: "1.0", icon: "", permissions: [] }];
  it.each([
    ["a phone server that cannot be started", { mobile_server_status: () => ({ running: false, port: 0 }), mobile_server_ensure: () => null, plugin_app_list: plugins }, "插件伺服不可用，请确认移动端服务已启用"],
    ["a plugin that is not installed", { mobile_server_status: () => ({ running: true, port: 18777 }), plugin_app_list: () => [] }, "插件不存在或已被卸载"],
    [
      "a list that fails",
      {
        mobile_server_status: () => ({ running: true, port: 18777 }),
        plugin_app_list: () => {
          throw new Error("插件目录不可读");
        },
      },
      "插件目录不可读",
    ],
  ])("%s shows why in place of the frame", async (_what, answers, text) => {
    shell(answers);
    render(<AppShellPage onClose={() => undefined} open={() => undefined} arg={{ pluginId: "com.hello" }} />);
    await waitFor(() => expect(screen.getByTestId("plugin-error").textContent).toContain(text));
    expect(screen.queryByTestId("plugin-frame")).toBeNull();
  });

  it("loads the plugin's page from the phone server in a frame that may only run scripts", async () => {
    shell({ mobile_server_status: () => ({ running: true, port: 18777 }), plugin_app_list: plugins });
    render(<AppShellPage onClose={() => undefined} open={() => undefined} arg={{ pluginId: "com.hello" }} />);
    const frame = await screen.findByTestId("plugin-frame");
    expect([frame.getAttribute("src"), frame.getAttribute("sandbox"), frame.getAttribute("referrerpolicy"), frame.getAttribute("title")]).toEqual([
      "http://127.0.0.1:18777/plugins/com.hello/",
      "allow-scripts",
      "no-referrer",
      "Hello",
    ]);
    expect(screen.getByTestId("plugin-host").textContent).toContain("v1.0");
  });
});
