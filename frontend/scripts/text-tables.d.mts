// The types of text-tables.mjs, for the build's config and the tests.
export declare const TEXT_TABLE: RegExp;
export declare function evaluateTables(source: string): Record<string, unknown>;
export declare function tablesAsJson(source: string): string;
export declare function parsedJson(table: unknown): string;
