import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, act, fireEvent, render, screen, waitFor } from "@testing-library/react";

import { translate } from "../src/lib/i18n";
import { codeOf, groupsOf, noticeOf, readShelf, signatureOf, visibleRows } from "../src/lib/shelf";
import { SessionRail } from "../src/components/SessionRail";
import type { Invoke } from "../src/bridge";
import { installShell } from "./fake_shell";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

// The native side as the rail hears it: its announcements are kept by event name, so a test can make one.
function announcer() {
  const shell = installShell(async () => null);
  return {
    announce: (event: string) => act(() => shell.announce(event, null)),
    listening: shell.listening,
  };
}

const zh = (key: string, ...args: Array<string | number>) => translate("zh", key, ...args);

const item = (id: string, project: string, updated: number, extra: Record<string, unknown> = {}) => ({
  id,
  title: id,
  preview: "",
  is_active: false,
  updated_at: updated,
  created_at: updated,
  project_path: project,
  mode: "leader",
  draft: false,
  ...extra,
});

const answer = (over: Record<string, unknown> = {}) => ({
  items: [item("a1", "/p/Alpha", 50), item("a2", "/p/alpha/", 90), item("b1", "/p/Beta", 70), item("x", "", 10), item("h", "/p/Hidden", 99)],
  can_switch: true,
  collapsed_limit: 6,
  sort_prefs: { group_order: "bookmark", sort_key: "updated" },
  pinned_sessions: [" b1 ", "", "b1"],
  projects: [
    { path: "/p/Alpha", name: "", is_current: true, auto: false },
    { path: "/p/ALPHA/", name: "dup", is_current: false, auto: false },
    { path: "/p/Beta", name: "Beta", is_current: false, auto: true },
    { path: "/p/Hidden", name: "Hidden", is_current: false, auto: false },
  ],
  archived_projects: [{ path: "/p/hidden", name: "Hidden", auto: false }],
  ...over,
});

const layout = (a: unknown) =>
  groupsOf(readShelf(a)!).map((g) => [g.key, g.name, g.sessions.map((s) => s.id), g.pinnedCount]);

describe("the session rail's grouping", () => {
  it("merges projects differing in case, hides archived folders and puts loose conversations last", () => {
    expect(layout(answer())).toEqual([
      ["/p/Alpha", "Alpha", ["a2", "a1"], 0],
      ["/p/Beta", "Beta", ["b1"], 1],
      ["", "", ["x"], 0],
    ]);
  });

  it.each([
    ["created, oldest first", { group_order: "bookmark", sort_key: "created" }, [["a1", "a2"], ["b1"], ["x"]]],
    ["recent groups first", { group_order: "recent", sort_key: "updated" }, [["a2", "a1"], ["b1"], ["x"]]],
  ])("sorts by %s", (_name, prefs, sessions) => {
    expect(layout(answer({ sort_prefs: prefs })).map((g) => g[2])).toEqual(sessions);
  });

  it("orders groups by their newest conversation with group order recent", () => {
    const a = answer({ sort_prefs: { group_order: "recent", sort_key: "updated" }, items: [item("a1", "/p/Alpha", 5), item("b1", "/p/Beta", 70)] });
    expect(layout(a).map((g) => g[0])).toEqual(["/p/Beta", "/p/Alpha"]);
  });

  it("puts pinned conversations first in pin order and shows them beyond the limit", () => {
    const items = Array.from({ length: 9 }, (_, i) => item(`s${i}`, "/p/Alpha", i));
    const shelf = readShelf(answer({ items, collapsed_limit: 0, pinned_sessions: ["s1", "s0"] }))!;
    expect(shelf.collapsed_limit).toBe(6);
    const [group] = groupsOf(shelf);
    expect(group!.sessions.slice(0, 3).map((s) => s.id)).toEqual(["s1", "s0", "s8"]);
    const { rows, hidden } = visibleRows(group!, shelf.collapsed_limit, false);
    expect(rows).toHaveLength(8);
    expect(hidden).toBe(1);
    expect(zh("sessionRail.showMore", hidden)).toBe("展开其余 1 个会话");
  });

  it("changes its signature only for what the rail shows", () => {
    const base = readShelf(answer())!;
    const sameMinute = readShelf(answer({ items: answer().items.map((i) => ({ ...i, updated_at: i.updated_at + 1 })) }))!;
    const renamed = readShelf(answer({ items: answer().items.map((i) => ({ ...i, title: `${i.title}!` })) }))!;
    expect(signatureOf(sameMinute)).toBe(signatureOf(base));
    expect(signatureOf(renamed)).not.toBe(signatureOf(base));
  });

  it.each([
    ["IPC invoke switch_session failed: mode_mismatch", "该会话属于其他运行模式，请先切换顶部模式", "warning"],
    ["IPC invoke switch_session failed: busy", "当前会话正在执行任务，等待完成即可切换", "info"],
    ["IPC invoke switch_session failed: something else", "something else", "error"],
  ])("translates %j", (error, text, tone) => {
    expect(noticeOf(zh, codeOf(new Error(error)))).toEqual({ text, tone });
  });
});

