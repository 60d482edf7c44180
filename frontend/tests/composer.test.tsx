// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Composer } from "../src/components/Composer";
import ToolsPage from "../src/pages/ToolsPage";
import { ToolDock } from "../src/components/ToolDock";
import { menuTarget } from "../src/components/ContextMenu";
import { AppendQueue } from "../src/components/composer/DockChips";
import { agentStatuses, shownAgents } from "../src/components/composer/ExternalAgentsBar";
import {
  MAX_DROPPED_BYTES,
  carriesFiles,
  dataUrlPayload,
  intakeOf,
  joinVoiceText,
  meterLevel,
  meterLimit,
  modeChipLabel,
  pastedImageName,
  queueBadge,
  typedBesidePartial,
} from "../src/components/composer/rules";
import { ACTIVATING_BOUND_MS, MESSAGE_MS, SEND_WAIT_MS, VoiceInput, type VoiceView } from "../src/components/composer/voice";
import { VoiceButton } from "../src/components/composer/VoiceButton";
import { announceOpening, useDismiss, useOpenings } from "../src/components/composer/dismiss";
import { LanguageContext, setPageLanguage, translate, type Language } from "../src/lib/i18n";
import type { Invoke } from "../src/bridge";
import { ConversationController } from "../src/conversation/controller";
import { initialState } from "../src/conversation/reducer";
import { ConversationStore } from "../src/conversation/store";
import type { ConversationState, Mode } from "../src/conversation/types";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
  vi.useRealTimers();
});

type Answers = Record<string, (args: Record<string, unknown>) => unknown>;

// The window shell as the page sees it: a refusal is the native side's own text (the bridge adds the
// "IPC invoke … failed:" lead itself).
function asShell(side: { invoke: Invoke; listen: never }) {
  window.__VELKOR__ = {
    invoke: (c, a) =>
      (side.invoke as (c: string, a?: unknown) => Promise<unknown>)(c, a).catch((e: Error) => {
        throw e.message.replace(/^IPC invoke \S+ failed: /, "");
      }),
    listen: side.listen,
  };
}

// A native side that answers from a table and records every call; events are sent with `emit`.
function nativeSide(answers: Answers) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const handlers = new Map<string, Array<(p: unknown) => void>>();
  const invoke = (async (command: string, args: Record<string, unknown> = {}) => {
    calls.push([command, args]);
    const answer = answers[command];
    if (!answer) throw new Error(`IPC invoke ${command} failed: Command ${command} not found`);
    const value = await answer(args);
    if (value instanceof Error) throw value;
    return value;
  }) as unknown as Invoke;
  const listen = (async (event: string, handler: (p: unknown) => void) => {
    handlers.set(event, [...(handlers.get(event) ?? []), handler]);
    return () => handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
  }) as never;
  const emit = (event: string, payload: unknown) => (handlers.get(event) ?? []).forEach((h) => h(payload));
  const named = (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a);
  return { calls, invoke, listen, emit, named, handlers };
}

describe("composer rules", () => {
  it.each([
    ["", "你好", "你好"],
    ["hello", "world", "hello world"],
    ["第一句。", "第二句", "第一句。第二句"],
    ["逗号，", "接着", "逗号，接着"],
    ["ends with space ", "x", "ends with space x"],
    ["Really?", "yes", "Really?yes"],
    ["word", "   ", "word"],
    ["line\n", "next", "line\nnext"],
  ])("voice text %j + %j gives %j", (box, recognised, joined) => expect(joinVoiceText(box, recognised)).toBe(joined));

  // The box shows the typed text, then the partial recognised text; an edit changes the typed text only.
  it.each([
    ["typed at the start", "打开", "打开 设置", "请打开 设置", "请打开"],
    ["typed inside the typed text", "hello", "hello wor", "helXlo wor", "helXlo"],
    ["deleted from the typed text", "hello", "hello wor", "hell wor", "hell"],
    ["typed after the partial", "hello", "hello wor", "hello worx", "hellox"],
    ["typed inside the partial", "hello", "hello wor", "hello wXor", "helloX"],
    ["deleted from the partial", "hello", "hello wor", "hello wo", "hello"],
    ["all replaced", "hello", "hello wor", "new", "new"],
    ["nothing typed before", "", "设置", "请设置", "请"],
    ["no partial shown", "abc", "abc", "abcd", "abcd"],
  ])("an edit %s: box %j showing %j becomes %j, typed %j", (_what, typed, shown, value, kept) =>
    expect(typedBesidePartial(typed, shown, value)).toBe(kept),
  );

  it.each([
    ["image/png", "pasted-1700000000000.png"],
    ["image/jpeg", "pasted-1700000000000.jpg"],
    ["image/svg+xml", "pasted-1700000000000.svg"],
    ["", "pasted-1700000000000.png"],
  ])("a pasted %j without a name is called %j", (mime, name) => expect(pastedImageName(mime, 1_700_000_000_000)).toBe(name));

  it.each([
    [{ name: "report.pdf", type: "application/pdf", size: 10 }, "file"],
    [{ name: "shot.PNG", type: "", size: 10 }, "image"],
    [{ name: "blob", type: "image/webp", size: 10 }, "image"],
    [{ name: "big.zip", type: "", size: MAX_DROPPED_BYTES }, "file"],
    [{ name: "bigger.zip", type: "", size: MAX_DROPPED_BYTES + 1 }, "too-large"],
    [{ name: "huge.png", type: "image/png", size: MAX_DROPPED_BYTES + 1 }, "too-large"],
  ])("%j is taken as %j", (file, kind) => expect(intakeOf(file)).toBe(kind));

  it("chips and badges", () => {
    expect([0.5, 0.61, 0.81].map((share) => meterLevel(share * 1000, 1000))).toEqual(["green", "amber", "red"]);
    expect(meterLevel(500, 0)).toBe("green");
    // The capacity is never unknown: without a native limit it is the agent's default window.
    expect([64000, 0, -1, null, undefined, Number.NaN, "64000"].map(meterLimit)).toEqual([
      { limit: 64000, known: true },
      ...Array(6).fill({ limit: 128000, known: false }),
    ]);
    expect([1, 99, 100, 5000].map(queueBadge)).toEqual(["1", "99", "99+", "99+"]);
    expect(modeChipLabel("leader", "x")).toBe("LEADER");
    expect(modeChipLabel("custom", " 写作助手 pro ")).toBe("写作助手 PRO");
    expect(modeChipLabel("custom", null)).toBe("CUSTOM");
    expect(dataUrlPayload("data:application/pdf;base64,JVBERg==")).toBe("JVBERg==");
    expect(carriesFiles(["text/plain"])).toBe(false);
    expect(carriesFiles(["text/uri-list", "Files"])).toBe(true);
  });

  it("the external agents' bar shows busy agents and pinned ones, never hidden ones", () => {
    const all = agentStatuses([
      { agent: "a", state: "in_progress", task_id: "t1", hidden: false },
      { agent: "b", state: "idle", hidden: false },
      { agent: "c", state: "done", hidden: true },
      { agent: "d", state: "idle" },
      "junk",
      { state: "done" },
    ]);
    expect(all.map((a) => a.agent)).toEqual(["a", "b", "c", "d"]);
    expect(shownAgents(all, new Set(["d"])).map((a) => a.agent)).toEqual(["a", "d"]);
  });
});

