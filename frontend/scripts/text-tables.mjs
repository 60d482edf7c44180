// The interface's text tables (src/lib/texts/) as the bundles ship them: each exported table is evaluated at
// build time and written back as one JSON text handed to JSON.parse. A page's script then carries the
// tables as a single string, which the engine reads far faster than the same tables as object literals,
// and the tables the page builds are the same. Used by the Vite build and by the canvas bench's bundle.
import { transformSync } from "esbuild";

/** Whether a module path names one of the text tables. */
export const TEXT_TABLE = /[\\/]src[\\/]lib[\\/]texts[\\/][^\\/]+\.ts$/;

/** The tables of a text module's source, by export name. The modules are plain data: no imports, no code. */
export function evaluateTables(source) {
  const { code } = transformSync(source, { loader: "ts", format: "cjs", target: "es2021" });
  const module = { exports: {} };
  // The source is the repository's own data module, compiled just above.
  new Function("module", "exports", code)(module, module.exports);
  return module.exports;
}

/** A script expression of a table: its JSON text handed to JSON.parse. */
export function parsedJson(table) {
  return `/* @__PURE__ */ JSON.parse(${JSON.stringify(JSON.stringify(table))})`;
}

/** A text module's source written as its tables in JSON. */
export function tablesAsJson(source) {
  const tables = evaluateTables(source);
  return Object.entries(tables)
    .map(([name, table]) => `export const ${name} = ${parsedJson(table)};`)
    .join("\n");
}
