// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnnotationsDialog } from "../src/components/AnnotationsDialog";
import { Composer } from "../src/components/Composer";
import { MessageList } from "../src/components/MessageList";
import { ModelDialog } from "../src/components/ModelSelector";
import { Onboarding } from "../src/components/Onboarding";
import { PlannerModal } from "../src/components/PlannerModal";
import { RatingDialog } from "../src/components/RatingDialog";
import { TenetsDialog } from "../src/components/TenetsDialog";
import { ThinkingIndicator } from "../src/components/ThinkingIndicator";
import { ConversationController, type Invoke } from "../src/conversation/controller";
import { initialState } from "../src/conversation/reducer";
import type { Message } from "../src/conversation/types";
import { ConversationStore } from "../src/conversation/store";
import { recentModels, toggleFavourite } from "../src/lib/models";
import answers from "./fixtures/answers/pages.json";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
  window.localStorage.clear();
});

const HOSTILE = `<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>`;

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

function scripted(answers: Answers) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const invoke: Invoke = async <T,>(command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) throw new Error(`IPC invoke ${command} failed: Command ${command} not found`);
    const value = answer(args);
    if (value instanceof Error) throw value;
    return value as T;
  };
  return { calls, invoke };
}

// The element once it is there (waitFor retries until the callback stops throwing).
function found<T extends Element = HTMLElement>(root: HTMLElement, css: string): Promise<T> {
  return waitFor(() => {
    const e = root.querySelector<T>(css);
    if (!e) throw new Error(`${css} not there yet`);
    return e;
  });
}

function noMarkup(root: HTMLElement) {
  expect(root.querySelectorAll("script,img,iframe,object,embed")).toHaveLength(0);
  expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
}

describe("hostile text in the new dialogs stays text", () => {
  it("the planner shows a hostile plan as text", () => {
    const plan = {
      project: HOSTILE,
      topic: HOSTILE,
      goalType: "g",
      requirement: HOSTILE,
      status: "archived",
      context: HOSTILE,
      tasks: [{ id: "1", name: HOSTILE, understanding: HOSTILE, status: "failed", priority: HOSTILE }],
      planPath: HOSTILE,
    };
    const view = render(<PlannerModal plan={plan} onClose={() => undefined} />);
    noMarkup(view.container);
    expect(view.getByTestId("planner-topic").textContent).toBe(HOSTILE);
    expect(view.getByTestId("planner-task").textContent).toContain("✗");
    expect(view.getByTestId("planner-modal").textContent).toContain("○ 归档");
  });

  it("the annotation list shows a hostile annotation as text", async () => {
    const { invoke } = scripted({ get_annotations: () => [{ keyword: HOSTILE, description: HOSTILE, group: HOSTILE }, { keyword: "b", description: "d", builtin: true }] });
    const view = render(<AnnotationsDialog invoke={invoke} notify={() => undefined} onClose={() => undefined} />);
    await waitFor(() => expect(view.getAllByTestId("annotation-row")).toHaveLength(1));
    noMarkup(view.container);
    expect(view.getByTestId("annotation-row").textContent).toContain(HOSTILE);
  });
});

describe("planner", () => {
  it("a click on the backdrop closes it after its animation", async () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const plan = { project: "p", topic: "t", goalType: "g", requirement: "", status: "active", context: "", tasks: [], planPath: "" };
    const view = render(<PlannerModal plan={plan} onClose={onClose} />);
    fireEvent.click(view.getByTestId("planner-modal"));
    fireEvent.click(view.getByTestId("planner-backdrop"));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(250));
    expect(onClose).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });
});

describe("annotation editor", () => {
  it("saves a new annotation and reloads; a failing save keeps the form", async () => {
    let list: unknown[] = [];
    let fail = true;
    const { calls, invoke } = scripted({
      get_annotations: () => list,
      add_annotation: (a) => (fail ? new Error("IPC invoke add_annotation failed: disk full") : ((list = [{ ...a }]), a)),
    });
    const notices: string[] = [];
    const view = render(<AnnotationsDialog invoke={invoke} notify={(t) => notices.push(t)} onClose={() => undefined} />);
    fireEvent.click(view.getByTestId("annotation-new"));
    const field = (name: string) => view.container.querySelector(`[data-field=${name}]`) as HTMLInputElement;
    fireEvent.change(field("keyword"), { target: { value: "部署" } });
    fireEvent.change(field("description"), { target: { value: "发布" } });
    fireEvent.change(field("keywords"), { target: { value: "deploy、release" } });
    fireEvent.click(view.getByTestId("annotation-save"));
    await waitFor(() => expect(notices).toEqual(["disk full"]));
    expect(field("keyword").value).toBe("部署");
    fail = false;
    fireEvent.click(view.getByTestId("annotation-save"));
    await waitFor(() => expect(view.getAllByTestId("annotation-row")).toHaveLength(1));
    expect(calls.filter(([c]) => c === "add_annotation").at(-1)?.[1]).toMatchObject({ keyword: "部署", keywords: ["deploy", "release"] });
  });
});