describe("the context menu's target", () => {
  function tree(html: string): HTMLElement {
    document.body.innerHTML = `<div class="message-list">${html}</div>`;
    return document.body;
  }
  it.each([
    [`<div class="msg"><a class="file-path" data-path="/tmp/a b.txt"><span id="t">a b.txt</span></a></div>`, "", { kind: "path", path: "/tmp/a b.txt" }],
    [`<div class="msg"><p id="t">一段话</p></div>`, "", { kind: "text", text: "一段话", selected: false }],
    [`<div class="msg"><p id="t">一段话</p></div>`, "段", { kind: "text", text: "段", selected: true }],
    [`<textarea id="t">typed</textarea>`, "typed", null],
    [`<div id="t"></div>`, "", null],
  ])("%s with selection %j", (html, selection, expected) => {
    const root = tree(html);
    expect(menuTarget(root.querySelector("#t"), selection)).toEqual(expected);
  });
});

describe("voice input", () => {
  function voice(answers: Answers) {
    const side = nativeSide({
      stt_status: () => ({ available: true, reason: null, phase: "idle", model_dir: "/m", version: null, engine: "x", cloud_configured: false }),
      get_capabilities: () => ({ stt: "" }),
      set_capability: () => null,
      stt_start: () => null,
      stt_stop: () => null,
      stt_cancel: () => null,
      ...answers,
    });
    let box = "";
    const views: VoiceView[] = [];
    const input = new VoiceInput({
      invoke: side.invoke,
      listen: side.listen,
      onFinal: (text) => (box = joinVoiceText(box, text)),
      onChange: (v) => views.push(v),
    });
    return { side, input, views, box: () => box, setBox: (b: string) => (box = b), state: () => input.current.state };
  }

  it("listens, shows the partial text, and joins the final text after a word", async () => {
    const v = voice({});
    await v.input.start();
    expect(v.input.current.shown).toBe(true);
    expect(v.side.named("set_capability")).toEqual([{ key: "stt", value: "sherpa-onnx-local" }]);
    v.setBox("hello");
    await v.input.toggle();
    expect(v.state()).toBe("activating");
    v.side.emit("stt:ready", null);
    expect(v.state()).toBe("listening");
    v.side.emit("stt:partial", { text: "wor" });
    expect(v.input.current.partial).toBe("wor");
    await v.input.toggle();
    expect(v.state()).toBe("finishing");
    expect(v.side.named("stt_stop")).toHaveLength(1);
    v.side.emit("stt:final", { text: " world ", start_ms: 0, end_ms: 1 });
    expect(v.state()).toBe("idle");
    expect(v.box()).toBe("hello world");
    expect(v.input.current.partial).toBe("");
  });

  it("an engine still busy is cancelled once and started again", async () => {
    vi.useFakeTimers();
    let starts = 0;
    const v = voice({ stt_start: () => (++starts === 1 ? new Error("IPC invoke stt_start failed: stt_busy") : null) });
    await v.input.start();
    const clicked = v.input.toggle();
    await vi.advanceTimersByTimeAsync(400);
    await clicked;
    expect(v.side.calls.map(([c]) => c).filter((c) => c.startsWith("stt_") && c !== "stt_status")).toEqual(["stt_start", "stt_cancel", "stt_start"]);
    expect(v.state()).toBe("activating");
  });

  it("the end of the session a busy start cancelled does not end the start: its last words join the box", async () => {
    vi.useFakeTimers();
    let starts = 0;
    const v = voice({ stt_start: () => (++starts === 1 ? new Error("IPC invoke stt_start failed: stt_busy: session is decoding") : null) });
    await v.input.start();
    v.setBox("hello");
    const clicked = v.input.toggle();
    await vi.advanceTimersByTimeAsync(100);
    // The earlier session, still recognising its last words when the click came, ends now.
    v.side.emit("stt:final", { text: "你好", start_ms: 0, end_ms: 1 });
    v.side.emit("stt:partial", { text: "" });
    v.side.emit("stt:done", { reason: "stop" });
    expect(v.state()).toBe("activating");
    await vi.advanceTimersByTimeAsync(300);
    await clicked;
    expect(v.side.named("stt_start")).toHaveLength(2);
    v.side.emit("stt:ready", null);
    expect(v.state()).toBe("listening");
    expect(v.box()).toBe("hello 你好");
  });

  it.each([
    ["a start that fails", { stt_start: () => new Error("IPC invoke stt_start failed: no device") }, null, "no device"],
    ["an error event", {}, "error", "麦克风断开"],
    ["an engine that never gets ready", {}, "bound", "语音识别失败"],
  ])("%s returns to idle with the microphone closed and says why for four seconds", async (_name, answers, how, message) => {
    vi.useFakeTimers();
    const v = voice(answers as Answers);
    await v.input.start();
    await v.input.toggle();
    if (how === "error") v.side.emit("stt:error", { message: "麦克风断开", recoverable: false });
    if (how === "bound") await vi.advanceTimersByTimeAsync(ACTIVATING_BOUND_MS);
    expect(v.state()).toBe("idle");
    expect(v.input.current.message).toContain(message);
    expect(v.side.named("stt_cancel").length).toBeGreaterThanOrEqual(1);
    await vi.advanceTimersByTimeAsync(MESSAGE_MS);
    expect(v.input.current.message).toBe("");
  });

  it("a send while listening waits for the last words, at most three seconds", async () => {
    vi.useFakeTimers();
    const v = voice({});
    await v.input.start();
    await v.input.toggle();
    v.side.emit("stt:ready", null);
    let finished = false;
    const first = v.input.finishForSend().then(() => (finished = true));
    await vi.advanceTimersByTimeAsync(10);
    expect(finished).toBe(false);
    v.side.emit("stt:final", { text: "最后一句", start_ms: 0, end_ms: 1 });
    await first;
    expect(v.box()).toBe("最后一句");
    // No final text ever comes: the send goes on after the bound.
    await v.input.toggle();
    v.side.emit("stt:ready", null);
    finished = false;
    const second = v.input.finishForSend().then(() => (finished = true));
    await vi.advanceTimersByTimeAsync(SEND_WAIT_MS - 1);
    expect(finished).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await second;
    expect(finished).toBe(true);
  });

  it("leaving the page while listening cancels recognition", async () => {
    const v = voice({});
    await v.input.start();
    await v.input.toggle();
    v.side.emit("stt:ready", null);
    v.input.dispose();
    expect(v.side.named("stt_cancel")).toHaveLength(1);
    expect(v.side.handlers.get("stt:final")).toEqual([]);
  });

  it("a page unloaded while listening cancels recognition once, where no component clean-up runs", async () => {
    const v = voice({});
    await v.input.start();
    await v.input.toggle();
    v.side.emit("stt:ready", null);
    window.dispatchEvent(new Event("pagehide"));
    expect(v.side.named("stt_cancel")).toHaveLength(1);
    expect(v.state()).toBe("idle");
    v.input.dispose();
    window.dispatchEvent(new Event("pagehide"));
    expect(v.side.named("stt_cancel")).toHaveLength(1);
  });

  it("without its model the control offers the download and shows its progress", async () => {
    const v = voice({
      stt_status: () => ({ available: false, reason: "model_missing: /m", phase: "idle", model_dir: null, version: null, engine: "x", cloud_configured: false }),
      stt_download_model: () => null,
    });
    await v.input.start();
    expect(v.input.current).toMatchObject({ shown: true, available: false, needs: { offerDownload: true } });
    await v.input.toggle();
    expect(v.side.named("stt_download_model")).toHaveLength(1);
    expect(v.side.named("stt_start")).toHaveLength(0);
    v.side.emit("stt:download", { kind: "progress", downloaded: 50, total: 200, index: 1, count: 3 });
    expect(v.input.current.download).toBe("25%（1/3）");
    v.side.emit("stt:download", { kind: "progress", downloaded: 3 * 1048576, total: 0, index: 2, count: 3 });
    expect(v.input.current.download).toBe("已下载 3.0 MB（2/3）");
  });
});

