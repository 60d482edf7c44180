// @vitest-environment node
import { describe, expect, it } from "vitest";
import { asciiRegexes, escapeRegexLiteral, firstWide } from "../scripts/ascii-scripts.mjs";

// The regular expression a script's `const r = ...;` makes.
function made(code: string): RegExp {
  return new Function(`${code}\nreturn r;`)() as RegExp;
}

describe("the bundles' regular expressions in ASCII", () => {
  // Each literal, and texts it must treat as the literal written as it was does.
  const cases: Array<[string, string, string[]]> = [
    ["a class of full-width punctuation", "/[\\s，。！？,.!?]$/u", ["好。", "好!", "好", "，x", "a？"]],
    ["a split on commas of both widths", "/[,，、\\n]/", ["a，b", "a、b", "a,b", "ab"]],
    ["a negated class with a capture", "/action_id=([^\\s。]+)/", ["action_id=ab。cd", "action_id=", "action_id=x y"]],
    ["a word of its own", "/^正在下载[^…]*…\\s*/", ["正在下载 a.onnx… 12%", "下载…", "正在下载"]],
    ["a character beyond the first plane, with u", "/[😀-😂]x/u", ["😁x", "😃x", "x"]],
    ["a character beyond the first plane, without u", "/😀+/", ["😀😀", "\ud83d", "a"]],
    ["an identity escape of a wide character", "/a\\，b/", ["a，b", "ab", "a\\，b"]],
    ["an escaped backslash before a wide character", "/a\\\\，/", ["a\\，", "a，"]],
    ["case folding with i", "/ΣΑΣ/i", ["σας", "ΣΑΣ", "sas"]],
  ];

  it.each(cases)("%s keeps what it matches", (_name, literal, texts) => {
    const before = made(`const r = ${literal};`);
    const code = asciiRegexes(`const r = ${literal};`);
    expect(firstWide(code)).toBeNull();
    const after = made(code);
    expect(after.flags).toBe(before.flags);
    for (const text of texts) expect([text, after.exec(text)?.[0]]).toEqual([text, before.exec(text)?.[0]]);
  });

  it("rewrites only the regular expressions: a wide string is left for the build's check to name", () => {
    const code = 'const s = "分/隔/"; const r = /[，]/g; const d = 4 / 2 / 1; const t = `模/板`;';
    const out = asciiRegexes(code);
    expect(out).toBe('const s = "分/隔/"; const r = /[\\uFF0C]/g; const d = 4 / 2 / 1; const t = `模/板`;');
    expect(firstWide(out)).toEqual({ at: 11, char: "分" });
    expect(asciiRegexes("const r = /a/; // no wide character")).toBe("const r = /a/; // no wide character");
  });

  it("writes each kind of character as its escape", () => {
    expect(escapeRegexLiteral("/，/")).toBe("/\\uFF0C/");
    expect(escapeRegexLiteral("/😀/u")).toBe("/\\u{1F600}/u");
    expect(escapeRegexLiteral("/😀/v")).toBe("/\\u{1F600}/v");
    expect(escapeRegexLiteral("/😀/g")).toBe("/\\uD83D\\uDE00/g");
    expect(escapeRegexLiteral("/\\，/")).toBe("/\\uFF0C/");
    expect(escapeRegexLiteral("/\\\\，/")).toBe("/\\\\\\uFF0C/");
  });
});
