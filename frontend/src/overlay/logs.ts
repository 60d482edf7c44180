// The console lines of the overlay's failed commands, as the program's logs have always named them.
export const OVERLAY_LOG = {
  cancel: "取消失败:",
  done: "截图完成失败:",
  saveOnly: "保存到桌面失败:",
  pick: "取色失败:",
  point: "坐标捕获失败:",
  confirm: "截图确认失败:",
} as const;