describe("the voice control on a machine lacking a part", () => {
  const folder = "/home/u/.local/share/velkor/models/stt";
  const status = (reason: string | null, missing: string[]) => () => ({
    available: reason === null,
    reason,
    phase: "idle",
    model_dir: reason === null ? folder : null,
    version: null,
    engine: "local",
    cloud_configured: false,
    missing,
  });
  const modelsOnly = `model_missing: model.int8.onnx not found in ${folder}`;
  afterEach(() => setPageLanguage("zh"));

  // What the native status says is missing → the control's state, its title in each language, and what
  // a click does (the download only where it makes voice work; otherwise the title said again as a notice).
  it.each([
    ["everything there", status(null, []), "idle", "语音输入", "Voice input", "stt_start"],
    [
      "models present, no microphone",
      status("no_microphone", ["microphone"]),
      "unavailable",
      "语音输入暂不可用，缺少：麦克风（连接后即可使用）",
      "Speech input is not available: missing a microphone (connect one)",
      "notice",
    ],
    [
      "no microphone, no library, no models",
      status("no_microphone", ["microphone", "library", "models"]),
      "unavailable",
      "语音输入暂不可用，缺少：麦克风（连接后即可使用）、离线语音库 libsherpa-onnx-c-api.so（放在程序旁或语音模型目录中）、语音模型",
      "Speech input is not available: missing a microphone (connect one), the offline speech library libsherpa-onnx-c-api.so (put it beside the program or in the speech model folder), the speech model",
      "notice",
    ],
    [
      "a microphone, but neither library nor models",
      status("library_missing: libsherpa-onnx-c-api.so", ["library", "models"]),
      "unavailable",
      "语音输入暂不可用，缺少：离线语音库 libsherpa-onnx-c-api.so（放在程序旁或语音模型目录中）、语音模型",
      "Speech input is not available: missing the offline speech library libsherpa-onnx-c-api.so (put it beside the program or in the speech model folder), the speech model",
      "notice",
    ],
    [
      "only the models",
      status(modelsOnly, ["models"]),
      "needs-model",
      `下载语音模型后可用 · 下载到：${folder}`,
      `Available after downloading the speech model · Downloads into: ${folder}`,
      "stt_download_model",
    ],
    [
      "a status that cannot be read",
      () => new Error("IPC invoke stt_status failed: engine gone"),
      "unavailable",
      "无法读取语音输入的状态：engine gone",
      "The state of speech input could not be read: engine gone",
      "notice",
    ],
  ])("%s", async (_name, stt_status, state, zh, en, click) => {
    for (const [language, title] of [["zh", zh], ["en", en]] as Array<[Language, string]>) {
      cleanup();
      setPageLanguage(language);
      const side = nativeSide({
        stt_status,
        get_capabilities: () => ({ stt: "x" }),
        stt_start: () => null,
        stt_cancel: () => null,
        stt_download_model: () => null,
      });
      let view: VoiceView | null = null;
      const input = new VoiceInput({ invoke: side.invoke, listen: side.listen, onFinal: () => undefined, onChange: (v) => (view = v) });
      await input.start();
      const t = (k: string, ...a: Array<string | number>) => translate(language, k, ...a);
      const draw = () => (
        <LanguageContext.Provider value={t}>
          <VoiceButton view={view as unknown as VoiceView} onClick={() => void input.toggle()} />
        </LanguageContext.Provider>
      );
      const page = render(draw());
      const button = page.getByTestId("voice-button");
      expect([button.getAttribute("data-state"), button.getAttribute("title")]).toEqual([state, title]);
      await act(async () => {
        fireEvent.click(button);
        await Promise.resolve();
      });
      page.rerender(draw());
      const acted = side.calls.map(([c]) => c).filter((c) => c === "stt_start" || c === "stt_download_model");
      expect(acted).toEqual(click === "notice" ? [] : [click]);
      if (click === "notice") expect(page.getByTestId("voice-message").textContent).toBe(title);
      input.dispose();
    }
  });

  it("a failed download says so in the window's language", async () => {
    const side = nativeSide({ stt_status: status(modelsOnly, ["models"]), stt_download_model: () => null });
    const input = new VoiceInput({ invoke: side.invoke, listen: side.listen, onFinal: () => undefined, onChange: () => undefined });
    await input.start();
    await input.toggle();
    side.emit("stt:download", { kind: "error", message: "HTTP 404 for model.int8.onnx" });
    expect(input.current.message).toBe("语音模型下载失败：HTTP 404 for model.int8.onnx");
    expect(input.current.download).toBe("");
    input.dispose();
  });
});