describe("the session rail", () => {
  function shell(over: Record<string, unknown> = {}) {
    const calls: Array<[string, unknown]> = [];
    let shelf = answer({ items: [item("a1", "/p/Alpha", 50, { is_active: true }), item("w1", "/p/Alpha", 40, { mode: "workflow" })], ...over });
    const invoke = vi.fn(async (command: string, args?: unknown) => {
      calls.push([command, args]);
      if (command === "list_shelf_sessions") return shelf;
      if (command === "switch_session") {
        const id = (args as { id: string }).id;
        if (id === "refuse") throw new Error("IPC invoke switch_session failed: mode_mismatch");
        shelf = { ...shelf, items: (shelf.items as Array<ReturnType<typeof item>>).map((i) => ({ ...i, is_active: i.id === id })) };
        return null;
      }
      if (command === "set_pinned_sessions") throw new Error("IPC invoke set_pinned_sessions failed: disk");
      return null;
    });
    return { invoke, calls };
  }

  const props = (invoke: unknown, extra: Record<string, unknown> = {}) => ({
    invoke: invoke as Invoke,
    stage: "idle",
    mood: "idle",
    mode: "leader" as const,
    cue: vi.fn(),
    onSessionChanged: vi.fn(),
    onNewChat: vi.fn(async () => true),
    onSwitchProject: vi.fn(async () => true),
    onModeSwitched: vi.fn(),
    ...extra,
  });

  it("switches to a conversation of another mode, switching the mode and reloading the chat", async () => {
    const { invoke } = shell();
    const p = props(invoke);
    render(<SessionRail {...p} />);
    await waitFor(() => expect(invoke).toHaveBeenCalledWith("list_shelf_sessions"));
    fireEvent.click(screen.getByTestId("rail-chip"));
    await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(2));
    fireEvent.click(screen.getByText("w1"));
    await waitFor(() => expect(p.onSessionChanged).toHaveBeenCalled());
    expect(invoke).toHaveBeenCalledWith("switch_session", { id: "w1", mode: "workflow" });
    expect(p.onModeSwitched).toHaveBeenCalledWith("workflow");
    await waitFor(() => expect(screen.queryByTestId("session-rail")).toBeNull());
  });

  it("reloads the chat for a switch made elsewhere, not for the conversation its own first message made", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { announce, listening } = announcer();
      let active: string | null = null;
      const invoke = vi.fn(async (command: string) => {
        if (command !== "list_shelf_sessions") return null;
        return answer({
          items: [item("a1", "/p/Alpha", 50, { is_active: active === "a1" }), item("a2", "/p/Alpha", 40, { is_active: active === "a2" })],
        });
      });
      const p = props(invoke);
      render(<SessionRail {...p} />);
      await waitFor(() => expect(invoke).toHaveBeenCalledWith("list_shelf_sessions"));
      expect(listening("shelf-changed")).toBe(true);
      const reads = () => invoke.mock.calls.filter(([c]) => c === "list_shelf_sessions").length;
      const told = async () => {
        const before = reads();
        announce("shelf-changed");
        await waitFor(() => expect(reads()).toBeGreaterThan(before));
      };
      active = "a1"; // the chat's first message made a conversation
      await told();
      await told();
      expect(p.onSessionChanged).not.toHaveBeenCalled();
      // Another client switched, twice: the first reloads the chat; the second, within the reload gap, is read
      // again once the gap is over, with nothing more announced.
      active = "a2";
      await told();
      await waitFor(() => expect(p.onSessionChanged).toHaveBeenCalledTimes(1));
      active = "a1";
      await told();
      await act(async () => void (await vi.advanceTimersByTimeAsync(2100)));
      await waitFor(() => expect(p.onSessionChanged).toHaveBeenCalledTimes(2));
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("reads the list when told it changed, when the run's stage moves and when the drawer opens, and keeps no timer", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { announce } = announcer();
      let items = [item("a1", "/p/Alpha", 50, { is_active: true })];
      const invoke = vi.fn(async (command: string) => (command === "list_shelf_sessions" ? answer({ items }) : null));
      const reads = () => invoke.mock.calls.filter(([c]) => c === "list_shelf_sessions").length;
      const p = props(invoke);
      const view = render(<SessionRail {...p} />);
      fireEvent.click(screen.getByTestId("rail-chip"));
      await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(1));
      // Nothing announced: nothing read, however long the page rests.
      const rested = reads();
      await act(async () => void (await vi.advanceTimersByTimeAsync(60_000)));
      expect(reads()).toBe(rested);
      expect(vi.getTimerCount()).toBe(0);

      // A conversation made elsewhere (a phone) shows once the native side announces it.
      items = [...items, item("phone", "/p/Alpha", 60)];
      announce("shelf-changed");
      await waitFor(() => expect(screen.getByText("phone")).toBeTruthy());

      // A burst of announcements is folded: one read under way, one more after it.
      let release = () => {};
      const held = new Promise<void>((ok) => (release = ok));
      const before = reads();
      invoke.mockImplementation(async (command: string) => {
        if (command !== "list_shelf_sessions") return null;
        await held;
        return answer({ items });
      });
      for (let i = 0; i < 5; i++) announce("shelf-changed");
      release();
      await waitFor(() => expect(reads()).toBe(before + 2));

      // The stage moving reads it again (whether it may switch), and so does opening the drawer.
      const stageBefore = reads();
      view.rerender(<SessionRail {...p} stage="running" />);
      await waitFor(() => expect(reads()).toBe(stageBefore + 1));
      view.rerender(<SessionRail {...p} stage="idle" />);
      await waitFor(() => expect(reads()).toBe(stageBefore + 2));
      fireEvent.keyDown(window, { key: "Escape" });
      await waitFor(() => expect(screen.queryByTestId("session-rail")).toBeNull());
      fireEvent.click(screen.getByTestId("rail-chip"));
      await waitFor(() => expect(reads()).toBe(stageBefore + 3));
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("restores the pins and shows the notice when saving them fails", async () => {
    const { invoke } = shell();
    render(<SessionRail {...props(invoke)} />);
    fireEvent.click(screen.getByTestId("rail-chip"));
    await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(2));
    await act(async () => fireEvent.click(screen.getAllByTestId("rail-pin")[1]!));
    await waitFor(() => expect(screen.getByTestId("rail-notice").textContent).toBe("置顶设置未保存，请重试"));
    expect(screen.queryByText("置顶", { selector: ".rail-tag" })).toBeNull();
  });

  it("is locked while a run is busy: the chip shows the hint instead of the drawer", async () => {
    const { invoke } = shell();
    render(<SessionRail {...props(invoke, { stage: "running" })} />);
    fireEvent.click(screen.getByTestId("rail-chip"));
    expect(screen.getByTestId("rail-busy-hint").textContent).toBe("执行中不可切换，可发送追加指令或等待完成");
    expect(screen.queryByTestId("session-rail")).toBeNull();
  });
});

