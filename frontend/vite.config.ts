import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { build as esbuild } from "esbuild";
import type { Plugin } from "vite";
import { TEXT_TABLE, tablesAsJson } from "./scripts/text-tables.mjs";
import { asciiRegexes, firstWide } from "./scripts/ascii-scripts.mjs";
import { dictionaryLanguage, evaluateDictionary, languageModule, languageTable } from "./scripts/text-languages.mjs";

// The phone page's loading guard and service worker are plain scripts with fixed names (the guard must run
// before the module graph, the worker's scope follows its path), bundled on their own from their sources.
function plainScripts(files: Record<string, string>): Plugin {
  return {
    name: "velkor-plain-scripts",
    apply: "build",
    async generateBundle() {
      for (const [fileName, entry] of Object.entries(files)) {
        const out = await esbuild({
          entryPoints: [fileURLToPath(new URL(entry, import.meta.url))],
          bundle: true,
          format: "iife",
          target: "es2020",
          minify: true,
          write: false,
        });
        this.emitFile({ type: "asset", fileName, source: out.outputFiles[0]?.text ?? "" });
      }
    },
  };
}

// The text tables reach the pages as JSON texts (scripts/text-tables.mjs): the same tables, parsed faster.
function textTables(): Plugin {
  return {
    name: "velkor-text-tables",
    apply: "build",
    enforce: "pre",
    load(id) {
      return TEXT_TABLE.test(id) ? tablesAsJson(readFileSync(id, "utf8")) : null;
    },
  };
}

// The dictionary one language at a time (scripts/text-languages.mjs), in the build and the tests alike.
function textLanguages(): Plugin {
  return {
    name: "velkor-text-languages",
    enforce: "pre",
    async load(id) {
      const language = dictionaryLanguage(id);
      if (!language) return null;
      const { dictionary, inputs } = await evaluateDictionary(id.slice(0, id.indexOf("?")));
      for (const input of inputs) this.addWatchFile(resolve(input));
      return languageModule(languageTable(dictionary, language));
    },
  };
}

// Every script of the bundle in ASCII (scripts/ascii-scripts.mjs): esbuild escapes strings, templates and
// names (`charset` below), this the regular expressions; a script that still holds a character past ASCII
// fails the build.
function asciiScripts(): Plugin {
  return {
    name: "velkor-ascii-scripts",
    apply: "build",
    enforce: "post",
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        let code = "";
        if (file.type === "chunk") code = file.code = asciiRegexes(file.code);
        else if (file.fileName.endsWith(".js")) code = file.source = asciiRegexes(String(file.source));
        const wide = firstWide(code);
        if (wide) {
          this.error(`${file.fileName} holds ${JSON.stringify(wide.char)} (U+${wide.char.codePointAt(0)?.toString(16).toUpperCase()}) at ${wide.at}: ` + code.slice(Math.max(0, wide.at - 60), wide.at + 20));
        }
      }
    },
  };
}

// Pages are served from the program's own scheme, so every URL stays relative to the page and every
// script is a file (the window's policy admits no inline script but the hashed ones).
export default defineConfig({
  base: "./",
  esbuild: { charset: "ascii" },
  plugins: [
    textTables(),
    textLanguages(),
    react(),
    plainScripts({ "load-guard.js": "src/mobile/guard-entry.ts", "sw.js": "src/mobile/sw-entry.ts" }),
    asciiScripts(),
  ],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: fileURLToPath(new URL("index.html", import.meta.url)),
        hud: fileURLToPath(new URL("hud.html", import.meta.url)),
        splash: fileURLToPath(new URL("splash.html", import.meta.url)),
        capture_overlay: fileURLToPath(new URL("capture_overlay.html", import.meta.url)),
        // The loading guard knows the entry chunk by this name ("/assets/mobile.html-<hash>.js").
        "mobile.html": fileURLToPath(new URL("mobile.html", import.meta.url)),
      },
    },
  },
  server: { port: 5174, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // Above the ten seconds a wait for a state may take on a loaded machine (tests/setup.ts).
    testTimeout: 30_000,
    // The setup's first load of the Markdown renderer has its modules transformed then, behind every other
    // file's: at the start of a full run on a loaded machine (load 34 on 15 cores) it took over the default
    // ten seconds. A test's own bound, as for the tests.
    hookTimeout: 30_000,
    // The main page's style sheet is read as text by the idle page's check; other style sheets stay empty.
    css: { include: [/main\.css/] },
  },
});
