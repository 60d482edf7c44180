// @vitest-environment jsdom
// The capture overlay's arithmetic, the numbered capture polling every caller shares, the desktop tool
// dock's answers to hot keys and results, and the pure parts of the region picker and the OCR dialog.
import { act, cleanup, fireEvent, render, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { captureValue } from "../src/components/Dialogs";
import { desktopToolResult, pickedRegion, RegionPicker } from "../src/components/RegionPicker";
import { hotkeyTool, ToolDock } from "../src/components/ToolDock";
import { pollCapture } from "../src/lib/capture";
import { BOX_HEIGHT, BOX_WIDTH, colourLabelRect, magnifierPosition, normalise, selectionInMagnifier, toPhysical } from "../src/overlay/geometry";
import { glyphBits, parseHex } from "../src/pages/DictOcrDialog";

type Handler = (payload: unknown) => void;

// A window shell answering each command from a table (a function of the arguments), with its listeners.
function fakeShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  const listeners = new Map<string, Handler[]>();
  window.__VELKOR__ = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) return null;
      return answer(args);
    },
    listen: async (event, handler) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((h) => h !== handler));
    },
  };
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h(payload));
  return { calls, emit, listening: (event: string) => (listeners.get(event) ?? []).length > 0 };
}

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

describe("the overlay's geometry", () => {
  it("confirms a selection in physical pixels at a device-pixel ratio of 2", () => {
    const r = normalise({ x: 110, y: 60 }, { x: 10, y: 10 });
    expect([r.x, r.y, r.w, r.h].map((v) => toPhysical(v, 2))).toEqual([20, 20, 200, 100]);
    expect(toPhysical(7, Number.NaN)).toBe(7);
  });

  it("keeps the magnifier box, colour label included, inside the window at every edge", () => {
    const W = 1280;
    const H = 800;
    for (const p of [
      { x: 0, y: 0 },
      { x: W, y: 0 },
      { x: 0, y: H },
      { x: W, y: H },
      { x: 640, y: 400 },
    ]) {
      const at = magnifierPosition(p, W, H);
      expect(at.x).toBeGreaterThanOrEqual(10);
      expect(at.y).toBeGreaterThanOrEqual(10);
      expect(at.x + BOX_WIDTH).toBeLessThanOrEqual(W - 10);
      expect(at.y + BOX_HEIGHT).toBeLessThanOrEqual(H - 10);
    }
    for (const textWidth of [0, 120, 900]) {
      const label = colourLabelRect(textWidth);
      expect(label.x).toBeGreaterThanOrEqual(0);
      expect(label.x + label.w).toBeLessThanOrEqual(BOX_WIDTH);
      expect(label.y + label.h).toBeLessThanOrEqual(BOX_HEIGHT);
    }
  });

  it("shows the part of a selection the magnified square holds, and nothing of one far away", () => {
    // The pointer at (100, 100) physical: the square runs from 80 to 120, four magnifier pixels each.
    expect(selectionInMagnifier({ x: 90, y: 90, w: 100, h: 100 }, { x: 100, y: 100 }, 1)).toEqual({ x: 40, y: 40, w: 120, h: 120 });
    expect(selectionInMagnifier({ x: 500, y: 500, w: 10, h: 10 }, { x: 100, y: 100 }, 1)).toBeNull();
  });
});

describe("numbered capture polling", () => {
  it("asks for its own capture until it answers", async () => {
    let polls = 0;
    const shell = fakeShell({ take_capture_result: () => (++polls < 3 ? null : { cancelled: true }) });
    expect(await pollCapture(7, { pollMs: 1 })).toEqual({ cancelled: true });
    expect(shell.calls.map((c) => c.args)).toEqual([{ capture: 7 }, { capture: 7 }, { capture: 7 }]);
  });

  it("stops when the caller no longer waits, and fails on its bound", async () => {
    fakeShell({ take_capture_result: () => null });
    let waiting = true;
    const stopped = pollCapture(1, { pollMs: 1, alive: () => waiting });
    waiting = false;
    expect(await stopped).toBeNull();
    await expect(pollCapture(1, { pollMs: 1, timeoutMs: 5, timeoutText: "late" })).rejects.toThrow("late");
  });

  it("a point capture submits the point of its one-pixel region", () => {
    expect(JSON.parse(captureValue("mouse_pos", { path: "", region: { x: 12, y: 34, width: 1, height: 1 } }))).toEqual({ pos: { x: 12, y: 34 } });
  });
});

