import { availableParallelism } from "node:os";
import { configDefaults, defineConfig } from "vitest/config";
import viteConfig from "./vite.config";

// The pages' tests with the test settings of vite.config.ts, and these on top.
//
// Each test file runs in a context of its own inside a kept worker thread (pool vmThreads): a fresh global
// object, document and module graph per file, as with a thread per file, but the workers and the DOM
// library are loaded once per thread instead of once per file. On two cores the run took 29-34 s of
// processor time against 56-59 s with a thread per file (17-20 s against 31-33 s of wall time), at some
// 1.2 GB of memory against 0.43 GB. As many threads at once as the cores this process may use: Vitest's own
// default leaves one core free, and on two cores that ran the files one by one (69 s against 46 s). The files below use no document, window or storage, in the tests or in the code they reach, so
// they run in Node without building a DOM for each: a file that reaches one fails there at once. They render
// nothing either, so they go without the setup file (which loads the Markdown renderer before a file renders)
// but for the texts'.
const WITHOUT_DOM = [
  "about",
  "canvas",
  "controller",
  "dialogs",
  "history",
  "inline_texts",
  "lib",
  "mobile_connection",
  "mobile_images",
  "mobile_state",
  "phone_link",
  "pieces",
  "reducer",
  "refine",
  "startup",
  "store",
].map((name) => `tests/${name}.test.ts`);

// Every file, in Node too, runs with the English texts loaded, as a page shows them.
const TEXTS_SETUP = "tests/texts-setup.ts";

const { include, setupFiles, ...shared } = viteConfig.test ?? {};

export default defineConfig({
  ...viteConfig,
  test: {
    ...shared,
    pool: "vmThreads",
    maxWorkers: availableParallelism(),
    minWorkers: 1,
    // A project's settings are merged into these (lists joined), so each names its own files.
    projects: [
      {
        extends: true,
        test: { name: "dom", include, setupFiles: [...[setupFiles ?? []].flat(), TEXTS_SETUP], exclude: [...configDefaults.exclude, ...WITHOUT_DOM] },
      },
      { extends: true, test: { name: "node", environment: "node", include: WITHOUT_DOM, setupFiles: [TEXTS_SETUP] } },
    ],
  },
});
