import { afterEach, describe, expect, it } from "vitest";
import ts from "typescript";
import { errorReport } from "../src/components/Screens";
import { applyAgentEvent, initialState } from "../src/conversation/reducer";
import { composeMessage } from "../src/lib/attachments";
import { friendlyError } from "../src/lib/friendlyError";
import { DICTIONARY } from "../src/lib/dictionary";
import { setPageLanguage, translate } from "../src/lib/i18n";
import { onboardingArgs } from "../src/lib/onboarding";
import { ratingArgs } from "../src/lib/rating";
import { applyPhoneEvent, initialPhoneState } from "../src/mobile/state";
import { buildInstruction } from "../src/pages/canvas/intent";

// Every text a user reads comes from the tables under lib/texts/, so each page can be shown in either
// language. The only Chinese the code itself may hold is what it matches in a text the native side or a
// server sends; each such literal lives in one of these named constants, next to a word on what it matches.
const MATCHERS = new Set([
  "ANNOTATION_LEAD",
  "CONNECTED_LEAD",
  "DOWNLOAD_LEAD",
  "DOWNLOAD_PHRASE",
  "INTERNAL_PREFIXES",
  "INTERRUPT_REPORT",
  "LLM_FAILED_MARK",
  "NEEDS_CONFIRMATION",
  "NO_WORKFLOW_MARK",
  "NOT_STOPPED_MARK",
  "READ_TOTAL_MARK",
  "REFINE_BUSY",
  "REFINE_FINALIZING",
  "REFINED_LEADS",
  "RETRY_SECONDS",
  "SYSTEM_ERROR_LEAD",
  "TASK_MESSAGE",
  "UNREADABLE_ANSWER_LEAD",
  "USER_REFUSED",
  "USER_STOP_MARK",
]);

const CJK = /[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]/;

const sources = import.meta.glob("../src/**/*.{ts,tsx}", { query: "?raw", import: "default", eager: true });

// The name of the constant a literal is written in, if any.
function declaredIn(node: ts.Node): string | null {
  for (let n: ts.Node | undefined = node.parent; n; n = n.parent) {
    if (ts.isVariableDeclaration(n)) return ts.isIdentifier(n.name) ? n.name.text : null;
    if (ts.isFunctionLike(n) || ts.isClassLike(n)) return null;
  }
  return null;
}

interface Finding {
  where: string;
  text: string;
  constant: string | null;
}

