#include "core/texts.hpp"

#include <array>
#include <cstddef>
#include <ostream>

namespace velkor {

namespace {

struct Entry {
  TextCode code;
  std::string_view pattern;
};

constexpr std::string_view kSlot = "{}";

// One entry per code, in the order of the enum.
constexpr std::array kCatalogue = {
    Entry{TextCode::PoisonedLock, "poisoned lock: another task failed inside"},
    Entry{TextCode::Detail, "{}"},

    Entry{TextCode::RelationNoConfigFolder, "配置目录解析失败"},
    Entry{TextCode::RelationSerializeFailed, "序列化 relation 失败: {}"},
    Entry{TextCode::RelationWriteFailed, "写入 relation.json 失败: {}"},

    Entry{TextCode::EnhancedBusy, "任务执行中，停止后才能切换增强模式"},
    Entry{TextCode::EnhancedNotWorkflow, "当前不在 Workflow 模式"},
    Entry{TextCode::EnhancedDravikUnreadable, "读取增强判断模型配置失败: {}"},

    Entry{TextCode::ChatgptSignInBusy, "A ChatGPT sign-in is already in progress"},
    Entry{TextCode::ChatgptNoConfig, "Provider configuration not found"},
    Entry{TextCode::ChatgptCallbackNotStarted, "Could not start the ChatGPT loopback callback"},
    Entry{TextCode::ChatgptCallbackPortUnread, "Could not read callback port"},
    Entry{TextCode::ChatgptBrowserNotOpened, "Could not open your browser for ChatGPT sign-in"},
    Entry{TextCode::ChatgptSignInFailed, "ChatGPT sign-in task failed"},
    Entry{TextCode::ChatgptModelSyncFailed, "ChatGPT model synchronization task failed"},
    Entry{TextCode::ChatgptSignOutDuringSignIn, "Cancel the active ChatGPT sign-in before signing out"},
    Entry{TextCode::ChatgptSignOutFailed, "ChatGPT sign-out task failed"},

    Entry{TextCode::OauthNoConfigFile, "配置文件未找到，请先完成模型配置"},
    Entry{TextCode::OauthNoConfig, "配置文件未找到"},
    Entry{TextCode::OauthNotConfigured, "实例 {} 未配置 OAuth 授权（请先在表单填写授权端点等信息）"},
    Entry{TextCode::OauthIncomplete, "OAuth 配置不完整：授权端点、令牌端点与 Client ID 均为必填项"},
    Entry{TextCode::OauthPortTaken, "回调端口 {} 绑定失败（可能被占用）: {}"},
    Entry{TextCode::OauthPortNotAllocated, "本地回调端口分配失败: {}"},
    Entry{TextCode::OauthPortUnread, "读取回调端口失败: {}"},

    Entry{TextCode::NoAgent, "No active agent"},
    Entry{TextCode::NoWorkflowAgent, "No active workflow agent"},
    Entry{TextCode::AppStopping, "the application is stopping"},
    Entry{TextCode::UserLabel, "用户"},
    Entry{TextCode::AppDescription, "桌面上的 AI 助手"},

    Entry{TextCode::RefineInProgress, "提炼进行中，请等待当前提炼完成后再试。"},
    Entry{TextCode::RefineFinalizing, "当前轮次仍在收尾（记忆写入 / 自动提炼），请稍候再试。"},
    Entry{TextCode::RefineNoSession, "No active agent — refine requires an active session."},
    Entry{TextCode::RefineNoWorkflowSession, "No active workflow agent — refine requires an active session."},
    Entry{TextCode::RefineFailed, "提炼失败：{}。"},
    Entry{TextCode::RefineFailedKept, "提炼失败：{}，会话保持不变。"},
    Entry{TextCode::RefineNoSummary, "提炼失败：未产出有效摘要。"},
    Entry{TextCode::RefineNoSummaryKept, "提炼失败：未产出有效摘要，会话保持不变。"},
    Entry{TextCode::RefineDone, "上下文已提炼（原始 {} 条已存档）。"},
    Entry{TextCode::RefineDidNotRun, "refine did not run"},
    Entry{TextCode::RefineTimedOut, "提炼超时（{}s）"},

    Entry{TextCode::RunEmptyMessage, "Message cannot be empty"},
    Entry{TextCode::RunAlreadyRunning, "Task is already running, please wait for completion"},
    Entry{TextCode::RunEmptyAnswer, "（模型未产出有效回复，可能需重试）"},
    Entry{TextCode::RunConversationUnsaved, "⚠ 对话未能保存：{}。本轮内容仍在内存中，磁盘空间恢复后会自动重试保存。"},
    Entry{TextCode::RunModeBusy, "任务执行中，暂不可切换模式（执行结束后可切换）"},
    Entry{TextCode::RunModeUnknown, "未知的模式（可选 leader、workflow、custom）：{}"},
    Entry{TextCode::RunNoRetry, "没有可重试的会话"},
    Entry{TextCode::RunRetryBusy, "任务正在执行中,请等待当前任务完成"},
    Entry{TextCode::AppendEmpty, "追加消息不能为空"},
    Entry{TextCode::AppendIdle, "当前没有正在执行的任务"},
    Entry{TextCode::AppendGone, "追加消息已被执行或不存在"},
    Entry{TextCode::RunDuplicateNotAppended, "duplicate of the running instruction; not appended"},
    Entry{TextCode::RunImagesNotAppended, "images cannot be added to a running task; send them once it has ended"},
    Entry{TextCode::RunWorkflowUnavailable, "workflow mode is not available in this build; switch to leader or custom mode"},
    Entry{TextCode::RunConfigUnreadable, "无法加载模型配置，请检查 providers.toml: {}"},
    Entry{TextCode::RunClientNotMade, "create LLM client failed ({}:{}): {}"},
    Entry{TextCode::RunLeaderClientNotMade, "创建 LLM 客户端失败: {}"},
    Entry{TextCode::RunExecClientNotMade, "创建 Exec LLM 客户端失败 ({}): {}"},
    Entry{TextCode::RunPanicked, "Task panicked: {}"},
    Entry{TextCode::RunPanickedUnknown, "Task panicked: unknown failure"},
    Entry{TextCode::RunStoppingNotRun, "the application is stopping; the message was not run"},
    Entry{TextCode::RunAnswerTimedOut, "the run did not end within {} ms; it goes on in the background"},
    Entry{TextCode::RunRetryableAnswer, "[retryable] {}"},
    Entry{TextCode::RunRecoveryFailed, "主模型 + 恢复全部失败 (model={}): {} | rebuild_err: {}"},
    Entry{TextCode::RunWorkflowAgentFailed, "⚠ WorkflowAgent error: {}"},
    Entry{TextCode::RunImagesUnseen, "当前模型不支持图片理解，且未配置视觉模型（capabilities.vision）。图片已保存发送，但 AI 无法查看图片内容——请在 设置→模型→自定义配置 中选择视觉模型。"},
    Entry{TextCode::RunAppendsNotRun, "任务已中断，追加指令未执行：{}"},
    Entry{TextCode::RunForceResetStuck, "automation_busy: 旧任务在 {} 秒内未退出（当前 stage={}），已请求终止但尚未收敛；请稍后再试或等待其自行结束"},
    Entry{TextCode::InterruptNoWorkflow, "无活动工作流"},
    Entry{TextCode::InterruptWorkflowCancelled, "已取消工作流 {}"},
    Entry{TextCode::InterruptNotKilled, "，另有 {} 个前台进程未能终止（已如实记录）"},
    Entry{TextCode::InterruptRetained, "，保留 {} 个后台任务仍在运行（不会被中断杀掉，需按需结束）：{}"},
    Entry{TextCode::Interrupted, "Task interrupted: {}；已终止 {} 个前台进程（{} 个自行退出）{}{}"},
    Entry{TextCode::RunImageReference, "[📷 用户附带图片，已保存至: {}]"},

    Entry{TextCode::ShelfBusy, "busy"},
    Entry{TextCode::ShelfAppendPending, "append_pending"},
    Entry{TextCode::ShelfInvalidTitle, "invalid_title"},
    Entry{TextCode::ShelfNoResume, "no_resume"},
    Entry{TextCode::ShelfModeMismatch, "mode_mismatch"},
    Entry{TextCode::ShelfNotFound, "not_found"},
    Entry{TextCode::ShelfNoProjectDir, "no_project_dir"},

    Entry{TextCode::PhoneModeEmpty, "mode 不能为空"},
    Entry{TextCode::PhoneInputGone, "输入请求不存在或已过期"},
    Entry{TextCode::PhoneModelProviderEmpty, "model 与 provider 不能为空"},
    Entry{TextCode::PhoneDatabaseUnavailable, "数据库不可用"},
};

constexpr bool in_enum_order() {
  if (kCatalogue.size() != static_cast<std::size_t>(TextCode::kCount)) return false;
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (static_cast<std::size_t>(kCatalogue[i].code) != i || kCatalogue[i].pattern.empty()) return false;
  }
  return true;
}
static_assert(in_enum_order(), "the catalogue has one entry per text code, in the enum's order, none empty");

}  // namespace

