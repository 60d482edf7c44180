// The HUD strip's texts: a table of its own, so the HUD page bundles just these and not the interface
// dictionary (see hud.tsx).
export const HUD_TEXTS: Record<string, { zh: string; en?: string }> = {
  "hud.controlFailed": { zh: "{0}失败：{1}", en: "{0} failed: {1}" },
  "hud.paused": { zh: "已暂停", en: "Paused" },
  "hud.resume": { zh: "继续", en: "Resume" },
  "hud.pause": { zh: "暂停", en: "Pause" },
  "hud.stop": { zh: "终止", en: "Stop" },
  "hud.hide": { zh: "隐藏", en: "Hide" },
  "hud.patience": { zh: "（验证/构建/测试）中，请耐心等待...", en: "(Verifying/building/testing), please be patient..." },
};
