/*
 * Turns a text code and its parameters into the message a user or caller reads. The wording sits
 * in one constant table whose position for a code equals that code's numeric value, so a lookup is
 * a plain index, and a compile-time check holds the table to that order. Rendering takes the
 * pattern for a code and copies it into a new string, putting parameters into the {} slots from
 * left to right. The error type keeps its code and parameters and goes through the same path when
 * its text is asked for or streamed. The only shared state is the constant table, so no call has
 * to come before another.
 */
#include "core/texts.hpp"

#include <cstddef>
#include <iterator>
#include <ostream>

namespace velkor {

namespace {

// One row of the table. Both members can be built in a constant expression, which lets the whole
// table be checked while compiling. Two rows may carry the same wording: PhoneConfigNotWritten and
// RelayConfigNotWritten read alike, yet they remain separate rows because the index comes from the
// code and not from the text. A new row belongs at the position its code has in the enum.
struct Entry {
  // Read only by in_enum_order, which compares it with the row's index. The lookup in text_pattern
  // does not search for it; it goes straight to the index and trusts the compile-time check to
  // have matched the two.
  TextCode code;
  // A view of a string literal, so it owns nothing and stays valid as long as the program runs.
  // Slots carry no name or number: the first {} takes the first parameter, the second {} the
  // second. Rewording a pattern so that two slots change places therefore changes which value
  // lands where, and every call that passes parameters for that code has to change with it.
  std::string_view pattern;
};

// The exact two characters that mark a slot, used by both text_arity and fill so that counting and
// filling agree. There is no escape for it: a pattern cannot show a literal {} of its own, and a
// brace with anything between, such as {0}, is copied as ordinary text. In UTF-8 the bytes of a
// multibyte character are all 0x80 or above, so a byte search for this marker cannot match inside
// Chinese text.
constexpr std::string_view kSlot = "{}";

// One entry per code, in the order of the enum.
// A plain array: deducing a std::array from hundreds of entries passes clang's limit on fold expressions.
constexpr Entry kCatalogue[] = {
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
    Entry{TextCode::RefineInstruction,
         "开始进行上下文提炼，把以上session内完整会话提炼成一份紧凑的上下文摘要，禁止调用任何工具，直接输出最终文本。\n"
         "\n"
         "**第一行必须是这段会话的简短标题（10-30字），概括本轮任务的核心内容。**\n"
         "\n"
         "标题后空一行，再输出详细摘要。\n"
         "\n"
         "保留：\n"
         "- 决策链：每个决定的依据、推理过程、备选方案\n"
         "- 阻塞与解决：遇到什么问题、如何定位、解决状态\n"
         "- 文件与路径：涉及的关键文件、各自角色、修改历史\n"
         "- 当前状态：进行到哪一步、下一步计划、待验证假设\n"
         "\n"
         "丢弃：\n"
         "- 纯问候、已完成的确认、重复说明等无信息量内容\n"
         "\n"
         "输出格式：\n"
         "标题\n"
         "（空一行）\n"
         "详细摘要...\n"
         "\n"
         "只输出提炼内容文本，禁止携带任何无关语句，结果将自动保存记忆。\n"
         "\n"
         "注意：如果前文已有以「[当前 session 对话内容已触发提炼」开头的 System 消息，那是之前的提炼摘要——不要重复摘要它们已经涵盖的内容，只提炼其后出现的新消息。"},

    Entry{TextCode::RunEmptyMessage, "Message cannot be empty"},
    Entry{TextCode::RunAlreadyRunning, "Task is already running, please wait for completion"},
    Entry{TextCode::RunEmptyAnswer, "（模型未产出有效回复，可能需重试）"},
    Entry{TextCode::AnswerCutByLength, "回答因长度上限被截断"},
    Entry{TextCode::AnswerCutByFilter, "回答因内容过滤被截断"},
    Entry{TextCode::AnswerRefused, "模型拒绝了这个请求"},
    Entry{TextCode::RunModelRetryAt, "模型服务 {} 暂不接受请求，要求到 {}（约 {}后）再试；在此之前不再向它发送请求。\n{}"},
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
    Entry{TextCode::RunImagesUnseen, "AI 看不到这张图片：请在 模型管理 → 图像音频模型 → 图像理解 中选一个能看图的模型"},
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

    Entry{TextCode::PhonePasswordTooShort, "密码长度至少 6 位"},
    Entry{TextCode::PhonePasswordWeak, "密码需同时包含字母和数字"},
    Entry{TextCode::PhonePasswordHashNoSodium, "密码哈希失败: libsodium 无法初始化"},
    Entry{TextCode::PhonePasswordHashNoMemory, "密码哈希失败: 内存不足"},
    Entry{TextCode::PhoneConfigFolderNotMade, "创建配置目录失败: {}"},
    Entry{TextCode::PhoneConfigTokenNotSealed, "写入配置失败: 无法加密令牌: {}"},
    Entry{TextCode::PhoneConfigNotWritten, "写入配置失败: {}"},
    Entry{TextCode::PhoneFileOnlyImages, "仅支持图片类型（png/jpg/jpeg/gif/webp/bmp）"},
    Entry{TextCode::PhoneBmpNotDecoded, "BMP 解码失败: {}"},
    Entry{TextCode::PhonePngNotEncoded, "PNG 编码失败: {}"},
    Entry{TextCode::PhoneFilePathMissing, "缺少 path 参数"},
    Entry{TextCode::PhoneFilePathNotAbsolute, "path 必须为绝对路径"},
    Entry{TextCode::PhoneFilePathClimbs, "path 不允许包含上级引用"},
    Entry{TextCode::PhoneFileNotFound, "文件不存在或不可访问"},
    Entry{TextCode::PhoneFileNotAFile, "不是文件"},
    Entry{TextCode::PhoneFileTooLarge, "文件超过 30MB 上限"},
    Entry{TextCode::PhoneFileUnread, "读取文件失败"},
    Entry{TextCode::PhoneBmpUndecodable, "BMP 解码失败"},
    Entry{TextCode::PhoneAssetsNotBuilt, "移动端资源未构建：frontend/ 下执行 npm run build"},
    Entry{TextCode::PhonePairThrottled, "尝试过多，请 {} 秒后重试"},
    Entry{TextCode::PhonePairCodeInvalid, "配对码无效或已过期"},
    Entry{TextCode::PhonePairNoPassword, "桌面端未设置配对密码"},
    Entry{TextCode::PhonePairPasswordWrong, "密码错误"},
    Entry{TextCode::PhoneServerNotStarted, "mobile server 启动失败: {}"},
    Entry{TextCode::PhoneListenAddressUnread, "读取监听地址失败: {}"},

    Entry{TextCode::RelayIncompleteToEnable, "中继配置不完整（url/device_id/token），请先完成 relay_client.json 配置"},
    Entry{TextCode::RelayEnabled, "中继已启用"},
    Entry{TextCode::RelayDisabled, "中继已停用"},
    Entry{TextCode::RelayUrlEmpty, "中继地址不能为空"},
    Entry{TextCode::RelayUnsafeNode, "中继地址必须使用 wss://（ws:// 仅限本机回环地址）"},
    Entry{TextCode::RelayIncomplete, "中继配置不完整（url/device_id/token），请检查后重试"},
    Entry{TextCode::RelayNodeUpdated, "中继节点已更新"},
    Entry{TextCode::RelayOfficialIncomplete, "官方中继配置不完整（url/device_id/token），请检查后重试"},
    Entry{TextCode::RelayOfficialRestored, "已恢复官方中继节点"},
    Entry{TextCode::RelayRotateIncomplete, "中继配置不完整（url/token），无法轮换"},
    Entry{TextCode::RelayRotateNoEndpoint, "中继服务端版本过旧（无轮换端点），请先升级 VPS 上的 relay-server"},
    Entry{TextCode::RelayRotateTokenRefused, "轮换被拒: HTTP {}——token 与中继服务器 device_token 不匹配（与 device_id 无关）。官方中继请使用官方发布包；自建中继请核对 relay_client.json 的 token"},
    Entry{TextCode::RelayRotateRefused, "轮换被拒: HTTP {}"},
    Entry{TextCode::RelayAnswerUnreadable, "响应解析失败: {}"},
    Entry{TextCode::RelayAnswerNoCallerToken, "响应缺少 caller_token"},
    Entry{TextCode::RelayCallerTokenRotated, "调用凭据已重新生成，旧凭据即刻失效"},
    Entry{TextCode::RelayConfigFolderNotMade, "创建配置目录失败: {}"},
    Entry{TextCode::RelayConfigTokenNotSealed, "写入配置失败: 无法加密令牌: {}"},
    Entry{TextCode::RelayConfigNotWritten, "写入配置失败: {}"},
    Entry{TextCode::RelayConfigNotReplaced, "替换配置失败: {}"},
    Entry{TextCode::RelayAccessOff, "中继访问已关闭"},
    Entry{TextCode::RelayTunnelClosed, "隧道连接已断开"},
    Entry{TextCode::RelayTunnelPanicked, "隧道任务异常退出（panic）: {}"},
    Entry{TextCode::RelayConfigOrAuthFault, "配置/鉴权类错误（{}），请检查 relay_client.json"},
    Entry{TextCode::RelayFailureStreak, "连续 {} 次连接失败：{}"},
    Entry{TextCode::RelayProxyGatewayAnswer, "HTTP {}（代理网关应答）"},
    Entry{TextCode::RelayRequestFailed, "请求失败（网络/代理类）：代理路径 {}；直连 {}。系统代理（如 Clash）开启时请将中继域名加入直连规则，或检查代理可用性"},
    Entry{TextCode::RelayKeepaliveFailed, "{} 失败: {}"},
    Entry{TextCode::RelayDialTimedOut, "dial timeout: {}s 内未完成 TCP/TLS/WS 升级"},
    Entry{TextCode::RelayRequestNotMade, "WS 请求构造失败: {}"},
    Entry{TextCode::RelayTokenNotHeader, "token 构造失败: failed to parse header value"},
    Entry{TextCode::RelayUrlNoHost, "URL 缺少 host"},
    Entry{TextCode::RelaySocketNotTaken, "socket 转换失败: {}"},
    Entry{TextCode::RelayTunnelIdle, "隧道读空闲超时（{}s 无任何帧含服务端心跳），强制重连"},
    Entry{TextCode::RelayTunnelWriterDead, "隧道 WS 写方向半死（write 超时/失败）"},
    Entry{TextCode::RelayTunnelClosedByPeer, "隧道 WS 被对端关闭（EOF/Close 帧）"},
    Entry{TextCode::RelayTunnelReadFailed, "隧道 WS 读错误: {}"},
    Entry{TextCode::RelayReadFailed, "WS 读错误: {}"},

    Entry{TextCode::PluginKvNotSerialized, "序列化 KV 失败: {}"},
    Entry{TextCode::PluginKvStoreTooLarge, "插件 KV 数据总量超过上限 {} 字节"},
    Entry{TextCode::PluginKvNotWritten, "写入 KV 失败: {}"},
    Entry{TextCode::PluginKvNotGranted, "插件 {} 未声明 kv 权限"},
    Entry{TextCode::PluginKvKeyEmpty, "KV key 不能为空"},
    Entry{TextCode::PluginKvValueNotSerialized, "序列化 KV 值失败: {}"},
    Entry{TextCode::PluginKvValueTooLarge, "KV 单值超过上限 {} 字节"},
    Entry{TextCode::PluginClientNotMade, "创建 LLM 客户端失败 ({}:{}): {}"},
    Entry{TextCode::PluginThemeLockPoisoned, "锁异常: {}"},
    Entry{TextCode::PluginManifestMissing, "插件 {} manifest 缺失"},
    Entry{TextCode::PluginPermissionNotDeclared, "插件 {} 未声明 {} 权限"},
    Entry{TextCode::PluginNotInstalled, "插件 {} 未安装"},
    Entry{TextCode::PluginNoModel, "未配置可用的模型"},
    Entry{TextCode::PluginPermissionsUnread, "权限配置读取失败: {}"},
    Entry{TextCode::PluginChatMessageEmpty, "消息不能为空"},
    Entry{TextCode::PluginChatMessageTooLarge, "消息超过 {} 字节上限"},
    Entry{TextCode::PluginChatHistoryTooLong, "history 超过 {} 条上限"},
    Entry{TextCode::PluginChatHistoryBadRole, "history 元素 role 非法: {}"},
    Entry{TextCode::PluginChatHistoryEmptyContent, "history 元素 content 不能为空"},
    Entry{TextCode::PluginChatHistoryTooLarge, "history 总字符超过 {} 上限"},
    Entry{TextCode::PluginChatTimedOut, "Agent 执行超过 {}s 未完成，已强制终止（前端 120s 超时返回后由后端收尸）"},
    Entry{TextCode::PluginChatNoOutput, "Agent 执行失败（无有效输出）"},
    Entry{TextCode::PluginChatBusy, "上一个对话进行中"},
    Entry{TextCode::PluginWorkflowAsk, "插件 {} 请求运行工作流「{}」（{}），允许后不再询问"},
    Entry{TextCode::PluginWorkflowIdEmpty, "workflow_id 不能为空"},
    Entry{TextCode::PluginWorkflowMissing, "工作流 {} 不存在"},
    Entry{TextCode::PluginWorkflowBusy, "上一个工作流执行进行中"},
    Entry{TextCode::PluginWorkflowNotGranted, "插件 {} 未获准运行工作流 {}"},
    Entry{TextCode::PluginIdInvalid, "插件 id 非法: {}"},
    Entry{TextCode::PluginDisabled, "插件 {} 已禁用"},
    Entry{TextCode::PluginFolderNotRemoved, "删除插件目录失败: {}"},
    Entry{TextCode::PluginFolderUnread, "读取插件目录失败: {}"},
    Entry{TextCode::PluginFolderEntryUnread, "读取插件目录条目失败: {}"},
    Entry{TextCode::PluginFolderPathFailed, "插件目录路径计算失败"},
    Entry{TextCode::PluginFolderMissing, "插件目录不存在: {}"},
    Entry{TextCode::PluginDestNoParent, "目标路径缺少父目录"},
    Entry{TextCode::PluginDestMissing, "目标目录不存在: {}"},
    Entry{TextCode::PluginFolderEmpty, "插件目录为空，无可打包内容"},
    Entry{TextCode::PluginSampleUnknown, "未知示例工程: {}（仅支持 hello-plugin / agent-chat）"},
    Entry{TextCode::PluginDestNotEmpty, "目标目录已存在且非空，拒绝覆盖: {}"},
    Entry{TextCode::PluginDirNotMade, "创建目录失败 {}: {}"},
    Entry{TextCode::PluginFileNotWritten, "写入文件失败 {}: {}"},
    Entry{TextCode::PluginAppsFolderNotMade, "创建插件目录失败: {}"},
    Entry{TextCode::PluginRegistryNotSerialized, "序列化注册表失败: {}"},
    Entry{TextCode::PluginRegistryNotWritten, "写入注册表失败: {}"},
    Entry{TextCode::PluginRegistryBrokenNotMoved, "写入注册表失败: 无法移开损坏的 registry.json: {}"},
    Entry{TextCode::PluginZipEntryUnread, "读取 ZIP 条目失败: {}"},
    Entry{TextCode::PluginZipEntryEscapes, "ZIP 条目路径非法（含 .. 逃逸）: {}"},
    Entry{TextCode::PluginUnpackDirNotMade, "创建目录失败: {}"},
    Entry{TextCode::PluginUnpackFileNotWritten, "写入 {} 失败: {}"},
    Entry{TextCode::PluginUnpackedTooLarge, "解压后总尺寸超过上限 {} 字节"},
    Entry{TextCode::PluginEntryNotUnpacked, "解压 {} 失败: {}"},
    Entry{TextCode::PluginOldKvNotKept, "移除旧版本目录失败: 无法保留 kv.json: {}"},
    Entry{TextCode::PluginOldFolderNotMoved, "移除旧版本目录失败: {}"},
    Entry{TextCode::PluginFolderNotMoved, "移动插件目录失败: {}"},
    Entry{TextCode::PluginPackageTooManyFiles, "插件包文件数超过上限 {}"},
    Entry{TextCode::PluginPackageTooLarge, "插件包解压后总尺寸超过上限 {} 字节"},
    Entry{TextCode::PluginPackageDuplicateEntry, "插件包含有重复的条目: {}"},
    Entry{TextCode::PluginManifestTooLarge, "manifest.json 超过上限 {} 字节"},
    Entry{TextCode::PluginManifestUnread, "读取 manifest.json 失败: {}"},
    Entry{TextCode::PluginManifestNotUtf8, "manifest.json 不是合法的 UTF-8 文本"},
    Entry{TextCode::PluginManifestAbsent, "插件包缺少 manifest.json"},
    Entry{TextCode::PluginManifestUnparsed, "manifest.json 解析失败: {}"},
    Entry{TextCode::PluginNewVersionInvalid, "新版本号非法: {}"},
    Entry{TextCode::PluginVersionNotNewer, "已安装同版本或更高版本，请先卸载或提供更高版本"},
    Entry{TextCode::PluginStagingNotMade, "创建临时目录失败: {}"},
    Entry{TextCode::PluginManifestIdInvalid, "插件 id 非法（需 reverse-dns 格式，如 com.author.my-plugin）: {}"},
    Entry{TextCode::PluginManifestVersionInvalid, "插件版本非法（需 x.y.z 三段数字）: {}"},
    Entry{TextCode::PluginEntryPathInvalid, "插件入口路径非法（禁止 .. 逃逸）: {}"},
    Entry{TextCode::PluginIconMissing, "插件缺少图标：manifest 必须声明 icon（SVG，如 icon.svg）"},
    Entry{TextCode::PluginIconPathInvalid, "插件图标路径非法: {}"},
    Entry{TextCode::PluginIconNotSvg, "插件图标必须为 SVG 格式（市场准入基础要求，如 icon.svg）: {}"},
    Entry{TextCode::PluginPermissionUnknown, "插件权限非法: {}（v1 仅允许 kv/notify/theme.get/agent.chat/workflow.run）"},
    Entry{TextCode::PluginSidecarUnsupported, "v1 暂不支持 sidecar（MCP sidecar 声明 v1.1 开放）"},
    Entry{TextCode::PluginMinHostInvalid, "插件 minHost 版本非法: {}"},
    Entry{TextCode::PluginHostTooOld, "插件要求宿主最低版本 {}，当前宿主 {}"},
    Entry{TextCode::PluginPackageNotOpened, "打开插件包失败: {}"},
    Entry{TextCode::PluginPackageNotAFile, "打开插件包失败: 不是普通文件"},
    Entry{TextCode::PluginPackageNotZip, "插件包不是合法 ZIP: {}"},
    Entry{TextCode::PluginPackageNotMade, "创建插件包失败: {}"},
    Entry{TextCode::PluginPackFileUnread, "读取插件文件失败 {}: {}"},
    Entry{TextCode::PluginPackDataNotAdded, "写入 ZIP 数据失败 {}: {}"},
    Entry{TextCode::PluginPackEntryNotAdded, "写入 ZIP 条目失败 {}: {}"},
    Entry{TextCode::PluginPackageNotWritten, "写入插件包失败: {}"},
    Entry{TextCode::ThemeBaseEmpty, "主题 base 不能为空"},
    Entry{TextCode::ThemeBaseInvalid, "主题 base 非法: {}"},
    Entry{TextCode::ThemeTooManyOverrides, "主题覆盖条目超过上限 {}"},
    Entry{TextCode::ThemeOverrideKeyInvalid, "主题覆盖 key 必须以 -- 开头: {}"},
    Entry{TextCode::ThemeOverrideValueTooLong, "主题覆盖值超过 {} 字符: {}"},
    Entry{TextCode::ThemeOverrideValueInvalid, "主题覆盖值含非法字符: {}"},

    Entry{TextCode::SettingsBlankProviderOrModel, "provider 与 model 不能为空"},
    Entry{TextCode::SettingsContextWindowOutOfRange, "Context Window 需在 1 ~ 10,000,000 之间，收到: {}"},
    Entry{TextCode::SettingsRefineThresholdOutOfRange, "force_threshold must be between {} ~ {}"},
    Entry{TextCode::SettingsBlankProviderName, "provider name must not be empty"},
    Entry{TextCode::SettingsEntryNotFound, "未在配置中找到 {}/{} 模型条目，未写入（请先连接/配置该模型）"},
    Entry{TextCode::SettingsProviderNotConfigured, "provider \"{}\" is not configured; add it on the models page first"},
    Entry{TextCode::SettingsProviderConfigMissing, "Provider configuration not found"},
    Entry{TextCode::SettingsConfigFileMissing, "config.toml 未找到"},
    Entry{TextCode::SettingsConfigPathUnknown, "无法定位 config.toml 配置路径"},
    Entry{TextCode::SettingsConfigFileNotFound, "未找到模型配置文件"},
    Entry{TextCode::SettingsClearKeyFailed, "清除 API Key 失败: {}"},
    Entry{TextCode::SettingsProviderNotSaved, "服务商 {} 尚未保存配置，请先保存基本信息"},
    Entry{TextCode::SettingsCustomProviderNotSaved, "该自定义模型尚未创建，请先保存基本信息"},
    Entry{TextCode::SettingsBlankModelId, "模型代号不能为空"},
    Entry{TextCode::SettingsProviderNotRegistered, "服务商 {} 尚未登记，请先保存基本信息"},
    Entry{TextCode::SettingsKeyNotConfigured, "该服务商尚未配置 API Key，请先在连接区域输入并保存"},
    Entry{TextCode::SettingsKeyRequired, "API Key 不能为空"},
    Entry{TextCode::SettingsUnknownProvider, "Unknown provider: {}"},
    Entry{TextCode::SettingsNoBaseUrl, "尚未配置接口地址：请在「接口地址」填入自定义服务商/中转站地址后重试"},
    Entry{TextCode::SettingsRequestFailed, "请求失败: {}"},
    Entry{TextCode::SettingsModelListUnauthorized, "API 密钥未通过当前服务商验证 ({}: {})。三个最常见原因：① 密钥与所选服务商不同源——例如拿火山引擎/订阅计划签发的密钥填进了通义千问（阿里云百炼）模板，两家的接入地址与密钥互不通用；② 该服务给你的接入地址与所选模板默认地址不同（订阅类服务常有专用域名），需在下方地址栏显式填写；③ 密钥已过期或未开通对应模型的访问权限。请核对「所选服务商 ↔ 接入地址 ↔ 密钥」三者同源后重试。"},
    Entry{TextCode::SettingsModelListNotFound, "未找到模型列表接口 ({}): {}。当前拼接地址 = {}；请确认该服务商是否提供 /models 路由、以及地址栏填写的应是站点根地址还是包含版本前缀的完整接入地址（参考其文档的 curl 示例）。"},
    Entry{TextCode::SettingsModelListRefused, "API 错误 ({}): {}"},
    Entry{TextCode::SettingsResponseUnreadable, "解析响应失败: {}"},
    Entry{TextCode::SettingsUnknownError, "未知错误"},
    Entry{TextCode::SettingsNoModels, "API 未返回任何可用模型"},
    Entry{TextCode::SettingsConfigFileNotLocated, "Unable to locate config file"},
    Entry{TextCode::SettingsEnvUnloadable, "load from env failed: {}"},
    Entry{TextCode::SettingsOverrideUnloadable, "load providers.toml failed: {}"},
    Entry{TextCode::SettingsFileUnloadable, "load config failed: {}"},
    Entry{TextCode::SettingsConfigNotLoaded, "加载模型配置失败: {}"},
    Entry{TextCode::SettingsUnknownCapabilityKind, "未知能力类型: {}"},
    Entry{TextCode::SettingsNoModelForMode, "no model configured for mode '{}'"},
    Entry{TextCode::SettingsAmbiguousModel, "model '{}' has multiple providers; provider binding is required"},
    Entry{TextCode::SettingsModelNotFound, "model '{}' not found"},
    Entry{TextCode::SettingsKeyNeeded, "{} 需要 API Key 才能接入：请输入密钥后重试"},
    Entry{TextCode::SettingsProviderKeyMissing, "Provider '{}' 尚未配置 API Key，请先在模型配置页面输入密钥"},
    Entry{TextCode::SettingsSignInRequired, "请先完成该账号的 OAuth 授权登录"},
    Entry{TextCode::SettingsKeySaveFailed, "保存 API Key 到配置文件失败: {}"},
    Entry{TextCode::SettingsBindingSaveFailed, "保存当前模型失败: {}"},
    Entry{TextCode::SettingsBaseUrlSaveFailed, "保存接口地址失败: {}"},
    Entry{TextCode::SettingsContextTooLargeForSwitch, "当前会话用量约 {} tokens，已占目标模型「{}」上下文窗口的 {}%，超过切换阈值 {}%（= {} tokens）。请先提炼上下文，或选择上下文窗口更大的模型"},
    Entry{TextCode::SettingsContextWindowSet, "已设置 {}/{} 上下文窗口 = {}"},
    Entry{TextCode::SettingsCapabilitySet, "{}/{} {}已设为{}"},
    Entry{TextCode::SettingsSupported, "支持"},
    Entry{TextCode::SettingsUnsupported, "不支持"},
    Entry{TextCode::SettingsVisionTimedOut, "视觉模型超时（{}秒）"},
    Entry{TextCode::SettingsVisionLabel, "视觉能力"},
    Entry{TextCode::SettingsImageGenerationLabel, "图像生成能力"},

    Entry{TextCode::DropTooLarge, "文件超过 50MB 上限"},
    Entry{TextCode::DropNotDecoded, "base64 解码失败: {}"},
    Entry{TextCode::DropFolderNotMade, "创建落盘目录失败: {}"},
    Entry{TextCode::DropFileNotMade, "创建文件失败: {}"},
    Entry{TextCode::DropFileNotWritten, "写入文件失败: {}"},
    Entry{TextCode::LogExportNoFolder, "无法确定保存路径"},
    Entry{TextCode::LogExportNotWritten, "写入日志文件失败: {}"},
    Entry{TextCode::LinkNotAllowed, "不支持的链接（仅允许 http/https）：{}"},
    Entry{TextCode::LinkNotOpened, "打开链接失败：{}"},
    Entry{TextCode::LocalFileMissing, "文件不存在：{}"},
    Entry{TextCode::LocalFileNotReadableHere, "出于安全考虑，不能读取隐藏文件夹或系统文件夹中的文件：{}"},
    Entry{TextCode::LocalFileUnread, "读取文件失败：{}"},
    Entry{TextCode::LocalFileInfoUnread, "读取文件信息失败：{}"},
    Entry{TextCode::LocalFileNotAFile, "不是文件（可能是文件夹）：{}"},
    Entry{TextCode::LocalFileTooLargeInline, "文件超过 {}MB，无法内联预览，请用「系统打开」查看"},
    Entry{TextCode::LocalFileOpenMissing, "路径不存在，无法打开：{}"},
    Entry{TextCode::LocalFileNeedsConfirmation, "该文件会运行程序（可执行文件、.desktop 启动项或脚本），确认后才会打开：{}"},
    Entry{TextCode::LocalFileOpenFailed, "系统打开失败：{}"},
    Entry{TextCode::LocalFileRevealMissing, "路径不存在，无法定位：{}"},
    Entry{TextCode::LocalFileRevealFailed, "在文件夹中显示失败：{}"},
    Entry{TextCode::ImageFileMissing, "找不到文件：{}"},
    Entry{TextCode::ImageNoExtension, "文件没有扩展名，无法识别为图片"},
    Entry{TextCode::ImageFormatUnsupported, "不支持的图片格式：.{}（仅支持 {}）"},
    Entry{TextCode::ImageTooLarge, "图片过大：{} MB，上限 {} MB。请先用图片工具缩小再选。"},
    Entry{TextCode::ImageFolderNotMade, "创建图片目录失败：{}"},
    Entry{TextCode::ImageNotCopied, "复制图片失败：{}"},

    Entry{TextCode::PreviewOutsideGrant, "路径不在预览授权的文件夹内"},
    Entry{TextCode::PreviewPathMissing, "缺少文件路径"},
    Entry{TextCode::PreviewPathRefused, "无法预览此路径：{}"},
    Entry{TextCode::PreviewInHiddenFolder, "隐藏文件夹中的文件不能预览：{}"},
    Entry{TextCode::PreviewInSystemFolder, "系统文件夹中的文件不能预览：{}"},
    Entry{TextCode::PreviewPathHasNul, "路径含有空字符"},
    Entry{TextCode::PreviewUnreadable, "无法读取文件: {}"},
    Entry{TextCode::PreviewNotAFile, "路径不是文件"},
    Entry{TextCode::PreviewTooLarge, "文件超过预览大小上限（64 MB）"},
    Entry{TextCode::PreviewReadFailed, "读取失败: {}"},
    Entry{TextCode::PreviewResponseNotBuilt, "响应构建失败"},
    Entry{TextCode::PreviewServiceNotReady, "预览服务尚未就绪"},
    Entry{TextCode::PreviewServiceBusy, "预览服务繁忙，请稍后再试"},

    Entry{TextCode::CaptureNotStarted, "预截图未就绪，请先调用 start_overlay_mask"},
    Entry{TextCode::CaptureNotReady, "预截图未就绪"},
    Entry{TextCode::CapturePngNotEncoded, "PNG 编码失败: {}"},
    Entry{TextCode::CaptureMonitorsUnread, "获取显示器列表失败: {}"},
    Entry{TextCode::CaptureNoMonitor, "未找到显示器"},
    Entry{TextCode::CaptureScreenFailed, "屏幕截图失败: {}"},
    Entry{TextCode::CaptureImageNotMade, "创建全屏图像失败"},
    Entry{TextCode::CaptureOverlayNotMade, "创建覆盖窗失败: {}"},
    Entry{TextCode::CapturePrimaryMonitorUnread, "获取主显示器失败: {}"},
    Entry{TextCode::CaptureNoPrimaryMonitor, "未找到主显示器"},
    Entry{TextCode::CapturePointOffScreen, "坐标超出屏幕范围"},
    Entry{TextCode::CaptureSelectionOffScreen, "选区超出屏幕范围"},
    Entry{TextCode::CaptureFolderNotMade, "创建截图目录失败: {}"},
    Entry{TextCode::CaptureNotSaved, "保存截图失败: {}"},
    Entry{TextCode::CaptureFileMissing, "截图文件不存在: {}"},
    Entry{TextCode::CaptureFileNotOurs, "截图文件不在截图目录中: {}"},
    Entry{TextCode::CaptureNoDesktop, "无法定位桌面目录"},
    Entry{TextCode::CaptureDesktopNotMade, "创建桌面目录失败: {}"},
    Entry{TextCode::CaptureDesktopNotSaved, "保存到桌面失败: {}"},
    Entry{TextCode::CaptureDesktopName, "Velkor截图"},

    Entry{TextCode::SplashStartingEngine, "正在启动引擎…"},
    Entry{TextCode::SplashPreparingModels, "准备模型…"},
    Entry{TextCode::SplashContinuing, "继续启动…"},
    Entry{TextCode::SplashEmbedderInBackground, "嵌入模型将在后台下载，就绪前语义记忆检索不可用"},
    Entry{TextCode::SplashEmbedderReady, "嵌入模型就绪"},
    Entry{TextCode::SplashVisionInBackground, "视觉模型将在后台下载，就绪前屏幕识别不可用"},
    Entry{TextCode::SplashVisionReady, "视觉模型就绪"},
    Entry{TextCode::SplashDownloading, "正在下载模型… {}"},
    Entry{TextCode::SplashDownloadingShare, "正在下载模型… {} {}%"},
    Entry{TextCode::PreloadEmbedderFailed, "嵌入模型预加载任务失败: {}"},
    Entry{TextCode::PreloadVisionFailed, "视觉模型预加载任务失败: {}"},
    Entry{TextCode::HudModelsDownloading, "模型正在后台下载…可在「设置-模型」查看进度"},
    Entry{TextCode::StartupTimedOut, "启动超时（{}s 无响应）：已强行打开主界面，若仍空白请重启应用"},
    Entry{TextCode::WindowMainTitle, "Velkor - 智慧协作伙伴"},
    Entry{TextCode::WindowCaptureTitle, "截图选区"},
    Entry{TextCode::WindowPageLostTitle, "界面无法恢复"},
    Entry{TextCode::WindowPageLostText,
          "界面进程接连意外结束，已自动重新加载 {} 次（{} 分钟内），仍未恢复，已停止重试。"
          "请退出并重新启动 Velkor：点击下方按钮，或在托盘菜单中选择「退出」。对话记录已保存，重新启动后会恢复。"},
    Entry{TextCode::WindowPageLostQuit, "退出 Velkor"},
    Entry{TextCode::DialogChooseFolder, "选择文件夹"},
    Entry{TextCode::DialogChooseFile, "选择文件"},
    Entry{TextCode::DialogSaveFile, "保存文件"},
    Entry{TextCode::DialogOpen, "打开"},
    Entry{TextCode::DialogSave, "保存"},
    Entry{TextCode::DialogCancel, "取消"},
    Entry{TextCode::TrayShowMain, "显示主窗口"},
    Entry{TextCode::TrayQuit, "退出"},
    Entry{TextCode::PdfNoMainWindow, "主窗口不存在，无法渲染 PDF"},
    Entry{TextCode::NoMainModel, "未配置可用的模型，请先在设置中配置主模型"},
    Entry{TextCode::MacosStatusTaskFailed, "macOS permission status task failed: {}"},
    Entry{TextCode::MacosRequestTaskFailed, "macOS permission request task failed: {}"},
    Entry{TextCode::MacosSettingsTaskFailed, "打开 macOS 系统设置任务失败: {}"},
    Entry{TextCode::MacosSettingsUnsupported, "当前平台不支持 macOS 系统权限设置"},

    Entry{TextCode::HudNoActiveWorkflow, "当前没有活动工作流"},
    Entry{TextCode::HotkeyNoRunningWorkflow, "当前没有正在运行的工作流"},
    Entry{TextCode::ApprovalMissing, "待审批项不存在或已过期: {}"},
    Entry{TextCode::ApprovalDesktopExpired, "桌面操作确认已过期或已结束，请重新观察目标"},
    Entry{TextCode::ApprovalKindUnsupported, "不支持的审批类型: {}"},
    Entry{TextCode::ApprovalTenetNotWritten, "写入 TenetStore 失败: {}"},
    Entry{TextCode::PermissionsNotSaved, "保存权限设置失败: {}"},
    Entry{TextCode::InputRequestMissing, "输入请求不存在或已过期: {}"},
    Entry{TextCode::ToolRegistryNotReady, "工具注册表尚未就绪"},
    Entry{TextCode::BackgroundTaskMissing, "后台任务 {} 不存在或已结束"},
    Entry{TextCode::BackgroundTaskExited, "已自行结束（清理账本条目）"},
    Entry{TextCode::BackgroundTaskKilled, "已终止（含子孙进程）"},
    Entry{TextCode::BackgroundTaskEnded, "后台任务 {}（{}，PID {}）{}；终止报告已写入其输出日志，Agent 侧不会误判为失败重跑"},

    Entry{TextCode::ProviderCustomName, "Custom（自定义/中转站）"},
    Entry{TextCode::OpenrouterFetchFailed, "OpenRouter 拉取失败: {}"},
    Entry{TextCode::OpenrouterAnswerUnparsed, "OpenRouter 响应解析失败: {}"},
    Entry{TextCode::OpenrouterNoData, "OpenRouter 响应缺少 data 数组"},
    Entry{TextCode::OpenrouterNoEntries, "OpenRouter 响应无有效模型条目"},
    Entry{TextCode::CallRetryNotice, "{}，{} 秒后重试（第 {}/{} 次尝试）"},
    Entry{TextCode::CallAcceptedWaiting, "{} 已接受请求，{} 秒尚无内容（连接保持中，最多等待 {} 秒）…"},
    Entry{TextCode::CallWaitingFirstByte, "已等待模型响应 {} 秒（{}）…"},
    Entry{TextCode::CallNoNewData, "上游模型 {} 秒无新数据（连接保持中，仍在等待）…"},
    Entry{TextCode::CallNoContent, "上游模型 {} 秒无内容输出（连接保持中，仍在等待）…"},
    Entry{TextCode::CallRetryStatus, "模型服务返回 {}（{}）"},
    Entry{TextCode::CallRetryNoAnswer, "服务端 {}s 无响应"},
    Entry{TextCode::CallRetryRequestFailed, "请求失败"},
    Entry{TextCode::CallRetryConnectFailed, "连接服务器失败"},
    Entry{TextCode::CallRetryNoNewContent, "服务端 {}s 无新内容"},
    Entry{TextCode::CallRetryConnectionBroken, "连接中断"},
    Entry{TextCode::ModelFileDigestUnread, "{} 校验失败: {}"},
    Entry{TextCode::ModelFileDigestMismatch, "{} 校验失败 (SHA-256 {} != {})"},
    Entry{TextCode::ModelFileSizeWrong, "{} 体积异常 ({} bytes, 应为 {} bytes)"},
    Entry{TextCode::ModelFileMissing, "{} 不存在"},
    Entry{TextCode::ModelFileTooSmall, "{} 体积异常 ({} bytes < 期望至少 {} bytes)"},
    Entry{TextCode::ModelFileNotCreated, "创建文件失败: {}"},
    Entry{TextCode::ModelFileNotWritten, "写入文件失败: {}"},
    Entry{TextCode::ModelDownloadReadFailed, "读取数据失败: {}"},
    Entry{TextCode::ModelDownloadRequestFailed, "请求失败: {}"},
    Entry{TextCode::ModelDownloadShort, "读取数据失败: 收到 {} bytes, 应为 {} bytes"},
    Entry{TextCode::ModelDownloadProgress, "正在下载视觉模型… {} {}"},
    Entry{TextCode::ModelEmbedderName, "bge-small-zh（嵌入模型）"},
    Entry{TextCode::ModelsToDownload, "需要下载模型：{}"},
    Entry{TextCode::ModelsSeparator, "、"},
    Entry{TextCode::ModelsAllReady, "模型已全部就绪，无需下载"},
    Entry{TextCode::ModelDataDirUnknown, "无法定位用户数据目录 (the OS data directory lookup returned nothing)"},
    Entry{TextCode::ModelDirNotMade, "创建模型目录失败 {}: {}"},
    Entry{TextCode::ModelBundledEnabling, "正在启用内置模型…"},
    Entry{TextCode::ModelDownloadStopped, "视觉模型下载已停止"},
    Entry{TextCode::ModelDownloadFailed, "{} 下载失败: {}"},
    Entry{TextCode::ModelFileReady, "视觉模型… {} 就绪"},
    Entry{TextCode::VisionMainUnbound,
          "图像理解不可用：无法确定 Leader 主模型绑定（{}）。\n请在设置 → 模型 中重新选择主模型（会同时写入 provider 与 model）。"},
    Entry{TextCode::VisionModelNotFound, "未找到视觉模型: {}"},
    Entry{TextCode::VisionModelAmbiguous,
          "视觉模型 {} 在 {} 个 provider 段中都存在（{}），无法确定该用哪一个。\n请在设置 → 模型 → 图像音频模型 中重新选择一次，以写入 provider 绑定。"},
    Entry{TextCode::VisionLeaderNoVision, "当前 Leader 模型不支持视觉输入"},
    Entry{TextCode::VisionLeaderNamedNoVision, "当前 Leader 模型（{}）不支持视觉输入"},
    Entry{TextCode::VisionUnavailable,
          "图像理解不可用：{}，且未配置图像理解模型。\n请在 Velkor 设置 → 模型 → 图像音频模型 中指定一个图像理解模型，或把 Leader 切换到支持视觉的模型。\n在解决之前，涉及截图/图像识别的桌面操作无法完成——请如实告知用户，不要推测图像内容。"},
    Entry{TextCode::VisionModelLabelFollowsMain, "视觉模型 {}（跟随 Leader）"},
    Entry{TextCode::VisionModelLabel, "视觉模型 {}"},
    Entry{TextCode::VisionHttpDetail, "HTTP {}：{}"},
    Entry{TextCode::VisionNoDetail, "无详细信息"},
    Entry{TextCode::VisionPhraseAuth, "API 密钥无效或未授权"},
    Entry{TextCode::VisionPhraseQuota, "账户余额不足或配额已用尽"},
    Entry{TextCode::VisionPhraseRateLimit, "请求被限流"},
    Entry{TextCode::VisionPhraseImageTooLarge, "图片过大或格式不被接受"},
    Entry{TextCode::VisionCallFailedAuth,
          "图像理解调用失败（{}）：{}。{}。出路：到 设置 → 模型 → 图像音频模型 检查该服务商的 API Key 是否正确/过期；修复前重试不会成功，请如实告知用户。"},
    Entry{TextCode::VisionCallFailedQuota,
          "图像理解调用失败（{}）：{}。{}。出路：到该服务商控制台充值或购买资源包后重试；修复前图片理解类操作将持续失败，请如实告知用户，不要推测图像内容。"},
    Entry{TextCode::VisionCallFailedRateLimit, "图像理解调用失败（{}）：{}。{}。出路：瞬时限制，稍等数十秒重试即可，无需改配置。"},
    Entry{TextCode::VisionCallFailedImageTooLarge, "图像理解调用失败（{}）：{}。{}。出路：压缩或裁剪图片后重试。"},
    Entry{TextCode::VisionCallFailed, "图像理解调用失败（{}）。{}。出路：可稍后重试；若持续失败请检查该模型与服务商配置。"},
    Entry{TextCode::VisionBannerAuth,
          "图像理解模型鉴权失败（API 密钥无效或未授权），截图与图片识别暂不可用——请到 设置 → 模型 → 图像音频模型 检查 API Key。"},
    Entry{TextCode::VisionBannerQuota,
          "图像理解模型余额不足或配额已用尽，截图与图片识别暂不可用——请到对应服务商充值或购买资源包后重试。"},
    Entry{TextCode::VisionConfigUnloaded, "加载模型配置失败: {}"},
    Entry{TextCode::VisionProviderNotBuiltin, "未找到内置 Provider: {}"},
    Entry{TextCode::VisionNoText, "视觉模型未返回任何文本内容"},
};

// Walks the table once and confirms the rule that text_pattern relies on: row i holds the code
// whose value is i. It runs inside a static_assert, so a broken table stops the build and the
// check costs nothing at run time. It looks at position and emptiness only; how many slots a
// pattern has is not compared with what callers pass.
constexpr bool in_enum_order() {
  // The count is compared first because the loop below walks just the rows that exist. If the last
  // code had no row, each present row would still match its index and the loop alone would find
  // nothing wrong. The comparison relies on kCount having a value equal to the number of codes,
  // which holds when it follows the last code in an enum numbered from 0.
  if (std::size(kCatalogue) != static_cast<std::size_t>(TextCode::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i) {
    // Swapped rows fail here: if the rows for values 5 and 6 change places, i = 5 meets code 6 and
    // the result is false. A row repeated in place of another fails the same way, since one code
    // cannot equal two indexes. Empty patterns are refused so that an empty result from
    // text_pattern can mean just one thing, a code outside the table.
    if (static_cast<std::size_t>(kCatalogue[i].code) != i || kCatalogue[i].pattern.empty()) return false;
  }
  return true;
}
// Adding, removing or moving a code means making the same change to the enum and to the table,
// otherwise compilation ends here with this message. The lookup depends on it: without the check,
// a shifted row would compile and show the wording of a neighbouring code.
static_assert(in_enum_order(), "the catalogue has one entry per text code, in the enum's order, none empty");

}  // namespace

// Looks up the raw pattern, slots included, in constant time. The returned view points at a string
// literal, so callers may keep it without copying. An unknown code is answered with an empty view
// and not with an exception, and the functions built on this one inherit that: text_arity then
// reports 0 and render gives an empty string.
std::string_view text_pattern(TextCode code) {
  // The enum value serves directly as the table index. The cast to an unsigned type also means
  // that a negative value, should one be forced into the enum, becomes a very large number and
  // fails the single upper bound test on the next line.
  const auto at = static_cast<std::size_t>(code);
  // The bound matters because a TextCode can hold a value that is no real code, for example
  // through a cast from an integer. kCount itself is such a value: it equals the number of rows,
  // so the comparison is false and the empty view is returned instead of reading one past the end.
  return at < std::size(kCatalogue) ? kCatalogue[at].pattern : std::string_view{};
}

// Tells how many parameters a code's pattern has room for, by counting its slots each time it is
// called. NoAgent gives 0 and Detail gives 1. An out-of-range code gives 0 as well, so a result of
// 0 does not by itself tell a fixed text from an unknown code; an empty text_pattern does.
std::size_t text_arity(TextCode code) {
  // Going through text_pattern keeps the range check in one place. For an unknown code the view is
  // empty, the first search finds nothing and the loop body does not run.
  const std::string_view pattern = text_pattern(code);
  std::size_t count = 0;
  // Each search resumes just behind the slot found before, so slots that touch are counted
  // separately. Take "force_threshold must be between {} ~ {}": the first slot is at 32, the
  // search goes on from 34 and finds the second at 37, then starts at 39, which is the length of
  // the pattern, and ends with npos. The result is 2. Interrupted, whose pattern ends in {}{},
  // gives 5.
  for (auto at = pattern.find(kSlot); at != std::string_view::npos; at = pattern.find(kSlot, at + kSlot.size())) {
    ++count;
  }
  return count;
}

namespace {

// Copies the pattern into a new string and replaces its slots in a single pass from left to right.
// Params may be any range with begin and end whose elements can be made into a string_view, which
// lets both render overloads share this code. The counts of slots and parameters need not match:
// surplus parameters are ignored, and a slot without a parameter is left out of the result.
// Neither case is reported, so a caller that needs an exact match can compare with text_arity
// first.
template <typename Params>
std::string fill(std::string_view pattern, const Params& params) {
  std::string out;
  // A starting size and not a limit; a longer result makes the string grow as usual.
  // pattern.size() counts bytes, not characters, which is the unit reserve needs. The slots' own
  // bytes are included in it, and the added 32 leaves some room for short parameters before the
  // first reallocation.
  out.reserve(pattern.size() + 32);
  // Offset of the first pattern byte that has not been dealt with yet. Everything before it has
  // been copied or was a slot, and this holds at the start of each pass through the loop and after
  // the loop ends, where the remaining text is taken from here.
  std::size_t next = 0;
  // Moves independently of the position in the pattern and just once per filled slot, which is
  // what ties the order of the parameters to the order of the slots.
  auto param = params.begin();
  // The search runs over the pattern and not over the growing result, so a parameter that itself
  // contains {} is inserted as it is and cannot take up a later parameter. With "create LLM client
  // failed ({}:{}): {}" and the parameters a, b, c, slots are found at 26, 29 and 34, next becomes
  // 28, 31 and 36, and the result is "create LLM client failed (a:b): c".
  for (auto at = pattern.find(kSlot); at != std::string_view::npos; at = pattern.find(kSlot, next)) {
    // Copies the fixed text between the previous slot and this one. The length is 0 when a pattern
    // begins with a slot or when two slots touch, as at the end of Interrupted; substr then gives
    // an empty view and nothing is added.
    out.append(pattern.substr(next, at - next));
    // The end test has to come before the dereference, because a caller may pass fewer parameters
    // than there are slots. With just a and b for the three-slot pattern above, the result is
    // "create LLM client failed (a:b): " with nothing after the colon and space. The explicit
    // string_view gives append one type for both kinds of range, and the parameter's bytes are
    // copied here, so the caller's storage is no longer needed once the function returns.
    if (param != params.end()) out.append(std::string_view(*param++));
    // Steps over the slot whether or not a parameter was there for it. Without this step the next
    // search would find the same slot again and the loop would not end.
    next = at + kSlot.size();
  }
  // Adds what follows the last slot, such as the percent sign in SplashDownloadingShare, or the
  // whole pattern when it has no slots. When the pattern ends with a slot, next equals its size;
  // substr accepts that position and returns an empty view, so no special case is needed.
  out.append(pattern.substr(next));
  return out;
}

}  // namespace

// Overload for parameters that are already stored as strings, such as those an error carries. The
// span only borrows them, and the returned string is independent of both the span and the table.
// An unknown code comes back as an empty string whatever the parameters are, since an empty
// pattern has no slots to put them in.
std::string render(TextCode code, std::span<const std::string> params) { return fill(text_pattern(code), params); }

// Overload for parameters written in braces at the call, as in render(code, {name, reason}). The
// elements are views, so the strings behind them have to live until the call returns and no
// longer; temporaries created in the same expression meet that. Numbers have to be turned into
// text by the caller first, because no formatting is done here.
std::string render(TextCode code, std::initializer_list<std::string_view> params) {
  return fill(text_pattern(code), params);
}

// Builds the message anew from code and params on each call and stores nothing, so the text
// follows any change to those two members. A caller that needs it several times can keep the
// returned string and spare the repeated work.
std::string CodedError::text() const { return render(code, params); }

// Writes the rendered message only; the numeric value of the code does not appear in the output.
// The text goes out as one string, so a field width set on the stream applies to the whole message
// and not to its parts. Returning the stream allows further output to be chained.
std::ostream& operator<<(std::ostream& out, const CodedError& error) { return out << error.text(); }

}  // namespace velkor