describe("annotation editor, editing", () => {
  // As the program keeps them: add_annotation changes the entry of its keyword in place, its further keywords
  // included; update_annotation leaves them as they were.
  it("an edit of an annotation's further keywords is kept, and shows when it is opened again", async () => {
    let list = [{ keyword: "部署", keywords: ["deploy"], description: "发布流程", paths: [], tags: [], group: "custom", priority: 0, builtin: false }];
    const { calls, invoke } = scripted({
      get_annotations: () => list,
      add_annotation: (a) => ((list = list.map((x) => (x.keyword === a.keyword ? { ...x, ...a } : x))), a),
      update_annotation: (a) => {
        const rest: Record<string, unknown> = { ...a };
        delete rest.keywords;
        list = list.map((x) => (x.keyword === a.keyword ? { ...x, ...rest } : x));
        return a;
      },
    });
    const view = render(<AnnotationsDialog invoke={invoke} notify={() => undefined} onClose={() => undefined} />);
    const field = (name: string) => view.container.querySelector(`[data-field=${name}]`) as HTMLInputElement;
    const edit = async () => {
      await waitFor(() => expect(view.getAllByTestId("annotation-row")).toHaveLength(1));
      fireEvent.click(view.getByText("编辑"));
    };
    await edit();
    fireEvent.change(field("keywords"), { target: { value: "deploy、release" } });
    fireEvent.click(view.getByTestId("annotation-save"));
    await waitFor(() => expect(view.container.querySelector("[data-field=keywords]")).toBeNull());
    await edit();
    expect(field("keywords").value).toBe("deploy, release");
    // A change of the other fields alone goes as an update.
    fireEvent.change(field("description"), { target: { value: "发布与回滚" } });
    fireEvent.click(view.getByTestId("annotation-save"));
    await waitFor(() => expect(list[0]?.description).toBe("发布与回滚"));
    expect(calls.map(([c]) => c).filter((c) => c !== "get_annotations")).toEqual(["add_annotation", "update_annotation"]);
  });
});

describe("principles", () => {
  it("a new principle is added with priority high, announced and reloaded", async () => {
    let items: unknown[] = [];
    const { calls, invoke } = scripted({
      get_tenets: () => ({ items, count: items.length }),
      get_project_bookmarks: () => [{ name: "app", path: "/w/app" }],
      get_project_dir: () => ({ path: "/w/app" }),
      add_tenet: (a) => {
        items = [{ id: "t1", content: a.content, priority: a.priority, project_path: null }];
        return null;
      },
    });
    const changed = vi.fn();
    window.addEventListener("velkor:tenets-changed", changed);
    const view = render(<TenetsDialog invoke={invoke} notify={() => undefined} onClose={() => undefined} />);
    fireEvent.click(view.getByTestId("tenet-new"));
    fireEvent.change(view.getByTestId("tenet-content"), { target: { value: "  先写测试  " } });
    fireEvent.click(view.getByTestId("tenet-save"));
    await waitFor(() => expect(view.getAllByTestId("tenet-row")).toHaveLength(1));
    expect(calls.find(([c]) => c === "add_tenet")?.[1]).toEqual({ content: "先写测试", priority: "high", projectPath: null });
    expect(changed).toHaveBeenCalledTimes(1);
    expect(view.getByTestId("tenet-row").textContent).toContain("通用原则");
    window.removeEventListener("velkor:tenets-changed", changed);
  });
});

describe("a project's principles", () => {
  // The list as the tenet commands answer it (tests/shell/page_answers_test.cpp): the principle was added
  // for "/home/u/proj/ " and is stored under the folder's path without the separator and the blank.
  it("are listed for the folder the session rail opens them for, trailing separator and all", async () => {
    const { invoke } = scripted({ get_tenets: () => answers.get_tenets, get_project_bookmarks: () => [], get_project_dir: () => null });
    const view = render(<TenetsDialog invoke={invoke} project="/home/u/proj/" notify={() => undefined} onClose={() => undefined} />);
    await waitFor(() => expect(view.getAllByTestId("tenet-row")).toHaveLength(1));
    expect(view.getByTestId("tenet-row").textContent).toContain("回答用中文");
  });
});