describe("the composer takes files, modes and appends", () => {
  const PDF = "%PDF-1.4 tiny";
  let notices: Array<[string, string]>;
  beforeEach(() => {
    notices = [];
  });

  function composer(answers: Answers, state: Partial<ConversationState> = {}, switchMode = vi.fn(async (_m: Mode) => true)) {
    const side = nativeSide({
      stt_status: () => ({ available: false, reason: "no_microphone", phase: "idle", model_dir: null, version: null, engine: "", cloud_configured: false }),
      get_execution_state: () => ({ stage: "idle" }),
      is_llm_configured: () => true,
      send_message_cmd: () => ({ success: true }),
      get_context_limit: () => 128000,
      list_agent_statuses: () => [],
      get_effective_model: () => "m1",
      ...answers,
    });
    asShell(side);
    const store = new ConversationStore();
    const controller = new ConversationController(store, side.invoke, () => undefined);
    const view = render(
      <Composer
        state={{ ...initialState(), ...state }}
        controller={controller}
        notify={(text, level) => notices.push([text, level])}
        cue={() => undefined}
        onSlash={() => undefined}
        onOpenDialog={() => undefined}
        onOpenModels={() => undefined}
        modelRefresh={0}
        switchMode={switchMode}
        openPage={() => undefined}
      />,
    );
    const box = view.getByTestId("composer-input") as HTMLTextAreaElement;
    return { side, view, box, switchMode };
  }

  function drop(files: File[]) {
    const event = new Event("drop", { bubbles: true, cancelable: true });
    Object.defineProperty(event, "dataTransfer", { value: { files, types: ["Files"] } });
    act(() => void window.dispatchEvent(event));
  }

  const switches = (automation: boolean) => JSON.stringify({ file_access: true, web_search: true, system_automation: automation });

  it("the empty box's four hints take turns every 30 s, each fading out for 500 ms, while the window is in front", async () => {
    vi.useFakeTimers();
    const focused = vi.spyOn(document, "hasFocus").mockReturnValue(true);
    const { box } = composer({ get_tool_permissions: () => switches(true) });
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    const hints = ["input.hint.shortcuts", "input.hint.commandsQueue", "input.hint.modes", "input.hint.desktop", "input.hint.shortcuts"];
    for (const [i, key] of hints.entries()) {
      expect([box.getAttribute("data-hint"), box.placeholder]).toEqual([key, translate("zh", key)]);
      expect(box.placeholder).not.toBe(key);
      if (i === hints.length - 1) break;
      // 30 s after the last change it fades; 500 ms later the next one shows.
      await act(async () => void (await vi.advanceTimersByTimeAsync(i === 0 ? 30_000 : 29_500)));
      expect([box.getAttribute("data-hint"), box.getAttribute("data-hint-fading")]).toEqual([key, "true"]);
      await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
      expect(box.getAttribute("data-hint-fading")).toBeNull();
    }
    // Behind other windows the hint stays and no timer is kept; in front again it turns again.
    focused.mockReturnValue(false);
    act(() => void window.dispatchEvent(new Event("blur")));
    expect(vi.getTimerCount()).toBe(0);
    await act(async () => void (await vi.advanceTimersByTimeAsync(90_000)));
    expect(box.getAttribute("data-hint")).toBe("input.hint.shortcuts");
    focused.mockReturnValue(true);
    act(() => void window.dispatchEvent(new Event("focus")));
    await act(async () => void (await vi.advanceTimersByTimeAsync(30_500)));
    expect(box.getAttribute("data-hint")).toBe("input.hint.commandsQueue");
    focused.mockRestore();
  });

  it("a workflow conversation without the automation switch takes no text and says where to turn it on, also when it was turned off later", async () => {
    let automation = false;
    const { side, view, box } = composer({ get_tool_permissions: () => switches(automation) }, { mode: "workflow" });
    const locked = "WORKFLOW 需要打开全部安全权限，请点击右上角控制面板 → 权限与安全 → 勾选全部权限";
    await waitFor(() => expect(box.placeholder).toBe(locked));
    expect(box.disabled).toBe(true);
    expect((view.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(true);
    // The security page turns the switches on and says so: the box opens at once.
    act(() => void window.dispatchEvent(new CustomEvent("velkor:tool-permissions-changed", { detail: { file_access: true, web_search: true, system_automation: true } })));
    expect(box.placeholder).toBe("描述你需要的工作流...");
    expect(box.disabled).toBe(false);
    fireEvent.change(box, { target: { value: "每天汇总邮件" } });
    expect((view.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(false);
    // Turned off elsewhere (the phone, another window): read again when the window gets the focus.
    const reads = side.named("get_tool_permissions").length;
    act(() => void window.dispatchEvent(new Event("focus")));
    await waitFor(() => expect(side.named("get_tool_permissions").length).toBe(reads + 1));
    await waitFor(() => expect(box.disabled).toBe(true));
    expect((view.getByTestId("send-button") as HTMLButtonElement).disabled).toBe(true);
    // And when the page shows again.
    automation = true;
    act(() => void document.dispatchEvent(new Event("visibilitychange")));
    await waitFor(() => expect(box.disabled).toBe(false));
    // Leader mode never locks the box.
    cleanup();
    automation = false;
    const leader = composer({ get_tool_permissions: () => switches(automation) });
    await waitFor(() => expect(leader.side.named("get_tool_permissions").length).toBe(1));
    expect(leader.box.disabled).toBe(false);
    expect(leader.box.getAttribute("data-hint")).toBe("input.hint.shortcuts");
  });

  it("the external agents' bar is revealed by hovering while no agent is shown, lingers 10 s, fades 600 ms, and names each state in words", async () => {
    vi.useFakeTimers();
    let statuses: unknown[] = [];
    const { view } = composer({ list_agent_statuses: () => statuses });
    await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
    const bar = view.getByTestId("ext-agents-bar");
    const reveal = () => bar.getAttribute("data-reveal");
    expect(reveal()).toBe("hidden");
    fireEvent.mouseEnter(bar);
    expect(reveal()).toBe("shown");
    expect(view.getByTitle(translate("zh", "extAgents.openPage"))).toBeTruthy();
    fireEvent.mouseLeave(bar);
    await act(async () => void (await vi.advanceTimersByTimeAsync(9_999)));
    expect(reveal()).toBe("shown");
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(reveal()).toBe("fading");
    // Back under the pointer while it fades, it stays.
    fireEvent.mouseEnter(bar);
    fireEvent.mouseLeave(bar);
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_599)));
    expect(reveal()).toBe("fading");
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(reveal()).toBe("hidden");

    // An agent at work keeps the bar shown; its tooltip says the state in words, with the task id when there is one.
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ agent: "coder", state: "in_progress", task_id: "t-7" }, "coder · 进行中 · t-7"],
      [{ agent: "coder", state: "ready" }, "coder · 待验收"],
      [{ agent: "coder", state: "blocked", task_id: "t-8" }, "coder · 受阻 · t-8"],
      [{ agent: "coder", state: "uninitialized" }, "coder · 未初始化"],
      [{ agent: "coder", state: "paused_by_peer" }, "coder · paused_by_peer"],
    ];
    for (const [status, tooltip] of cases) {
      statuses = [{ hidden: false, ...status }];
      act(() => void window.dispatchEvent(new CustomEvent("velkor:ext-agent-pinned", { detail: { agent: "coder" } })));
      await act(async () => void (await vi.advanceTimersByTimeAsync(0)));
      expect([reveal(), view.container.querySelector(".ext-agent")?.getAttribute("title")]).toEqual(["shown", tooltip]);
    }
  });

  it("the external agents' bar shows each agent's icon from the registry: its picture, or the glyph", async () => {
    const picture = "data:image/png;base64,iVBORw0KGgo=";
    const { view, side } = composer({
      list_agent_statuses: () => [
        { agent: "coder", state: "in_progress", hidden: false },
        { agent: "writer", state: "done", hidden: false },
      ],
      list_external_agents: () => [
        { key: "coder", display_name: "Coder", icon: "/home/u/.config/velkor/icons/coder.png", open: "", process: "" },
        { key: "writer", display_name: "Writer", icon: "bot", open: "", process: "" },
      ],
      extract_agent_icon: () => picture,
    });
    await waitFor(() => expect(view.container.querySelector('.ext-agent[data-agent="coder"] img')?.getAttribute("src")).toBe(picture));
    expect(view.container.querySelector('.ext-agent[data-agent="writer"] [data-icon="bot"]')).toBeTruthy();
    expect(view.container.querySelector('.ext-agent[data-agent="writer"] img')).toBeNull();
    expect(side.named("extract_agent_icon")).toEqual([{ path: "/home/u/.config/velkor/icons/coder.png" }]);
    expect(side.named("list_external_agents")).toHaveLength(1);
  });

  it("tells the native side the relation names and moves the bookmarks an earlier version kept in the page", async () => {
    window.localStorage.setItem("velkor_rel_assistant", "小维");
    window.localStorage.setItem("velkor_rel_user_label", "老板");
    window.localStorage.setItem("velkor_project_bookmarks", JSON.stringify([{ name: "报表", path: "/w/report/" }, { path: "/w/known" }]));
    window.localStorage.setItem("velkor_projects", JSON.stringify(["/w/notes", "  "]));
    try {
      const { side } = composer({
        set_relation: () => null,
        get_project_bookmarks: () => [{ name: "已有", path: "/w/known", archived: false }, { name: "旧", path: "/w/old", archived: true }],
        set_project_bookmarks: (a) => a.bookmarks,
      });
      await waitFor(() => expect(side.named("set_project_bookmarks")).toHaveLength(1));
      expect(side.named("set_relation")).toEqual([{ relation: { assistantName: "小维", userLabel: "老板" } }]);
      expect(side.named("set_project_bookmarks")[0]).toEqual({
        bookmarks: [
          { name: "已有", path: "/w/known" },
          { name: "旧", path: "/w/old", archived: true },
          { name: "报表", path: "/w/report/" },
          { name: "notes", path: "/w/notes" },
        ],
      });
      await waitFor(() => expect(window.localStorage.getItem("velkor_projects")).toBeNull());
      expect(window.localStorage.getItem("velkor_project_bookmarks")).toBeNull();
    } finally {
      window.localStorage.clear();
    }
  });

  it("keeps the page's old bookmarks when the native side did not take them", async () => {
    window.localStorage.setItem("velkor_projects", JSON.stringify(["/w/notes"]));
    try {
      const { side } = composer({ get_project_bookmarks: () => [], set_project_bookmarks: () => new Error("disk full") });
      await waitFor(() => expect(side.named("set_project_bookmarks")).toHaveLength(1));
      await act(async () => undefined);
      expect(window.localStorage.getItem("velkor_projects")).toBe(JSON.stringify(["/w/notes"]));
    } finally {
      window.localStorage.clear();
    }
  });

  // What WebKitGTK hands the page from another program: a drag of a file manager's files as their
  // addresses alone, a copied picture or copied files as a paste with nothing in it.
  it.each([
    ["a drop of addresses", "drop"],
    ["a drop as WebKitGTK hands it over, its addresses in links", "drop-html"],
    ["a copy of files, read off the clipboard", "paste"],
  ])("files another program hands over (%s) are stored as dropped files and attached", async (_name, how) => {
    const { side, view } = composer({
      read_file_base64: (a) => (a.path === "/home/u/报告.pdf" ? btoa(PDF) : new Error("not here")),
      save_dropped_file: (a) => ({ path: `/drop/${String(a.fileName)}`, name: String(a.fileName) }),
      clipboard_read_files: () => ["/home/u/报告.pdf"],
      clipboard_read_image: () => null,
    });
    if (how.startsWith("drop")) {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      const uris = "# from the file manager\r\nfile:///home/u/%E6%8A%A5%E5%91%8A.pdf\r\nhttps://example.com/x.pdf\r\n";
      const html = '<a style="color: rgb(0, 0, 0);">file:///home/u/%E6%8A%A5%E5%91%8A.pdf</a>';
      const data = (t: string) => (how === "drop" ? (t === "text/uri-list" ? uris : "") : t === "text/html" ? html : "");
      Object.defineProperty(event, "dataTransfer", { value: { files: [], types: ["text/uri-list", "text/html"], getData: data } });
      act(() => void window.dispatchEvent(event));
      expect(event.defaultPrevented).toBe(true);
    } else {
      fireEvent.paste(view.getByTestId("composer-input"), { clipboardData: { files: [], types: [], getData: () => "" } });
    }
    const pill = await waitFor(() => view.getByTestId("file-pill"));
    expect(pill.getAttribute("data-path")).toBe("/drop/报告.pdf");
    expect(side.named("save_dropped_file")).toEqual([{ fileName: "报告.pdf", base64Data: btoa(PDF) }]);
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(window, { key: "Escape" })],
    ["a press outside it", () => fireEvent.mouseDown(document.body)],
    ["another layer of the window opening", () => announceOpening()],
  ])("the + menu closes on %s", (_name, dismiss) => {
    const { view } = composer({});
    fireEvent.click(view.getByTestId("plus-button"));
    expect(view.queryByTestId("plus-menu")).not.toBeNull();
    act(() => dismiss());
    expect(view.queryByTestId("plus-menu")).toBeNull();
  });

  it("a layer is announced when it opens, not when the window draws again or a layer closes", () => {
    const heard = vi.fn();
    function Layers({ open }: { open: string[] }) {
      useOpenings(open);
      return null;
    }
    function Menu() {
      useDismiss(true, "#nowhere", heard);
      return null;
    }
    render(<Menu />);
    const view = render(<Layers open={[]} />);
    const steps: Array<[string[], number]> = [
      [["palette"], 1],
      [["palette"], 1],
      [["palette", "appearance"], 2],
      [["appearance"], 2],
      [["appearance", "palette"], 3],
      [[], 3],
    ];
    for (const [open, count] of steps) {
      view.rerender(<Layers open={open} />);
      expect([open, heard.mock.calls.length]).toEqual([open, count]);
    }
  });

  // Text from each kind of clipboard owner, as WebKitGTK hands its paste to the page: an owner of UTF8_STRING
  // or STRING alone (xclip, xsel, terminals) as a paste with no types whose text is readable, one of a bare
  // text/plain holding UTF-8 as that text read as Latin-1, and a GTK program's text as text/plain.
  const misread = (text: string) => String.fromCharCode(...new TextEncoder().encode(text));
  it.each([
    ["UTF8_STRING alone", [], "粘贴的文字\n第二行", null, "草稿：粘贴的文字\n第二行"],
    ["STRING alone, Latin-1", [], "Grüße, café", null, "草稿：Grüße, café"],
    ["a bare text/plain of UTF-8", ["text/plain"], misread("中文 déjà"), "中文 déjà", "草稿：中文 déjà"],
    ["a bare text/plain the shell cannot read again", ["text/plain"], misread("中文"), null, "草稿：" + misread("中文")],
  ])("text pasted from an owner of %s lands in the box at the cursor", async (_name, types, text, shelled, boxed) => {
    const { view, side, box } = composer({ clipboard_read_text: () => shelled, clipboard_read_files: () => [] });
    fireEvent.change(box, { target: { value: "草稿：" } });
    box.setSelectionRange(3, 3);
    const pasted = fireEvent.paste(box, { clipboardData: { files: [], types, getData: (t: string) => (t === "text/plain" ? text : "") } });
    expect(pasted).toBe(false);
    await waitFor(() => expect(box.value).toBe(boxed));
    expect(side.named("clipboard_read_image")).toEqual([]);
    expect(view.queryByTestId("image-pill")).toBeNull();
    expect(notices).toEqual([]);
  });

  it("a line the web view read right is put into the box as it was pasted, without asking the shell", async () => {
    const { side, box } = composer({});
    const pasted = fireEvent.paste(box, { clipboardData: { files: [], types: ["text/plain"], getData: () => "GTK 的文字 café" } });
    expect(pasted).toBe(false);
    await waitFor(() => expect(box.value).toBe("GTK 的文字 café"));
    expect(side.calls.filter(([c]) => c.startsWith("clipboard_"))).toEqual([]);
  });

  it("a file manager's copy, a text/uri-list whose list the web view leaves empty, attaches its files", async () => {
    const { view, box } = composer({
      clipboard_read_files: () => ["/home/u/笔记.txt"],
      read_file_base64: () => btoa("x"),
      save_dropped_file: (a) => ({ path: `/drop/${String(a.fileName)}`, name: String(a.fileName) }),
    });
    const pasted = fireEvent.paste(box, {
      clipboardData: { files: [], types: ["text/uri-list"], getData: (t: string) => (t === "text/plain" ? "/home/u/笔记.txt" : "") },
    });
    expect(pasted).toBe(false);
    const pill = await waitFor(() => view.getByTestId("file-pill"));
    expect(pill.getAttribute("data-path")).toBe("/drop/笔记.txt");
    expect(box.value).toBe("");
  });

  it("a paste that yields nothing says so and leaves the box as it was", async () => {
    const { side, box } = composer({ clipboard_read_files: () => [], clipboard_read_image: () => null, clipboard_read_text: () => null });
    fireEvent.change(box, { target: { value: "草稿" } });
    fireEvent.paste(box, { clipboardData: { files: [], types: [], getData: () => "" } });
    await waitFor(() => expect(notices).toEqual([["剪贴板里没有可粘贴的文字、图片或文件", "info"]]));
    expect(side.named("clipboard_read_text")).toHaveLength(1);
    expect(box.value).toBe("草稿");
  });

  it("a picture another program copied, handed to the page as an empty paste, is read off the clipboard", async () => {
    const { view, side } = composer({ clipboard_read_files: () => [], clipboard_read_image: () => "data:image/png;base64,iVBORw0K" });
    fireEvent.paste(view.getByTestId("composer-input"), { clipboardData: { files: [], types: [], getData: () => "" } });
    const pill = await waitFor(() => view.getByTestId("image-pill"));
    expect(pill.textContent).toMatch(/IMAGE pasted-\d/);
    expect(side.named("clipboard_read_image")).toHaveLength(1);
  });

  it("a screenshot taken with the tool dock joins the reference bar once and is sent as a capture reference", async () => {
    const capture = { path: "/home/u/.local/share/velkor/captures/cap-1.png", region: { x: 10, y: 20, width: 300, height: 200 }, base64: "iVBORw0KGgo=" };
    const { side, view, box } = composer({ start_overlay_mask: () => 3, take_capture_result: () => capture });
    const dock = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    fireEvent.click(dock.getByTestId("dock-screenshot"));
    const chip = await waitFor(() => view.getByTestId("reference-chip"));
    expect(chip.getAttribute("data-type")).toBe("capture");
    expect(chip.textContent).toBe("cap-1.png (300×200)");
    // The chip comes with the capture's result, a moment before the dock is done with it (a click while it is
    // still busy is not taken): the second screenshot is taken once it is.
    await waitFor(() => expect(dock.getByTestId("dock-screenshot").className).not.toContain("active"));
    fireEvent.click(dock.getByTestId("dock-screenshot"));
    await waitFor(() => expect(side.named("take_capture_result")).toHaveLength(2));
    expect(view.getAllByTestId("reference-chip")).toHaveLength(1);
    fireEvent.change(box, { target: { value: "这个按钮在哪" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(side.named("send_message_cmd")).toHaveLength(1));
    expect(side.named("send_message_cmd")[0]?.references).toEqual([
      { type: "capture", id: capture.path, label: "cap-1.png (300×200)", meta: { region: capture.region, base64: capture.base64 } },
    ]);
    expect(view.queryByTestId("reference-chip")).toBeNull();
  });

  it("a dropped PDF is stored by the native side, shows as a PDF pill and is named in the sent message", async () => {
    const { side, view, box } = composer({ save_dropped_file: (a) => ({ path: `/drop/${String(a.fileName)}`, name: String(a.fileName) }) });
    drop([new File([PDF], "报告.pdf", { type: "application/pdf" })]);
    const pill = await waitFor(() => view.getByTestId("file-pill"));
    expect(pill.getAttribute("data-kind")).toBe("PDF");
    expect(pill.getAttribute("data-path")).toBe("/drop/报告.pdf");
    expect(side.named("save_dropped_file")).toEqual([{ fileName: "报告.pdf", base64Data: btoa(PDF) }]);
    fireEvent.change(box, { target: { value: "看看这个" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(side.named("send_message_cmd")).toHaveLength(1));
    expect(side.named("send_message_cmd")[0]?.message).toBe("看看这个\n[附件: /drop/报告.pdf]");
    expect(view.queryByTestId("file-pill")).toBeNull();
  });

  it("a file over the limit is refused with a notice before it is read, and the composer keeps what it had", async () => {
    const { side, view, box } = composer({ save_dropped_file: () => ({ path: "/drop/x", name: "x" }) });
    fireEvent.change(box, { target: { value: "草稿" } });
    const big = new File(["x"], "big.iso");
    Object.defineProperty(big, "size", { value: MAX_DROPPED_BYTES + 1 });
    const read = vi.spyOn(FileReader.prototype, "readAsDataURL");
    drop([big]);
    await waitFor(() => expect(notices).toEqual([["文件超过 50MB 上限，未添加：big.iso", "warning"]]));
    expect(read).not.toHaveBeenCalled();
    expect(side.named("save_dropped_file")).toEqual([]);
    expect(box.value).toBe("草稿");
    expect(view.queryByTestId("reference-bar")).toBeNull();
  });

  it("a store that fails is named in a notice and leaves no pill", async () => {
    const { view } = composer({ save_dropped_file: () => new Error("IPC invoke save_dropped_file failed: 创建文件失败: disk full") });
    drop([new File([PDF], "a.pdf")]);
    await waitFor(() => expect(notices[0]?.[0]).toContain("a.pdf"));
    expect(notices[0]?.[0]).toContain("创建文件失败");
    expect(view.queryByTestId("file-pill")).toBeNull();
  });

  // A composer whose box holds `typed` (when not empty) and whose voice input then started listening.
  async function dictating(typed: string) {
    const page = composer({
      stt_status: () => ({ available: true, reason: null, phase: "idle", model_dir: "/m", version: null, engine: "local", cloud_configured: false }),
      get_capabilities: () => ({ stt: "sherpa-onnx-local" }),
      stt_start: () => null,
      stt_stop: () => null,
      stt_cancel: () => null,
    });
    const button = await waitFor(() => page.view.getByTestId("voice-button"));
    await waitFor(() => expect(button.getAttribute("data-state")).toBe("idle"));
    if (typed) fireEvent.change(page.box, { target: { value: typed } });
    fireEvent.click(button);
    await waitFor(() => expect(page.side.named("stt_start")).toHaveLength(1));
    act(() => page.side.emit("stt:ready", null));
    return page;
  }

  // The engine's events come from the window shell, outside any React handler: the send that waited for
  // the last words must send them, whenever the box's render catches up.
  it.each([
    ["the send button", "button", "打开", "打开 设置页面"],
    ["Enter", "enter", "打开", "打开 设置页面"],
    ["the send button, the box empty before", "button", "", "设置页面"],
  ])("%s while dictating sends the last words the engine recognised after it", async (_name, how, typed, sent) => {
    const { side, view, box } = await dictating(typed);
    act(() => side.emit("stt:partial", { text: "设置" }));
    if (how === "button") fireEvent.click(view.getByTestId("send-button"));
    else fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(side.named("stt_stop")).toHaveLength(1));
    side.emit("stt:final", { text: " 设置页面 ", start_ms: 0, end_ms: 1800 });
    side.emit("stt:partial", { text: "" });
    side.emit("stt:done", { reason: "stop" });
    await waitFor(() => expect(side.named("send_message_cmd")).toHaveLength(1));
    expect(side.named("send_message_cmd")[0]?.message).toBe(sent);
    await waitFor(() => expect(box.value).toBe(""));
  });

  it("typing while a partial text shows keeps only what was typed, so the final text comes once", async () => {
    const { side, box } = await dictating("打开");
    act(() => side.emit("stt:partial", { text: "设置" }));
    expect(box.value).toBe("打开 设置");
    fireEvent.change(box, { target: { value: "请打开 设置" } });
    expect(box.value).toBe("请打开 设置");
    act(() => side.emit("stt:partial", { text: "设置页" }));
    expect(box.value).toBe("请打开 设置页");
    act(() => side.emit("stt:final", { text: "设置页面", start_ms: 0, end_ms: 1800 }));
    act(() => side.emit("stt:partial", { text: "" }));
    expect(box.value).toBe("请打开 设置页面");
  });

  it("a pasted picture without desktop paths becomes an image pill sent as a data URL", async () => {
    const { side, view, box } = composer({ clipboard_read_files: () => [] });
    const png = new File([new Uint8Array([137, 80, 78, 71])], "", { type: "image/png" });
    fireEvent.paste(box, { clipboardData: { files: [png], types: ["Files"], getData: () => "" } });
    const pill = await waitFor(() => view.getByTestId("image-pill"));
    expect(pill.textContent).toMatch(/IMAGE pasted-\d/);
    fireEvent.change(box, { target: { value: "图里是什么" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(side.named("send_message_cmd")).toHaveLength(1));
    const images = side.named("send_message_cmd")[0]?.images as string[];
    expect(images).toEqual([expect.stringMatching(/^data:image\/png;base64,/)]);
  });

  it("Enter while an input method composes sends nothing and leaves the text", async () => {
    const { side, box } = composer({});
    fireEvent.change(box, { target: { value: "ni" } });
    fireEvent.keyDown(box, { key: "Enter", keyCode: 229 });
    fireEvent.keyDown(box, { key: "Enter", isComposing: true });
    await new Promise((r) => setTimeout(r, 0));
    expect(side.named("send_message_cmd")).toEqual([]);
    expect(box.value).toBe("ni");
  });

  it("a send while the last turn finalizes keeps the text, pictures and files in the composer", async () => {
    const { side, view, box } = composer({
      get_execution_state: () => ({ stage: "finalizing" }),
      save_dropped_file: () => ({ path: "/drop/n.txt", name: "n.txt" }),
    });
    drop([new File(["n"], "n.txt")]);
    await waitFor(() => view.getByTestId("file-pill"));
    fireEvent.change(box, { target: { value: "再发一次" } });
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(notices.map(([t]) => t)).toContain("上一轮正在收尾，请稍后重新发送"));
    expect(side.named("send_message_cmd")).toEqual([]);
    expect(box.value).toBe("再发一次");
    expect(view.getByTestId("file-pill").getAttribute("data-path")).toBe("/drop/n.txt");
  });

  // Three photos of some 20 MB, as Base64 some 27 MB each: together more than the window shell takes in one
  // message, two of them less.
  it("pictures too large to go together are not sent and stay in the composer; with one removed, the rest go", async () => {
    const photo = (n: number) => String.fromCharCode(65 + n).repeat(27 * 1024 * 1024);
    const paths = ["/home/u/a.png", "/home/u/b.png", "/home/u/c.png"];
    const { side, view, box } = composer({
      clipboard_read_files: () => paths,
      read_image_base64: (a) => ({ base64: photo(paths.indexOf(String(a.imagePath))), mime: "image/png" }),
    });
    fireEvent.paste(box, { clipboardData: { files: [], types: [], getData: () => "" } });
    await waitFor(() => expect(view.getAllByTestId("image-pill")).toHaveLength(3));
    fireEvent.change(box, { target: { value: "这三张照片里有什么" } });
    fireEvent.keyDown(box, { key: "Enter" });
    expect(view.queryAllByTestId("image-pill")).toEqual([]);
    await waitFor(() => expect(box.value).toBe("这三张照片里有什么"));
    expect(side.named("send_message_cmd")).toEqual([]);
    expect(view.getAllByTestId("image-pill").map((p) => p.textContent)).toEqual(["IMAGE a.png", "IMAGE b.png", "IMAGE c.png"]);
    fireEvent.click(view.getAllByTestId("image-pill")[1]?.querySelectorAll("button")[1] as Element);
    fireEvent.keyDown(box, { key: "Enter" });
    await waitFor(() => expect(side.named("send_message_cmd")).toHaveLength(1));
    const images = side.named("send_message_cmd")[0]?.images as string[];
    expect(images.map((i) => i.slice(0, 24))).toEqual(["data:image/png;base64,AA", "data:image/png;base64,CC"]);
    expect(images.map((i) => i.length)).toEqual([photo(0).length + 22, photo(2).length + 22]);
    await waitFor(() => expect(view.queryAllByTestId("image-pill")).toEqual([]));
  });

  it("the mode menu lists custom agents; choosing one activates it, then switches to custom mode", async () => {
    const agent = { id: "ag1", name: "写作助手", l2_prompt: "", greeting: "", knowledge: [], created_at: "", updated_at: "" };
    const { side, view, switchMode } = composer({
      list_custom_agents: () => [agent],
      get_active_custom_agent: () => null,
      get_project_dir: () => ({ path: "/home/u/proj", name: "proj", tag: "" }),
      set_active_custom_agent: () => agent,
    });
    fireEvent.click(view.getByTestId("mode-chip"));
    const option = await waitFor(() => view.getByText("写作助手"));
    expect(view.getByTestId("mode-menu").textContent).toContain("项目：proj");
    expect(view.getByTestId("mode-menu").textContent).toContain("管理 Agent…");
    fireEvent.click(option);
    await waitFor(() => expect(switchMode).toHaveBeenCalledWith("custom"));
    expect(side.named("set_active_custom_agent")).toEqual([{ id: "ag1" }]);
  });

  it("a failed activation keeps the mode as it was", async () => {
    const agent = { id: "ag1", name: "A", l2_prompt: "", greeting: "", knowledge: [], created_at: "", updated_at: "" };
    const { view, switchMode } = composer({
      list_custom_agents: () => [agent],
      get_active_custom_agent: () => null,
      get_project_dir: () => null,
      set_active_custom_agent: () => new Error("IPC invoke set_active_custom_agent failed: gone"),
    });
    fireEvent.click(view.getByTestId("mode-chip"));
    fireEvent.click(await waitFor(() => view.getByText("A")));
    await waitFor(() => expect(notices.length).toBe(1));
    expect(switchMode).not.toHaveBeenCalled();
  });

  it("without custom agents the menu offers to create one", async () => {
    const { view } = composer({ list_custom_agents: () => [], get_active_custom_agent: () => null, get_project_dir: () => null });
    fireEvent.click(view.getByTestId("mode-chip"));
    await waitFor(() => expect(view.getByTestId("mode-menu").textContent).toContain("创建我的专属 Agent"));
  });
});

describe("the append queue", () => {
  it("lists what waits while running, and a removal shows the list the native side answers", async () => {
    const side = nativeSide({
      get_append_queue: () => ["先做 A", "再做 B"],
      remove_append_queue_item: () => ["再做 B"],
    });
    asShell(side);
    const state = { ...initialState(), stage: "running" as const, appendQueue: ["先做 A", "再做 B"] };
    const removed: string[] = [];
    const view = render(<AppendQueue state={state} notify={() => undefined} onRemoved={(t) => removed.push(t)} />);
    expect(view.getByTestId("append-queue-count").textContent).toBe("2");
    fireEvent.click(view.getByTestId("append-queue-button"));
    expect(view.getAllByTestId("append-queue-item").map((e) => e.textContent)).toEqual(["先做 A", "再做 B"]);
    fireEvent.click(view.getAllByTestId("append-queue-remove")[0]!);
    await waitFor(() => expect(view.getAllByTestId("append-queue-item").map((e) => e.textContent)).toEqual(["再做 B"]));
    expect(side.named("remove_append_queue_item")).toEqual([{ index: 0 }]);
    expect(removed).toEqual(["先做 A"]);
    view.rerender(<AppendQueue state={{ ...state, stage: "idle" }} notify={() => undefined} onRemoved={() => undefined} />);
    expect(view.queryByTestId("append-queue-button")).toBeNull();
  });
});

describe("the tools page's drop box", () => {
  it("takes a dropped file of the tool's kind by its stored copy, names one of another kind, and keeps the drop from the chat", async () => {
    const side = nativeSide({ save_dropped_file: (a) => ({ path: `/drop/${String(a.fileName)}`, name: String(a.fileName) }) });
    asShell(side);
    const view = render(<ToolsPage open={() => undefined} onClose={() => undefined} />);
    fireEvent.click(view.container.querySelector("[data-tool-id=image-info]")!);
    const box = view.getByTestId("tool-drop");
    const chatSaw = vi.fn();
    const onWindow = (e: Event) => chatSaw(e.defaultPrevented);
    window.addEventListener("drop", onWindow);
    fireEvent.drop(box, { dataTransfer: { files: [new File(["%PDF"], "a.pdf")], types: ["Files"] } });
    await waitFor(() => expect(view.getByTestId("tool-drop-note").textContent).toContain("a.pdf"));
    expect(side.named("save_dropped_file")).toEqual([]);
    fireEvent.drop(box, { dataTransfer: { files: [new File([new Uint8Array([137, 80])], "图.PNG")], types: ["Files"] } });
    await waitFor(() => expect(view.getByTestId("tool-inputs").textContent).toContain("/drop/图.PNG"));
    expect(chatSaw.mock.calls).toEqual([[true], [true]]);
    window.removeEventListener("drop", onWindow);
  });
});

describe("the tools page's output", () => {
  it("asks the shell's save chooser with the proposed name and takes the chosen path; a cancel keeps the proposal", async () => {
    let answer: string | null = "/home/u/成品.png";
    const side = nativeSide({ dialog_open: () => ["/pics/a.jpg"], dialog_save: () => answer });
    asShell(side);
    const view = render(<ToolsPage open={() => undefined} onClose={() => undefined} />);
    fireEvent.click(view.container.querySelector("[data-tool-id=image-convert]")!);
    fireEvent.click(view.getByTestId("tool-drop"));
    const output = view.container.querySelector<HTMLInputElement>("input[name=output]")!;
    await waitFor(() => expect(output.value).toBe("/pics/a-out.png"));
    answer = null;
    fireEvent.click(view.getByText("浏览"));
    await waitFor(() => expect(side.named("dialog_save")).toHaveLength(1));
    expect(side.named("dialog_save")[0]).toMatchObject({ defaultPath: "/pics/a-out.png", filters: [{ name: "PNG", extensions: ["png"] }] });
    expect(output.value).toBe("/pics/a-out.png");
    answer = "/home/u/成品.png";
    fireEvent.click(view.getByText("浏览"));
    await waitFor(() => expect(output.value).toBe("/home/u/成品.png"));
  });
});