describe("the desktop tool dock", () => {
  it("takes only the three tools from the hot key", () => {
    expect(["screenshot", "picker", "color_picker", "mouse_pos", "ocr", 3].map(hotkeyTool)).toEqual([
      "screenshot",
      "picker",
      "color_picker",
      null,
      null,
      null,
    ]);
  });

  it("a region hot key starts a region capture and shows its coordinates; the pointer tool's is ignored", async () => {
    const shell = fakeShell({
      start_overlay_mask: () => 4,
      take_capture_result: (a) => (a.capture === 4 ? { path: "/c.png", region: { x: 1, y: 2, width: 3, height: 4 }, base64: null } : null),
    });
    const view = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    await waitFor(() => expect(shell.listening("desktop-tool-hotkey")).toBe(true));
    act(() => shell.emit("desktop-tool-hotkey", { tool: "mouse_pos", source: "global-shortcut" }));
    expect(shell.calls.filter((c) => c.command === "start_overlay_mask")).toEqual([]);
    act(() => shell.emit("desktop-tool-hotkey", { tool: "picker", source: "global-shortcut" }));
    await waitFor(() => expect(view.getByTestId("dock-dialog").textContent).toContain("选区: (1, 2)  3 × 4"));
    expect(shell.calls.find((c) => c.command === "start_overlay_mask")?.args).toEqual({ mode: "picker" });
  });

  it("a screenshot saved to the desktop reports its path and hands the input no capture", async () => {
    const shell = fakeShell({ start_overlay_mask: () => 1, take_capture_result: () => ({ saved_only: true, path: "/home/u/Desktop/x.png" }) });
    const notices: string[] = [];
    const references: unknown[] = [];
    const onCapture = (e: Event) => references.push((e as CustomEvent).detail);
    window.addEventListener("velkor:capture-result", onCapture);
    const view = render(<ToolDock open={() => undefined} notify={(text) => notices.push(text)} />);
    fireEvent.click(view.getByTestId("dock-screenshot"));
    await waitFor(() => expect(notices).toEqual(["截图已保存到桌面：/home/u/Desktop/x.png"]));
    expect(references).toEqual([]);
    window.removeEventListener("velkor:capture-result", onCapture);
    expect(shell.calls.map((c) => c.command)).toEqual(["start_overlay_mask", "take_capture_result"]);
  });

  it("a screenshot becomes a capture reference; a colour fills a slot", async () => {
    let next: unknown = { path: "/c.png", region: { x: 0, y: 0, width: 9, height: 9 }, base64: "data:x" };
    fakeShell({ start_overlay_mask: () => 2, take_capture_result: () => next });
    const references: unknown[] = [];
    const onCapture = (e: Event) => references.push((e as CustomEvent).detail);
    window.addEventListener("velkor:capture-result", onCapture);
    const view = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    fireEvent.click(view.getByTestId("dock-screenshot"));
    await waitFor(() => expect(references).toEqual([{ path: "/c.png", region: { x: 0, y: 0, width: 9, height: 9 }, base64: "data:x" }]));
    window.removeEventListener("velkor:capture-result", onCapture);
    next = { color_rgb: [10, 11, 12], hex: "#0A0B0C", x: 1, y: 1 };
    fireEvent.click(view.getByTestId("dock-color_picker"));
    await waitFor(() => expect(view.getByTestId("colour-slot-0").textContent).toContain("#0A0B0C RGB(10, 11, 12)"));
  });

  it("the pointer read-out outlives one failed read and stops at the second in a row, telling why", async () => {
    // Reads in turn: a position, one failure, a position again (the count starts over), then two failures.
    const script: Array<{ x: number; y: number } | string> = [{ x: 5, y: 6 }, "gone", { x: 7, y: 8 }, "gone", "X 服务器不可用"];
    fakeShell({
      desktop_mouse_position: () => {
        const next = script.length > 1 ? script.shift()! : script[0]!;
        if (typeof next === "string") throw new Error(next);
        return next;
      },
    });
    const view = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    fireEvent.click(view.getByTestId("dock-mouse_pos"));
    await waitFor(() => expect(view.getByTestId("dock-pointer").textContent).toContain("(5, 6)"));
    await waitFor(() => expect(view.getByTestId("dock-pointer").textContent).toContain("(7, 8)"));
    const failed = await view.findByText("坐标不可用");
    expect(failed.getAttribute("title")).toBe("实时坐标不可用：X 服务器不可用（点击关闭）");
    fireEvent.click(failed);
    expect(view.queryByTestId("dock-pointer")).toBeNull();
  });

  it("copies a region's text and a colour through the window shell when the page's clipboard is not there", async () => {
    let next: unknown = { path: "/c.png", region: { x: 1, y: 2, width: 3, height: 4 }, base64: null };
    const shell = fakeShell({ start_overlay_mask: () => 5, take_capture_result: () => next, desktop_clipboard_write: () => null });
    const written = () => shell.calls.filter((c) => c.command === "desktop_clipboard_write").map((c) => c.args.text);
    const view = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    fireEvent.click(view.getByTestId("dock-picker"));
    const dialog = await view.findByTestId("dock-dialog");
    fireEvent.click(within(dialog).getByText("复制"));
    await waitFor(() => expect(within(dialog).getByText("已复制")).toBeTruthy());
    expect(written()).toEqual(["选区: (1, 2)  3 × 4"]);
    next = { color_rgb: [10, 11, 12], hex: "#0A0B0C", x: 1, y: 1 };
    fireEvent.click(view.getByTestId("dock-color_picker"));
    await waitFor(() => expect(view.getByTestId("colour-slot-0").textContent).toContain("#0A0B0C"));
    fireEvent.click(within(view.getByTestId("colour-slot-0")).getByText("复制"));
    await waitFor(() => expect(written()).toEqual(["选区: (1, 2)  3 × 4", "#0A0B0C  RGB: 10, 11, 12"]));
  });

  it("a failed start is shown and leaves the dock usable", async () => {
    fakeShell({
      start_overlay_mask: () => {
        throw new Error("屏幕截图失败: gone");
      },
    });
    const notices: string[] = [];
    const view = render(<ToolDock open={() => undefined} notify={(text) => notices.push(text)} />);
    fireEvent.click(view.getByTestId("dock-picker"));
    await waitFor(() => expect(notices[0]).toContain("操作失败："));
    expect(notices[0]).toContain("屏幕截图失败: gone");
    expect(view.getByTestId("tool-dock").dataset.active).toBe("");
  });
});

