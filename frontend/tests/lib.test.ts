import { describe, expect, it } from "vitest";
import { commandError, friendlyError } from "../src/lib/friendlyError";
import { djb2, quoteReference } from "../src/lib/quote";
import { formatCount, formatDuration, formatHudElapsed } from "../src/lib/format";
import { translate } from "../src/lib/i18n";

describe("friendly error text", () => {
  const cases: Array<[string, string]> = [
    ["IPC invoke foo failed: Command foo not found", "应用后端版本过旧，未包含该功能：请先重启应用；若仍报错，需重新构建应用后再启动"],
    ["unknown command: bar", "应用后端版本过旧，未包含该功能：请先重启应用；若仍报错，需重新构建应用后再启动"],
    ["Command foo not allowed after HTTP 404", "接口地址不存在：请确认 URL 是否正确（常见原因是漏写或多写 /v1）"],
    ["", "FALLBACK"],
    ["IPC invoke x failed:   ", "FALLBACK"],
    ["browser automation is busy", "浏览器正被 Agent 的自动化任务占用，请等这一步跑完再试"],
    ["error sending request: tcp connect error: Connection refused", "无法连接该接口地址：请检查地址填写是否正确、网络是否可达"],
    ["operation timed out", "无法连接该接口地址：请检查地址填写是否正确、网络是否可达"],
    // The program's own HTTP client: a closed port, and its connect, whole-request and idle time-outs.
    ...[
      "could not connect for http://127.0.0.1:9/v1/models: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
      "connection for http://10.255.255.1/v1/models not ready within 10000 ms",
      "request to http://127.0.0.1:8/v1/models took longer than 15000 ms",
      "no data from http://127.0.0.1:8/v1/models for 30000 ms",
    ].map((native): [string, string] => [`IPC invoke list_provider_models failed: 请求失败: ${native}`, "无法连接该接口地址：请检查地址填写是否正确、网络是否可达"]),
    ["status 401 Unauthorized", "API Key 无效或被拒绝，请检查密钥是否正确"],
    ["Incorrect API key provided", "API Key 无效或被拒绝，请检查密钥是否正确"],
    ["403 Forbidden", "该 API Key 无权访问此接口，请确认密钥权限"],
    ["HTTP 404", "接口地址不存在：请确认 URL 是否正确（常见原因是漏写或多写 /v1）"],
    ["429 Too Many Requests", "请求过于频繁，请稍后重试"],
    ["502 Bad Gateway", "接口服务端异常，请稍后重试或联系服务商"],
    ["expected value at line 1 column 1", "该地址返回的不是模型列表：请确认它提供 OpenAI 兼容的 /v1/models 接口"],
    // The program's own words when a model list is a web page or nothing at all.
    ["IPC invoke list_provider_models failed: 解析响应失败: not JSON", "该地址返回的不是模型列表：请确认它提供 OpenAI 兼容的 /v1/models 接口"],
    ["IPC invoke refresh_provider_models failed: 解析响应失败: empty body", "该地址返回的不是模型列表：请确认它提供 OpenAI 兼容的 /v1/models 接口"],
    ["IPC invoke switch_model failed: 模型不存在", "模型不存在"],
  ];
  it.each(cases)("%j reads as %j", (error, shown) => {
    expect(friendlyError(new Error(error), "FALLBACK")).toBe(shown);
  });
  // The native side's failures to start or reach the managed browser say what happened; they are shown as
  // they stand, whatever words of the other rules they hold (a time-out, a display, a spawn that "failed:").
  it.each([
    "Failed to launch browser: Browser launch error: timeout waiting for DevTools URL. Chrome stderr: [1:1:ERROR:ozone_platform_x11.cc:257] Missing X server or $DISPLAY",
    "Failed to launch browser: Browser launch error: Chrome spawn failed: No such file or directory",
    "Browser automation unavailable: Chrome not found: IO error: Permission denied. Please install Google Chrome or Microsoft Edge.",
  ])("the browser's own failure %j is shown as the native side words it", (native) => {
    expect(friendlyError(new Error(`IPC invoke browser_show_window failed: ${native}`), "FALLBACK")).toBe(native);
    expect(friendlyError(native, "FALLBACK")).toBe(native);
  });
  // Its own reasons no window can be shown read in one line of the window's language, saying what became of
  // the agent's browser; none of the browser's own words.
  it.each([
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: no X server answers at DISPLAY=:93; the browser keeps running headless with its tabs",
      "无法显示浏览器窗口：当前没有可用的桌面显示；Agent 的浏览器仍在后台无窗口运行，标签页保留",
    ],
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: the program runs as root, where Chromium opens no window while its sandbox is on; the browser keeps running headless with its tabs",
      "无法显示浏览器窗口：浏览器沙盒无法在此环境启动（如以 root 运行），请在普通用户的桌面中打开；Agent 的浏览器仍在后台无窗口运行，标签页保留",
    ],
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: no display is set (DISPLAY and WAYLAND_DISPLAY are empty)",
      "无法显示浏览器窗口：当前没有可用的桌面显示",
    ],
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: no Wayland compositor answers at WAYLAND_DISPLAY=wayland-0 and DISPLAY is empty",
      "无法显示浏览器窗口：当前没有可用的桌面显示",
    ],
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: no Wayland compositor answers at WAYLAND_DISPLAY=wayland-0 and no X server answers at DISPLAY=:0; the browser keeps running headless with its tabs",
      "无法显示浏览器窗口：当前没有可用的桌面显示；Agent 的浏览器仍在后台无窗口运行，标签页保留",
    ],
    [
      "Failed to launch browser: Browser launch error: No browser window can be shown: a visible browser cannot start its sandbox in this session",
      "无法显示浏览器窗口：浏览器沙盒无法在此环境启动（如以 root 运行），请在普通用户的桌面中打开",
    ],
  ])("the reason no window can be shown %j reads as %j", (native, shown) => {
    expect(friendlyError(new Error(`IPC invoke browser_show_window failed: ${native}`), "FALLBACK")).toBe(shown);
    expect(friendlyError(native, "FALLBACK")).toBe(shown);
  });
  it("uses the default fallback without one", () => {
    expect(friendlyError("")).toBe("操作失败，请稍后重试");
  });
});

