// @vitest-environment node
import { describe, expect, it } from "vitest";
import { TEXT_TABLE, evaluateTables, tablesAsJson } from "../scripts/text-tables.mjs";

// The bundles ship the text tables as JSON texts: what a page builds from them is what the sources say.
const sources = import.meta.glob("../src/lib/texts/*.ts", { query: "?raw", import: "default", eager: true });
const modules = import.meta.glob("../src/lib/texts/*.ts", { eager: true });
const files = Object.keys(sources).sort();

describe("the text tables as the bundles ship them", () => {
  it("are every module under lib/texts and nothing beside it", () => {
    expect(files.length).toBeGreaterThan(10);
    for (const f of files) expect(TEXT_TABLE.test(`/repo/frontend/${f.replace(/^\.\.\//, "")}`)).toBe(true);
    for (const other of ["/repo/frontend/src/lib/i18n.ts", "/repo/frontend/src/lib/texts/sub/x.ts", "/repo/frontend/src/lib/texts/app.tsx"]) {
      expect(TEXT_TABLE.test(other)).toBe(false);
    }
  });

  it.each(files)("%s holds the same tables", (file: string) => {
    const shipped = tablesAsJson(sources[file] ?? "");
    expect(shipped).toMatch(/^export const \w+ = \/\* @__PURE__ \*\/ JSON\.parse\(/);
    const source = modules[file] ?? {};
    const built = evaluateTables(shipped);
    expect(Object.keys(built).sort()).toEqual(Object.keys(source).sort());
    for (const name of Object.keys(source)) expect(built[name]).toStrictEqual(source[name]);
  });

  it("keeps texts that would end a script or a JSON text as they are", () => {
    const table = { "a.b": { zh: '</script> "引号" \\ \u2028 {0}', en: "it's ${x}`" } };
    const built = evaluateTables(tablesAsJson(`export const T: Record<string, { zh: string; en?: string }> = ${JSON.stringify(table)};`));
    expect(built.T).toStrictEqual(table);
  });
});