describe("the rail's dialogs for a new conversation and a new project", () => {
  function native(picked: string) {
    const calls: Array<[string, unknown]> = [];
    const shelf = answer({
      items: [item("a1", "/p/Alpha", 50, { is_active: true })],
      projects: [
        { path: "/p/Alpha", name: "Alpha", is_current: true, auto: false },
        { path: "/p/Beta", name: "Beta", is_current: false, auto: true },
      ],
      archived_projects: [{ path: "/p/Old", name: "Old", auto: false }],
    });
    const invoke = vi.fn(async (command: string, args?: unknown) => {
      calls.push([command, args]);
      if (command === "list_shelf_sessions") return shelf;
      if (command === "dialog_open") return picked;
      if (command === "set_project_bookmarks") return (args as { bookmarks: unknown }).bookmarks;
      return null;
    });
    return { invoke, calls, sent: (command: string) => calls.filter(([c]) => c === command).map(([, a]) => a) };
  }
  const railProps = (invoke: unknown, switched: boolean) => ({
    invoke: invoke as Invoke,
    stage: "idle",
    mood: "idle",
    mode: "leader" as const,
    cue: vi.fn(),
    onSessionChanged: vi.fn(async () => undefined),
    onNewChat: vi.fn(async () => true),
    onSwitchProject: vi.fn(async () => switched),
    onModeSwitched: vi.fn(),
  });
  // The rail over that native side, its drawer open.
  const start = async (picked: string, switched: boolean) => {
    const side = native(picked);
    const p = railProps(side.invoke, switched);
    render(<SessionRail {...p} />);
    fireEvent.click(screen.getByTestId("rail-chip"));
    await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(1));
    return { side, p };
  };

  it("a conversation in a browsed folder adds the folder to the bookmarks under its name, switches to it and starts there", async () => {
    const { side, p } = await start("/home/u/接口联调", true);
    fireEvent.click(screen.getByTestId("rail-new-chat"));
    const dialog = screen.getByTestId("rail-new-chat-dialog");
    fireEvent.change(dialog.querySelector("input")!, { target: { value: " 接口联调复盘 " } });
    expect(dialog.querySelector("input")!.getAttribute("placeholder")).toBe("例如：接口联调复盘");
    fireEvent.change(dialog.querySelector("select")!, { target: { value: "\u0000browse" } });
    await waitFor(() => expect(dialog.querySelector("select")!.value).toBe("/home/u/接口联调"));
    expect(side.sent("dialog_open")).toEqual([{ directory: true, multiple: false, title: "归属项目" }]);
    await act(async () => void fireEvent.click(screen.getByText("创建对话")));
    // Every saved folder, the new one under its last segment, then the archived ones flagged (auto ones are not saved).
    expect(side.sent("set_project_bookmarks")).toEqual([
      {
        bookmarks: [
          { name: "Alpha", path: "/p/Alpha" },
          { name: "接口联调", path: "/home/u/接口联调" },
          { name: "Old", path: "/p/Old", archived: true },
        ],
      },
    ]);
    expect(p.onSwitchProject).toHaveBeenCalledWith("/home/u/接口联调", "接口联调");
    expect(p.onNewChat).toHaveBeenCalledWith("接口联调复盘");
    await waitFor(() => expect(screen.queryByTestId("rail-new-chat-dialog")).toBeNull());
    expect(screen.queryByTestId("session-rail")).toBeNull();
  });

  it("a project folder that cannot be switched to starts no conversation and says so", async () => {
    const { p } = await start("/home/u/x", false);
    fireEvent.click(screen.getByTestId("rail-new-chat"));
    await act(async () => void fireEvent.click(screen.getByText("创建对话")));
    await waitFor(() => expect(screen.getByTestId("rail-notice").textContent).toBe("切换项目失败，未创建对话"));
    expect(p.onSwitchProject).toHaveBeenCalledWith("/p/Alpha", "Alpha");
    expect(p.onNewChat).not.toHaveBeenCalled();
    expect(screen.getByTestId("rail-new-chat-dialog")).toBeTruthy();
  });

  it("a new project takes its folder's name, is saved among the bookmarks, switched to and opened with its own conversation", async () => {
    const { side, p } = await start("/srv/报表", true);
    fireEvent.click(screen.getByTestId("rail-menu"));
    fireEvent.click(screen.getByText("新建项目文件夹"));
    const dialog = screen.getByTestId("rail-new-project-dialog");
    const create = () => [...dialog.querySelectorAll("button")].find((b) => b.textContent === "创建项目")!;
    expect(create().disabled).toBe(true);
    fireEvent.click(screen.getByText("选择项目文件夹"));
    await waitFor(() => expect(dialog.querySelector("input")!.value).toBe("报表"));
    expect(create().disabled).toBe(false);
    await act(async () => void fireEvent.click(create()));
    await waitFor(() => expect(p.onSessionChanged).toHaveBeenCalled());
    expect(side.sent("set_project_bookmarks")).toEqual([
      { bookmarks: [{ name: "Alpha", path: "/p/Alpha" }, { name: "报表", path: "/srv/报表" }, { name: "Old", path: "/p/Old", archived: true }] },
    ]);
    expect(p.onSwitchProject).toHaveBeenCalledWith("/srv/报表", "报表");
    const order = side.calls.map(([c]) => c).filter((c) => c === "set_project_bookmarks" || c === "create_project_chat");
    expect(order).toEqual(["set_project_bookmarks", "create_project_chat"]);
    expect(screen.queryByTestId("rail-new-project-dialog")).toBeNull();
  });
});