describe("a failed command that reaches no network", () => {
  it.each([
    ["IPC invoke chat_agent_set_active failed: Chat agent 'Timeout Helper' not found", "Chat agent 'Timeout Helper' not found"],
    ["IPC invoke chat_agent_update_inline failed: Chat step not found: reset-404", "Chat step not found: reset-404"],
    ["IPC invoke wf_schedule_set failed: Agent error: 缺少必填输入：timeout", "Agent error: 缺少必填输入：timeout"],
    ["IPC invoke wf_schedule_get failed: Command wf_schedule_get not found", "应用后端版本过旧，未包含该功能：请先重启应用；若仍报错，需重新构建应用后再启动"],
    ["IPC invoke wf_list failed:   ", "FALLBACK"],
  ])("%j reads as %j", (error, shown) => {
    expect(commandError(new Error(error), "FALLBACK")).toBe(shown);
  });
});

describe("quote references", () => {
  it.each([
    ["", "q45h"],
    ["hello", "q4bj995"],
    ["引用这段文字", "qtvlx5a"],
    ["x".repeat(50), "q1pzfd11"],
    ["😀", "q4lyxu"],
  ])("the id of %j is %s (djb2 over code units, unsigned, base 36)", (text, id) => {
    expect(quoteReference(text).id).toBe(id);
  });
  it("wraps to 32 bits and stays unsigned", () => {
    const h = djb2("z".repeat(10_000));
    expect(h).toBeGreaterThanOrEqual(0);
    expect(h).toBeLessThan(2 ** 32);
  });
  it("cuts the label at 2,000 characters and says so", () => {
    const label = quoteReference("  " + "字".repeat(2001) + "  ").label;
    expect(label).toBe("字".repeat(2000) + "\n…（已截断）");
    expect(quoteReference("  short  ").label).toBe("short");
  });
});

describe("figures", () => {
  it.each([
    [950, "950ms"],
    [1000, "1.0s"],
    [59_000, "59.0s"],
    [60_000, "1m 0s"],
    [125_400, "2m 5s"],
  ])("a turn of %d ms reads %s", (ms, text) => expect(formatDuration(ms)).toBe(text));
  it.each([
    [950, "950ms"],
    [1000, "1.0s"],
    [4250, "4.2s"],
    [59_000, "59s"],
    [60_000, "1m 0s"],
    [90_000, "1m 30s"],
  ])("the HUD's elapsed %d ms reads %s", (ms, text) => expect(formatHudElapsed(ms)).toBe(text));
  it.each([
    [999, "999"],
    [1500, "1.5k"],
    [2_500_000, "2.5M"],
  ])("a count of %d reads %s", (n, text) => expect(formatCount(n)).toBe(text));
});

describe("interface dictionary", () => {
  it("fills placeholders, falls back to Chinese, then to the key", () => {
    expect(translate("zh", "approval.tenetCount", 3)).toBe("已有 3 条 / 上限 20 条");
    expect(translate("en", "approval.tenetCount", 3)).toBe("3 of at most 20");
    expect(translate("en", "no.such.key")).toBe("no.such.key");
  });
});
