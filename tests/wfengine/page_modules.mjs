// The frontend's own modules loaded outside the window, through the frontend's vite (its plugins included)
// and without a server, for the scripts beside this file that run one step of a page's code.
import { pathToFileURL } from "node:url";
import path from "node:path";

/** The modules at `sources` (paths from the frontend folder, such as "/src/pages/canvas/checks.ts"), in order. */
export async function loadPageModules(frontend, sources) {
  const { createServer } = await import(pathToFileURL(path.join(frontend, "node_modules/vite/dist/node/index.js")).href);
  const vite = await createServer({
    root: frontend,
    logLevel: "silent",
    appType: "custom",
    server: { middlewareMode: true, hmr: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    const modules = [];
    for (const source of sources) modules.push(await vite.ssrLoadModule(source));
    return modules;
  } finally {
    await vite.close();
  }
}
