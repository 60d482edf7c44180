// Texts written into data another side keeps or reads back: they keep this one form whatever the page's
// language, so they carry no English text (read them with recordText).
export const RECORD_TEXTS: Record<string, { zh: string; en?: string }> = {
  // The console lines of the capture overlay's failed commands, as the program's logs have always named them.
  "record.overlay.cancel": { zh: "取消失败:" },
  "record.overlay.done": { zh: "截图完成失败:" },
  "record.overlay.saveOnly": { zh: "保存到桌面失败:" },
  "record.overlay.pick": { zh: "取色失败:" },
  "record.overlay.point": { zh: "坐标捕获失败:" },
  "record.overlay.confirm": { zh: "截图确认失败:" },
  // A rating is stored as a memory entry, its goal and comment as written here.
  "record.rating.untitledGoal": { zh: "未命名任务" },
  "record.rating.reply": { zh: "\n\n---\n相关回复: {0}" },
  // The workflow prompt recognises an intent form by this lead.
  "record.intent.lead": { zh: "[意图表单→工作流]" },
};
