// The phone's drawer: swiped away to the right (and in from the right edge), the desktop's conversations
// by project folder as the session rail groups them, and the model card's figures.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, within } from "@testing-library/react";
import { Drawer, edgeSwipeOpens, modelFigures, modelGroups, swipeCloses } from "../src/mobile/Drawer";
import { listingUnsettledAfterRun, type MobileController, type View } from "../src/mobile/controller";
import { applyPhoneEvent, initialPhoneState, newChat, type PhoneState } from "../src/mobile/state";
import recorded from "./fixtures/phone/conversation.json";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function viewOf(p: { sessions?: Record<string, unknown> | null; conv?: Partial<PhoneState>; modelConfig?: Record<string, unknown> | null } = {}): View {
  return {
    socket: "online",
    sessions: p.sessions ?? null,
    customAgent: null,
    modelConfig: p.modelConfig ?? { current: "gpt-x", contextWindow: 128_000, models: [] },
    conv: { ...initialPhoneState(), ...p.conv },
  } as unknown as View;
}

const controller = () =>
  ({ switchSession: vi.fn(async () => undefined), switchMode: vi.fn(async () => true), switchModel: vi.fn(async () => true) }) as unknown as MobileController;

describe("swipes", () => {
  it.each<[number, number, number, boolean]>([
    [61, 0, 300, true], // over 60 px
    [59, 0, 80, true], // under 60 px but over 60 % of a narrow drawer
    [59, 0, 300, false],
    [200, 40, 300, false], // too much up or down
    [200, 39, 300, true],
    [-200, 0, 300, false], // leftward
  ])("dx %i, dy %i on a drawer %i wide closes: %s", (dx, dy, width, want) => {
    expect(swipeCloses(dx, dy, width)).toBe(want);
  });

  it.each<[number, number, number, boolean]>([
    [395, -80, 0, true],
    [370, -80, 0, false], // not from the edge
    [395, -50, 0, false], // too short
    [395, -80, 45, false],
  ])("a swipe from x %i by %i (dy %i) on a 412 px screen opens: %s", (x, dx, dy, want) => {
    expect(edgeSwipeOpens(x, 412, dx, dy)).toBe(want);
  });

  it("a rightward swipe slides the drawer out and then closes it", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const { container } = render(<Drawer c={controller()} view={viewOf()} onClose={onClose} />);
    const aside = container.querySelector(".m-drawer")!;
    fireEvent.touchStart(aside, { touches: [{ clientX: 100, clientY: 300 }], changedTouches: [{ clientX: 100, clientY: 300 }] });
    fireEvent.touchMove(aside, { touches: [{ clientX: 150, clientY: 305 }], changedTouches: [{ clientX: 150, clientY: 305 }] });
    expect((aside as HTMLElement).style.transform).toBe("translateX(50px)");
    fireEvent.touchEnd(aside, { touches: [], changedTouches: [{ clientX: 190, clientY: 310 }] });
    expect(aside.classList.contains("m-drawer-leaving")).toBe(true);
    expect(onClose).not.toHaveBeenCalled();
    act(() => {
      vi.advanceTimersByTime(240);
    });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("a short or slanted swipe leaves it open", () => {
    vi.useFakeTimers();
    const onClose = vi.fn();
    const { container } = render(<Drawer c={controller()} view={viewOf()} onClose={onClose} />);
    const aside = container.querySelector(".m-drawer")!;
    for (const [x, y] of [
      [140, 300],
      [250, 360],
    ]) {
      fireEvent.touchStart(aside, { touches: [{ clientX: 100, clientY: 300 }], changedTouches: [{ clientX: 100, clientY: 300 }] });
      fireEvent.touchEnd(aside, { touches: [], changedTouches: [{ clientX: x, clientY: y }] });
    }
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    expect(onClose).not.toHaveBeenCalled();
    expect(aside.classList.contains("m-drawer-leaving")).toBe(false);
  });
});

describe("conversations by project folder", () => {
  const item = (id: string, project: string, extra: Record<string, unknown> = {}) => ({
    id,
    title: "对话 " + id,
    mode: "leader",
    is_active: false,
    message_count: 3,
    project_path: project,
    updated_at: 1000 + Number(id.replace(/\D/g, "") || 0),
    created_at: 1,
    ...extra,
  });

  const listing = {
    items: [
      item("a1", "/work/alpha", { is_active: true, message_count: 12 }),
      ...Array.from({ length: 8 }, (_, i) => item("b" + i, "/work/Beta/")),
      item("c1", "/work/gone"),
      item("u1", "", { mode: "workflow" }),
    ],
    projects: [
      { path: "/work/alpha", name: "Alpha" },
      { path: "/work/beta", name: "" },
      { path: "/work/empty", name: "Empty" },
    ],
    archived_projects: [{ path: "/work/gone", name: "Gone" }],
    collapsed_limit: 0,
    stage: "idle",
  };

  it("groups by folder (letter case aside), hides archived folders, shows six before the rest", () => {
    const c = controller();
    const { container, getByText } = render(<Drawer c={c} view={viewOf({ sessions: listing })} onClose={() => undefined} />);
    const groups = [...container.querySelectorAll(".m-group")];
    expect(groups.map((g) => g.querySelector(".m-group-name")?.textContent)).toEqual(["Alpha", "beta", "Empty", "未归属项目"]);
    expect(groups.map((g) => g.querySelectorAll(".m-session").length)).toEqual([1, 6, 0, 1]);
    expect(container.textContent).not.toContain("对话 c1");
    expect(within(groups[2] as HTMLElement).getByText("该文件夹暂无会话")).toBeTruthy();
    const active = container.querySelector(".m-session.m-active")!;
    expect(active.textContent).toBe("LEADER" + "当前 · 对话 a1" + "12 条");
    expect(active.hasAttribute("disabled")).toBe(true);
    fireEvent.click(getByText("展开其余 2 个会话"));
    expect(groups[1]!.querySelectorAll(".m-session")).toHaveLength(8);
    // A folder collapses to its header and count.
    fireEvent.click(groups[1]!.querySelector(".m-group-head")!);
    expect(groups[1]!.querySelectorAll(".m-session")).toHaveLength(0);
    expect(groups[1]!.querySelector(".m-group-head")?.textContent).toContain("8");
    // A conversation of another mode is asked for in its own mode: the desktop switches into it.
    fireEvent.click(within(groups[3] as HTMLElement).getByText(/对话 u1/));
    expect(c.switchSession).toHaveBeenCalledWith("u1", "workflow");
  });

  it("while a run is shown running the others are locked and say so", () => {
    const running = { ...initialPhoneState().activity, running: true };
    const { container } = render(
      <Drawer c={controller()} view={viewOf({ sessions: { ...listing, stage: "running" }, conv: { activity: running } })} onClose={() => undefined} />,
    );
    const rows = [...container.querySelectorAll(".m-session")];
    expect(rows.every((r) => r.hasAttribute("disabled"))).toBe(true);
    expect(rows[1]?.textContent).toContain("执行中锁定 · 对话 b");
    expect(rows[0]?.textContent).toContain("当前 · 对话 a1");
  });

  it("no listing: no conversations", () => {
    const { container } = render(<Drawer c={controller()} view={viewOf({ sessions: { items: [], projects: [] } })} onClose={() => undefined} />);
    expect(container.textContent).toContain("暂无会话记录");
    expect(container.textContent).toContain("切换的是电脑端正在显示的对话，两端同步");
  });
});

describe("the mode card", () => {
  it("shows the current mode and opens to the choices, named as the desktop's mode menu names them", () => {
    const c = controller();
    const { container, getByRole, queryByRole } = render(<Drawer c={c} view={viewOf()} onClose={() => undefined} />);
    const card = container.querySelector(".m-mode-card")!;
    expect(card.textContent).toContain("当前模式");
    expect(card.querySelector(".m-mode-current strong")!.textContent).toBe("主控");
    expect(card.textContent).toContain("自主判断路径");
    expect(queryByRole("button", { name: /工作流/ })).toBeNull();
    fireEvent.click(card.querySelector(".m-mode-current")!);
    const names = Array.from(card.querySelectorAll(".m-modes strong"), (e) => e.textContent);
    expect(names).toEqual(["主控", "工作流"]);
    expect(card.textContent).not.toMatch(/Leader|Workflow|Custom/);
    fireEvent.click(getByRole("button", { name: /工作流/ }));
    expect(c.switchMode).toHaveBeenCalledWith("workflow");
    expect(card.textContent).toContain("自定义 Agent 请在桌面端创建");
  });

  it("shows the user's own agent by its name in place of the custom mode", () => {
    const { container } = render(<Drawer c={controller()} view={{ ...viewOf(), customAgent: "译者" } as View} onClose={() => undefined} />);
    fireEvent.click(container.querySelector(".m-mode-card .m-mode-current")!);
    expect(Array.from(container.querySelectorAll(".m-mode-card .m-modes strong"), (e) => e.textContent)).toEqual(["主控", "工作流", "译者"]);
  });
});

describe("the model card's figures", () => {
  const usage = (input: number, hit = 0) => ({ tokenUsage: { inputTokens: input, outputTokens: 0, cacheHitTokens: hit } });
  it.each<[number, number, number, string, string, number]>([
    [0, 128_000, 0, "ok", "0/128.0k", 0],
    [64_000, 128_000, 3, "ok", "64.0k/128.0k", 50],
    [80_000, 128_000, 3, "warn", "80.0k/128.0k", 63],
    [110_000, 128_000, 4, "bad", "110.0k/128.0k", 86],
    [200_000, 128_000, 5, "bad", "200.0k/128.0k", 156],
    [5_000, 0, 0, "ok", "5.0k/--", 0],
  ])("%i input tokens of %i: %i cells, %s, %s, %i %%", (input, window, cells, tone, used, percent) => {
    const f = modelFigures(viewOf({ conv: usage(input), modelConfig: { contextWindow: window } }), 0);
    expect([f.cells, f.tone, f.used, f.percent]).toEqual([cells, tone, used, percent]);
    expect(f.window).toBe(window > 0 ? used.split("/")[1] : "--");
  });

  it("the cache rate, the steps and the run's time", () => {
    const activity = { ...initialPhoneState().activity, running: true, startedAt: 1_000, tools: [{ callId: "1", name: "a" }, { callId: "2", name: "b" }] };
    const f = modelFigures(viewOf({ conv: { ...usage(1000, 250), activity } }), 66_000);
    expect([f.cache, f.steps, f.time]).toEqual(["cache 25%", 2, "01:05"]);
    expect(modelFigures(viewOf({ conv: usage(0) }), 0).cache).toBeNull();
    const paused = { ...activity, paused: true, pausedAt: 11_000 };
    expect(modelFigures(viewOf({ conv: { activity: paused } }), 99_000).time).toBe("00:10");
  });

  // The conversation recorded from the real phone server, then a new one started from the phone.
  it("after a new conversation counts none of the one before", () => {
    let conv = initialPhoneState();
    let t = 1_000;
    for (const frame of recorded.frames) [conv] = applyPhoneEvent(conv, frame, t++);
    expect(modelFigures(viewOf({ conv }), t).used).not.toBe("0/128.0k");
    const fresh = modelFigures(viewOf(), t);
    expect(modelFigures(viewOf({ conv: newChat(conv) }), t)).toEqual(fresh);
  });

  it("draws the gauge", () => {
    const { container } = render(<Drawer c={controller()} view={viewOf({ conv: usage(110_000) })} onClose={() => undefined} />);
    const card = container.querySelector(".m-model-card")!;
    expect(card.querySelectorAll(".m-cell-on")).toHaveLength(4);
    expect(card.querySelector(".m-gauge-bad")).not.toBeNull();
    expect(card.textContent).toContain("gpt-x");
    expect(card.textContent).toContain("110.0k/128.0k");
    expect(card.textContent).toContain("86%");
    expect(card.textContent).toContain("step 0");
  });
});

describe("the model picker", () => {
  const config = {
    current: "deepseek-chat",
    contextWindow: 64_000,
    models: [
      { id: "gpt-4o", provider: "openai", alias: ["GPT-4o"] },
      { id: "deepseek-chat", provider: "deepseek", alias: [] },
      { id: "o3", provider: "openai" },
      { id: "local-x", alias: [""] },
    ],
  };

  it("groups by provider in their order, by the first alias else the id, none under 未分类", () => {
    expect(modelGroups(config).map((g) => [g.provider, g.models.map((m) => m.label)])).toEqual([
      ["openai", ["GPT-4o", "o3"]],
      ["deepseek", ["deepseek-chat"]],
      ["", ["local-x"]],
    ]);
  });

  it("opens the current model's provider, one at a time, and switches to the chosen model", () => {
    const c = controller();
    const { container, getByRole, queryByRole } = render(<Drawer c={c} view={viewOf({ modelConfig: config })} onClose={() => undefined} />);
    fireEvent.click(getByRole("button", { name: "切换" }));
    const picker = container.querySelector(".m-picker")!;
    expect(picker.textContent).toContain("模型与桌面端同源配置；选择后点「确定」生效");
    expect([...picker.querySelectorAll(".m-group-name")].map((e) => e.textContent)).toEqual(["openai", "deepseek", "未分类"]);
    expect(queryByRole("button", { name: "GPT-4o" })).toBeNull();
    expect(getByRole("button", { name: "deepseek-chat" })).toBeTruthy();
    const ok = getByRole("button", { name: "确定" });
    expect(ok.hasAttribute("disabled")).toBe(true);
    fireEvent.click(within(picker as HTMLElement).getByText("openai"));
    expect(queryByRole("button", { name: "deepseek-chat" })).toBeNull();
    fireEvent.click(getByRole("button", { name: "o3" }));
    fireEvent.click(ok);
    expect(c.switchModel).toHaveBeenCalledWith("o3", "openai");
  });

  it("says when it is loading and when there are no models", () => {
    const loading = render(<Drawer c={controller()} view={{ ...viewOf(), modelConfig: null } as View} onClose={() => undefined} />);
    fireEvent.click(loading.getByRole("button", { name: "切换" }));
    expect(loading.container.textContent).toContain("加载中…");
    cleanup();
    const empty = render(<Drawer c={controller()} view={viewOf({ modelConfig: { models: [] } })} onClose={() => undefined} />);
    fireEvent.click(empty.getByRole("button", { name: "切换" }));
    expect(empty.container.textContent).toContain("暂无模型，请先在桌面端配置");
  });
});

describe("the listing read after a run", () => {
  // The drawer's choices stay locked while the listing's stage is not idle: a listing read while the
  // desktop was still saving the turn is read again, one that settled (or says nothing of a stage) is not.
  it.each([
    [{ stage: "finalizing", items: [] }, true],
    [{ stage: "running", items: [] }, true],
    [{ stage: "idle", items: [] }, false],
    [{ items: [] }, false],
    [null, false],
  ])("%j → read again: %s", (listing, again) => {
    expect(listingUnsettledAfterRun(listing)).toBe(again);
  });
});
