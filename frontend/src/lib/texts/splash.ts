// The splash window's texts: a table of its own, so the splash page bundles just these and not the
// interface dictionary (see splash/texts.ts).
export const SPLASH_TEXTS: Record<string, { zh: string; en?: string }> = {
  "splash.starting": { zh: "正在启动…", en: "Starting…" },
  "splash.opening": { zh: "正在打开应用…", en: "Opening the application…" },
  "splash.downloading": { zh: "正在下载内置模型", en: "Downloading the built-in models" },
  "splash.skip": { zh: "后台下载", en: "Download in the background" },
  "splash.skip_note": { zh: "除视觉定位，不影响正常使用！", en: "Only visual locating waits for it; everything else works!" },
};
