import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import ModelsPage from "../src/pages/models/ModelsPage";
import { downloadProgress } from "../src/pages/models/CapabilitiesView";
import { translate } from "../src/lib/i18n";
import { toggleFavourite } from "../src/lib/models";
import {
  contextWindowLabel,
  customProviderArgs,
  customProviderId,
  decisionArgs,
  decisionTestPassed,
  filterModels,
  orderModels,
  parseContextWindow,
  readDecisionConfig,
  validRedirectPort,
  type CustomForm,
} from "../src/pages/models/logic";

type Handler = (args: Record<string, unknown>) => unknown;
function installShell(handlers: Record<string, Handler>) {
  const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
    const h = handlers[command];
    if (!h) return null;
    return h(args ?? {});
  });
  window.__VELKOR__ = { invoke, listen: async () => () => undefined };
  return invoke;
}

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
  window.localStorage.clear();
});

const ids = (list: Array<{ id: string }>) => list.map((m) => m.id);

describe("the model list", () => {
  const models = [{ id: "gpt-4o" }, { id: "claude-3-5-sonnet" }, { id: "deepseek-chat" }, { id: "GPT-5-mini" }];
  it.each([
    ["", ["gpt-4o", "claude-3-5-sonnet", "deepseek-chat", "GPT-5-mini"]],
    ["gpt", ["gpt-4o", "GPT-5-mini"]],
    ["claude deepseek", ["claude-3-5-sonnet", "deepseek-chat"]],
    ["  MINI   sonnet ", ["claude-3-5-sonnet", "GPT-5-mini"]],
    ["qwen", []],
  ])("the filter %j keeps %j", (filter, kept) => {
    expect(ids(filterModels(models, filter))).toEqual(kept);
  });

  it("puts favourites first, then the recently used newest first, then the listed order", () => {
    expect(ids(orderModels(models, ["deepseek-chat"], ["GPT-5-mini", "gpt-4o"]))).toEqual(["deepseek-chat", "GPT-5-mini", "gpt-4o", "claude-3-5-sonnet"]);
  });

  it("drops a provider left without favourites and the key once none is left", () => {
    expect(toggleFavourite("openai", "gpt-4o")).toEqual({ openai: ["gpt-4o"] });
    expect(toggleFavourite("deepseek", "deepseek-chat")).toEqual({ openai: ["gpt-4o"], deepseek: ["deepseek-chat"] });
    expect(toggleFavourite("openai", "gpt-4o")).toEqual({ deepseek: ["deepseek-chat"] });
    toggleFavourite("deepseek", "deepseek-chat");
    expect(window.localStorage.getItem("velkor_favorite_models")).toBeNull();
  });

  it.each([
    [null, "—"],
    [512, "512"],
    [128000, "128K"],
    [131072, "131K"],
    [1000000, "1M"],
    [1048576, "1.0M"],
    [1500000, "1.5M"],
  ])("a context window of %s tokens reads %s", (tokens, label) => {
    expect(contextWindowLabel(tokens)).toBe(label);
  });

  it.each([
    ["128", { tokens: 128000 }],
    ["0.001", { tokens: 1 }],
    ["10000", { tokens: 10000000 }],
    ["0.0004", { error: "outOfRange" }],
    ["10001", { error: "outOfRange" }],
    ["0", { error: "notPositive" }],
    ["-3", { error: "notPositive" }],
    ["abc", { error: "notPositive" }],
    ["", { error: "notPositive" }],
  ])("a context window typed as %j K gives %j", (typed, result) => {
    expect(parseContextWindow(typed)).toEqual(result);
  });
});

describe("the local models' downloads", () => {
  it.each([
    [{ kind: "progress", downloaded: 42, total: 100, index: 1, count: 3 }, "42%（1/3）"],
    [{ kind: "progress", downloaded: 2, total: 3, index: 3, count: 3 }, "67%（3/3）"],
    [{ kind: "progress", downloaded: 13107200, total: 0, index: 2, count: 4 }, "已下载 12.5 MB（2/4）"],
  ])("%j reads %s", (event, shown) => {
    expect(downloadProgress(event, (k, ...a) => translate("zh", k, ...a))).toBe(shown);
  });
});

