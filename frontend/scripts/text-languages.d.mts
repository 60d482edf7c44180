// The types of text-languages.mjs, for the build's config and the tests.
export type Dictionary = Record<string, { zh: string; en?: string }>;
export declare function dictionaryLanguage(id: string): "zh" | "en" | null;
export declare function languageTable(dictionary: Dictionary, language: "zh" | "en"): Record<string, string>;
export declare function evaluateDictionary(file: string): Promise<{ dictionary: Dictionary; inputs: string[] }>;
export declare function languageModule(table: Record<string, string>): string;
