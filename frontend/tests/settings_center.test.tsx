import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
// The window loads its overlay registry before any page; the centre embeds the other pages through it.
import "../src/overlays";
import SettingsCenter from "../src/pages/settings/SettingsCenter";
import SecurityPage from "../src/pages/settings/SecurityPage";
import SessionsPage from "../src/pages/settings/SessionsPage";
import LanguagePage from "../src/pages/settings/LanguagePage";
import { useState } from "react";
import { LanguageContext, SetLanguageContext, type Language } from "../src/lib/i18n";
import {
  focusableIn,
  HISTORY_STATUSES,
  historyFilter,
  languageOf,
  nextFocus,
  parseGroupLimit,
  readGroupLimit,
  readPermissions,
  runDuration,
  runResult,
  runStatus,
} from "../src/pages/settings/logic";
import { pageTime, setPageLanguage, translate } from "../src/lib/i18n";

function WithLanguage({ children }: { children: React.ReactNode }) {
  const [language, setLanguage] = useState<Language>("zh");
  return (
    <SetLanguageContext.Provider value={setLanguage}>
      <LanguageContext.Provider value={(key, ...args) => translate(language, key, ...args)}>
        <span data-testid="probe">{translate(language, "settings.title")}</span>
        {children}
      </LanguageContext.Provider>
    </SetLanguageContext.Provider>
  );
}

const zh = (key: string) => translate("zh", key);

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