describe("the limit set on the settings centre's sessions page", () => {
  it("refolds the rail's folders at once", async () => {
    const { default: SessionsPage } = await import("../src/pages/settings/SessionsPage");
    const items = Array.from({ length: 5 }, (_, i) => item(`s${i}`, "/p/Alpha", 50 - i, { is_active: i === 0 }));
    const shelf = answer({ items, pinned_sessions: [], collapsed_limit: 6, projects: [{ path: "/p/Alpha", name: "Alpha", is_current: true, auto: false }], archived_projects: [] });
    const invoke = vi.fn(async (command: string, args?: Record<string, unknown>) => {
      if (command === "list_shelf_sessions") return shelf;
      if (command === "set_session_group_collapsed_limit") return args?.limit;
      return null;
    });
    installShell(async (command, args) => invoke(command, args));
    render(
      <>
        <SessionRail
          invoke={invoke as unknown as Invoke}
          stage="idle"
          mood="idle"
          mode="leader"
          cue={vi.fn()}
          onSessionChanged={vi.fn()}
          onNewChat={vi.fn(async () => true)}
          onSwitchProject={vi.fn(async () => true)}
          onModeSwitched={vi.fn()}
        />
        <SessionsPage onClose={() => undefined} open={() => undefined} />
      </>,
    );
    fireEvent.click(screen.getByTestId("rail-chip"));
    await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(5));
    const field = document.querySelector('[data-field="group-limit"]') as HTMLInputElement;
    await waitFor(() => expect(field.value).toBe("6"));
    fireEvent.change(field, { target: { value: "2" } });
    fireEvent.click(screen.getByTestId("sessions-save"));
    await waitFor(() => expect(screen.getAllByTestId("rail-row")).toHaveLength(2));
    expect(screen.getByText("展开其余 3 个会话")).toBeTruthy();
  });
});