describe("custom providers", () => {
  it.each([
    ["My Relay", new Set<string>(), "custom-my-relay"],
    ["  Relay__Two!! ", new Set<string>(), "custom-relay-two"],
    ["!!!", new Set<string>(), "custom-1700000000"],
    ["!!!", new Set(["custom-1700000000"]), "custom-1700000000-2"],
    ["!!!", new Set(["custom-1700000000", "custom-1700000000-2"]), "custom-1700000000-3"],
    ["My Relay", new Set(["custom-my-relay"]), "custom-1700000000"],
    ["中转站", new Set<string>(), "custom-1700000000"],
    ["a".repeat(80), new Set<string>(), `custom-${"a".repeat(55)}`],
  ])("the name %j with %j taken gives %s", (name, taken, id) => {
    expect(customProviderId(name, taken, 1700000000)).toBe(id);
  });

  it.each([
    ["", true],
    ["1", true],
    ["65535", true],
    ["0", false],
    ["70000", false],
    ["80.5", false],
    ["x", false],
  ])("the redirect port %j is valid: %s", (port, valid) => {
    expect(validRedirectPort(port)).toBe(valid);
  });

  const form = (patch: Partial<CustomForm> = {}, oauth: Partial<CustomForm["oauth"]> = {}): CustomForm => ({
    displayName: "Relay",
    providerType: "custom",
    baseUrl: "http://127.0.0.1:9/v1",
    apiKey: "",
    headers: [
      ["X-Team", "a"],
      ["", ""],
    ],
    oauth: { authorizeUrl: "", tokenUrl: "", clientId: "", scopes: "", usePkce: true, redirectPort: "", ...oauth },
    ...patch,
  });

  it.each([
    [form({ displayName: " " }), "name"],
    [form({ baseUrl: "" }), "url"],
    [form({}, { authorizeUrl: "http://a/auth" }), "oauthTriple"],
    [form({}, { authorizeUrl: "http://a/auth", tokenUrl: "http://a/token", clientId: "c", redirectPort: "0" }), "port"],
  ])("a form with a fault is refused (%#)", (f, error) => {
    expect(customProviderArgs(f, "custom-relay")).toEqual({ error });
  });

  it("removes the sign-in of an instance that had one when its three OAuth fields are cleared", () => {
    const cleared = customProviderArgs(form(), "custom-relay", true);
    expect("args" in cleared && cleared.args.oauth).toEqual({ authorizeUrl: "", tokenUrl: "", clientId: "", scopes: "", usePkce: true });
  });

  it("sends the headers without empty rows and the OAuth settings only when all three are there", () => {
    expect(customProviderArgs(form(), "custom-relay")).toEqual({
      args: { name: "custom-relay", displayName: "Relay", providerType: "custom", baseUrl: "http://127.0.0.1:9/v1", apiKey: "", headers: [["X-Team", "a"]], oauth: null },
    });
    const withOauth = customProviderArgs(form({}, { authorizeUrl: "http://a/auth", tokenUrl: "http://a/token", clientId: "c", scopes: "openid", redirectPort: "8765" }), "custom-relay");
    expect("args" in withOauth && withOauth.args.oauth).toEqual({
      authorizeUrl: "http://a/auth",
      tokenUrl: "http://a/token",
      clientId: "c",
      scopes: "openid",
      usePkce: true,
      redirectPort: 8765,
    });
  });
});