// The literals (strings, templates, regular expressions, JSX text) with a Chinese character; comments are
// trivia to the scanner, so they never appear.
function chineseLiterals(path: string, text: string): Finding[] {
  const kind = path.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
  const file = ts.createSourceFile(path, text, ts.ScriptTarget.Latest, true, kind);
  const found: Finding[] = [];
  const visit = (node: ts.Node): void => {
    const literal =
      ts.isStringLiteral(node) ||
      ts.isNoSubstitutionTemplateLiteral(node) ||
      ts.isTemplateHead(node) ||
      ts.isTemplateMiddle(node) ||
      ts.isTemplateTail(node) ||
      ts.isRegularExpressionLiteral(node) ||
      ts.isJsxText(node);
    if (literal && CJK.test(node.getText(file))) {
      const line = file.getLineAndCharacterOfPosition(node.getStart(file)).line + 1;
      found.push({ where: `${path}:${line}`, text: node.getText(file), constant: declaredIn(node) });
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return found;
}

describe("the texts the pages show", () => {
  it("are not written inline: Chinese appears in code only in the named matchers of native texts", () => {
    const inline: string[] = [];
    const matchersSeen = new Set<string>();
    let files = 0;
    for (const [path, text] of Object.entries(sources)) {
      if (path.includes("/lib/texts/") || /\.test\.tsx?$/.test(path)) continue;
      files += 1;
      for (const f of chineseLiterals(path, text)) {
        if (f.constant !== null && MATCHERS.has(f.constant)) matchersSeen.add(f.constant);
        else inline.push(`${f.where}: ${f.text}`);
      }
    }
    expect(files).toBeGreaterThan(150);
    expect(inline).toEqual([]);
    // A name left on the list after its matcher went away would let a new inline text pass under it.
    expect([...MATCHERS].filter((name) => !matchersSeen.has(name))).toEqual([]);
    // Parsing every source takes a few seconds on a busy machine.
  }, 60_000);

  it.each([
    ["a string", `const a = "你好";`, 1],
    ["a template's pieces", "const b = `时间: ${x} 错误: ${y}`;", 2],
    ["a regular expression", "const c = /(\\d+)\\s*秒/;", 1],
    ["JSX text", "const d = <p>保存</p>;", 1],
    ["a comment only", "// 保存\n/* 取消 */ const e = \"save\";", 0],
    ["no Chinese", 'const f = "（…）";', 0],
  ])("finds the Chinese literals in %s", (_what, code, count) => {
    expect(chineseLiterals("probe.tsx", code)).toHaveLength(count);
  });

  it("names the constant a literal belongs to, and none for one inside a function", () => {
    const [listed, inner] = chineseLiterals("probe.ts", 'const INTERNAL_PREFIXES = ["甲"];\nfunction g() { return "乙"; }');
    expect(listed?.constant).toBe("INTERNAL_PREFIXES");
    expect(inner?.constant).toBeNull();
  });
});

describe("the texts in English", () => {
  afterEach(() => setPageLanguage("zh"));

  it("every text of the tables has an English text, but those that keep one form in stored data", () => {
    const oneForm = Object.entries(DICTIONARY).filter(([, e]) => e.en === undefined).map(([k]) => k);
    expect(oneForm.filter((k) => !k.startsWith("record."))).toEqual([]);
  });

  const provider = { id: "openai", name: "OpenAI", defaultModel: "m", baseUrl: "https://api.openai.com/v1", custom: false };
  // The crash report takes the window's translation as an argument; the rest read the page's language.
  let language: "zh" | "en" = "zh";
  it.each<[string, () => string, string, string]>([
    ["a friendly error", () => friendlyError(new Error("HTTP 404")), "接口地址不存在", "No such endpoint"],
    ["the fallback of an empty error", () => friendlyError(""), "操作失败，请稍后重试", "The operation failed"],
    ["a form check", () => JSON.stringify(onboardingArgs(provider, { apiKey: "", model: "m", baseUrl: "" })), "请输入 API Key", "Enter the API key"],
    ["an attachment line", () => composeMessage("see", [{ path: "/a.pdf", name: "a.pdf" }]), "[附件: /a.pdf]", "[Attachment: /a.pdf]"],
    [
      "the conversation's note of an error",
      () => applyAgentEvent(initialState(), { seq: 1, event: { type: "error", message: "boom" } }, 0)[0].messages.at(-1)?.content ?? "",
      "遇到了问题：boom",
      "A problem occurred: boom",
    ],
    [
      "the phone's note of a failed run",
      () => applyPhoneEvent(initialPhoneState(), { type: "execution_error", error: "boom" }, 0)[0].messages.at(-1)?.content ?? "",
      "执行出错：boom",
      "The run failed: boom",
    ],
    [
      "the crash report's field names",
      () => errorReport((k, ...a) => translate(language, k, ...a), new TypeError("x"), new Date(0), "UA"),
      "浏览器标识: UA",
      "User agent: UA",
    ],
  ])("%s follows the page's language", (_what, make, zh, en) => {
    language = "zh";
    setPageLanguage("zh");
    expect(make()).toContain(zh);
    language = "en";
    setPageLanguage("en");
    const english = make();
    expect(english).toContain(en);
    expect(english).not.toMatch(CJK);
  });

  it("texts others read back keep their one form: the stored rating, the intent form's lead", () => {
    setPageLanguage("en");
    const args = ratingArgs({ goal: "", rating: 4, comment: "ok", reply: "answer" }, "", [], "s");
    expect(args.goal).toBe("未命名任务");
    expect(args.comment).toBe("ok\n\n---\n相关回复: answer");
    const instruction = buildInstruction("W", "wf-1", [{ id: "s", name: "", steps: [{ id: "t", intent: "open it" }] }]);
    expect(instruction.startsWith("[意图表单→工作流] Turn the intent below")).toBe(true);
    expect(instruction.replace("[意图表单→工作流]", "")).not.toMatch(CJK);
  });
});