describe("the settings centre", () => {
  it("gives the pages inside it the main window's notices", async () => {
    const cases: Array<[string, Handler, string]> = [
      ["vps-save", () => null, zh("mobile.vpsSaved")],
      ["vps-save", () => Promise.reject(new Error("relay_client_update_node failed: 连接被拒绝")), "连接被拒绝"],
    ];
    for (const [button, answer, text] of cases) {
      installShell({
        mobile_server_status: () => ({ running: false, port: 19800, token: "", lan_url: null, password_set: true, listen_all: false }),
        relay_client_status: () => ({ enabled: true, public_url: null, device_id: "d", state: { relay: { status: "idle" }, tunnel: { status: "idle" } } }),
        relay_client_update_node: answer,
      });
      const notify = vi.fn();
      render(<SettingsCenter onClose={() => undefined} open={() => undefined} notify={notify} />);
      fireEvent.click(document.querySelector('[data-entry="mobile"]') as HTMLElement);
      await waitFor(() => expect(document.querySelector('[data-section="vps"] button')).toBeTruthy(), { timeout: 4000 });
      fireEvent.click(document.querySelector('[data-section="vps"] button') as HTMLElement);
      fireEvent.change(document.querySelector('[data-testid="vps-url"]') as HTMLInputElement, { target: { value: "wss://relay.example" } });
      fireEvent.click(document.querySelector(`[data-testid="${button}"]`) as HTMLElement);
      await waitFor(() => expect(notify).toHaveBeenCalled());
      expect(String(notify.mock.calls[0]?.[0])).toContain(text);
      cleanup();
    }
  });

  it("shows a code that carries the caller token and names this computer's id for an own relay", async () => {
    const connected = { status: "connected" };
    for (const [scan, expected] of [
      ["https://r.example/?device=d&caller_token=abc", "https://r.example/?device=d&caller_token=abc&t="],
      [null, "https://r.example/?device=d&t="],
    ] as const) {
      installShell({
        mobile_server_status: () => ({ running: true, port: 19800, token: "t", lan_url: null, password_set: true, listen_all: true }),
        relay_client_status: () => ({ enabled: true, public_url: "https://r.example/?device=d", device_id: "d", configured: true,
          scan_url: scan, state: { relay: connected, tunnel: connected } }),
      });
      render(<SettingsCenter onClose={() => undefined} open={() => undefined} notify={() => undefined} />);
      fireEvent.click(document.querySelector('[data-entry="mobile"]') as HTMLElement);
      await waitFor(() => expect(document.querySelector('[data-section="qr"] button')).toBeTruthy(), { timeout: 4000 });
      fireEvent.click(document.querySelector('[data-section="qr"] button') as HTMLElement);
      await waitFor(() => expect(document.querySelector('[data-testid="mobile-qr"]')).toBeTruthy(), { timeout: 4000 });
      expect(document.querySelector('[data-testid="mobile-qr"]')?.getAttribute("data-link")).toMatch(new RegExp("^" + expected.replace(/[?&.]/g, "\\$&") + "\\d+$"));
      fireEvent.click(document.querySelector('[data-section="vps"] button') as HTMLElement);
      expect(document.querySelector('[data-testid="vps-hint"]')?.textContent).toContain("velkor-relay add-device 名称 --id d");
      cleanup();
    }
  });

  it("opens on the identity page and hands the models entry to the shell without a pane of its own", async () => {
    installShell({});
    const open = vi.fn();
    render(<SettingsCenter onClose={() => undefined} open={open} />);
    expect(document.querySelector(".settings-pane")?.getAttribute("data-pane")).toBe("soul");
    fireEvent.click(document.querySelector('[data-entry="models"]') as HTMLElement);
    expect(open).toHaveBeenCalledWith("models");
    expect(document.querySelector(".settings-pane")?.getAttribute("data-pane")).toBe("soul");
    fireEvent.click(document.querySelector('[data-entry="language"]') as HTMLElement);
    expect(document.querySelector(".settings-pane")?.getAttribute("data-pane")).toBe("language");
    // A page another area builds shows the loading text until its module is there.
    fireEvent.click(document.querySelector('[data-entry="memories"]') as HTMLElement);
    expect(screen.getByTestId("overlay-loading").textContent).toBe("加载中...");
  });

  it("takes the focus, keeps Tab inside both ways, closes on Escape and gives the focus back", () => {
    installShell({});
    const outside = document.createElement("button");
    document.body.appendChild(outside);
    outside.focus();
    const onClose = vi.fn();
    const view = render(<SettingsCenter onClose={onClose} open={() => undefined} />);
    const panel = screen.getByTestId("settings-center");
    expect(document.activeElement).toBe(panel);
    const items = focusableIn(panel);
    expect(items.length).toBeGreaterThan(5);
    expect(items).not.toContain(outside);
    const first = items[0] as HTMLElement;
    const last = items[items.length - 1] as HTMLElement;
    fireEvent.keyDown(panel, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
    expect(document.activeElement).toBe(outside);
    outside.remove();
  });

  it("closes on a press on the backdrop, not on one inside the panel", () => {
    installShell({});
    const onClose = vi.fn();
    render(<SettingsCenter onClose={onClose} open={() => undefined} />);
    fireEvent.mouseDown(screen.getByTestId("settings-center"));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByTestId("settings-backdrop"));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    // [focusable count, focused index (-1: outside), backwards, expected index]
    [3, 0, false, 1],
    [3, 2, false, 0],
    [3, 0, true, 2],
    [3, -1, false, 0],
    [3, -1, true, 2],
    [1, 0, false, 0],
  ])("Tab among %i elements from %i (backwards %s) goes to %i", (count, at, backwards, expected) => {
    const items = Array.from({ length: count }, () => document.createElement("button"));
    const outside = document.createElement("button");
    expect(nextFocus(items, at < 0 ? outside : (items[at] as HTMLElement), backwards)).toBe(items[expected]);
  });

  it("leaves hidden, disabled and tabindex -1 elements out of the cycle", () => {
    const root = document.createElement("div");
    root.innerHTML = `<button id="a"></button><button id="b" disabled></button><a id="c"></a><a id="d" href="#x"></a>
      <div id="e" tabindex="0"></div><div id="f" tabindex="-1"></div><span style="display:none"><input id="g"></span>
      <input id="h" hidden><textarea id="i"></textarea>`;
    document.body.appendChild(root);
    expect(focusableIn(root).map((e) => e.id)).toEqual(["a", "d", "e", "i"]);
    root.remove();
  });
});

