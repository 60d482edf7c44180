// The splash window's texts: a table of its own, so the splash page bundles just these and not the
// interface dictionary (see splash/texts.ts).
export const SPLASH_TEXTS: Record<string, { zh: string; en?: string }> = {
  "splash.starting": { zh: "正在启动…", en: "Starting…" },
  "splash.opening": { zh: "正在打开应用…", en: "Opening the application…" },
};
