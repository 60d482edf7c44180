// The interface dictionary: dotted keys, a Chinese text for each and an English one for most. A lookup in
// English falls back to the Chinese text, then to the key itself; "{0}", "{1}"... take the arguments.
import { createContext, useContext } from "react";

export type Language = "zh" | "en";

type Entry = { zh: string; en?: string };

export const DICTIONARY: Record<string, Entry> = {
  "app.name": { zh: "Velkor", en: "Velkor" },
  "app.newChat": { zh: "新建会话", en: "New chat" },
  "app.feedback": { zh: "反馈", en: "Feedback" },
  "app.versionCheck": { zh: "版本（检查更新）", en: "Version (check for updates)" },
  "titleBar.minimize": { zh: "最小化", en: "Minimize" },
  "titleBar.maximize": { zh: "最大化", en: "Maximize" },
  "titleBar.close": { zh: "关闭", en: "Close" },
  "init.starting": { zh: "Starting…", en: "Starting…" },
  "init.loading": { zh: "Loading {0}…", en: "Loading {0}…" },
  "init.memory": { zh: "Memory", en: "Memory" },
  "init.tools": { zh: "Tools", en: "Tools" },
  "init.model": { zh: "AI Model", en: "AI Model" },
  "init.ocr": { zh: "OCR", en: "OCR" },
  "errorScreen.retry": { zh: "重试", en: "Retry" },
  "errorScreen.settings": { zh: "打开设置", en: "Open settings" },
  "errorScreen.exit": { zh: "退出", en: "Exit" },
  "errorScreen.showDetail": { zh: "查看详情", en: "Show details" },
  "errorScreen.hideDetail": { zh: "收起详情", en: "Hide details" },
  "errorScreen.backend_unavailable.title": { zh: "后端服务未响应", en: "The backend is not answering" },
  "errorScreen.backend_unavailable.text": {
    zh: "无法连接到 Velkor 核心服务，我的「大脑」暂时离线了。请检查进程是否正常运行。",
    en: "Velkor's core service cannot be reached. Check that the process is running.",
  },
  "errorScreen.config_corrupted.title": { zh: "配置文件损坏", en: "The configuration is damaged" },
  "errorScreen.config_corrupted.text": {
    zh: "我的记忆文件似乎有些混乱，无法正常解析。可以尝试重置为默认配置让我重新整理。",
    en: "The configuration files cannot be read. Resetting to the defaults may help.",
  },
  "errorScreen.api_key_invalid.title": { zh: "模型 API 密钥无效", en: "The model API key is invalid" },
  "errorScreen.api_key_invalid.text": {
    zh: "当前配置的 API 密钥无法通过验证，我无法与模型建立连接。请在设置中更新密钥。",
    en: "The configured API key was refused. Update it in the settings.",
  },
  "errorScreen.port_in_use.title": { zh: "端口被占用", en: "A port is in use" },
  "errorScreen.port_in_use.text": {
    zh: "Velkor 所需的通信端口已被其他程序占用，我找不到我的「座位」了。",
    en: "Another program holds the port Velkor needs.",
  },
  "errorScreen.unknown.title": { zh: "启动异常", en: "Start-up failed" },
  "errorScreen.unknown.text": {
    zh: "初始化过程中遇到了意料之外的问题，连我也不知道发生了什么。",
    en: "Something unexpected happened while starting.",
  },
  "errorScreen.renderTitle": { zh: "界面渲染异常", en: "The interface failed to render" },
  "errorScreen.renderText": {
    zh: "错误已被捕获，应用状态可能不稳定。建议刷新界面或导出日志后退出。",
    en: "The error was caught; the application may be unstable. Reload the interface or export the log and quit.",
  },
  "errorScreen.reload": { zh: "刷新界面", en: "Reload" },
  "errorScreen.exportLog": { zh: "导出日志", en: "Export log" },
  "errorScreen.safeExit": { zh: "安全退出", en: "Quit safely" },
  "errorScreen.exported": { zh: "日志已导出到\n{0}", en: "Log exported to\n{0}" },
  "errorScreen.exportFailed": { zh: "导出日志失败，请手动查看日志文件", en: "Export failed; please look at the log file" },
  "toast.connectionLost": { zh: "无法连接后端", en: "Cannot reach the backend" },
  "toast.finalizingPleaseResend": { zh: "上一轮正在收尾，请稍后重新发送", en: "The last turn is finishing; send again shortly" },
  "toast.configureApiKey": { zh: "请先配置 API Key", en: "Please configure API Key first" },
  "toast.appendedToRunning": { zh: "已追加到当前任务", en: "Appended to the running task" },
  "toast.sendFailed": { zh: "发送失败，请重试", en: "Send failed, please retry" },
  "toast.done": { zh: "执行完成", en: "Done" },
  "toast.gracefulStop": { zh: "Graceful stop requested", en: "Graceful stop requested" },
  "toast.stateReset": { zh: "State reset", en: "State reset" },
  "toast.newChatBusy": { zh: "任务正在执行中，无法新建对话", en: "A task is running; cannot start a new chat" },
  "chat.you": { zh: "你", en: "You" },
  "chat.system": { zh: "系统", en: "System" },
  "chat.llmErrorPrefix": { zh: "LLM请求失败", en: "LLM request failed" },
  "chat.noReply": { zh: "（已执行完成，未产出回复）", en: "(Finished without a reply)" },
  "chat.problem": { zh: "遇到了问题：", en: "A problem occurred: " },
  "chat.needMore": { zh: "我需要了解更多信息：", en: "I need more information: " },
  "chat.failedAfterSteps": { zh: "执行在 {0} 步后失败：{1}", en: "Failed after {0} steps: {1}" },
  "chat.backToBottom": { zh: "回到底部", en: "Back to bottom" },
  "message.copy": { zh: "复制", en: "Copy" },
  "message.copied": { zh: "已复制", en: "Copied" },
  "message.retry": { zh: "重试", en: "Retry" },
  "welcome.subtitle": { zh: "你的智慧协作伙伴 随时待命！", en: "Your collaborator, ready when you are!" },
  "input.placeholder": { zh: "输入消息，Enter 发送，Ctrl+Enter 换行", en: "Type a message; Enter sends, Ctrl+Enter adds a line" },
  "input.placeholder.workflow": { zh: "描述你需要的工作流...", en: "Describe the workflow you need..." },
  "input.send": { zh: "发送", en: "Send" },
  "input.sendAppend": { zh: "发送（追加指令）", en: "Send (append)" },
  "input.sendAppendTitle": { zh: "执行中发送 = 追加指令，立即纳入当前任务", en: "Sending while running appends to the task" },
  "input.interrupt": { zh: "中断", en: "Interrupt" },
  "input.interruptTitle": { zh: "强制中断当前执行", en: "Force-interrupt the run" },
  "input.stopTitle": { zh: "任务执行中", en: "A task is running" },
  "input.keepRunning": { zh: "继续执行", en: "Keep running" },
  "input.gracefulStop": { zh: "优雅终止", en: "Stop gracefully" },
  "input.forceStop": { zh: "强制终止", en: "Force stop" },
  "pause.title": { zh: "任务已暂停", en: "Task paused" },
  "pause.desc": { zh: "当前任务已暂停，请选择下一步。", en: "The task is paused; choose what happens next." },
  "pause.continue": { zh: "继续", en: "Continue" },
  "pause.append": { zh: "追加指令", en: "Append instruction" },
  "pause.terminate": { zh: "终止", en: "Terminate" },
  "pause.interrupt": { zh: "立即终止", en: "Stop now" },
  "pause.appendPrompt": { zh: "输入要追加给当前任务的指令：", en: "Instruction to append to the task:" },
  "pause.preparing": { zh: "准备追加指令...", en: "Preparing..." },
  "pause.waiting": { zh: "等待后端处理完成...", en: "Waiting for the backend..." },
  "pause.busy": { zh: "处理中...", en: "Working..." },
  "common.cancel": { zh: "取消", en: "Cancel" },
  "common.send": { zh: "发送", en: "Send" },
  "common.close": { zh: "关闭", en: "Close" },
  "common.submit": { zh: "提交", en: "Submit" },
  "interrupt.report": { zh: "中断报告：{0}", en: "Interrupt report: {0}" },
  "interrupt.reportFailed": { zh: "部分任务未能终止：{0}", en: "Some work could not be stopped: {0}" },
  "interrupt.retained": { zh: "仍有 {0} 个后台任务保留运行", en: "{0} background tasks are still kept" },
  "security.title": { zh: "权限请求", en: "Permission request" },
  "security.low": { zh: "低风险", en: "Low risk" },
  "security.medium": { zh: "中风险", en: "Medium risk" },
  "security.high": { zh: "高风险", en: "High risk" },
  "security.critical": { zh: "严重风险", en: "Critical risk" },
  "security.allowOnce": { zh: "允许一次", en: "Allow once" },
  "security.allowOnceDesc": { zh: "仅本次放行", en: "Only this time" },
  "security.allowSession": { zh: "此对话全部允许", en: "Allow for this chat" },
  "security.allowSessionDesc": { zh: "同一工具在此对话中不再弹窗", en: "No more prompts for this tool in this chat" },
  "security.deny": { zh: "拒绝", en: "Deny" },
  "security.denyDesc": { zh: "阻止本次操作", en: "Block this action" },
  "approval.tenetEyebrow": { zh: "教导原则", en: "Principle" },
  "approval.tenetText": {
    zh: "Leader 提议将以下内容保存为教导原则，批准后长期注入所有对话。",
    en: "The leader proposes to save this as a principle, injected into every conversation once approved.",
  },
  "approval.tenetCount": { zh: "已有 {0} 条 / 上限 20 条", en: "{0} of at most 20" },
  "approval.desktopEyebrow": { zh: "确认桌面操作", en: "Confirm desktop action" },
  "approval.desktopText": {
    zh: "本次关键操作需要确认。批准后继续当前步骤，不保存为长期规则。",
    en: "This critical action needs confirmation. Approving continues this step only.",
  },
  "approval.reject": { zh: "拒绝", en: "Reject" },
  "approval.approveTenet": { zh: "批准保存", en: "Approve and save" },
  "approval.approveDesktop": { zh: "仅批准本次操作", en: "Approve this action only" },
  "approval.tenetSaved": { zh: "已保存为教导原则", en: "Saved as a principle" },
  "approval.tenetSavedDesc": { zh: "教导将在下一轮对话中自动注入", en: "It applies from the next turn" },
  "approval.desktopApproved": { zh: "本次操作已获准", en: "Action approved" },
  "approval.desktopApprovedDesc": {
    zh: "正在重新检查目标并继续执行。获准不代表操作已经完成。",
    en: "Re-checking the target and continuing. Approval does not mean the action is done.",
  },
  "approval.rejected": { zh: "已拒绝", en: "Rejected" },
  "approval.tenetRejectedDesc": { zh: "已丢弃该提议", en: "The proposal was dropped" },
  "approval.desktopRejectedDesc": { zh: "未执行本次操作。", en: "The action was not performed." },
  "userInput.placeholder": { zh: "输入内容...", en: "Enter a value..." },
  "turn.duration": { zh: "耗时", en: "Time" },
  "turn.context": { zh: "上下文", en: "Context" },
  "turn.steps": { zh: "步数", en: "Steps" },
  "thinking.understanding": { zh: "理解中", en: "Understanding" },
  "thinking.executing": { zh: "执行中", en: "Executing" },
  "thinking.recording": { zh: "记录中", en: "Recording" },
  "thinking.workflow": { zh: "工作流", en: "Workflow" },
  "thinking.retrying": { zh: "重试中", en: "Retrying" },
  "thinking.steps": { zh: "{0} 步", en: "{0} steps" },
  "thinking.done": { zh: "回复完成，点击回顾过程", en: "Reply complete; click to review" },
  "thinking.calling": { zh: "正在调用 {0}", en: "Calling {0}" },
  "thinking.thinking": { zh: "思考中...", en: "Thinking..." },
  "splash.starting": { zh: "正在启动…", en: "Starting…" },
  "refine.title": { zh: "上下文提炼", en: "Context refine" },
  "refine.badge": { zh: "建议提炼", en: "Refine suggested" },
  "refine.desc": {
    zh: "当前会话的上下文已经较长，提炼可以保留关键信息、释放上下文空间。",
    en: "This conversation's context is getting long; a refine keeps what matters and frees room.",
  },
  "refine.usage": { zh: "已使用 {0}%（{1} / {2}）", en: "{0}% used ({1} / {2})" },
  "refine.start": { zh: "开始提炼", en: "Refine now" },
  "refine.startDesc": { zh: "正在提炼关键信息，优化上下文", en: "Distil the key information and tidy the context" },
  "refine.skip": { zh: "跳过", en: "Skip" },
  "refine.skipDesc": { zh: "暂不提炼，继续当前对话", en: "Not now; keep the conversation as it is" },
  "refine.running": { zh: "正在提炼...", en: "Refining..." },
  "refine.runningDesc": { zh: "正在提炼关键信息...", en: "Distilling the key information..." },
  "refine.background": {
    zh: "提炼仍在后台进行，完成后将自动更新会话上下文",
    en: "The refine goes on in the background and updates the context when done",
  },
  "refine.confirm": { zh: "上下文已使用 {0}% — 现在提炼？", en: "{0}% of the context used — refine now?" },
  "refine.forceSlider": { zh: "强制提炼阈值", en: "Forced refine threshold" },
  "refine.forceFloorRaised": {
    zh: "当前已使用 {1}%，强制线最低为 {0}%",
    en: "{1}% is already used, so the forced threshold starts at {0}%",
  },
  "refine.forceHint": {
    zh: "上下文达到该比例时将自动提炼",
    en: "The context is refined automatically when it reaches this share",
  },
  "refine.done": { zh: "会话已提炼", en: "Conversation refined" },
  "refineCollapse.archived": { zh: "已归档 {0} 条", en: "{0} archived" },
  "input.placeholder.refine": { zh: "请先处理上下文提炼建议", en: "Answer the refine suggestion first" },
  "slash.new": { zh: "新建对话", en: "New conversation" },
  "slash.models": { zh: "切换模型", en: "Switch model" },
  "slash.themes": { zh: "外观", en: "Appearance" },
  "slash.security": { zh: "权限与安全", en: "Permissions and security" },
  "slash.browser": { zh: "浏览器", en: "Browser" },
  "slash.memories": { zh: "记忆", en: "Memories" },
  "slash.workflow": { zh: "引用工作流", en: "Reference a workflow" },
  "slash.skills": { zh: "引用 Skill", en: "Reference a skill" },
  "slash.knowledge": { zh: "引用知识库", en: "Reference knowledge" },
  "slash.soul": { zh: "灵魂", en: "Identity" },
  "slash.reset": { zh: "强制重置", en: "Force reset" },
  "slash.help": { zh: "帮助", en: "Help" },
  "slash.snake": { zh: "贪吃蛇", en: "Snake" },
  "slash.notInBuild": { zh: "该页面尚未包含在此版本中", en: "This page is not part of this build" },
  "notice.notBuilt": { zh: "该功能尚未包含在此版本中", en: "This feature is not part of this build yet" },
  "lang.zh": { zh: "中文", en: "Chinese" },
  "lang.en": { zh: "English", en: "English" },
};

export function translate(language: Language, key: string, ...args: Array<string | number>): string {
  const entry = DICTIONARY[key];
  const text = entry ? (language === "en" ? entry.en ?? entry.zh : entry.zh) : key;
  return text.replace(/\{(\d+)\}/g, (whole, index: string) => {
    const value = args[Number(index)];
    return value === undefined ? whole : String(value);
  });
}

export function storedLanguage(): Language | null {
  try {
    const v = window.localStorage.getItem("velkor_language");
    return v === "en" || v === "zh" ? v : null;
  } catch {
    return null;
  }
}

export type Translate = (key: string, ...args: Array<string | number>) => string;

export const LanguageContext = createContext<Translate>((key, ...args) => translate("zh", key, ...args));

export function useT(): Translate {
  return useContext(LanguageContext);
}
