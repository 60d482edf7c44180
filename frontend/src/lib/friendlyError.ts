// One rule set turns a failed command's error into what a person can act on. The first rule that matches
// wins; the caller gives the text shown when nothing useful is left.

export const DEFAULT_FALLBACK = "操作失败，请稍后重试";

function textOf(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return error === undefined || error === null ? "" : String(error);
}

const HTTP_ERROR_STATUS = /\b[45]\d\d\b/;

const RULES: Array<[RegExp, string]> = [
  [/browser automation is busy|is busy: another operation/i, "浏览器正被 Agent 的自动化任务占用，请等这一步跑完再试"],
  [
    /\bdns\b|lookup|error sending request|send request|tcp connect|connection refused|\brefused\b|connection reset|\breset\b|connection closed|\bclosed\b|timed? ?out|timeout/i,
    "无法连接该接口地址：请检查地址填写是否正确、网络是否可达",
  ],
  [/\b401\b|unauthorized|invalid api key|incorrect api key|invalid[_ ]api[_ ]key|authentication/i, "API Key 无效或被拒绝，请检查密钥是否正确"],
  [/\b403\b|forbidden/i, "该 API Key 无权访问此接口，请确认密钥权限"],
  [/\b404\b/, "接口地址不存在：请确认 URL 是否正确（常见原因是漏写或多写 /v1）"],
  [/\b429\b|rate limit/i, "请求过于频繁，请稍后重试"],
  [/\b50\d\b|internal server error|bad gateway|service unavailable/i, "接口服务端异常，请稍后重试或联系服务商"],
  [/expected value|expected ident|invalid json|eof while parsing/i, "该地址返回的不是模型列表：请确认它提供 OpenAI 兼容的 /v1/models 接口"],
];

export function friendlyError(error: unknown, fallback: string = DEFAULT_FALLBACK): string {
  const whole = textOf(error);
  const at = whole.indexOf("failed:");
  const text = (at >= 0 ? whole.slice(at + "failed:".length) : whole).trim();
  const missingCommand = /command\s+\S+\s+(not found|not allowed)|unknown command/i.test(text);
  if (missingCommand && !HTTP_ERROR_STATUS.test(text)) {
    return "应用后端版本过旧，未包含该功能：请先重启应用；若仍报错，需重新构建应用后再启动";
  }
  if (text === "" || /ipc invoke/i.test(text)) return fallback;
  for (const [pattern, shown] of RULES) {
    if (pattern.test(text)) return shown;
  }
  return text;
}
