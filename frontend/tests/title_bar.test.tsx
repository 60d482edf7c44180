// @vitest-environment jsdom
// The title bar's product menu: feedback opens the project's page in the agent's browser, the version item
// the update page; the window's buttons ask the window for what they show.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FEEDBACK_URL } from "../src/lib/links";
import { TitleBar } from "../src/window/TitleBar";
import { installShell } from "./fake_shell";

describe("the title bar", () => {
  afterEach(cleanup);

  it("offers feedback in the agent's browser and the update page, then the window's buttons", async () => {
    const calls: Array<[string, unknown]> = [];
    installShell(async (command, args) => {
      calls.push([command, args]);
      return command === "get_app_version" ? { name: "Velkor", version: "1.0.0", identifier: "com.velkor.app" } : null;
    });
    const onVersion = vi.fn();
    render(<TitleBar working={false} onVersion={onVersion} />);
    await waitFor(() => expect(screen.getByText("1.0.0")).toBeTruthy());

    fireEvent.click(screen.getByTestId("product-menu"));
    expect(screen.getAllByRole("menuitem").map((e) => e.textContent)).toEqual(["反馈", "版本（检查更新）"]);
    fireEvent.click(screen.getByTestId("menu-feedback"));
    await waitFor(() => expect(calls).toContainEqual(["browser_open_url", { url: FEEDBACK_URL }]));
    expect(screen.queryByRole("menu")).toBeNull();
    fireEvent.click(screen.getByTestId("product-menu"));
    fireEvent.click(screen.getByTestId("menu-version"));
    expect(onVersion).toHaveBeenCalledTimes(1);

    for (const [title, command] of [
      ["最小化", "window_minimize"],
      ["最大化", "window_toggle_maximize"],
      ["关闭", "window_close"],
    ]) {
      fireEvent.click(screen.getByTitle(title as string));
      await waitFor(() => expect(calls.map(([c]) => c)).toContain(command));
    }
  });
});