describe("the scheduled-run history", () => {
  it.each([
    [{ workflowId: "", status: "", from: "", to: "" }, 0, {}],
    [{ workflowId: "wf-1", status: "", from: "", to: "" }, 2, { workflow_id: "wf-1" }],
    [{ workflowId: "", status: "error", from: "", to: "" }, 0, { status: "error" }],
    [{ workflowId: "", status: "", from: "2026-03-01", to: "" }, 0, { from: new Date(2026, 2, 1, 0, 0, 0, 0).toISOString() }],
    [{ workflowId: "", status: "", from: "", to: "2026-03-31" }, 0, { to: new Date(2026, 2, 31, 23, 59, 59, 999).toISOString() }],
    [{ workflowId: "", status: "", from: "not a date", to: "" }, 0, {}],
  ])("the filter of %j on page %i", (form, page, fields) => {
    expect(historyFilter(form, page)).toEqual({ ...fields, page, page_size: 50 });
  });

  it("the end date takes in a run that started in the last millisecond of that day, local time, and none after", () => {
    const to = new Date(historyFilter({ workflowId: "", status: "", from: "", to: "2026-06-15" }, 0).to as string).getTime();
    const from = new Date(historyFilter({ workflowId: "", status: "", from: "2026-06-15", to: "" }, 0).from as string).getTime();
    expect(new Date(2026, 5, 15, 23, 59, 59, 999).getTime()).toBeLessThanOrEqual(to);
    expect(new Date(2026, 5, 16, 0, 0, 0, 0).getTime()).toBeGreaterThan(to);
    expect(new Date(2026, 5, 15, 0, 0, 0, 0).getTime()).toBe(from);
    expect(new Date(2026, 5, 14, 23, 59, 59, 999).getTime()).toBeLessThan(from);
  });

  it.each([
    ["2026-01-01T00:00:00Z", null, "运行中"],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:00:00.999Z", "999 ms"],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:00:01Z", "1.0 s"],
    ["2026-01-01T00:00:00Z", "2026-01-01T00:01:05.250Z", "65.3 s"],
    ["2026-01-01T00:00:05Z", "2026-01-01T00:00:00Z", "-"],
    ["garbage", "2026-01-01T00:00:00Z", "-"],
  ])("a run from %s to %s lasted %s", (start, end, shown) => {
    expect(runDuration(start, end, zh)).toBe(shown);
  });

  it.each([
    ["Running", "运行中"],
    ["Success", "成功"],
    ["Cancelled", "已取消"],
    ["Paused", "已暂停"],
    ["error", "失败"],
    [{ Error: "boom" }, "失败"],
  ])("the status %j reads %s", (status, shown) => {
    expect(runStatus(status, zh)).toBe(shown);
  });

  it("names every status of the filter, and writes times, in the user's language", () => {
    for (const s of HISTORY_STATUSES) expect(runStatus(s, zh)).toMatch(/^[\u4e00-\u9fff]+$/);
    const at = new Date(2026, 11, 29, 9, 0, 0);
    expect(pageTime(at)).toBe("2026/12/29 09:00:00");
    setPageLanguage("en");
    try {
      expect(pageTime(at)).toBe("29/12/2026, 09:00:00");
    } finally {
      setPageLanguage("zh");
    }
  });

  it.each([
    [{ status: { Error: "x" }, error: "超时", steps: [{ output_summary: "a" }] }, "超时"],
    [{ status: "Success", error: null, steps: [{ output_summary: "first" }, { output_summary: "last" }, {}] }, "last"],
    [{ status: "Success", error: null, steps: [] }, "执行完成"],
    [{ status: "Cancelled", error: null, steps: [] }, "-"],
  ])("the result of %j is %s", (run, shown) => {
    expect(runResult(run, zh)).toBe(shown);
  });
});

