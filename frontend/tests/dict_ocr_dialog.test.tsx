// @vitest-environment jsdom
// The dictionary OCR dialog against a window shell that answers the dictionary commands from a table:
// building a dictionary from a capture, and recognising against all dictionaries.
import { act, cleanup, fireEvent, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import DictOcrDialog, { fontSize } from "../src/pages/DictOcrDialog";

type Answer = (args: Record<string, unknown>) => unknown;

function fakeShell(answers: Record<string, Answer>) {
  const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  window.__VELKOR__ = {
    invoke: async (command, args = {}) => {
      calls.push({ command, args });
      return answers[command] ? answers[command](args) : null;
    },
    listen: async () => () => undefined,
  };
  return calls;
}

const noop = () => undefined;
const SEGMENTS = [
  { x: 0, y: 0, width: 8, height: 2, data_hex: "ff00" },
  { x: 10, y: 0, width: 8, height: 2, data_hex: "00ff" },
];
const FOREGROUND = { r: 4, g: 4, b: 4, dr: 20, dg: 20, db: 20 };

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

function shellFor(capture: () => unknown) {
  return fakeShell({
    dict_ocr_list_dicts: () => [{ name: "mine", size: 2048 }],
    dict_list: () => ["mine"],
    dict_load: () => ({ entries: [{ char: "K", width: 8, height: 2, data_hex: "00ff" }] }),
    start_overlay_mask: () => 1,
    take_capture_result: capture,
    read_image_base64: () => ({ base64: "AAAA", mime: "image/png" }),
    dict_ocr_analyze: () => ({ foreground: FOREGROUND }),
    dict_ocr_binarize_preview: () => ({ data: "AAAA" }),
    dict_ocr_auto_gaps: () => ({ col_gap: 3, row_gap: 2, word_gap: 6 }),
    dict_ocr_extract: () => ({ segments: SEGMENTS }),
    dict_ocr_identify_segments: () => ({ matches: [{ index: 1, sim: 1, char: "K" }, { index: 0, sim: 0.5, char: "Q" }] }),
    dict_ocr_auto_match: () => ({ matched: true, text: "OK", avg_sim: 0.97, dict_name: "mine" }),
  });
}

describe("the dictionary OCR dialog", () => {
  it("splits a capture into glyphs, names the known ones and saves each named glyph with the colour", async () => {
    const calls = shellFor(() => ({ path: "/tmp/t.png", region: { x: 0, y: 0, width: 30, height: 10 }, base64: null }));
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    fireEvent.click(view.getByTestId("ocr-tab-add"));
    fireEvent.change(view.getByTestId("ocr-dict-name"), { target: { value: "mine" } });
    fireEvent.click(view.getByTestId("ocr-capture-text"));
    await waitFor(() => expect((view.getByTestId("ocr-colour") as HTMLInputElement).value).toBe("#040404"));
    expect(calls.find((c) => c.command === "start_overlay_mask")?.args).toEqual({ mode: "ocr" });
    fireEvent.click(view.getByTestId("ocr-extract"));
    await waitFor(() => expect(view.getByTestId("ocr-segment-1").textContent).toContain("K"));
    expect(calls.find((c) => c.command === "dict_ocr_extract")?.args).toEqual({
      imagePath: "/tmp/t.png",
      ...FOREGROUND,
      minColGap: 3,
      minRowGap: 2,
      wordGap: 6,
    });
    // Only a full match names a glyph; the other is named by hand.
    fireEvent.change(view.getByTestId("ocr-segment-name"), { target: { value: "O" } });
    expect(view.getByTestId("ocr-save").textContent).toBe("添加 1 个 · 补充 1 个");
    fireEvent.click(view.getByTestId("ocr-save"));
    await waitFor(() => expect(calls.filter((c) => c.command === "dict_ocr_save_char").length).toBe(2));
    expect(calls.filter((c) => c.command === "dict_ocr_save_char").map((c) => c.args)).toEqual([
      { imagePath: "/tmp/t.png", dictName: "mine", char: "O", x: 0, y: 0, width: 8, height: 2, ...FOREGROUND },
      { imagePath: "/tmp/t.png", dictName: "mine", char: "K", x: 10, y: 0, width: 8, height: 2, ...FOREGROUND },
    ]);
  });

  it("a colour that is not six hexadecimal digits turns extraction off", async () => {
    shellFor(() => ({ path: "/tmp/t.png", region: { x: 0, y: 0, width: 3, height: 3 } }));
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    fireEvent.click(view.getByTestId("ocr-tab-add"));
    fireEvent.click(view.getByTestId("ocr-capture-text"));
    await waitFor(() => expect((view.getByTestId("ocr-extract") as HTMLButtonElement).disabled).toBe(false));
    fireEvent.change(view.getByTestId("ocr-colour"), { target: { value: "#12345" } });
    expect((view.getByTestId("ocr-extract") as HTMLButtonElement).disabled).toBe(true);
  });

  it("recognises a capture against all dictionaries; a cancelled capture leaves the result alone", async () => {
    let answer: unknown = { path: "/tmp/t.png", region: { x: 0, y: 0, width: 3, height: 3 } };
    const calls = shellFor(() => answer);
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    fireEvent.click(view.getByTestId("ocr-select-area"));
    await waitFor(() => expect(view.getByTestId("ocr-text").textContent).toBe("OK"));
    expect(view.getByTestId("ocr-result").textContent).toContain("匹配字库:mine");
    expect(view.getByTestId("ocr-result").textContent).toContain("已匹配 2 字");
    answer = { cancelled: true };
    const before = calls.length;
    await act(async () => fireEvent.click(view.getByTestId("ocr-select-area")));
    await waitFor(() => expect(calls.length).toBeGreaterThan(before + 1));
    expect(view.getByTestId("ocr-text").textContent).toBe("OK");
    expect(calls.slice(before).map((c) => c.command)).toEqual(["start_overlay_mask", "take_capture_result"]);
  });

  it("says which dictionary it compares while it recognises against all of them, and stops listening after", async () => {
    const listeners = new Map<string, Set<(p: unknown) => void>>();
    let release: (v: unknown) => void = () => undefined;
    const base = shellFor(() => ({ path: "/tmp/t.png" }));
    const invoke = window.__VELKOR__!.invoke;
    window.__VELKOR__ = {
      invoke: (command, args) =>
        command === "dict_ocr_auto_match" ? new Promise((r) => (release = r)) : invoke(command, args),
      listen: async (event: string, handler: (p: unknown) => void) => {
        const set = listeners.get(event) ?? new Set();
        listeners.set(event, set);
        set.add(handler);
        return () => void set.delete(handler);
      },
    };
    const tell = (p: unknown) => act(() => listeners.get("auto-match-progress")?.forEach((h) => h(p)));
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    fireEvent.click(view.getByTestId("ocr-select-area"));
    await waitFor(() => expect(listeners.get("auto-match-progress")?.size).toBe(1));
    expect(view.getByTestId("ocr-text").textContent).toBe("正在识别，请稍候…");
    tell({ type: "progress", current: 1, total: 2, dict_name: "mine" });
    expect(view.getByTestId("ocr-progress").textContent).toBe("比对字库 1/2: mine");
    tell({ type: "matched", current: 1, total: 2, dict_name: "mine" });
    tell({ type: "progress", current: 2, total: 2, dict_name: "other" });
    expect(view.getByTestId("ocr-progress").textContent).toBe("比对字库 2/2: other");
    await act(async () => release({ matched: true, text: "OK", avg_sim: 0.97, dict_name: "mine" }));
    await waitFor(() => expect(view.getByTestId("ocr-text").textContent).toBe("OK"));
    expect(view.queryByTestId("ocr-progress")).toBeNull();
    await waitFor(() => expect(listeners.get("auto-match-progress")?.size ?? 0).toBe(0));
    expect(base.some((c) => c.command === "dict_ocr_analyze")).toBe(true);
  });

  it("with no dictionaries shows the empty hint, and recognising against all of them matches nothing", async () => {
    const calls = fakeShell({
      dict_ocr_list_dicts: () => [],
      dict_list: () => [],
      start_overlay_mask: () => 1,
      take_capture_result: () => ({ path: "/tmp/t.png" }),
      read_image_base64: () => ({ base64: "AAAA", mime: "image/png" }),
      dict_ocr_analyze: () => ({ foreground: FOREGROUND }),
      dict_ocr_auto_match: () => Promise.reject(new Error("IPC invoke dict_ocr_auto_match failed: 没有找到已保存的字库")),
    });
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    await waitFor(() => expect(view.container.textContent).toContain("暂无字库，请先到「添加字库」选项卡从截图中提取文字制作字库"));
    fireEvent.click(view.getByTestId("ocr-select-area"));
    await waitFor(() => expect(view.getByTestId("ocr-text").textContent).toBe("未能从已保存字库中匹配到文字"));
    expect(calls.map((c) => c.command)).toContain("dict_ocr_auto_match");
  });

  it.each([
    [
      "a word finds each place of it, with the best similarity",
      " OK ",
      {
        text: "OK OK",
        matches: [{ sim: 0.5 }],
        is_word_match: true,
        word_matches: [
          { word: "OK", sim: 0.9, x: 3, y: 4, width: 16, height: 8, char_count: 2 },
          { word: "OK", sim: 0.97, x: 40, y: 4, width: 16, height: 8, char_count: 2 },
        ],
      },
      "OK",
      ["找到 2 处「OK」", "相似度 97%", "OK 相似度 90% (3, 4) 16×8 · 2字", "OK 相似度 97% (40, 4) 16×8 · 2字", "字库: mine", "已匹配 4 字 · 查找到 2 处「OK」"],
    ],
    [
      "no word recognises everything, with the mean similarity",
      "",
      { text: "KO", matches: [{ sim: 0.8 }, { sim: 0.9 }], is_word_match: false, word_matches: [] },
      null,
      ["识别结果", "置信度 85%", "字库: mine", "已匹配 2 字"],
    ],
  ])("against one dictionary: %s", async (_what, typed, answer, word, shown) => {
    const calls = fakeShell({
      dict_ocr_list_dicts: () => [{ name: "mine", size: 2048 }],
      dict_list: () => ["mine"],
      dict_load: () => ({ entries: [] }),
      start_overlay_mask: () => 1,
      take_capture_result: () => ({ path: "/tmp/w.png", region: { x: 0, y: 0, width: 60, height: 12 } }),
      read_image_base64: () => ({ base64: "AAAA", mime: "image/png" }),
      dict_ocr_analyze: () => ({ foreground: FOREGROUND }),
      dict_ocr_recognize: () => answer,
    });
    const view = render(<DictOcrDialog onClose={noop} open={noop} />);
    expect(view.queryByPlaceholderText("留空=识别全部")).toBeNull();
    fireEvent.click(await view.findByLabelText(/mine/));
    fireEvent.change(view.getByPlaceholderText("留空=识别全部"), { target: { value: typed } });
    fireEvent.click(view.getByTestId("ocr-select-area"));
    await waitFor(() => expect(view.getByTestId("ocr-text").textContent).toBe(answer.text));
    expect(calls.find((c) => c.command === "dict_ocr_recognize")?.args).toEqual({
      imagePath: "/tmp/w.png",
      dictName: "mine",
      ...FOREGROUND,
      minColGap: 2,
      minRowGap: 2,
      wordGap: 4,
      sim: 1,
      word,
    });
    const result = view.getByTestId("ocr-result").textContent ?? "";
    for (const text of shown) expect(result.replace(/\s+/g, " ")).toContain(text);
  });

  it("clamps the renderer's font size", () => {
    expect(["4", "300", "x", "", "20.4"].map(fontSize)).toEqual([6, 200, 14, 14, 20]);
  });
});
