// What the window's pages say, in either language: the mode menu, the model dialog's entries, the context
// meter's capacity, the scheduled runs and the knowledge page when there is nothing to list, the change notes'
// sections, the external agents' window modes, the skills page's install buttons and the trace's diff heading.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { ModeMenu } from "../src/components/composer/ModeMenu";
import { ContextMeter } from "../src/components/composer/DockChips";
import { ModelDialog } from "../src/components/ModelSelector";
import { diffHeading } from "../src/components/trace/traceModel";
import { initialState } from "../src/conversation/reducer";
import type { Invoke } from "../src/conversation/controller";
import { LanguageContext, setPageLanguage, translate, type Language } from "../src/lib/i18n";
import ExternalAgentsPage from "../src/pages/ExternalAgentsPage";
import KnowledgePage from "../src/pages/KnowledgePage";
import SkillsPage from "../src/pages/SkillsPage";
import UpdatePage from "../src/pages/UpdatePage";
import SchedulesPage from "../src/pages/settings/SchedulesPage";

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

const CJK = /[\u3400-\u9fff]/;

afterEach(() => {
  cleanup();
  delete (window as { __VELKOR__?: unknown }).__VELKOR__;
  setPageLanguage("zh");
});

function shell(answers: Answers) {
  const invoke = vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
    const answer = answers[command];
    if (!answer) throw new Error(`no ${command}`);
    return answer(args);
  });
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return invoke;
}

function inLanguage(language: Language, page: ReactNode) {
  setPageLanguage(language);
  return render(<LanguageContext.Provider value={(k, ...a) => translate(language, k, ...a)}>{page}</LanguageContext.Provider>);
}

const texts = (root: ParentNode, css: string) => Array.from(root.querySelectorAll(css)).map((e) => e.textContent ?? "");

describe("the mode menu", () => {
  it.each([
    ["zh", ["主控", "工作流", "自定义"], "创建我的专属 Agent"],
    ["en", ["Leader", "Workflow", "Custom"], "Create my own agent"],
  ] as const)("names the modes in the window's language (%s)", async (language, names, create) => {
    shell({ list_custom_agents: () => [], get_active_custom_agent: () => null, get_project_dir: () => null });
    const view = inLanguage(
      language,
      <ModeMenu mode="leader" stage="idle" mood="idle" switchMode={async () => true} openAgents={() => undefined} cue={() => undefined} notify={() => undefined} />,
    );
    fireEvent.click(view.getByTestId("mode-chip"));
    const menu = await waitFor(() => view.getByTestId("mode-menu"));
    await waitFor(() => expect(texts(menu, "button > strong")).toEqual(names));
    expect(texts(menu, "[data-option=manage] small")).toEqual([create]);
    if (language === "en") expect(CJK.test(menu.textContent ?? "")).toBe(false);
  });
});

describe("the model dialog", () => {
  const invoke = (async <T,>(command: string) => {
    const answers: Record<string, unknown> = {
      get_supported_providers: [{ id: "custom", name: "custom", display_name: "Custom（自定义/中转站）" }],
      get_current_config: { provider: "custom", model: "relay-a", configured_providers: ["custom"] },
      list_models: [
        { id: "relay-a", provider: "custom", supports_streaming: true, context_window: 128000 },
        { id: "relay-b", provider: "custom", supports_streaming: true, supports_vision: true },
      ],
      get_provider_context: { provider: "custom" },
    };
    return answers[command] as T;
  }) as unknown as Invoke;

  it.each([
    ["zh", ["流式", "上下文 128k"], ["视觉", "流式", "上下文未知"]],
    ["en", ["streaming", "128k context"], ["vision", "streaming", "context unknown"]],
  ] as const)("says what each model's marks are, the unknown window in words (%s)", async (language, known, unknown) => {
    const view = inLanguage(language, <ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={() => undefined} />);
    const a = await waitFor(() => view.container.querySelector("[data-model=relay-a]") ?? Promise.reject(new Error("no models yet")));
    const b = view.container.querySelector("[data-model=relay-b]") as HTMLElement;
    expect(texts(a, ".model-mark")).toEqual(known);
    expect(texts(b, ".model-mark")).toEqual(unknown);
    expect(view.container.textContent).not.toContain("?");
    expect(b.querySelector("[data-window=unknown]")?.getAttribute("title")).toBe(translate(language, "models.windowUnknownTitle"));
    // The provider's name whole on its own line, and in the tooltip when the column cuts it.
    const provider = view.container.querySelector("[data-provider=custom]") as HTMLElement;
    expect(provider.querySelector("strong")?.textContent).toBe("Custom（自定义/中转站）");
    expect(provider.getAttribute("title")).toBe("Custom（自定义/中转站） · relay-a");
  });
});

