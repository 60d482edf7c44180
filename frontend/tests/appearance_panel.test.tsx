import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import AppearancePanel from "../src/pages/AppearancePanel";
import { CUSTOM_THEMES_KEY, themeStore } from "../src/lib/themes";

afterEach(() => {
  cleanup();
  act(() => themeStore().clearUserTheme());
  delete window.__VELKOR__;
});

function panel() {
  const notify = vi.fn();
  render(<AppearancePanel onClose={() => undefined} open={() => undefined} notify={notify} />);
  return notify;
}

describe("the appearance panel", () => {
  it("asks before a theme switch discards an unsaved change, and keeps the change when told no", async () => {
    const store = themeStore();
    act(() => {
      store.saveTheme({ id: "ct-a", name: "甲", base: "light", overrides: { "--accent": "#111111" } });
      store.saveTheme({ id: "ct-b", name: "乙", base: "fresh", overrides: { "--accent": "#222222" } });
    });
    panel();
    const accent = document.querySelector<HTMLInputElement>("[data-colour-text='--accent']")!;
    fireEvent.change(accent, { target: { value: "#abc" } });
    fireEvent.blur(accent, { target: { value: "#abc" } });
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#aabbcc");
    expect(screen.getByTestId("custom-badge").textContent).toBe("自定义");

    const cardA = document.querySelector("[data-theme-id=ct-a] .theme-use")!;
    fireEvent.click(cardA);
    expect(await screen.findByText("当前有未保存的修改，切换将放弃。继续？")).toBeTruthy();
    fireEvent.click(screen.getByTestId("confirm-no"));
    await act(async () => undefined);
    expect(store.get().activeId).toBe("ct-b");
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#aabbcc");

    fireEvent.click(cardA);
    fireEvent.click(await screen.findByTestId("confirm-yes"));
    await act(async () => undefined);
    expect(store.get().activeId).toBe("ct-a");
    expect(store.get().preview).toBeNull();
    expect(document.documentElement.style.getPropertyValue("--accent")).toBe("#111111");
  });

  it("an invalid colour text reverts, and the bubble slider at 95 writes both bubbles' colours", () => {
    // The colours the page's style sheet gives the bubbles (the assistant's is transparent: the layer colour).
    const root = document.documentElement.style;
    root.setProperty("--msg-user-bg", "#243049");
    root.setProperty("--msg-assistant-bg", "transparent");
    root.setProperty("--surface-1", "#1c1f27");
    panel();
    const accent = document.querySelector<HTMLInputElement>("[data-colour-text='--accent']")!;
    fireEvent.change(accent, { target: { value: "#12" } });
    fireEvent.blur(accent, { target: { value: "#12" } });
    expect(themeStore().get().preview).toBeNull();
    const bubbles = document.querySelector<HTMLInputElement>("[data-slider=bubbles]")!;
    fireEvent.change(bubbles, { target: { value: "95" } });
    const preview = themeStore().get().preview!;
    expect(preview["--msg-user-bg"]).toBe("rgba(36, 48, 73, 0.95)");
    expect(preview["--msg-assistant-bg"]).toBe("rgba(28, 31, 39, 0.95)");
    fireEvent.change(bubbles, { target: { value: "100" } });
    expect(themeStore().get().preview).toEqual({});
  });

  it("an import whose structure is wrong is refused with its text and stores nothing", async () => {
    const notify = panel();
    const before = window.localStorage.getItem(CUSTOM_THEMES_KEY);
    const input = screen.getByTestId("theme-import-file") as HTMLInputElement;
    const file = new File(['{"name":"x","base":"dark","overrides":{"accent":"#fff"}}'], "x.json", { type: "application/json" });
    Object.defineProperty(input, "files", { value: [file], configurable: true });
    fireEvent.change(input);
    await vi.waitFor(() =>
      expect(notify).toHaveBeenCalledWith("导入失败：需包含 name / base / overrides 字段，overrides 须为 CSS 变量字符串映射", "error"),
    );
    expect(window.localStorage.getItem(CUSTOM_THEMES_KEY)).toBe(before);
  });
});

describe("a user theme's picture and its removal", () => {
  it("takes a picture the program stored as the theme's skin, names a picture it could not store, and deletes only after asking", async () => {
    let stored: unknown = null;
    const { installShell } = await import("./fake_shell");
    installShell(async (command) => {
      if (command === "dialog_open") return ["/home/u/pictures/sea.jpg"];
      if (command === "save_user_image") return stored;
      return null;
    });
    const store = themeStore();
    act(() => {
      store.saveTheme({ id: "ct-a", name: "甲", base: "light", overrides: {} });
      store.saveTheme({ id: "ct-b", name: "乙", base: "dark", overrides: {} });
    });
    const notify = panel();
    const button = (id: string, what: string) => document.querySelector(`[data-theme-id=${id}] [data-testid=${what}]`) as HTMLElement;

    await act(async () => void fireEvent.click(button("ct-a", "theme-upload")));
    expect(notify).toHaveBeenCalledWith("背景图入库失败：无法把所选图片复制到应用数据目录。", "error");
    expect(store.get().themes.find((t) => t.id === "ct-a")?.skin).toBeUndefined();

    stored = "/home/u/.local/share/velkor/user-images/sea.jpg";
    await act(async () => void fireEvent.click(button("ct-a", "theme-upload")));
    expect(store.get().themes.find((t) => t.id === "ct-a")?.skin).toBe(stored);
    expect(store.get().activeId).toBe("ct-a");

    fireEvent.click(button("ct-b", "theme-delete"));
    expect(await screen.findByText("删除这个主题？此操作不可撤销")).toBeTruthy();
    fireEvent.click(screen.getByTestId("confirm-no"));
    await act(async () => undefined);
    expect(store.get().themes.map((t) => t.id)).toContain("ct-b");
    fireEvent.click(button("ct-b", "theme-delete"));
    fireEvent.click(await screen.findByTestId("confirm-yes"));
    await act(async () => undefined);
    expect(store.get().themes.map((t) => t.id)).not.toContain("ct-b");
    expect(notify).toHaveBeenCalledWith("主题已删除", "success");
  });
});