describe("rating dialog", () => {
  it("saves only with a star, as a strategy from four stars", async () => {
    const onSave = vi.fn(async () => true);
    const onClose = vi.fn();
    const target = { reply: "回答", question: "问题", steps: [{ tool: "Read", durationMs: 5, success: true }], durationMs: 1500 };
    const view = render(<RatingDialog target={target} onSave={onSave} onClose={onClose} />);
    const save = view.getByTestId("rating-save") as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    expect(view.getByTestId("rating-summary").textContent).toBe("1 步 · 1.5s · 1/1 成功");
    fireEvent.click(view.container.querySelector("[data-star='2']") as Element);
    expect(save.textContent).toBe("保存点评");
    fireEvent.click(view.container.querySelector("[data-star='4']") as Element);
    expect(save.textContent).toBe("保存为策略");
    fireEvent.click(save);
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    // The reply's own tool calls go with it, not the live run's.
    expect(onSave).toHaveBeenCalledWith({ goal: "回答", rating: 4, comment: "", question: "问题", reply: "回答", steps: target.steps });
  });
});

describe("first-run set-up", () => {
  it("a missing native command shows the friendly text and the user can skip", async () => {
    const { invoke } = scripted({});
    const notices: string[] = [];
    const onDone = vi.fn();
    const view = render(<Onboarding invoke={invoke} mode="leader" notify={(t) => notices.push(t)} onDone={onDone} />);
    await waitFor(() => expect(view.getByTestId("onboarding-error").textContent).toContain("应用后端版本过旧"));
    fireEvent.click(view.getByTestId("onboarding-skip"));
    expect(notices).toEqual(["⚠ 尚未配置模型，Ctrl+K → 模型设置"]);
    expect(onDone).toHaveBeenCalled();
  });

  it("configures the chosen provider and remembers that it is done", async () => {
    const { calls, invoke } = scripted({
      get_supported_providers: () => [{ id: "openai", display_name: "OpenAI", default_model: "gpt-4o", base_url: "https://api.openai.com/v1" }],
      configure_llm: () => null,
    });
    const onDone = vi.fn();
    const view = render(<Onboarding invoke={invoke} mode="leader" notify={() => undefined} onDone={onDone} />);
    fireEvent.click(await found(view.container, "[data-provider=openai]"));
    fireEvent.click(view.getByTestId("onboarding-submit"));
    expect(view.getByTestId("onboarding-error").textContent).toBe("请输入 API Key");
    fireEvent.change(view.container.querySelector("[data-field=apiKey]") as Element, { target: { value: "sk-1" } });
    fireEvent.click(view.getByTestId("onboarding-submit"));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(calls.at(-1)).toEqual(["configure_llm", { apiKey: "sk-1", model: "gpt-4o", provider: "openai", baseUrl: "https://api.openai.com/v1", contextWindow: null }]);
    expect(window.localStorage.getItem("velkor_onboarding_done")).toBe("true");
    expect(window.localStorage.getItem("velkor_current_model_openai")).toBe("gpt-4o");
  });

  // A field emptied without an input event (as a driver's clear or an autofill does), then a re-render for
  // something else, then typing: what is sent is what the field shows, not the default put back under it.
  it("sends what the fields show, whatever re-renders the window between the edits", async () => {
    const { calls, invoke } = scripted({
      get_supported_providers: () => [{ id: "custom", name: "自定义", default_model: "custom-model" }],
      configure_llm: () => null,
    });
    const props = { invoke, mode: "leader", onDone: vi.fn() };
    const view = render(<Onboarding {...props} notify={() => undefined} />);
    fireEvent.click(await found(view.container, "[data-provider=custom]"));
    const field = (name: string) => view.container.querySelector(`[data-field=${name}]`) as HTMLInputElement;
    expect(field("model").value).toBe("custom-model");
    field("model").value = "";
    view.rerender(<Onboarding {...props} notify={() => undefined} />);
    const typed: Array<[string, string]> = [["model", "relay-model"], ["apiKey", "sk-9"], ["baseUrl", "http://127.0.0.1:9/v1"]];
    for (const [name, text] of typed) {
      fireEvent.input(field(name), { target: { value: field(name).value + text } });
    }
    view.rerender(<Onboarding {...props} notify={() => undefined} />);
    expect(field("model").value).toBe("relay-model");
    fireEvent.click(view.getByTestId("onboarding-submit"));
    await waitFor(() => expect(props.onDone).toHaveBeenCalled());
    expect(calls.at(-1)).toEqual([
      "configure_llm",
      { apiKey: "sk-9", model: "relay-model", provider: "custom", baseUrl: "http://127.0.0.1:9/v1", contextWindow: null },
    ]);
  });
});

