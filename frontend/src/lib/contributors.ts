// The contributors page's data: the release rounds, newest first, and the order of the avatars.

export interface Contribution {
  pr?: number;
  commit?: string;
  summary: string;
}
export interface Round {
  version: string;
  date?: string; // absent while the round is in progress
  contributors: Array<{ user: string; contributions: Contribution[] }>;
}

// The accounts shown first in the row of avatars.
const FIXED_ACCOUNTS: readonly string[] = ["velkor"];

export const ROUNDS: readonly Round[] = [
  {
    version: "1.0.1",
    contributors: [
      {
        user: "velkor",
        contributions: [
          { commit: "ee604bb", summary: "页面注册表与命令面板" },
          { commit: "be5eeaf", summary: "嵌入页面的加载提示" },
        ],
      },
    ],
  },
  {
    version: "1.0.0",
    date: "2026-12-19",
    contributors: [
      {
        user: "velkor",
        contributions: [
          { commit: "3b23538", summary: "统一的 Cookie 记录与写出" },
          { commit: "9ce99b7", summary: "页面类型生成器独立成目录" },
        ],
      },
    ],
  },
];

/** The fixed accounts first, then every further account in order of appearance, each once. */
export function avatarOrder(rounds: readonly Round[], fixed: readonly string[] = FIXED_ACCOUNTS): string[] {
  const out: string[] = [];
  for (const user of [...fixed, ...rounds.flatMap((r) => r.contributors.map((c) => c.user))])
    if (!out.includes(user)) out.push(user);
  return out;
}