describe("the enhanced-decision chip of workflow mode", () => {
  it("reads its state, again on the refresh word and the window's focus, takes a handed state directly and drops an overtaken read", async () => {
    const pending: Array<(v: unknown) => void> = [];
    const base = (async <T,>(command: string) => {
      if (command === "get_workflow_enhanced_mode") return new Promise<T>((resolve) => pending.push(resolve as (v: unknown) => void));
      return (command === "list_models" || command === "get_supported_providers" ? [] : null) as T;
    }) as unknown as Invoke;
    const onClose = vi.fn();
    const nav: unknown[] = [];
    const onNav = (e: Event) => nav.push((e as CustomEvent).detail);
    window.addEventListener("velkor-nav-models", onNav);
    try {
      const view = inLanguage("zh", <ModelDialog invoke={base} mode="workflow" cue={() => undefined} onClose={onClose} onSwitched={() => undefined} />);
      const chip = view.getByTestId("enhanced-mode");
      expect(chip.textContent).toBe("增强 · 读取中");
      await waitFor(() => expect(pending).toHaveLength(1));
      await act(async () => pending[0]!({ enabled: true, configured: true, status: "ready" }));
      expect([chip.textContent, chip.getAttribute("aria-label")]).toEqual(["增强 · 可用", "增强模式，可用"]);

      // Read again on the refresh word; a read overtaken by a later one is dropped.
      act(() => void window.dispatchEvent(new Event("velkor:workflow-enhanced-mode-refresh")));
      act(() => void window.dispatchEvent(new Event("focus")));
      await waitFor(() => expect(pending).toHaveLength(3));
      await act(async () => pending[2]!({ enabled: false, configured: true, status: "stopped" }));
      await act(async () => pending[1]!({ enabled: true, configured: true, status: "running" }));
      expect(chip.textContent).toBe("增强 · 已停止");

      // A page that changed the setting hands the new state over: no read.
      act(() => void window.dispatchEvent(new CustomEvent("velkor:workflow-enhanced-mode-changed", { detail: { state: { enabled: true, configured: false } } })));
      expect(chip.textContent).toBe("增强 · 主模型");
      expect(pending).toHaveLength(3);

      // An empty answer is a failure, and says so.
      act(() => void window.dispatchEvent(new Event("velkor:workflow-enhanced-mode-refresh")));
      await waitFor(() => expect(pending).toHaveLength(4));
      await act(async () => pending[3]!(null));
      expect(chip.textContent).toBe("增强 · 服务不可用");
      expect(chip.getAttribute("title")).toBe("点击前往增强判断模型设置\n后端未返回增强模式状态");

      fireEvent.click(chip);
      expect(onClose).toHaveBeenCalled();
      expect(nav).toEqual([{ view: "dravik" }]);
    } finally {
      window.removeEventListener("velkor-nav-models", onNav);
    }
  });

  it("is not shown, and reads nothing, outside workflow mode", async () => {
    const asked: string[] = [];
    const invoke = (async <T,>(command: string) => {
      asked.push(command);
      return (command === "list_models" || command === "get_supported_providers" ? [] : null) as T;
    }) as unknown as Invoke;
    const view = inLanguage("zh", <ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={() => undefined} />);
    await waitFor(() => expect(asked).toContain("list_models"));
    act(() => void window.dispatchEvent(new Event("velkor:workflow-enhanced-mode-refresh")));
    expect(view.queryByTestId("enhanced-mode")).toBeNull();
    expect(asked).not.toContain("get_workflow_enhanced_mode");
  });
});

describe("the context meter", () => {
  it.each([
    ["zh", 0, "ctx 0/≈128k（假定）", "未知"],
    ["en", 0, "ctx 0/≈128k (assumed)", "not known"],
    ["zh", 64000, "ctx 0/64.0k", null],
  ] as const)("marks a capacity it assumes (%s, limit %d)", async (language, limit, shown, why) => {
    shell({ get_context_limit: () => limit });
    const view = inLanguage(language, <ContextMeter state={initialState()} refresh={0} onMarkRead={() => undefined} />);
    const meter = view.getByTestId("context-meter");
    await waitFor(() => expect(meter.getAttribute("data-limit-known")).toBe(limit > 0 ? "true" : "false"));
    await waitFor(() => expect(meter.textContent).toBe(shown));
    const title = meter.getAttribute("title") ?? "";
    if (why) expect(title).toContain(why);
    else expect(title).not.toMatch(/≈|假定|assumed/);
  });
});

describe("the scheduled runs page", () => {
  const page = (runs: unknown[]) => {
    const invoke = shell({ wf_list: () => [{ id: "wf1", title: "日报" }], wf_schedule_history_list: () => ({ runs, total: runs.length }) });
    return { invoke, view: render(<SchedulesPage embedded onClose={() => undefined} open={() => undefined} />) };
  };

  it("says there are no runs yet instead of showing an empty table, and that none match a filter", async () => {
    const { view } = page([]);
    const empty = await view.findByTestId("schedule-empty");
    expect(empty.textContent).toContain("暂无定时运行记录");
    expect(view.container.querySelector("table")).toBeNull();
    fireEvent.change(view.container.querySelector("[data-field=status]") as HTMLSelectElement, { target: { value: "error" } });
    await waitFor(() => expect(view.getByTestId("schedule-empty").textContent).toContain("没有符合筛选条件的运行记录"));
  });

  it("shows the table once there are runs", async () => {
    const { view } = page([{ run_id: "r1", workflow_id: "wf1", workflow_title: "日报", started_at: "2026-12-31T08:00:00Z", status: "Success" }]);
    await waitFor(() => expect(view.container.querySelector("[data-run=r1]")).not.toBeNull());
    expect(view.queryByTestId("schedule-empty")).toBeNull();
  });
});