describe("model selector", () => {
  const answers: Answers = {
    get_supported_providers: () => [{ id: "mock", name: "mock" }],
    get_current_config: () => ({ provider: "mock", model: "m1", configured_providers: ["mock"] }),
    list_models: () => [
      { id: "m1", provider: "mock", context_window: 8000 },
      { id: "m2", provider: "mock" },
    ],
    get_provider_context: () => ({ provider: "mock" }),
  };

  it("switches the mode's model and remembers it; a refusal says so and keeps the dialog", async () => {
    let refuse = true;
    const { calls, invoke } = scripted({
      ...answers,
      switch_model: () => (refuse ? new Error("IPC invoke switch_model failed: 401 unauthorized") : null),
    });
    const onSwitched = vi.fn();
    const view = render(<ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={onSwitched} />);
    const m1 = await found(view.container, "[data-model=m1]");
    fireEvent.click(m1);
    await waitFor(() => expect(view.getByTestId("model-error").textContent).toBe("模型切换失败：API Key 无效或被拒绝，请检查密钥是否正确"));
    refuse = false;
    fireEvent.click(m1);
    await waitFor(() => expect(onSwitched).toHaveBeenCalled());
    // The listed window is not handed over: it would be stored as the user's own and pinned against discovery.
    expect(calls.filter(([c]) => c === "switch_model").at(-1)?.[1]).toEqual({ model: "m1", provider: "mock", baseUrl: "", contextWindow: null, mode: "default" });
    expect(window.localStorage.getItem("velkor_current_model_mock")).toBe("m1");
  });

  it("lists first the models starred on the models page, and a switch there counts as the provider's recent use", async () => {
    // Starred the way the models page stars: per provider. The same id starred under another provider is
    // not this one's favourite.
    toggleFavourite("mock", "m2");
    toggleFavourite("other", "m1");
    const { invoke } = scripted({ ...answers, switch_model: () => null });
    const onSwitched = vi.fn();
    const view = render(<ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={onSwitched} />);
    await found(view.container, "[data-model=m1]");
    expect(Array.from(view.container.querySelectorAll("[data-model]"), (e) => e.getAttribute("data-model"))).toEqual(["m2", "m1"]);
    fireEvent.click(await found(view.container, "[data-model=m1]"));
    await waitFor(() => expect(onSwitched).toHaveBeenCalled());
    // The models page orders the provider's cards by the list it keeps of them.
    expect(recentModels("mock")).toEqual(["m1"]);
    expect(window.localStorage.getItem("velkor_current_model_mock")).toBe("m1");
  });

  it("shows the stored reasoning effort that goes with the requests, also one the model's list lacks", async () => {
    // [the model in use, its listed efforts, the stored effort, the options offered, the one shown as chosen]
    const cases: Array<[string, string[], string | null, string[] | null, string]> = [
      ["m1", ["low", "high"], "high", ["", "low", "high"], "high"],
      ["m1", ["low", "high"], null, ["", "low", "high"], ""],
      ["m1", ["low", "high"], "max", ["", "low", "high", "max"], "max"],
      ["m2", [], "max", ["", "max"], "max"],
      ["m2", [], null, null, ""],
    ];
    for (const [model, listed, stored, offered, chosen] of cases) {
      const { calls, invoke } = scripted({
        ...answers,
        list_models: () => [
          { id: "m1", provider: "mock", reasoning_efforts: listed },
          { id: "m2", provider: "mock", reasoning_efforts: model === "m2" ? listed : ["low"] },
        ],
        get_provider_context: () => ({ provider: "mock", model }),
        get_reasoning_effort: () => stored,
        set_reasoning_effort: () => (stored === null ? "reasoning_effort cleared for mock" : "reasoning_effort set"),
      });
      const view = render(<ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={() => undefined} />);
      await found(view.container, `[data-model=${model}]`);
      await waitFor(() => expect(calls.some(([c]) => c === "get_reasoning_effort")).toBe(true));
      if (offered === null) {
        await waitFor(() => expect(view.container.querySelector("[data-testid=model-dialog] .effort")).toBeNull());
      } else {
        const select = await found<HTMLSelectElement>(view.container, "[data-testid=model-dialog] .effort select");
        await waitFor(() => expect(select.value).toBe(chosen));
        expect(Array.from(select.options, (o) => o.value)).toEqual(offered);
        if (stored !== null && !listed.includes(stored)) {
          expect(select.selectedOptions[0]?.textContent).toBe(`${stored}（此模型未列出）`);
          // Cleared, nothing goes any more: the provider default shows, or no choice at all for a model
          // that lists none.
          fireEvent.change(select, { target: { value: "" } });
          await waitFor(() => expect(calls.filter(([c]) => c === "set_reasoning_effort").at(-1)?.[1]).toEqual({ provider: "mock", effort: null }));
          await waitFor(() => {
            const now = view.container.querySelector<HTMLSelectElement>("[data-testid=model-dialog] .effort select");
            if (listed.length === 0) expect(now).toBeNull();
            else expect(Array.from(now?.options ?? [], (o) => o.value)).toEqual(["", ...listed]);
            if (now) expect(now.value).toBe("");
          });
        }
      }
      cleanup();
    }
  });

  it("offers an effort only where the requests carry it: not for a provider whose requests send none", async () => {
    // [the segment, its type in the provider list (none: not listed), the model's protocol, offered]
    const cases: Array<[string, string | null, string | null, boolean]> = [
      ["deepseek", "deepseek", null, true],
      ["custom-relay", "custom", null, true],
      ["openai", "openai", null, false],
      ["minimax", "minimax", null, false],
      ["opencode-go", "opencode-go", "responses", false],
      ["local", "local", null, false],
      ["qwen", null, null, false],
      ["relay", null, null, true],
      ["openai", "openai", "anthropic", true],
    ];
    for (const [provider, type, transport, offered] of cases) {
      const { calls, invoke } = scripted({
        ...answers,
        get_supported_providers: () => (type === null ? [] : [{ id: provider, name: provider, provider_type: type }]),
        get_current_config: () => ({ provider, model: "m1", configured_providers: [provider] }),
        list_models: () => [{ id: "m1", provider, transport, reasoning_efforts: ["low", "high"] }],
        get_provider_context: () => ({ provider, model: "m1" }),
        get_reasoning_effort: () => "high",
      });
      const view = render(<ModelDialog invoke={invoke} mode="leader" cue={() => undefined} onClose={() => undefined} onSwitched={() => undefined} />);
      await waitFor(() => expect(calls.some(([c]) => c === "get_reasoning_effort")).toBe(true));
      await waitFor(() => expect(calls.some(([c]) => c === "list_models")).toBe(true));
      if (type !== null) await found(view.container, "[data-model=m1]");
      if (offered) {
        const select = await found<HTMLSelectElement>(view.container, "[data-testid=model-dialog] .effort select");
        await waitFor(() => expect(select.value).toBe("high"));
        expect(Array.from(select.options, (o) => o.value)).toEqual(["", "low", "high"]);
      } else {
        // Settled: the list is shown (or answered) and still no choice.
        await act(async () => {
          await Promise.resolve();
        });
        expect(view.container.querySelector("[data-testid=model-dialog] .effort"), `${provider} ${type} ${transport}`).toBeNull();
      }
      cleanup();
    }
  });
});