describe("the decision services", () => {
  it.each([
    ["dravik", { has_key: false }, { apiKey: "" }, { error: "keyRequired" }],
    ["dravik", { has_key: true }, {}, { args: { baseUrl: "https://d.example/v1", model: "dravik-latest", timeoutMs: 10000, maxRetries: 2, fallbackToPrimaryModel: true } }],
    ["sovel", { has_key: false }, { enabled: true }, { args: { baseUrl: "http://127.0.0.1:8000", model: "", timeoutMs: 10000, maxRetries: 2, fallbackToPrimaryModel: true, enabled: true } }],
    ["sovel", {}, { timeoutMs: "99" }, { error: "timeout" }],
    ["sovel", {}, { maxRetries: "11" }, { error: "retries" }],
    ["dravik", { has_key: false }, { apiKey: " k " }, { args: { baseUrl: "https://d.example/v1", model: "dravik-latest", timeoutMs: 10000, maxRetries: 2, fallbackToPrimaryModel: true, apiKey: "k" } }],
  ] as const)("%s stored %j and typed %j saves %j", (service, stored, typed, expected) => {
    const base = readDecisionConfig({ ...stored, ...(service === "dravik" ? { base_url: "https://d.example/v1" } : {}) }, service);
    expect(decisionArgs({ ...base, ...typed }, service)).toEqual(expected);
  });

  it("a saved change hands workflow mode's enhanced chip the state it now has", async () => {
    installShell({
      get_supported_providers: () => [],
      get_current_config: () => ({ provider: "", model: "", has_key: false, configured_providers: [] }),
      list_models: () => [],
      get_dravik_config: () => ({ base_url: "https://d.example/v1", has_key: true, enabled: true, model: "d1", timeout_ms: 8000, max_retries: 1 }),
      save_dravik_config: () => null,
      get_workflow_enhanced_mode: () => ({ enabled: true, configured: true, status: "ready" }),
    });
    const handed: unknown[] = [];
    const onChanged = (e: Event) => handed.push((e as CustomEvent).detail);
    window.addEventListener("velkor:workflow-enhanced-mode-changed", onChanged);
    try {
      render(<ModelsPage onClose={() => undefined} open={() => undefined} arg={{ view: "dravik" }} />);
      await waitFor(() => expect(document.querySelector("[data-testid=decision-save]")).toBeTruthy());
      fireEvent.click(document.querySelector("[data-testid=decision-save]") as HTMLElement);
      await waitFor(() => expect(handed).toEqual([{ state: { enabled: true, configured: true, status: "ready" } }]));
    } finally {
      window.removeEventListener("velkor:workflow-enhanced-mode-changed", onChanged);
    }
  });

  it("a tab shows only its own service's settings, whichever answer comes last", async () => {
    const held: Array<(v: unknown) => void> = [];
    installShell({
      get_supported_providers: () => [],
      get_current_config: () => ({ provider: "", model: "", has_key: false, configured_providers: [] }),
      list_models: () => [],
      get_dravik_config: () => ({ base_url: "https://d.example/v1", has_key: true }),
      get_sovel_config: () => new Promise((r) => held.push(r)),
    });
    render(<ModelsPage onClose={() => undefined} open={() => undefined} arg={{ view: "dravik" }} />);
    const field = () => document.querySelector<HTMLInputElement>(".decision-form [data-field=baseUrl]");
    await waitFor(() => expect(field()?.value).toBe("https://d.example/v1"));
    fireEvent.click(document.querySelector("[data-tab=sovel]") as HTMLElement);
    // While sovel's settings are read, its tab shows no form, not dravik's values under sovel's name.
    expect(document.querySelector("[data-service=sovel]")).toBeNull();
    expect(field()).toBeNull();
    // Back on dravik before sovel answers: sovel's late answer leaves dravik's form as it is.
    fireEvent.click(document.querySelector("[data-tab=dravik]") as HTMLElement);
    await waitFor(() => expect(field()?.value).toBe("https://d.example/v1"));
    held[0]?.({ base_url: "http://127.0.0.1:8000", enabled: true });
    await new Promise((r) => setTimeout(r, 20));
    expect(document.querySelector("[data-service=dravik]")).toBeTruthy();
    expect(field()?.value).toBe("https://d.example/v1");
    fireEvent.click(document.querySelector("[data-tab=sovel]") as HTMLElement);
    held[1]?.({ base_url: "http://127.0.0.1:8000", enabled: true });
    await waitFor(() => expect(document.querySelector("[data-service=sovel] [data-field=baseUrl]")).toBeTruthy());
    expect(field()?.value).toBe("http://127.0.0.1:8000");
  });

  it.each([
    ["sovel", { status: "error", message: "invalid protocol response: invalid Sovel response: Choice probabilities must sum to 1" },
      "invalid protocol response: invalid Sovel response: Choice probabilities must sum to 1", "error"],
    ["sovel", { status: "error", message: "decision failed: Sovel service returned HTTP 500" }, translate("zh", "error.serverFault"), "error"],
    ["sovel", { status: "error" }, translate("zh", "dravik.testFailed"), "error"],
    ["sovel", { status: "ok", model: "m1" }, translate("zh", "dravik.testOk"), "success"],
    ["dravik", { status: "ready", message: "增强判断模型连接正常", model: "d1" }, translate("zh", "dravik.testOk"), "success"],
  ] as const)("testing %s answered %j tells %j", async (service, answer, shown, level) => {
    installShell({
      get_supported_providers: () => [],
      get_current_config: () => ({ provider: "", model: "", has_key: false, configured_providers: [] }),
      list_models: () => [],
      get_dravik_config: () => ({ base_url: "https://d.example/v1", has_key: true }),
      get_sovel_config: () => ({ base_url: "http://127.0.0.1:8000", enabled: false }),
      save_dravik_config: () => null,
      save_sovel_config: () => null,
      get_workflow_enhanced_mode: () => ({ enabled: false, configured: false, status: "" }),
      [`test_${service}_connection`]: () => answer,
    });
    render(<ModelsPage onClose={() => undefined} open={() => undefined} arg={{ view: "dravik" }} />);
    if (service === "sovel") {
      await waitFor(() => expect(document.querySelector("[data-service=dravik]")).toBeTruthy());
      fireEvent.click(document.querySelector("[data-tab=sovel]") as HTMLElement);
    }
    await waitFor(() => expect(document.querySelector(`[data-service=${service}]`)).toBeTruthy());
    fireEvent.click(document.querySelector("[data-testid=decision-test]") as HTMLElement);
    await waitFor(() => expect(screen.getByTestId("models-toast").textContent).toBe(shown));
    expect(screen.getByTestId("models-toast").getAttribute("data-level")).toBe(level);
  });

  it.each([
    [{ status: "OK" }, true],
    [{ status: "Connected" }, true],
    [{ status: "ready" }, true],
    [{ status: "degraded" }, false],
    [null, false],
  ])("the answer %j passes: %s", (answer, passed) => {
    expect(decisionTestPassed(answer)).toBe(passed);
  });
});