describe("the knowledge page with nothing of the user's", () => {
  it("shows the empty text alone: no tags that only the program's own documents carry", async () => {
    shell({
      list_knowledge: () => [{ rel_path: "velkor-self/guide.md", title: "Guide", tags: ["policy"], snippet: "", file_mtime: 1 }],
      list_knowledge_tags: () => ["policy", "velkor-self"],
    });
    const view = render(<KnowledgePage />);
    await view.findByTestId("knowledge-empty");
    await waitFor(() => expect(view.container.querySelectorAll("[data-tag]")).toHaveLength(0));
  });

  it("offers the user's own tags, and a search that finds nothing says so instead of saying there are no documents", async () => {
    shell({
      list_knowledge: () => [{ rel_path: "a.md", title: "Alpha", tags: ["notes"], snippet: "", file_mtime: 1 }],
      list_knowledge_tags: () => ["notes", "policy"],
      search_knowledge: () => [],
    });
    const view = render(<KnowledgePage />);
    await view.findByText("Alpha");
    expect(texts(view.container, "[data-tag]")).toEqual(["#notes"]);
    fireEvent.click(view.container.querySelector("[data-tag=notes]") as HTMLElement);
    await view.findByTestId("knowledge-no-match");
    expect(view.queryByTestId("knowledge-empty")).toBeNull();
  });
});

describe("the change notes of this version", () => {
  const log = "# Changelog\n\n## [1.0.0] - 2026-12-01\n\n### Added\n- 新功能\n\n### Fixed\n- 修好了\n\n### Security\n- 加固\n\n### Notes\n- 其他\n";

  it.each([
    ["zh", ["新增", "修复", "安全", "Notes"]],
    ["en", ["Added", "Fixed", "Security", "Notes"]],
  ] as const)("names its sections in the window's language, an unknown one as written (%s)", async (language, titles) => {
    shell({ get_app_version: () => ({ version: "1.0.0" }), get_changelog: () => log });
    const view = inLanguage(language, <UpdatePage embedded />);
    await waitFor(() => expect(texts(view.container, ".update-group h5")).toEqual(titles));
  });
});

describe("the external agents' window modes", () => {
  it.each(["zh", "en"] as const)("are offered as words a user reads, never led by the stored value (%s)", async (language) => {
    shell({ list_external_agents: () => [] });
    const view = inLanguage(language, <ExternalAgentsPage />);
    const select = await waitFor(() => view.container.querySelector("select[name=mode]") ?? Promise.reject(new Error("no form yet")));
    const options = Array.from(select.querySelectorAll("option"));
    expect(options.map((o) => o.value)).toEqual(["background", "embedded", "standalone", "web"]);
    for (const o of options) {
      expect(o.textContent).not.toMatch(new RegExp(`^${o.value}\\b`, "i"));
      expect(o.textContent).toBe(translate(language, `extAgents.mode.${o.value}`));
    }
    expect(select.querySelector("option[value=embedded]")?.textContent).toBe(
      language === "zh" ? "终端窗口（在终端里运行的命令行程序）" : "In a terminal window (a command-line program)",
    );
  });
});

describe("the skills page's installs", () => {
  it("gives the address field one install button, and the folder install its own place", async () => {
    const invoke = shell({ skill_list: () => [], skill_install_git: () => null, dialog_open: () => null });
    const view = render(<SkillsPage />);
    const field = await view.findByTestId("skill-git-url");
    const row = field.parentElement as HTMLElement;
    expect(texts(row, "button")).toEqual(["从Git安装"]);
    expect(row.contains(view.getByTestId("skill-install-folder"))).toBe(false);
    fireEvent.change(field, { target: { value: "https://example.invalid/skill.git" } });
    fireEvent.click(view.getByTestId("skill-install-git"));
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("skill_install_git", { url: "https://example.invalid/skill.git" }));
    // One install at a time: the folder's button takes a click again once the address's install has ended.
    await waitFor(() => expect((view.getByTestId("skill-install-folder") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(view.getByTestId("skill-install-folder"));
    await waitFor(() => expect(invoke.mock.calls.some((c) => c[0] === "dialog_open")).toBe(true));
    expect(screen.getByTestId("skill-install-folder").getAttribute("title")).toBe("从本机文件夹安装技能包");
  });
});

describe("the trace's diff heading", () => {
  it.each([
    ["zh", 2, 1, "新增 2 行，删除 1 行"],
    ["en", 2, 1, "Added 2 lines, removed 1 line"],
    ["en", 1, 0, "Added 1 line, removed 0 lines"],
  ] as const)("is in the window's language (%s: +%d −%d)", (language, added, removed, heading) => {
    expect(diffHeading((k, ...a) => translate(language, k, ...a), added, removed)).toBe(heading);
  });
});