describe("the sessions page", () => {
  it.each([
    [{ collapsed_limit: 0 }, 6],
    [{ collapsed_limit: "8" }, 6],
    [{ collapsed_limit: 7.9 }, 7],
    [{ collapsed_limit: Number.POSITIVE_INFINITY }, 6],
    [null, 6],
    [{ collapsed_limit: 12 }, 12],
  ])("a stored %j shows as %i", (answer, shown) => {
    expect(readGroupLimit(answer)).toBe(shown);
  });

  it.each([
    ["0", null],
    ["1.5", null],
    ["", null],
    [" 3 ", 3],
    ["99", 99],
    ["-2", null],
  ])("typing %j saves %s", (typed, limit) => {
    expect(parseGroupLimit(typed)).toBe(limit);
  });

  it("refuses 0 with the message and announces a saved limit to the session list", async () => {
    const invoke = installShell({
      list_shelf_sessions: () => ({ collapsed_limit: 4 }),
      set_session_group_collapsed_limit: (a) => a.limit,
    });
    const heard: unknown[] = [];
    const listener = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener("velkor:session-group-limit-changed", listener);
    render(<SessionsPage onClose={() => undefined} open={() => undefined} />);
    const field = document.querySelector('[data-field="group-limit"]') as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe("4"));
    fireEvent.change(field, { target: { value: "0" } });
    fireEvent.click(screen.getByTestId("sessions-save"));
    expect(screen.getByText("请输入 1 以上的整数")).toBeTruthy();
    expect(invoke).not.toHaveBeenCalledWith("set_session_group_collapsed_limit", expect.anything());
    fireEvent.change(field, { target: { value: "9" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await waitFor(() => expect(heard).toEqual([{ limit: 9 }]));
    expect(screen.getByText("已保存")).toBeTruthy();
    window.removeEventListener("velkor:session-group-limit-changed", listener);
  });
});

describe("the security page", () => {
  it.each([
    ['{"file_access":false,"web_search":true,"system_automation":true}', { file_access: false, web_search: true, system_automation: true }],
    ['{"fileAccess":false,"systemAutomation":true}', { file_access: false, web_search: true, system_automation: true }],
    ["{}", { file_access: true, web_search: true, system_automation: false }],
    ["not json", { file_access: true, web_search: true, system_automation: false }],
    [null, { file_access: true, web_search: true, system_automation: false }],
  ])("the stored %j reads as %j", (answer, flags) => {
    expect(readPermissions(answer)).toEqual(flags);
  });

  it("sends the full set of three, and a failed save puts the switch back", async () => {
    let fail = false;
    const invoke = installShell({
      get_tool_permissions: () => '{"file_access":true,"web_search":false,"system_automation":false}',
      set_tool_permissions: () => {
        if (fail) throw new Error("disk full");
        return null;
      },
      get_macos_permission_status: () => ({ platformSupported: false, permissions: [] }),
    });
    const heard: unknown[] = [];
    const listener = (e: Event) => heard.push((e as CustomEvent).detail);
    window.addEventListener("velkor:tool-permissions-changed", listener);
    render(<SecurityPage onClose={() => undefined} open={() => undefined} />);
    const web = screen.getByTestId("perm-web_search");
    await waitFor(() => expect(web.getAttribute("aria-checked")).toBe("false"));
    fireEvent.click(web);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("set_tool_permissions", { fileAccess: true, webSearch: true, systemAutomation: false }));
    await waitFor(() => expect(heard).toEqual([{ file_access: true, web_search: true, system_automation: false }]));
    fail = true;
    const files = screen.getByTestId("perm-file_access");
    fireEvent.click(files);
    expect(files.getAttribute("aria-checked")).toBe("false");
    await waitFor(() => expect(files.getAttribute("aria-checked")).toBe("true"));
    expect(invoke).toHaveBeenLastCalledWith("set_tool_permissions", { fileAccess: false, webSearch: true, systemAutomation: false });
    expect(heard).toHaveLength(1);
    // Linux reports no platform permissions: the section is not there.
    expect(screen.queryByTestId("macos-permissions")).toBeNull();
    window.removeEventListener("velkor:tool-permissions-changed", listener);
  });

  // The native side answers commands on a pool: two saves sent at once may be stored in either order, and
  // the older set of three would then stay on disk. The page sends a change once the one before was answered.
  it("sends a second change only once the first is answered, carrying both", async () => {
    let release: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (release = resolve));
    let sets = 0;
    const invoke = installShell({
      get_tool_permissions: () => '{"file_access":true,"web_search":true,"system_automation":false}',
      set_tool_permissions: async () => {
        sets += 1;
        if (sets === 1) await held;
        return null;
      },
      get_macos_permission_status: () => ({ platformSupported: false, permissions: [] }),
    });
    render(<SecurityPage onClose={() => undefined} open={() => undefined} />);
    const automation = screen.getByTestId("perm-system_automation");
    const web = screen.getByTestId("perm-web_search");
    await waitFor(() => expect(screen.getByTestId("tool-permissions").getAttribute("data-state")).toBe("ready"));
    fireEvent.click(automation);
    fireEvent.click(web);
    await waitFor(() => expect(sets).toBe(1));
    await act(async () => undefined);
    expect(sets).toBe(1);
    expect(web.getAttribute("aria-checked")).toBe("false");
    release();
    await waitFor(() => expect(sets).toBe(2));
    expect(invoke).toHaveBeenLastCalledWith("set_tool_permissions", { fileAccess: true, webSearch: false, systemAutomation: true });
  });

  // Each save carries all three flags: a switch turned before the stored ones were read would store the
  // defaults of the other two, and the late read would then show the stored set over the change.
  it.each([
    ["answered", true],
    ["failed", false],
  ])("keeps the switches off limits until the stored flags are read (read %s)", async (_name, answers) => {
    let answer: (stored: string) => void = () => undefined;
    let refuse: (e: Error) => void = () => undefined;
    const stored = new Promise<string>((resolve, reject) => ((answer = resolve), (refuse = reject)));
    const invoke = installShell({
      get_tool_permissions: () => stored,
      set_tool_permissions: () => null,
      get_macos_permission_status: () => ({ platformSupported: false, permissions: [] }),
    });
    render(<SecurityPage onClose={() => undefined} open={() => undefined} />);
    const section = screen.getByTestId("tool-permissions");
    const files = screen.getByTestId("perm-file_access");
    const automation = screen.getByTestId("perm-system_automation");
    expect(section.getAttribute("data-state")).toBe("loading");
    fireEvent.click(automation);
    await act(async () => undefined);
    expect(automation.getAttribute("aria-checked")).toBe("false");
    expect(invoke).not.toHaveBeenCalledWith("set_tool_permissions", expect.anything());
    if (answers) {
      answer('{"file_access":false,"web_search":true,"system_automation":false}');
      await waitFor(() => expect(section.getAttribute("data-state")).toBe("ready"));
      expect(files.getAttribute("aria-checked")).toBe("false");
      fireEvent.click(automation);
      await waitFor(() =>
        expect(invoke).toHaveBeenCalledWith("set_tool_permissions", { fileAccess: false, webSearch: true, systemAutomation: true }),
      );
    } else {
      refuse(new Error("store unreadable"));
      await waitFor(() => expect(section.getAttribute("data-state")).toBe("failed"));
      expect(screen.getByText(/store unreadable|读取权限失败/)).toBeTruthy();
      expect((automation as HTMLButtonElement).disabled).toBe(true);
      fireEvent.click(automation);
      await act(async () => undefined);
      expect(invoke).not.toHaveBeenCalledWith("set_tool_permissions", expect.anything());
    }
  });

  it("shows the platform section only for a supported platform", async () => {
    installShell({
      get_tool_permissions: () => "{}",
      get_macos_permission_status: () => ({ platformSupported: true, permissions: [{ id: "microphone", status: "missing" }] }),
    });
    render(<SecurityPage onClose={() => undefined} open={() => undefined} />);
    await waitFor(() => expect(screen.getByTestId("macos-permissions")).toBeTruthy());
    expect(screen.getByText("去授权")).toBeTruthy();
    await act(async () => undefined);
  });
});

