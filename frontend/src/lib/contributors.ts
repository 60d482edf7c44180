// The contributors page's data: the release rounds, newest first, and the order of the avatars.

export interface Contribution {
  pr?: number;
  commit?: string;
  /** The key of the contribution's text. */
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
          { commit: "ee604bb", summary: "contributors.ee604bb" },
          { commit: "be5eeaf", summary: "contributors.be5eeaf" },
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
          { commit: "3b23538", summary: "contributors.3b23538" },
          { commit: "9ce99b7", summary: "contributors.9ce99b7" },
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
