// The pages' own readers over what the commands really answer: the fixture is written by the native side
// (tests/shell/page_answers_test.cpp) from a configuration and a hand-off folder that use every field the
// readers take, so a field the program stops answering, or answers under another name, fails here instead
// of reading as a default on the page.
import { describe, expect, it } from "vitest";
import answers from "./fixtures/answers/pages.json";
import { agentStatuses, shownAgents } from "../src/components/composer/ExternalAgentsBar";
import { readDecisionConfig, readModels, readProviders } from "../src/pages/models/logic";
import { readPermissions } from "../src/pages/settings/logic";

describe("the settings pages read the commands' real answers", () => {
  it("the models page's provider rail", () => {
    const providers = readProviders(answers.get_supported_providers);
    expect(providers.length).toBe(answers.get_supported_providers.length);
    expect(providers.find((p) => p.id === "custom-relay")).toEqual({
      id: "custom-relay",
      name: "Relay Two",
      providerType: "custom",
      baseUrl: "http://127.0.0.1:9/relay/v1",
      headers: [["X-Team", "blue"]],
      oauth: {
        authorizeUrl: "http://127.0.0.1:9/auth",
        tokenUrl: "http://127.0.0.1:9/token",
        clientId: "velkor-desktop",
        scopes: "openid email",
        usePkce: false,
        redirectPort: "53682",
      },
    });
    const qwen = providers.find((p) => p.id === "qwen");
    expect(qwen?.name).toBe("Qwen");
    expect(qwen?.oauth).toBeNull();
  });

  it("the models page's model cards", () => {
    expect(readModels(answers.list_models)).toEqual([
      { id: "qwen-vl-max", provider: "qwen", vision: true, imageGeneration: true, audio: false, contextWindow: 131072, transport: "responses", manual: true, efforts: 2 },
      { id: "relay-a", provider: "custom-relay", vision: false, imageGeneration: false, audio: false, contextWindow: null, transport: "", manual: false, efforts: 0 },
    ]);
  });

  it("the decision services' forms", () => {
    expect(readDecisionConfig(answers.get_dravik_config, "dravik")).toEqual({
      baseUrl: "https://dravik.example/v1",
      model: "dravik-judge",
      enabled: true,
      apiKey: "",
      timeoutMs: "5000",
      maxRetries: "3",
      fallback: false,
      hasKey: true,
    });
    expect(readDecisionConfig(answers.get_sovel_config, "sovel")).toEqual({
      baseUrl: "http://127.0.0.1:8000",
      model: "sovel-1",
      enabled: false,
      apiKey: "",
      timeoutMs: "20000",
      maxRetries: "0",
      fallback: true,
      hasKey: false,
    });
  });

  it("the decision services' forms fall back on what the program itself takes", () => {
    for (const service of ["dravik", "sovel"] as const) {
      const taken = answers.decision_defaults[service];
      // An answer that could not be read, or an address left blank in the file, shows the program's defaults.
      expect(readDecisionConfig(null, service)).toEqual(readDecisionConfig(taken, service));
      expect(readDecisionConfig({ ...taken, base_url: "" }, service).baseUrl).toBe(taken.base_url);
    }
  });

  it("the security page's switches", () => {
    expect(readPermissions(answers.get_tool_permissions)).toEqual({ file_access: false, web_search: true, system_automation: true });
  });

  it("the composer's agent bar", () => {
    const all = agentStatuses(answers.list_agent_statuses);
    expect(all).toEqual([
      { agent: "coder", state: "done", taskId: "t1", hidden: false, summary: "网页已写好", reportPath: "/srv/coder/briefs/t1-report.md" },
      { agent: "web", state: "idle", taskId: "", hidden: true, summary: "", reportPath: "" },
    ]);
    expect(shownAgents(all, new Set()).map((a) => a.agent)).toEqual(["coder"]);
  });
});