describe("composer slash commands", () => {
  function composer(answers: Answers, onSlash = vi.fn()) {
    const { calls, invoke } = scripted(answers);
    window.__VELKOR__ = { invoke: (c, a) => (invoke as (c: string, a?: unknown) => Promise<unknown>)(c, a), listen: async () => () => undefined };
    const store = new ConversationStore();
    const controller = new ConversationController(store, invoke, () => undefined);
    const view = render(
      <Composer
        state={initialState()}
        controller={controller}
        notify={() => undefined}
        cue={() => undefined}
        onSlash={onSlash}
        onOpenDialog={() => undefined}
        onOpenModels={() => undefined}
        modelRefresh={0}
        switchMode={async () => true}
        openPage={() => undefined}
      />,
    );
    const box = view.getByTestId("composer-input") as HTMLTextAreaElement;
    return { calls, view, box, onSlash };
  }

  it('"/sk" and Enter open the skill picker, not a page, and clear the box; choosing adds a reference', async () => {
    const { view, box, onSlash, calls } = composer({ skill_list: () => [{ name: "pdf", display_name: "PDF 工具" }] });
    fireEvent.change(box, { target: { value: "/sk" } });
    expect(view.getByTestId("slash-menu").textContent).toContain("/skills");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(box.value).toBe("");
    expect(onSlash).not.toHaveBeenCalled();
    await found(view.container, "[data-item=pdf]");
    expect(calls.map(([c]) => c)).toContain("skill_list");
    fireEvent.keyDown(box, { key: "Enter" });
    expect(view.getByTestId("reference-chip").textContent).toBe("PDF 工具");
    expect(view.queryByTestId("reference-picker")).toBeNull();
  });

  it("a page command goes to the shell; Escape closes the menu; a failing listing shows its error", async () => {
    const { view, box, onSlash } = composer({});
    fireEvent.change(box, { target: { value: "/mo" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(onSlash).toHaveBeenCalledWith("/models");
    fireEvent.change(box, { target: { value: "/" } });
    fireEvent.keyDown(box, { key: "ArrowDown" });
    fireEvent.keyDown(box, { key: "Escape" });
    expect(view.queryByTestId("slash-menu")).toBeNull();
    fireEvent.change(box, { target: { value: "/kn" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(view.getByTestId("reference-picker").textContent).toContain("应用后端版本过旧"));
  });
});

describe("refined conversation", () => {
  it("folds the twelve compacted messages behind an archive bar above the card, and opens them on a click", () => {
    const messages: Message[] = Array.from({ length: 12 }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 ? "assistant" : "user",
      content: `第 ${i} 条`,
      timestamp: i,
      runtime: "done",
    }));
    messages.push({ id: "r", role: "refine", content: "摘要", timestamp: 99, refineStatus: "completed", messageCount: 12, sessionId: "0123456789" });
    messages.push({ id: "after", role: "user", content: "新问题", timestamp: 100 });
    const view = render(<MessageList messages={messages} stage="idle" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    expect(view.getByTestId("archive-bar").textContent).toBe("已归档 12 条");
    expect(view.getByTestId("msg-refine").textContent).toContain("12 条 → 1 条 · 91.7% · #01234567");
    expect(view.getAllByTestId("msg-user").map((e) => e.textContent)).toEqual([expect.stringContaining("新问题")]);
    fireEvent.click(view.getByTestId("archive-bar"));
    expect(view.getAllByTestId("msg-user")).toHaveLength(7);
  });

  it("leaves a stretch open while its refine still streams", () => {
    const messages: Message[] = [
      { id: "a", role: "user", content: "x", timestamp: 1 },
      { id: "r", role: "refine", content: "", timestamp: 2, refineStatus: "streaming", runtime: "live" },
    ];
    const view = render(<MessageList messages={messages} stage="running" timeline={[]} streamingId={null} onRetry={() => undefined} />);
    expect(view.queryByTestId("archive-bar")).toBeNull();
    expect(view.getAllByTestId("msg-user")).toHaveLength(1);
  });
});

describe("the status strip", () => {
  it("says how the last run ended: done, interrupted or failed", () => {
    const ended = (endedBy: "interrupt" | "error" | null) => {
      const view = render(<ThinkingIndicator state={{ ...initialState(), stage: "finalizing", completed: true, endedBy }} />);
      const text = view.getByTestId("thinking-indicator").querySelector(".text")?.textContent;
      cleanup();
      return text;
    };
    expect(ended(null)).toBe("回复完成，点击回顾过程");
    expect(ended("interrupt")).toBe("已中断，点击回顾过程");
    expect(ended("error")).toBe("回复未完成，点击回顾过程");
  });

  it("while paused says so instead of the last chunk that streamed", () => {
    const running = { ...initialState(), stage: "running" as const, phase: "understanding" as const, timeline: [{ kind: "text" as const, id: "t", text: "暂停时到达的一句" }] };
    const view = render(<ThinkingIndicator state={{ ...running, pause: { actionId: "p" } }} />);
    expect(view.getByTestId("thinking-indicator").textContent).toContain("已暂停");
    expect(view.getByTestId("thinking-indicator").textContent).not.toContain("暂停时到达的一句");
    cleanup();
    expect(render(<ThinkingIndicator state={running} />).getByTestId("thinking-indicator").textContent).toContain("暂停时到达的一句");
  });
});
