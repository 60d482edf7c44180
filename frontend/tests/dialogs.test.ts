import { describe, expect, it } from "vitest";
import { captureValue, iconConfirmValue, MAX_STEPS, stepFormValue } from "../src/components/Dialogs";

describe("what input requests submit", () => {
  it("a mouse position submits only pos with integer x and y", () => {
    const value = captureValue("mouse_pos", { pos: { x: 10.6, y: 20.2 }, path: "/tmp/a.png", region: { x: 1, y: 2, width: 3, height: 4 } });
    expect(JSON.parse(value)).toEqual({ pos: { x: 11, y: 20 } });
  });
  it("a region submits only the region; a screenshot the path and region", () => {
    const r = { x: 1, y: 2, width: 3, height: 4 };
    expect(JSON.parse(captureValue("region", { path: "/p", region: r }))).toEqual({ region: r });
    expect(JSON.parse(captureValue("screenshot", { path: "/p", region: r }))).toEqual({ path: "/p", region: r });
  });
  it("a step form needs a stage and one step, and sends trimmed non-blank steps", () => {
    expect(stepFormValue("", ["a"])).toBeNull();
    expect(stepFormValue("登录", ["  ", ""])).toBeNull();
    expect(JSON.parse(stepFormValue(" 登录 ", [" 打开页面 ", "", "输入密码"]) ?? "")).toEqual({
      stage: "登录",
      steps: ["打开页面", "输入密码"],
    });
    expect(MAX_STEPS).toBe(12);
  });
  it("an icon confirmation keeps only given fields and integer offsets", () => {
    expect(iconConfirmValue({ name: " ", shortcut: "", relX: "", relY: "", note: "" })).toBeNull();
    expect(JSON.parse(iconConfirmValue({ name: "搜索", shortcut: "", relX: "24", relY: "1.5", note: "" }) ?? "")).toEqual({
      name: "搜索",
      rel_x: 24,
    });
  });
});

import { composeMessage, fileTypeLabel, isImageName } from "../src/lib/attachments";

describe("attachments", () => {
  it("a PDF is a file pill labelled PDF and the message ends with its line", () => {
    expect(fileTypeLabel("/home/u/报告.pdf")).toBe("PDF");
    expect(composeMessage("看看这个", [{ path: "/home/u/报告.pdf", name: "报告.pdf" }])).toBe("看看这个\n[附件: /home/u/报告.pdf]");
  });
  it.each([
    ["a.PNG", "", true],
    ["shot", "image/jpeg", true],
    ["notes.md", "", false],
  ])("%s (%s) is a picture: %s", (name, mime, image) => expect(isImageName(name, mime)).toBe(image));
  it.each([
    ["x.tsx", "CODE"],
    ["x.yaml", "DATA"],
    ["Makefile", "FILE"],
    ["x.weird", "WEIRD"],
  ])("%s is labelled %s", (name, label) => expect(fileTypeLabel(name)).toBe(label));
});
