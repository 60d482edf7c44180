// The interface dictionary one language at a time: "src/lib/dictionary.ts?lang=zh" is the module of its
// Chinese texts, "?lang=en" of the English texts that differ from them, each a flat table from key to text
// written as one JSON text. A page parses only the languages it shows, and the Chinese table, which every
// page needs, no longer carries the English texts. Used by the Vite build and the tests alike.
import { build } from "esbuild";
import { parsedJson } from "./text-tables.mjs";

/** Whether a module id names the dictionary in one language; the language when it does. */
const LANGUAGE_ID = /[\\/]src[\\/]lib[\\/]dictionary\.ts\?lang=(zh|en)$/;

export function dictionaryLanguage(id) {
  return LANGUAGE_ID.exec(id)?.[1] ?? null;
}

/** The flat table of one language from the whole dictionary (key to { zh, en? }). */
export function languageTable(dictionary, language) {
  const table = {};
  for (const [key, entry] of Object.entries(dictionary)) {
    if (language === "zh") table[key] = entry.zh;
    else if (entry.en !== undefined && entry.en !== entry.zh) table[key] = entry.en;
  }
  return table;
}

/** The dictionary module's tables evaluated (the module and its tables are plain data), with its files. */
export async function evaluateDictionary(file) {
  const out = await build({
    entryPoints: [file],
    bundle: true,
    format: "cjs",
    platform: "neutral",
    target: "es2021",
    write: false,
    metafile: true,
    logLevel: "silent",
  });
  const module = { exports: {} };
  // The repository's own data modules, bundled just above.
  new Function("module", "exports", out.outputFiles[0]?.text ?? "")(module, module.exports);
  return { dictionary: module.exports.DICTIONARY, inputs: Object.keys(out.metafile.inputs) };
}

/** The module of one language's table. */
export function languageModule(table) {
  return `export default ${parsedJson(table)};`;
}