// A drag on the picker's canvas from (100, 90) to (200, 150) in the window.
function dragAcross(picker: HTMLElement) {
  const canvas = picker.querySelector("canvas")!;
  // jsdom has no pointer events: a mouse event under that name carries the pointer's place.
  vi.stubGlobal("PointerEvent", class extends MouseEvent {});
  fireEvent.pointerDown(canvas, { clientX: 100, clientY: 90 });
  fireEvent.pointerMove(canvas, { clientX: 200, clientY: 150 });
  fireEvent.pointerUp(canvas, { clientX: 200, clientY: 150 });
  vi.unstubAllGlobals();
}

describe("the region picker and the OCR dialog's pieces", () => {
  it("drops a selection under 5 px and scales the rest to screenshot pixels", () => {
    expect(pickedRegion({ x: 10, y: 10 }, { x: 14, y: 50 }, 1)).toBeNull();
    expect(pickedRegion({ x: 30, y: 40 }, { x: 10, y: 10 }, 1.5)).toEqual({ x: 15, y: 15, width: 30, height: 45 });
  });

  // execute_tool answers the tool's text output; a desktop tool's result object is its "result: " line
  // (the native envelope's rendering of {success, result}), not the answer itself.
  it.each([
    ["the screen size", 'success: true\nresult: {"width":2560,"height":1440}', { width: 2560, height: 1440 }],
    ["a screenshot", 'success: true\nresult: {"width":9,"height":9,"path":"/tmp/s.png"}', { width: 9, height: 9, path: "/tmp/s.png" }],
    ["a result that is text", "success: true\nresult: abc", null],
    ["an output without a result", "已完成", null],
  ])("reads the result object of %s from the tool's output", (_, output, want) => {
    expect(desktopToolResult({ success: true, output, error: "" })).toEqual(want);
  });

  // The answers of the real tools (recorded through the tool registry under Xvfb) for a primary monitor of
  // 500 × 400 placed at (600, 100) on a 1200 × 600 screen; the native tests show that a region at that
  // corner plus a place in the picture holds the picture's pixels there.
  const recordedSize = 'success: true\nresult: {"width":500,"height":400}';
  const recordedShot =
    'success: true\nresult: {"width":500,"height":400,"screen_x":600,"screen_y":100,"capture_id":"e1c854fb-3c0e-4b1f-a0bf-dbd338a0e0eb","capture":{"capture_id":"e1c854fb-3c0e-4b1f-a0bf-dbd338a0e0eb","coordinate_space":"screen","coordinate_units":"physical_pixels","scope":"primary_display","screen_bounds":{"x":600,"y":100,"width":500,"height":400},"image_width":500,"image_height":400,"target":null,"captured_at":"2027-01-03T19:16:12Z"},"path":"/tmp/velkor-test-ukwI3m/captures/screen_20270103_191612_786.png"}';
  const recordedRegion =
    'success: true\nresult: {"width":100,"height":60,"screen_x":700,"screen_y":190,"capture_id":"45de074d-addc-4714-8992-de5a2f1b4202","capture":{"capture_id":"45de074d-addc-4714-8992-de5a2f1b4202","coordinate_space":"screen","coordinate_units":"physical_pixels","scope":"region","screen_bounds":{"x":700,"y":190,"width":100,"height":60},"image_width":100,"image_height":60,"target":null,"captured_at":"2027-01-03T19:16:12Z"},"path":"/tmp/velkor-test-ukwI3m/captures/screen_20270103_191612_795.png"}';

  it.each([
    ["a primary monitor away from the desktop's origin", recordedShot, { x: 700, y: 190, width: 100, height: 60 }],
    ["an answer without the corner", 'success: true\nresult: {"width":500,"height":400,"path":"/tmp/s.png"}', { x: 100, y: 90, width: 100, height: 60 }],
  ])("saves the area drawn on the screenshot of %s, and shows it where it lies on the desktop", async (_, shot, want) => {
    // jsdom draws nothing: a context that keeps the label the picker writes over its selection.
    const labels: string[] = [];
    const context = {
      clearRect: () => undefined,
      fillRect: () => undefined,
      strokeRect: () => undefined,
      fillText: (text: string) => labels.push(text),
    };
    const drawing = vi
      .spyOn(HTMLCanvasElement.prototype, "getContext")
      .mockReturnValue(context as unknown as CanvasRenderingContext2D);
    const shell = fakeShell({
      execute_tool: (a) => {
        const params = a.params as Record<string, unknown>;
        const output = a.toolName === "desktop_screen_size" ? recordedSize : "region" in params ? recordedRegion : shot;
        return { success: true, output, error: "" };
      },
      read_image_base64: () => ({ base64: "iVBORw0KGgo=", mime: "image/png" }),
    });
    const view = render(<ToolDock open={() => undefined} notify={() => undefined} />);
    await waitFor(() => expect(shell.listening("toolbar:action")).toBe(true));
    act(() => shell.emit("toolbar:action", { action: "screenshot" }));
    const picker = await view.findByTestId("region-picker");
    await waitFor(() => expect(picker.textContent).toContain("拖拽选择区域"));
    dragAcross(picker);
    // The drag ran from (100, 90) in the picture: the bar and the label name the desktop's place of it.
    await waitFor(() => expect(picker.textContent).toContain(`100×60  at (${want.x}, ${want.y})`));
    expect(labels.at(-1)).toBe(`100 × 60 (${want.x}, ${want.y})`);
    fireEvent.click(within(picker).getByText("确认截图"));
    await waitFor(() => expect(view.queryByTestId("region-picker")).toBeNull());
    const saves = shell.calls.filter((c) => c.command === "execute_tool" && "region" in (c.args.params as Record<string, unknown>));
    expect(saves.map((c) => c.args)).toEqual([{ toolName: "desktop_screenshot", params: { region: want } }]);
    drawing.mockRestore();
  });

  // execute_tool's refusal while a run holds the desktop, as the program's lease words it.
  const held = "automation_busy: 桌面自动化正在被占用，请稍后再试（当前：任务执行）";
  it.each([
    ["taking the screenshot", false, "桌面自动化正在被占用，请稍后再试（当前：任务执行）"],
    ["saving the area", true, "桌面自动化正在被占用，请稍后再试（当前：任务执行）"],
  ])("a desktop another task holds is said without the refusal's lead when %s", async (_, onSave, shown) => {
    const drawing = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    fakeShell({
      execute_tool: (a) => {
        const saving = "region" in (a.params as Record<string, unknown>);
        if (saving === onSave && (onSave || a.toolName === "desktop_screen_size")) throw new Error(held);
        const output = a.toolName === "desktop_screen_size" ? recordedSize : saving ? recordedRegion : recordedShot;
        return { success: true, output, error: "" };
      },
      read_image_base64: () => ({ base64: "iVBORw0KGgo=", mime: "image/png" }),
    });
    const view = render(<RegionPicker mode="capture" onClose={() => undefined} />);
    const picker = await view.findByTestId("region-picker");
    if (onSave) {
      await waitFor(() => expect(picker.textContent).toContain("拖拽选择区域"));
      dragAcross(picker);
      fireEvent.click(await within(picker).findByText("确认截图"));
    }
    await waitFor(() => expect(picker.textContent).toContain(shown));
    expect(picker.textContent).not.toContain("automation_busy");
    expect(picker.textContent).not.toContain("截图保存失败");
    drawing.mockRestore();
  });

  it("a failed desktop tool run is an error and no answer is nothing", () => {
    expect(() => desktopToolResult({ success: false, output: "", error: "no monitor found" })).toThrow("no monitor found");
    expect(desktopToolResult(null)).toBeNull();
  });

  it("reads a glyph's rows with the leftmost pixel in the high bit", () => {
    // 10 pixels wide: two bytes a row.
    expect(glyphBits("80400000", 10, 2).map((row) => row.map((on) => (on ? 1 : 0)).join(""))).toEqual(["1000000001", "0000000000"]);
    expect(parseHex("#0a0B0c")).toEqual([10, 11, 12]);
    expect(parseHex("#0a0B0")).toBeNull();
  });
});

// Keeps vitest's mocks tidy for the timers some of the dock's paths set.
afterEach(() => vi.useRealTimers());