describe("the language page", () => {
  it.each([
    ["zh", "zh"],
    ["zh-CN", "zh"],
    ["zh-TW", "zh"],
    ["en-US", "en"],
    ["fr", "en"],
    ["", "zh"],
    [null, "zh"],
  ])("a stored %j selects %s", (value, lang) => {
    expect(languageOf(value)).toBe(lang);
  });
});

describe("the language page in use", () => {
  it("takes a regional Chinese answer as Chinese, and choosing English switches the texts at once", async () => {
    const invoke = installShell({ get_language: () => "zh-TW", set_language: () => null });
    render(
      <WithLanguage>
        <LanguagePage onClose={() => undefined} open={() => undefined} />
      </WithLanguage>,
    );
    await waitFor(() => expect(document.querySelector('[data-lang="zh"]')?.getAttribute("aria-checked")).toBe("true"));
    fireEvent.click(document.querySelector('[data-lang="en"]') as HTMLElement);
    expect(screen.getByTestId("probe").textContent).toBe("Control Panel");
    expect(window.localStorage.getItem("velkor_language")).toBe("en");
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("set_language", { lang: "en-US" }));
  });

  it("falls back to the stored choice when the native side has none", async () => {
    window.localStorage.setItem("velkor_language", "en");
    installShell({ get_language: () => "" });
    render(<LanguagePage onClose={() => undefined} open={() => undefined} />);
    await waitFor(() => expect(document.querySelector('[data-lang="en"]')?.getAttribute("aria-checked")).toBe("true"));
  });
});