std::string_view text_pattern(TextCode code) {
  const auto at = static_cast<std::size_t>(code);
  return at < kCatalogue.size() ? kCatalogue[at].pattern : std::string_view{};
}

std::size_t text_arity(TextCode code) {
  const std::string_view pattern = text_pattern(code);
  std::size_t count = 0;
  for (auto at = pattern.find(kSlot); at != std::string_view::npos; at = pattern.find(kSlot, at + kSlot.size())) {
    ++count;
  }
  return count;
}

namespace {

template <typename Params>
std::string fill(std::string_view pattern, const Params& params) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next = 0;
  auto param = params.begin();
  for (auto at = pattern.find(kSlot); at != std::string_view::npos; at = pattern.find(kSlot, next)) {
    out.append(pattern.substr(next, at - next));
    if (param != params.end()) out.append(std::string_view(*param++));
    next = at + kSlot.size();
  }
  out.append(pattern.substr(next));
  return out;
}

}  // namespace

std::string render(TextCode code, std::span<const std::string> params) { return fill(text_pattern(code), params); }

std::string render(TextCode code, std::initializer_list<std::string_view> params) {
  return fill(text_pattern(code), params);
}

std::string CodedError::text() const { return render(code, params); }

std::ostream& operator<<(std::ostream& out, const CodedError& error) { return out << error.text(); }

}  // namespace velkor
