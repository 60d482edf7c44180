// The types of ascii-scripts.mjs, for the build's config and the tests.
export declare function firstWide(text: string): { at: number; char: string } | null;
export declare function escapeRegexLiteral(raw: string): string;
export declare function asciiRegexes(code: string): string;