describe("the data directories page", () => {
  it("offers 打开 only for a folder that exists, and a failed open speaks under its own row", async () => {
    const invoke = installShell({
      list_data_dirs: () => [
        { key: "config", path: "", exists: false },
        { key: "data", path: "/home/u/.local/share/velkor", exists: true },
        { key: "plugin", path: "/home/u/.local/share/velkor/plugins", exists: false },
        { key: "generated", path: "/home/u/.local/share/velkor/generated", exists: true },
      ],
      open_path: (args) => {
        if (String(args.path).endsWith("generated")) throw new Error("没有可用的打开方式");
        return null;
      },
    });
    const DataDirsPage = (await import("../src/pages/settings/DataDirsPage")).default;
    render(<DataDirsPage onClose={() => undefined} open={() => undefined} />);
    const row = (key: string) => document.querySelector(`.data-dir[data-key="${key}"]`) as HTMLElement;
    await waitFor(() => expect(document.querySelectorAll(".data-dir")).toHaveLength(4));
    expect([...document.querySelectorAll(".data-dir")].map((r) => r.getAttribute("data-key"))).toEqual(["config", "data", "plugin", "generated"]);
    expect(row("config").textContent).toContain("配置文件");
    expect(row("config").textContent).toContain("未创建");
    expect(row("config").querySelector("code")?.textContent).toBe("无法解析（尚无配置文件）");
    expect(row("plugin").querySelector("button")).toBeNull();
    expect(row("data").textContent).toContain("已创建");

    fireEvent.click(row("generated").querySelector("button")!);
    await waitFor(() => expect(row("generated").querySelector(".form-error")?.textContent).toContain("没有可用的打开方式"));
    expect(row("data").querySelector(".form-error")).toBeNull();
    fireEvent.click(row("data").querySelector("button")!);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("open_path", { path: "/home/u/.local/share/velkor" }));
    expect(row("data").querySelector(".form-error")).toBeNull();
    expect(row("generated").querySelector(".form-error")).not.toBeNull();
  });

  it("says the listing failed when the native side cannot list the folders", async () => {
    installShell({
      list_data_dirs: () => {
        throw new Error("boom");
      },
    });
    const DataDirsPage = (await import("../src/pages/settings/DataDirsPage")).default;
    render(<DataDirsPage onClose={() => undefined} open={() => undefined} />);
    await screen.findByText("列举数据目录失败，请查看日志。");
  });
});

