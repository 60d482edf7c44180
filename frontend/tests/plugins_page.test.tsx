import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import PluginsPage from "../src/pages/PluginsPage";
// What the plugin commands refuse with, as the program answers (tests/plugins/commands_test.cpp).
import refusals from "./fixtures/answers/plugin_refusals.json";

afterEach(() => {
  cleanup();
  delete window.__VELKOR__;
});

const PLUGIN = { id: "com.acme.dns-tools", name: "DNS Tools", version: "1.0.0", sample: false, permissions: ["kv"], enabled: true, installedAt: "t" };

// A native side with one installed plugin whose commands answer `refused` (thrown as the window shell throws
// a command's refusal); the page's notices are collected.
function openPage(refused: Record<string, string>) {
  window.__VELKOR__ = {
    async invoke(command) {
      if (command in refused) throw refused[command];
      switch (command) {
        case "plugin_app_list":
          return [PLUGIN];
        case "dialog_open":
          return ["/home/user/dns-tools.velk"];
        case "mobile_server_status":
          return { running: false };
        default:
          return null;
      }
    },
    async listen() {
      return () => undefined;
    },
  };
  const notices: Array<[string, string]> = [];
  render(<PluginsPage onClose={() => undefined} open={() => undefined} notify={(text, level) => notices.push([text, level])} />);
  return notices;
}

describe("the plugin page", () => {
  // The refusals quote what the package or the user named: a limit of 500, an id with "dns" in it. They are
  // the program's reason, never a server's fault or an address that could not be reached.
  it.each([
    ["plugin_app_install", "plugin-install", refusals.plugin_app_install["more files than a package may hold"]],
    ["plugin_app_install", "plugin-install", refusals.plugin_app_install["an id with capitals"]],
    ["plugin_app_set_enabled", "plugin-toggle", refusals.plugin_app_set_enabled["removed meanwhile"]],
  ])("shows the refusal of %s in the program's words", async (command, button, refusal) => {
    const notices = openPage({ [command]: refusal });
    await screen.findByText("DNS Tools");
    fireEvent.click(screen.getByTestId(button));
    await waitFor(() => expect(notices).toEqual([[refusal, "error"]]));
  });
});
