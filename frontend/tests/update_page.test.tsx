// The version and update page against a window shell whose update commands the test answers: the check's
// states, the download's progress from the updater's reports, the stall notice and a refused install.
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import UpdatePage from "../src/pages/UpdatePage";
import { installShell } from "./fake_shell";
import { deferred } from "./deferred";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  delete window.__VELKOR__;
});

const state = () => screen.getByTestId("update-check").textContent ?? "";

describe("the update page", () => {
  it("checks, says when it is the latest, and follows a download to its end, telling a stall until the next report", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let offer: unknown = { available: false };
    const check = deferred<unknown>();
    let checks = 0;
    const download = deferred<unknown>();
    const shell = installShell(async (command) => {
      if (command === "get_app_version") return { version: "1.0.0" };
      if (command === "get_changelog") return "## [1.0.0] - 2026-12-19\n- 第一版\n";
      if (command === "check_update") return ++checks === 1 ? check.promise : offer;
      if (command === "install_update") return download.promise;
      return null;
    });
    render(<UpdatePage />);
    await waitFor(() => expect(screen.getByTestId("update-current").textContent).toBe("v1.0.0"));
    expect(state()).toContain("检查官方发布的最新版本");

    fireEvent.click(screen.getByTestId("update-check-button"));
    expect(state()).toContain("正在检查官方版本…");
    await act(async () => check.resolve(offer));
    await waitFor(() => expect(state()).toContain("当前已是最新版本"));

    offer = { available: true, version: "1.1.0", notes: "修好了" };
    fireEvent.click(screen.getByTestId("update-check-button"));
    await waitFor(() => expect(state()).toContain("发现新版本 v1.1.0"));
    fireEvent.click(screen.getByTestId("update-install"));
    await waitFor(() => expect(shell.listening("update:progress")).toBe(true));
    expect(state()).toContain("正在下载更新（…）");
    act(() => shell.announce("update:progress", { event: "Started", contentLength: 200 }));
    act(() => shell.announce("update:progress", { event: "Progress", chunkLength: 50 }));
    expect(state()).toContain("正在下载更新（25%）");
    expect(document.querySelector(".update-stalled")).toBeNull();
    await act(async () => void (await vi.advanceTimersByTimeAsync(10_000)));
    expect(document.querySelector(".update-stalled")).not.toBeNull();
    act(() => shell.announce("update:progress", { event: "Progress", chunkLength: 250 }));
    expect(document.querySelector(".update-stalled")).toBeNull();
    expect(state()).toContain("正在下载更新（100%）");
    await act(async () => download.resolve(null));
    await waitFor(() => expect(screen.getByTestId("update-restart").textContent).toBe("立即重启"));
  });

  it("names a refused package and keeps its raw reason, offering another try", async () => {
    installShell(async (command) => {
      if (command === "get_app_version") return { version: "1.0.0" };
      if (command === "get_changelog") return "";
      if (command === "check_update") return { available: true, version: "1.1.0", notes: "" };
      if (command === "install_update") throw new Error("minisign: signature does not match the configured pubkey; connection kept");
      return null;
    });
    render(<UpdatePage />);
    await waitFor(() => expect(screen.getByTestId("update-notes-empty").textContent).toBe("暂无本版变更记录"));
    fireEvent.click(screen.getByTestId("update-check-button"));
    fireEvent.click(await screen.findByTestId("update-install"));
    const error = await screen.findByTestId("update-error");
    expect(error.dataset.kind).toBe("signature");
    expect(error.textContent).toContain("安装包签名校验未通过，已停止安装（这是安全机制，不会强行写入）。");
    expect(error.querySelector(".update-raw")?.textContent).toContain("signature does not match the configured pubkey");
    expect(screen.getByTestId("update-check-button").textContent).toBe("重试");
  });
});
