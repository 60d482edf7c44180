import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { translate } from "../src/lib/i18n";
import { CALL_TIMEOUT_MS, PluginBridgeHost, checkHistory, fromPlugin, type BridgeHostDeps } from "../src/lib/pluginBridge";
import type { PluginWorkflowRunOutcome } from "../src/generated/commands.gen";
import { pluginApps } from "../src/lib/pluginApps";
import { deferred } from "./deferred";
import { installShell } from "./fake_shell";

type Posted = { velkor: number; type: string; id?: string; ok?: boolean; payload?: unknown; error?: { code: string; message: string } };

function host(permissions: string[], apps: Partial<BridgeHostDeps["apps"]> = {}) {
  const posted: Posted[] = [];
  const toasts: string[] = [];
  const warnings: string[] = [];
  const calls: Array<[string, unknown[]]> = [];
  const record =
    (name: string, answer: (...a: unknown[]) => Promise<unknown>) =>
    (...a: unknown[]) => {
      calls.push([name, a]);
      return answer(...a);
    };
  const deps: BridgeHostDeps = {
    pluginId: "com.test.p",
    permissions,
    locale: () => "zh",
    theme: () => ({ base: "fresh", overrides: { "--accent": "#0b7a52" } }),
    hostVersion: () => "2.4.0",
    post: (m) => void posted.push(m as Posted),
    toast: (t) => void toasts.push(t),
    warn: (t) => void warnings.push(t),
    text: (key, ...args) => translate("zh", key, ...args),
    apps: {
      kvGet: record("kvGet", async () => 7),
      kvSet: record("kvSet", async () => null),
      kvDelete: record("kvDelete", async () => null),
      kvKeys: record("kvKeys", async () => ["count"]),
      agentChat: record("agentChat", async () => "reply"),
      workflowList: record("workflowList", async () => [{ id: "wf" }]),
      workflowRun: record("workflowRun", async () => ({ status: "completed" })),
      ...apps,
    } as BridgeHostDeps["apps"],
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
  };
  const bridge = new PluginBridgeHost(deps);
  let n = 0;
  const call = async (method: string, params?: unknown) => {
    const id = `c${++n}`;
    bridge.receive({ velkor: 1, type: "call", id, method, ...(params === undefined ? {} : { params }) });
    await vi.advanceTimersByTimeAsync(0);
    return id;
  };
  const result = (id: string) => posted.filter((m) => m.type === "result" && m.id === id);
  return { bridge, posted, toasts, warnings, calls, call, result, ready: () => bridge.receive({ velkor: 1, type: "ready" }) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("which messages are the plugin's", () => {
  const frame = {};
  const other = {};
  it.each([
    ["the sandbox's opaque origin", { origin: "null", source: frame, data: { velkor: 1 } }, 4100, true],
    ["the phone server's loopback origin", { origin: "http://127.0.0.1:4100", source: frame, data: { velkor: 1 } }, 4100, true],
    ["another frame", { origin: "null", source: other, data: { velkor: 1 } }, 4100, false],
    ["another origin", { origin: "http://127.0.0.1:4101", source: frame, data: { velkor: 1 } }, 4100, false],
    ["the program's own origin", { origin: "velkor://app", source: frame, data: { velkor: 1 } }, 4100, false],
    ["another envelope", { origin: "null", source: frame, data: { velkor: 2 } }, 4100, false],
    ["no envelope", { origin: "null", source: frame, data: "velkor" }, 4100, false],
    ["an unknown port", { origin: "null", source: frame, data: { velkor: 1 } }, null, false],
  ])("%s: %s", (_what, e, port, accepted) => {
    expect(fromPlugin(e, port, frame)).toBe(accepted);
  });
});

describe("the bridge", () => {
  it("answers NOT_READY before ready, and init (again on a repeated ready) after", async () => {
    const h = host(["kv"]);
    const early = await h.call("kv.keys");
    expect(h.result(early)).toEqual([{ velkor: 1, type: "result", id: early, ok: false, error: { code: "NOT_READY", message: "Bridge 尚未就绪" } }]);
    h.ready();
    h.ready();
    const inits = h.posted.filter((m) => m.type === "init");
    expect(inits).toHaveLength(2);
    expect(inits[0]!.payload).toEqual({
      pluginId: "com.test.p",
      permissions: ["kv"],
      theme: { base: "fresh", overrides: { "--accent": "#0b7a52" } },
      locale: "zh",
      hostVersion: "2.4.0",
    });
  });

  it.each([
    ["kv.get", { key: "count" }, [], "PERMISSION_DENIED"],
    ["kv.get", { key: "" }, ["kv"], "INVALID_PARAMS"],
    ["kv.set", { value: 1 }, ["kv"], "INVALID_PARAMS"],
    ["notify.toast", { text: "hi" }, ["kv"], "PERMISSION_DENIED"],
    ["notify.toast", { text: "" }, ["notify"], "INVALID_PARAMS"],
    ["agent.chat", { message: "hi" }, ["kv"], "PERMISSION_DENIED"],
    ["agent.chat", { message: "   " }, ["agent.chat"], "INVALID_PARAMS"],
    ["workflow.list", {}, ["kv"], "PERMISSION_DENIED"],
    ["fs.read", {}, ["kv", "notify"], "UNKNOWN_METHOD"],
  ])("%s %j with %j answers %s", async (method, params, permissions, code) => {
    const h = host(permissions);
    h.ready();
    const id = await h.call(method, params);
    expect(h.result(id).map((r) => r.error?.code)).toEqual([code]);
    expect(h.calls).toEqual([]);
  });

  it("workflow.list asks for the workflows granted to this plugin, never all of the user's", async () => {
    const h = host(["workflow.run"]);
    h.ready();
    const list = await h.call("workflow.list");
    expect(h.result(list)[0]).toMatchObject({ ok: true, payload: [{ id: "wf" }] });
    expect(h.calls).toEqual([["workflowList", ["com.test.p"]]]);
  });

  it("allowed calls reach the plugin commands with the plugin's id and hand back their answers", async () => {
    const h = host(["kv", "notify"]);
    h.ready();
    const get = await h.call("kv.get", { key: "count" });
    const set = await h.call("kv.set", { key: "count", value: { n: 1 } });
    const keys = await h.call("kv.keys");
    const toast = await h.call("notify.toast", { text: "来自插件" });
    expect(h.result(get)[0]).toMatchObject({ ok: true, payload: 7 });
    expect(h.result(set)[0]).toMatchObject({ ok: true, payload: null });
    expect(h.result(keys)[0]).toMatchObject({ ok: true, payload: ["count"] });
    expect(h.result(toast)[0]).toMatchObject({ ok: true, payload: null });
    expect(h.toasts).toEqual(["来自插件"]);
    expect(h.calls).toEqual([
      ["kvGet", ["com.test.p", "count"]],
      ["kvSet", ["com.test.p", "count", { n: 1 }]],
      ["kvKeys", ["com.test.p"]],
    ]);
  });

  it("theme.get needs no permission; a theme change reaches a ready plugin as its base only", async () => {
    const h = host([]);
    h.bridge.themeChanged("light");
    expect(h.posted).toEqual([]);
    h.ready();
    const id = await h.call("theme.get");
    expect(h.result(id)[0]).toMatchObject({ ok: true, payload: { base: "fresh", overrides: { "--accent": "#0b7a52" } } });
    h.bridge.themeChanged("light");
    expect(h.posted.at(-1)).toEqual({ velkor: 1, type: "event", event: "theme.changed", payload: { base: "light" } });
  });

  it("a failure of a plugin command answers INTERNAL_ERROR with its message, in the command's own words", async () => {
    const h = host(["kv"], { kvKeys: async () => Promise.reject(new Error("IPC invoke plugin_kv_keys failed: disk")) });
    h.ready();
    const id = await h.call("kv.keys");
    expect(h.result(id)[0]!.error).toEqual({ code: "INTERNAL_ERROR", message: "disk" });
  });

  it("after the host leaves, answers are not delivered", async () => {
    const pending = deferred<unknown>();
    const h = host(["kv"], { kvGet: () => pending.promise });
    h.ready();
    const id = await h.call("kv.get", { key: "a" });
    h.bridge.close();
    pending.resolve(1);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.result(id)).toEqual([]);
  });
});

describe("the chat history rule", () => {
  const turn = (role: string, content: string) => ({ role, content });
  it.each([
    ["51 entries", Array.from({ length: 51 }, () => turn("user", "a")), false],
    ["50 entries", Array.from({ length: 50 }, () => turn("user", "a")), true],
    ["a tool role", [turn("tool", "a")], false],
    ["blank content", [turn("user", "  ")], false],
    ["content that is no text", [{ role: "user", content: 1 }], false],
    ["65537 characters, roles included", [turn("user", "a".repeat(65_533))], false],
    ["exactly 65536 characters", [turn("user", "a".repeat(65_532))], true],
    // The program counts characters, not UTF-16 units: an emoji is one character.
    ["exactly 65536 characters, emoji among them", [turn("user", "😀".repeat(40_000) + "a".repeat(25_532))], true],
    ["65537 characters, emoji among them", [turn("user", "😀".repeat(40_000) + "a".repeat(25_533))], false],
    ["no list", { role: "user", content: "a" }, false],
  ])("%s is %s", (_what, history, accepted) => {
    expect(checkHistory(history) !== null).toBe(accepted);
  });

  it("passes on role and content only, and no history when the plugin gave none", async () => {
    const h = host(["agent.chat"]);
    h.ready();
    await h.call("agent.chat", { message: "hi", history: [{ role: "user", content: "q", extra: "x" }] });
    await h.call("agent.chat", { message: "again" });
    expect(h.calls).toEqual([
      ["agentChat", ["com.test.p", "hi", [{ role: "user", content: "q" }]]],
      ["agentChat", ["com.test.p", "again", undefined]],
    ]);
  });

  // The program takes only the user's turns and the answers: a plugin does not write the agent's instructions.
  it.each(["tool", "system"])("a %s turn breaks the rule: INVALID_PARAMS and nothing called", async (role) => {
    const h = host(["agent.chat"]);
    h.ready();
    const id = await h.call("agent.chat", { message: "hi", history: [turn("user", "q"), turn(role, "x")] });
    expect(h.result(id)[0]!.error?.code).toBe("INVALID_PARAMS");
    expect(h.calls).toEqual([]);
  });
});

describe("one chat and one workflow run at a time", () => {
  it("a second chat while the first runs is BUSY; after the first ends a new one is accepted", async () => {
    const first = deferred<string>();
    let n = 0;
    const h = host(["agent.chat"], { agentChat: () => (++n === 1 ? first.promise : Promise.resolve("second")) });
    h.ready();
    const a = await h.call("agent.chat", { message: "one" });
    const b = await h.call("agent.chat", { message: "two" });
    expect(h.result(b)[0]!.error).toEqual({ code: "BUSY", message: "上一个对话进行中，请稍候" });
    first.resolve("first");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.result(a)[0]).toMatchObject({ ok: true, payload: "first" });
    const c = await h.call("agent.chat", { message: "three" });
    expect(h.result(c)[0]).toMatchObject({ ok: true, payload: "second" });
  });

  it("a chat times out at 120 s, frees the host, and its late answer is dropped", async () => {
    const hung = deferred<string>();
    let n = 0;
    const h = host(["agent.chat"], { agentChat: () => (++n === 1 ? hung.promise : Promise.resolve("next")) });
    h.ready();
    const a = await h.call("agent.chat", { message: "one" });
    await vi.advanceTimersByTimeAsync(CALL_TIMEOUT_MS - 1);
    expect(h.result(a)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.result(a).map((r) => r.error)).toEqual([{ code: "TIMEOUT", message: "对话超时（120 秒）" }]);
    const b = await h.call("agent.chat", { message: "two" });
    expect(h.result(b)[0]).toMatchObject({ ok: true, payload: "next" });
    hung.resolve("late");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.result(a)).toHaveLength(1);
  });

  it("a failed chat answers AGENT_CHAT_FAILED with the failure's message", async () => {
    const h = host(["agent.chat"], { agentChat: () => Promise.reject(new Error("model down")) });
    h.ready();
    const id = await h.call("agent.chat", { message: "x" });
    expect(h.result(id)[0]!.error).toEqual({ code: "AGENT_CHAT_FAILED", message: "model down" });
  });

  // Through the program's own bridge, whose failures lead with the command they called: the plugin page and
  // the main window's notice read the native side's words alone.
  it("a native command's failure reaches the plugin in its own words", async () => {
    installShell(async (command) => {
      throw new Error(command === "plugin_kv_keys" ? "插件存储不可读" : command === "plugin_agent_chat" ? "请先配置模型" : "工作流不存在");
    });
    try {
      const h = host(["kv", "agent.chat", "workflow.run"], pluginApps);
      h.ready();
      const keys = await h.call("kv.keys");
      const chat = await h.call("agent.chat", { message: "x" });
      const run = await h.call("workflow.run", { id: "wf" });
      expect(h.result(keys)[0]!.error).toEqual({ code: "INTERNAL_ERROR", message: "插件存储不可读" });
      expect(h.result(chat)[0]!.error).toEqual({ code: "AGENT_CHAT_FAILED", message: "请先配置模型" });
      expect(h.result(run)[0]!.error).toEqual({ code: "WORKFLOW_RUN_FAILED", message: "工作流不存在" });
      expect(h.warnings).toEqual(["插件「com.test.p」未能启动工作流：工作流不存在"]);
    } finally {
      delete (window as { __VELKOR__?: unknown }).__VELKOR__;
    }
  });

  it("workflow.run without the permission answers PERMISSION_DENIED and shows the notice", async () => {
    const h = host(["kv"]);
    h.ready();
    const id = await h.call("workflow.run", { id: "wf" });
    expect(h.result(id)[0]!.error?.code).toBe("PERMISSION_DENIED");
    expect(h.warnings).toEqual(["插件「com.test.p」未能启动工作流：插件未声明该权限"]);
  });

  it("workflow.run refuses a blank id, and a second run while one is pending, each with the notice", async () => {
    const pending = deferred<PluginWorkflowRunOutcome>();
    const h = host(["workflow.run"], { workflowRun: () => pending.promise });
    h.ready();
    const blank = await h.call("workflow.run", { id: " " });
    const a = await h.call("workflow.run", { id: "wf" });
    const b = await h.call("workflow.run", { id: "wf" });
    expect(h.result(blank)[0]!.error?.code).toBe("INVALID_PARAMS");
    expect(h.result(b)[0]!.error).toEqual({ code: "BUSY", message: "上一个工作流执行进行中，请稍候" });
    expect(h.warnings).toEqual([
      "插件「com.test.p」未能启动工作流：工作流参数非法",
      "插件「com.test.p」未能启动工作流：上一个工作流执行进行中，请稍候",
    ]);
    pending.resolve({ status: "completed" });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.result(a)[0]).toMatchObject({ ok: true, payload: { status: "completed" } });
  });

  it("a workflow run that times out shows no notice; one that fails does", async () => {
    const hung = deferred<PluginWorkflowRunOutcome>();
    let n = 0;
    const h = host(["workflow.run"], { workflowRun: () => (++n === 1 ? hung.promise : Promise.reject(new Error("no such workflow"))) });
    h.ready();
    const a = await h.call("workflow.run", { id: "wf" });
    await vi.advanceTimersByTimeAsync(CALL_TIMEOUT_MS);
    expect(h.result(a)[0]!.error).toEqual({ code: "TIMEOUT", message: "工作流执行超时（120 秒）" });
    expect(h.warnings).toEqual([]);
    const b = await h.call("workflow.run", { id: "wf" });
    expect(h.result(b)[0]!.error).toEqual({ code: "WORKFLOW_RUN_FAILED", message: "no such workflow" });
    expect(h.warnings).toEqual(["插件「com.test.p」未能启动工作流：no such workflow"]);
  });
});
