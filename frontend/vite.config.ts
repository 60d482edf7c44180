import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// Pages are served from the program's own scheme, so every URL stays relative to the page and every
// script is a file (the window's policy admits no inline script but the hashed ones).
export default defineConfig({
  base: "./",
  plugins: [react()],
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
      },
    },
  },
  server: { port: 5174, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}"],
    setupFiles: ["tests/setup.ts"],
    // The main page's style sheet is read as text by the idle page's check; other style sheets stay empty.
    css: { include: [/main\.css/] },
  },
});