describe("the phone page", () => {
  it("saves an own node left without a public entry with the node's own, not the one stored for the node before", async () => {
    for (const [publicField, sent] of [
      ["", "https://vps.example:18081"],
      [" https://phone.example/d/x ", "https://phone.example/d/x"],
    ] as const) {
      const invoke = installShell({
        mobile_server_status: () => ({ running: true, port: 19800, token: "t", lan_url: null, password_set: true, listen_all: true }),
        relay_client_status: () => ({ enabled: true, configured: true, public_url: "https://relay.velkor.app/?device=d", device_id: "d",
          scan_url: null, state: { relay: { status: "connected" }, tunnel: { status: "connected" } } }),
        relay_client_update_node: () => "中继节点已更新",
      });
      const MobilePage = (await import("../src/pages/MobilePage")).default;
      render(<MobilePage onClose={() => undefined} open={() => undefined} notify={() => undefined} />);
      fireEvent.click(document.querySelector("[data-section=vps] .mobile-section-head") as HTMLElement);
      const field = (id: string, value: string) =>
        fireEvent.change(document.querySelector(`[data-testid=${id}]`) as HTMLInputElement, { target: { value } });
      field("vps-url", " wss://vps.example:18080 ");
      field("vps-token", "k".repeat(32));
      field("vps-public", publicField);
      fireEvent.click(document.querySelector("[data-testid=vps-save]") as HTMLElement);
      await waitFor(() =>
        expect(invoke).toHaveBeenCalledWith("relay_client_update_node", { url: "wss://vps.example:18080", token: "k".repeat(32), publicUrl: sent }),
      );
      cleanup();
    }
  });

  it("names each relay channel's state in the page's words, a channel without a loop as off", async () => {
    for (const [state, relayText, tunnelText] of [
      [{ relay: { status: "disabled" }, tunnel: { status: "disabled" } }, "未开启", "未开启"],
      [{ relay: { status: "connected" }, tunnel: { status: "retrying", since: 1, attempts: 2, last_error: "x" } }, "已连接", "重连中（第 2 次）"],
      [{ relay: { status: "fault", reason: "连续 5 次连接失败：x" }, tunnel: { status: "disabled" } }, "故障：连续 5 次连接失败：x", "未开启"],
    ] as const) {
      installShell({
        mobile_server_status: () => ({ running: false, port: null, token: "", lan_url: null, password_set: false, listen_all: false }),
        relay_client_status: () => ({ enabled: false, configured: false, public_url: null, device_id: "d", scan_url: null, state }),
      });
      const MobilePage = (await import("../src/pages/MobilePage")).default;
      render(<MobilePage onClose={() => undefined} open={() => undefined} />);
      fireEvent.click(document.querySelector("[data-section=relay] .mobile-section-head") as HTMLElement);
      await waitFor(() => expect(document.querySelector("[data-testid=relay-channel]")?.textContent).toBe(relayText));
      expect(document.querySelector("[data-testid=tunnel-channel]")?.textContent).toBe(tunnelText);
      cleanup();
    }
  });

  it("waits for the relay's address, checks again 2 s after a change, and keeps the scan link while the password stays set", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      let publicUrl: string | null = null;
      const invoke = installShell({
        mobile_server_status: () => ({ running: true, port: 19800, token: "t", lan_url: null, password_set: true, listen_all: true }),
        relay_client_status: () => ({
          enabled: true,
          configured: true,
          public_url: publicUrl,
          device_id: "d",
          state: { relay: { status: publicUrl ? "connected" : "retrying", attempts: 1 }, tunnel: { status: "idle" } },
        }),
        mobile_password_set: () => null,
        relay_client_update_node: () => null,
      });
      const MobilePage = (await import("../src/pages/MobilePage")).default;
      render(<MobilePage onClose={() => undefined} open={() => undefined} />);
      const head = (id: string) => fireEvent.click(document.querySelector(`[data-section=${id}] .mobile-section-head`) as HTMLElement);
      await waitFor(() => expect(document.querySelector("[data-testid=password-state]")).not.toBeNull());
      head("qr");
      await waitFor(() => expect(document.querySelector("[data-testid=qr-waiting]")?.textContent).toBe("中继连接中，二维码稍后自动显示…"));
      const reads = () => invoke.mock.calls.filter(([c]) => c === "mobile_server_status").length;

      // A password saved while the relay still connects: the page reads again at 800 ms and, with no link
      // yet, at 2 s, when the relay's address that came meanwhile shows as the code.
      head("password");
      fireEvent.change(document.querySelector("[data-testid=mobile-password]") as HTMLInputElement, { target: { value: "pair1234" } });
      fireEvent.click(document.querySelector("[data-testid=mobile-password-save]") as HTMLElement);
      await waitFor(() => expect(invoke).toHaveBeenCalledWith("mobile_password_set", { password: "pair1234" }));
      await act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
      const beforeRecheck = reads();
      publicUrl = "https://relay.example/d/dev";
      await act(async () => void (await vi.advanceTimersByTimeAsync(1100)));
      expect(reads()).toBe(beforeRecheck + 1);
      head("qr");
      const link = await waitFor(() => {
        const l = document.querySelector("[data-testid=mobile-qr]")?.getAttribute("data-link");
        expect(l).toMatch(/^https:\/\/relay\.example\/d\/dev\?t=\d+$/);
        return l;
      });

      // Another password (still set): the same link, however often the page reads.
      head("password");
      fireEvent.change(document.querySelector("[data-testid=mobile-password]") as HTMLInputElement, { target: { value: "pair5678" } });
      fireEvent.click(document.querySelector("[data-testid=mobile-password-save]") as HTMLElement);
      await act(async () => void (await vi.advanceTimersByTimeAsync(6000)));
      head("qr");
      expect(document.querySelector("[data-testid=mobile-qr]")?.getAttribute("data-link")).toBe(link);

      // An own node without an address is refused on the page and nothing is sent.
      head("vps");
      fireEvent.click(document.querySelector("[data-testid=vps-save]") as HTMLElement);
      expect(document.querySelector("[data-section=vps] .error-text")?.textContent).toBe("中继地址不能为空");
      expect(invoke.mock.calls.filter(([c]) => c === "relay_client_update_node")).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the avatar of the identity page and the messages", () => {
  // A picture element that cannot load the asset address (as for a file outside the asset scope).
  class Unloadable {
    onload: (() => void) | null = null;
    onerror: (() => void) | null = null;
    set src(_v: string) {
      queueMicrotask(() => this.onerror?.());
    }
  }

  it.each([
    ["a web address is shown as it is", "https://example.org/me.png", () => ({ base64: "x", mime: "image/png" }), "https://example.org/me.png"],
    ["a local picture the asset scheme cannot load is read through the bridge", "/home/u/me.jpg", () => ({ base64: "QUJD", mime: "image/jpeg" }), "data:image/jpeg;base64,QUJD"],
    [
      "a picture that cannot be read falls back to the letter",
      "/home/u/gone.png",
      () => {
        throw new Error("not found");
      },
      null,
    ],
  ])("%s", async (_what, path, read, shown) => {
    vi.stubGlobal("Image", Unloadable);
    try {
      const invoke = installShell({ read_image_base64: read });
      const { Avatar } = await import("../src/components/Avatar");
      const view = render(<Avatar path={path} fallback="老板" />);
      if (shown === null) {
        await waitFor(() => expect(invoke).toHaveBeenCalledWith("read_image_base64", { imagePath: path }));
        await act(async () => undefined);
        expect(view.container.querySelector("img")).toBeNull();
        expect(view.container.textContent).toBe("老");
      } else {
        await waitFor(() => expect(view.container.querySelector("img")?.getAttribute("src")).toBe(shown));
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
