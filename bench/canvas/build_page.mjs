// Bundles the bench page with the frontend's own esbuild into one HTML file whose script and styles are
// inline, so WebKit reads nothing else from disk: node build_page.mjs <frontend folder> <out.html> [split] [page]
// (page: another entry than bench_page.tsx, as canvas_shots.py hands one)
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const [frontend, out, mode, page] = process.argv.slice(2);
const here = dirname(fileURLToPath(import.meta.url));
const esbuild = await import(pathToFileURL(join(frontend, "node_modules", "esbuild", "lib", "main.js")).href);
// The text tables as the frontend's own build ships them.
const { TEXT_TABLE, tablesAsJson } = await import(pathToFileURL(join(frontend, "scripts", "text-tables.mjs")).href);
const textTables = {
  name: "text-tables",
  setup(build) {
    build.onLoad({ filter: TEXT_TABLE }, (args) => ({ contents: tablesAsJson(readFileSync(args.path, "utf8")), loader: "js" }));
  },
};
// The dictionary one language at a time, as the frontend's build hands it to the pages.
const { dictionaryLanguage, evaluateDictionary, languageModule, languageTable } = await import(
  pathToFileURL(join(frontend, "scripts", "text-languages.mjs")).href
);
const textLanguages = {
  name: "text-languages",
  setup(build) {
    build.onResolve({ filter: /[\\/]dictionary\?lang=(zh|en)$/ }, (args) => {
      const at = args.path.indexOf("?");
      return { path: `${resolve(args.resolveDir, args.path.slice(0, at))}.ts${args.path.slice(at)}`, namespace: "text-language" };
    });
    build.onLoad({ filter: /.*/, namespace: "text-language" }, async (args) => {
      const { dictionary } = await evaluateDictionary(args.path.slice(0, args.path.indexOf("?")));
      return { contents: languageModule(languageTable(dictionary, dictionaryLanguage(args.path))), loader: "js" };
    });
  },
};
const result = await esbuild.build({
  entryPoints: [page ? resolve(page) : join(here, "bench_page.tsx")],
  bundle: true,
  write: false,
  format: "iife",
  target: "es2021",
  jsx: "automatic",
  minify: true,
  outdir: "out",
  define: { "process.env.NODE_ENV": '"production"', SPLIT: mode === "split" ? "true" : "false" },
  nodePaths: [join(frontend, "node_modules")],
  logLevel: "warning",
  plugins: [textTables, textLanguages],
});
const js = result.outputFiles.find((f) => f.path.endsWith(".js")).text;
const css = result.outputFiles.filter((f) => f.path.endsWith(".css")).map((f) => f.text).join("\n");
const safe = (text) => text.replace(/<\/(script|style)/gi, "<\\/$1");
const html = `<!doctype html><html><head><meta charset="utf-8"><style>html,body,#root{margin:0;width:100%;height:100%}${safe(css)}</style></head><body><div id="root"></div><script>${safe(js)}</script></body></html>`;
writeFileSync(out, html);