describe("the provider view", () => {
  const providers = [
    { id: "openai", name: "openai", display_name: "OpenAI", provider_type: "openai", base_url: "https://api.openai.com/v1" },
    { id: "deepseek", name: "deepseek", display_name: "DeepSeek", provider_type: "deepseek", base_url: "https://api.deepseek.com/v1" },
  ];

  it("never shows a stored key, keeps it on an empty save, and asks for it again for another address", async () => {
    const invoke = installShell({
      get_supported_providers: () => providers,
      get_current_config: () => ({ provider: "openai", model: "gpt-4o", has_key: true, api_key_hint: "…abcd", configured_providers: ["openai"] }),
      list_models: () => [{ id: "gpt-4o", provider: "openai" }],
      get_provider_base_url: () => "https://api.openai.com/v1",
      refresh_provider_models: () => ({ models: [{ id: "gpt-4o", provider: "openai" }] }),
    });
    render(<ModelsPage onClose={() => undefined} open={() => undefined} />);
    await waitFor(() => expect(document.querySelector('[data-testid="provider-view"][data-provider="openai"]')).toBeTruthy());
    const key = document.querySelector('[data-field="apiKey"]') as HTMLInputElement;
    expect(key.value).toBe("");
    expect(screen.getByTestId("key-saved")).toBeTruthy();
    fireEvent.click(screen.getByTestId("save-key"));
    await waitFor(() => expect(screen.getByTestId("models-toast").textContent).toBe("密钥输入框为空，已保存的密钥保持不变"));
    expect(invoke).not.toHaveBeenCalledWith("configure_llm", expect.anything());
    expect(JSON.stringify(invoke.mock.calls)).not.toContain("abcd");
    // Clicking a card with no key typed switches without sending any key.
    fireEvent.click(document.querySelector('[data-model="gpt-4o"]') as HTMLElement);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("switch_model", { model: "gpt-4o", provider: "openai", mode: "default" }));
  });

  it("refuses to connect a custom provider at another address with no key typed", async () => {
    const invoke = installShell({
      get_supported_providers: () => [{ id: "custom-relay", name: "custom-relay", display_name: "Relay", provider_type: "openai", base_url: "http://127.0.0.1:9/v1" }],
      get_current_config: () => ({ provider: "custom-relay", model: "m", has_key: true, configured_providers: ["custom-relay"] }),
      list_models: () => [],
      get_provider_base_url: () => "http://127.0.0.1:9/v1",
    });
    render(<ModelsPage onClose={() => undefined} open={() => undefined} />);
    await waitFor(() => expect(document.querySelector('[data-provider="custom-relay"][data-testid="provider-view"]')).toBeTruthy());
    const base = document.querySelector('[data-field="baseUrl"]') as HTMLInputElement;
    await waitFor(() => expect(base.value).toBe("http://127.0.0.1:9/v1"));
    fireEvent.change(base, { target: { value: "http://127.0.0.1:10/v1" } });
    expect(screen.getByTestId("stale-address")).toBeTruthy();
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() => expect(screen.getByTestId("models-toast").getAttribute("data-level")).toBe("warning"));
    expect(invoke).not.toHaveBeenCalledWith("list_provider_models", expect.anything());
    fireEvent.change(document.querySelector('[data-field="apiKey"]') as HTMLInputElement, { target: { value: "sk-new" } });
    fireEvent.click(screen.getByTestId("connect"));
    await waitFor(() =>
      expect(invoke).toHaveBeenCalledWith("list_provider_models", { apiKey: "sk-new", provider: "custom-relay", baseUrl: "http://127.0.0.1:10/v1" }),
    );
  });

  it("lists the first-run screen's custom provider once configured, with its address to edit", async () => {
    const template = { id: "custom", name: "custom", display_name: "自定义", provider_type: "custom", base_url: "https://your-api-endpoint.example.com/v1" };
    const cases: Array<[string[], boolean]> = [
      [["openai"], false],
      [["openai", "custom"], true],
    ];
    for (const [configuredProviders, listed] of cases) {
      installShell({
        get_supported_providers: () => [...providers, { ...template, base_url: listed ? "http://127.0.0.1:9/v1" : template.base_url }],
        get_current_config: () => ({ provider: "openai", model: "gpt-4o", has_key: true, configured_providers: configuredProviders }),
        list_models: () => [],
        get_provider_base_url: (a) => (a.provider === "custom" ? "http://127.0.0.1:9/v1" : ""),
      });
      render(<ModelsPage onClose={() => undefined} open={() => undefined} />);
      await waitFor(() => expect(document.querySelector('[data-testid="provider-view"][data-provider="openai"]')).toBeTruthy());
      const row = document.querySelector('.models-rail [data-provider="custom"]') as HTMLElement | null;
      expect(row !== null).toBe(listed);
      if (row) {
        expect(row.closest(".rail-item")?.querySelector(".rail-delete")).toBeTruthy();
        fireEvent.click(row);
        await waitFor(() => expect(document.querySelector('[data-testid="provider-view"][data-provider="custom"]')).toBeTruthy());
        await waitFor(() => expect((document.querySelector('[data-field="baseUrl"]') as HTMLInputElement).value).toBe("http://127.0.0.1:9/v1"));
      }
      cleanup();
    }
  });

  it("switching providers quickly never shows the list of the one left", async () => {
    let release: (v: unknown) => void = () => undefined;
    installShell({
      get_supported_providers: () => providers,
      get_current_config: () => ({ provider: "openai", model: "", has_key: true, configured_providers: ["openai", "deepseek"] }),
      list_models: () => [],
      get_provider_base_url: () => "",
      refresh_provider_models: (a) =>
        a.provider === "openai" ? new Promise((r) => (release = r)) : { models: [{ id: "deepseek-chat", provider: "deepseek" }] },
    });
    render(<ModelsPage onClose={() => undefined} open={() => undefined} />);
    await waitFor(() => expect(document.querySelector('[data-testid="provider-view"][data-provider="openai"]')).toBeTruthy());
    fireEvent.click(document.querySelector('.models-rail [data-provider="deepseek"]') as HTMLElement);
    await waitFor(() => expect(document.querySelector('[data-model="deepseek-chat"]')).toBeTruthy());
    release({ models: [{ id: "gpt-4o", provider: "openai" }] });
    await new Promise((r) => setTimeout(r, 20));
    expect(document.querySelector('[data-model="gpt-4o"]')).toBeNull();
    expect(document.querySelector('[data-model="deepseek-chat"]')).toBeTruthy();
  });
});
