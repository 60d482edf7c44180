/*
 * Checks the table that turns a TextCode and its parameters into the words a user reads.
 * text_pattern gives a code's pattern, text_arity the number of parameters it takes, and render
 * puts the parameters into their slots. Two tables of cases pin the exact wording, the first also
 * through CodedError, which carries a code with its parameters. Another test follows a coded error
 * out of a command handler to the plain string the registry's caller receives.
 */
#include "core/texts.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "support/test_commands.hpp"

namespace velkor {
namespace {

TEST(Texts, EveryCodeHasItsOwnWords) {
  std::vector<std::string> seen;
  // Walks the codes by number from 0 up to kCount, so a code added before kCount is checked
  // without touching this test. This relies on the enum's values running without gaps and on
  // kCount standing last.
  for (std::size_t i = 0; i < static_cast<std::size_t>(TextCode::kCount); ++i) {
    const auto code = static_cast<TextCode>(i);
    const std::string_view pattern = text_pattern(code);
    // The failure message gives the number because a code without text has no words to be known
    // by.
    EXPECT_FALSE(pattern.empty()) << "code " << i << " has no text";
    seen.emplace_back(pattern);
  }
  // kCount marks the end and is no text itself; looking it up must answer an empty view rather
  // than read past the last pattern.
  EXPECT_TRUE(text_pattern(TextCode::kCount).empty());
}

// Each case: a code, its parameters, the words the user reads (as the program has always written them).
struct Case {
  TextCode code;
  // In slot order, and as many as the pattern takes: both loops compare this count with
  // text_arity. A parameter that should add nothing is still listed, as an empty string.
  std::vector<std::string> params;
  // Compared byte for byte, so spacing and the choice between an ASCII colon and a full-width one
  // are part of what is pinned.
  std::string expected;
};

TEST(Texts, ParametersGoWhereTheirSlotsAreInOrder) {
  // Units and punctuation belong to the pattern, not to the parameter: RefineTimedOut takes "90"
  // and reads "（90s）". In the Interrupted case the fourth parameter is empty, so its slot vanishes
  // and the fifth follows the closing bracket directly, bringing its own leading comma.
  const std::vector<Case> cases = {
      {TextCode::PoisonedLock, {}, "poisoned lock: another task failed inside"},
      {TextCode::Detail, {"disk full"}, "disk full"},
      {TextCode::RelationNoConfigFolder, {}, "配置目录解析失败"},
      {TextCode::RelationWriteFailed, {"No such file or directory"}, "写入 relation.json 失败: No such file or directory"},
      {TextCode::OauthNotConfigured, {"acme"}, "实例 acme 未配置 OAuth 授权（请先在表单填写授权端点等信息）"},
      {TextCode::OauthPortTaken, {"8765", "address in use"}, "回调端口 8765 绑定失败（可能被占用）: address in use"},
      {TextCode::RunModeUnknown, {"planner"}, "未知的模式（可选 leader、workflow、custom）：planner"},
      {TextCode::RunExecClientNotMade, {"m-1", "no key"}, "创建 Exec LLM 客户端失败 (m-1): no key"},
      {TextCode::RunRecoveryFailed, {"m-1", "first", "second"}, "主模型 + 恢复全部失败 (model=m-1): first | rebuild_err: second"},
      {TextCode::RunForceResetStuck, {"10", "running"},
       "automation_busy: 旧任务在 10 秒内未退出（当前 stage=running），已请求终止但尚未收敛；请稍后再试或等待其自行结束"},
      {TextCode::Interrupted, {"无活动工作流", "2", "1", "", "，保留 1 个后台任务仍在运行（不会被中断杀掉，需按需结束）：npm (PID 7)"},
       "Task interrupted: 无活动工作流；已终止 2 个前台进程（1 个自行退出），保留 1 个后台任务仍在运行（不会被中断杀掉，需按需结束）：npm (PID 7)"},
      {TextCode::RefineDone, {"37"}, "上下文已提炼（原始 37 条已存档）。"},
      {TextCode::RefineTimedOut, {"90"}, "提炼超时（90s）"},
      {TextCode::ShelfAppendPending, {}, "append_pending"},
      {TextCode::RelayFailureStreak, {"5", "server closed"}, "连续 5 次连接失败：server closed"},
      {TextCode::RelayKeepaliveFailed, {"set_keepalive", "Bad file descriptor"}, "set_keepalive 失败: Bad file descriptor"},
      {TextCode::RelayRotateTokenRefused, {"401 Unauthorized"},
       "轮换被拒: HTTP 401 Unauthorized——token 与中继服务器 device_token 不匹配（与 device_id 无关）。官方中继请使用官方发布包；自建中继请核对 relay_client.json 的 token"},
      {TextCode::PluginWorkflowAsk, {"com.example.demo", "每日整理", "wf-1"},
       "插件 com.example.demo 请求运行工作流「每日整理」（wf-1），允许后不再询问"},
      {TextCode::ThemeOverrideValueTooLong, {"500", "--accent"}, "主题覆盖值超过 500 字符: --accent"},
  };
  for (const auto& c : cases) {
    // render accepts too few or too many parameters without complaint, so the count is checked on
    // its own. OauthPortTaken has to answer 2 for its port and reason, and RelationNoConfigFolder
    // 0. The expected words label a failure, since the code itself is only a number.
    EXPECT_EQ(text_arity(c.code), c.params.size()) << c.expected;
    // Parameters are matched by position: {"8765", "address in use"} puts the port into the first
    // slot and the reason into the second. Swapping two slots in a pattern would change the
    // sentence and fail here.
    EXPECT_EQ(render(c.code, c.params), c.expected);
    // The error object must give the same words as a direct render. The extra parentheses keep the
    // macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ((CodedError{c.code, c.params}.text()), c.expected);
  }
}

// Parameters often carry text from outside, such as a system error or a file name, so what they
// contain must never steer the rendering. A wrong number of them must still give a readable
// sentence, because render is used where an error is already being reported.
TEST(Texts, AParameterIsPutInAsItStandsAndAMissingOneIsLeftEmpty) {
  // A parameter holding slot marks or braces is not read as a pattern.
  EXPECT_EQ(render(TextCode::RelationWriteFailed, {"{} {0} }{"}), "写入 relation.json 失败: {} {0} }{");
  // With no parameter for the slot, the fixed part stays whole, including the space after the
  // colon, and no slot mark is left in the text.
  EXPECT_EQ(render(TextCode::RelationWriteFailed, std::vector<std::string>{}), "写入 relation.json 失败: ");
  // This pattern has no slot, so the surplus parameter is dropped and not appended.
  EXPECT_EQ(render(TextCode::RelationNoConfigFolder, {"extra"}), "配置目录解析失败");
}


// The handler's error type is CodedError, while the caller of invoke gets a string: the registry
// has to render the error on the way out, and neither the code nor the bare parameter may be what
// arrives.
TEST(Texts, ACommandAnsweringACodedErrorAnswersItsWords) {
  CommandRegistry registry;
  // Asserted, because without the registration the invoke below would never reach this handler and
  // its error would say nothing about coded texts.
  ASSERT_TRUE(registry.add_typed<NoArgs>(testing::test_command<NoArgs>("refuse_coded"),
                                         [](NoArgs) -> std::expected<int, CodedError> {
                                           // The int of the success type is never produced; the
                                           // handler always fails, with one parameter for the
                                           // pattern's one slot.
                                           return std::unexpected(coded(TextCode::RelationWriteFailed, "disk full"));
                                         }));
  // The parameter "disk full" arrives inside the whole sentence, exactly as render would give it
  // for this code.
  EXPECT_EQ(registry.invoke("refuse_coded", Json::object()).error(), "写入 relation.json 失败: disk full");
}

// The words of the phone server, the plugin host and the desktop shell that no test of theirs reaches (a
// failing disk, libsodium or libzip, a display that is not there), as those parts have always written them.
TEST(Texts, TheServersTheHostsAndTheShellsRarerWordsAreKept) {
  // Some wordings are easy to break from the calling side. ImageFormatUnsupported writes the dot
  // itself, so the caller passes "tiff" and not ".tiff"; ImageTooLarge takes numbers already
  // formatted, "40.5" and "32", and adds the unit. PhonePngNotEncoded and CapturePngNotEncoded are
  // separate codes with the same words, so two codes may share a text and a text does not identify
  // its code.
  const std::vector<Case> cases = {
      {TextCode::PhonePasswordHashNoSodium, {}, "密码哈希失败: libsodium 无法初始化"},
      {TextCode::PhonePasswordHashNoMemory, {}, "密码哈希失败: 内存不足"},
      {TextCode::ConfigFolderNotMade, {"Permission denied"}, "创建配置目录失败: Permission denied"},
      {TextCode::PhoneConfigTokenNotSealed, {"no key"}, "写入配置失败: 无法加密令牌: no key"},
      {TextCode::PhoneConfigNotWritten, {"disk full"}, "写入配置失败: disk full"},
      {TextCode::PhoneBmpNotDecoded, {"bad header"}, "BMP 解码失败: bad header"},
      {TextCode::PhonePngNotEncoded, {"too wide"}, "PNG 编码失败: too wide"},
      {TextCode::PhonePairThrottled, {"42"}, "尝试过多，请 42 秒后重试"},
      {TextCode::PhonePairCodeInvalid, {}, "配对码无效或已过期"},
      {TextCode::PhoneServerNotStarted, {"Address already in use"}, "mobile server 启动失败: Address already in use"},
      {TextCode::PhoneListenAddressUnread, {"Bad file descriptor"}, "读取监听地址失败: Bad file descriptor"},
      {TextCode::PluginZipEntryUnread, {"Read error"}, "读取 ZIP 条目失败: Read error"},
      {TextCode::PluginUnpackDirNotMade, {"No space left on device"}, "创建目录失败: No space left on device"},
      {TextCode::PluginUnpackFileNotWritten, {"ui/index.html", "No space left on device"},
       "写入 ui/index.html 失败: No space left on device"},
      {TextCode::PluginEntryNotUnpacked, {"ui/app.js", "CRC error"}, "解压 ui/app.js 失败: CRC error"},
      {TextCode::PluginOldKvNotKept, {"Permission denied"}, "移除旧版本目录失败: 无法保留 kv.json: Permission denied"},
      {TextCode::PluginOldFolderNotMoved, {"Device or resource busy"}, "移除旧版本目录失败: Device or resource busy"},
      {TextCode::PluginManifestUnread, {"CRC error"}, "读取 manifest.json 失败: CRC error"},
      {TextCode::PluginManifestUnparsed, {"EOF while parsing at line 1 column 0"},
       "manifest.json 解析失败: EOF while parsing at line 1 column 0"},
      {TextCode::PluginNewVersionInvalid, {"1.x"}, "新版本号非法: 1.x"},
      {TextCode::TempFolderNotMade, {"Read-only file system"}, "创建临时目录失败: Read-only file system"},
      {TextCode::PluginHostTooOld, {"2.0.0", "1.0.0"}, "插件要求宿主最低版本 2.0.0，当前宿主 1.0.0"},
      {TextCode::PluginPackageNotMade, {"Permission denied"}, "创建插件包失败: Permission denied"},
      {TextCode::PluginPackDataNotAdded, {"ui/index.html", "Cannot allocate memory"},
       "写入 ZIP 数据失败 ui/index.html: Cannot allocate memory"},
      {TextCode::PluginPackEntryNotAdded, {"ui/index.html", "Invalid argument"},
       "写入 ZIP 条目失败 ui/index.html: Invalid argument"},
      {TextCode::PluginPackageNotWritten, {"Write error"}, "写入插件包失败: Write error"},
      {TextCode::DropFolderNotMade, {"Permission denied (os error 13)"}, "创建落盘目录失败: Permission denied (os error 13)"},
      {TextCode::FileNotCreated, {"File exists"}, "创建文件失败: File exists"},
      {TextCode::FileNotWritten, {"No space left on device"}, "写入文件失败: No space left on device"},
      {TextCode::LogExportNoFolder, {}, "无法确定保存路径"},
      {TextCode::LocalFileInfoUnread, {"Input/output error (os error 5)"}, "读取文件信息失败：Input/output error (os error 5)"},
      {TextCode::LocalFileTooLargeInline, {"2"}, "文件超过 2MB，无法内联预览，请用「系统打开」查看"},
      {TextCode::ImageFormatUnsupported, {"tiff", "png, jpg"}, "不支持的图片格式：.tiff（仅支持 png, jpg）"},
      {TextCode::ImageTooLarge, {"40.5", "32"}, "图片过大：40.5 MB，上限 32 MB。请先用图片工具缩小再选。"},
      {TextCode::ImageFolderNotMade, {"Permission denied (os error 13)"}, "创建图片目录失败：Permission denied (os error 13)"},
      {TextCode::ImageNotCopied, {"Input/output error"}, "复制图片失败：Input/output error"},
      {TextCode::PreviewReadFailed, {"Input/output error (os error 5)"}, "读取失败: Input/output error (os error 5)"},
      {TextCode::PreviewResponseNotBuilt, {}, "响应构建失败"},
      {TextCode::PreviewServiceNotReady, {}, "预览服务尚未就绪"},
      {TextCode::PreviewServiceBusy, {}, "预览服务繁忙，请稍后再试"},
      {TextCode::CapturePngNotEncoded, {"empty image"}, "PNG 编码失败: empty image"},
      {TextCode::CaptureMonitorsUnread, {"no display"}, "获取显示器列表失败: no display"},
      {TextCode::CaptureNoMonitor, {}, "未找到显示器"},
      {TextCode::CaptureImageNotMade, {}, "创建全屏图像失败"},
      {TextCode::CapturePrimaryMonitorUnread, {"no display"}, "获取主显示器失败: no display"},
      {TextCode::CaptureSelectionOffScreen, {}, "选区超出屏幕范围"},
      {TextCode::CaptureFolderNotMade, {"Permission denied"}, "创建截图目录失败: Permission denied"},
      {TextCode::CaptureNotSaved, {"No space left on device"}, "保存截图失败: No space left on device"},
      {TextCode::CaptureDesktopNotMade, {"Permission denied"}, "创建桌面目录失败: Permission denied"},
      {TextCode::CaptureDesktopNotSaved, {"File exists"}, "保存到桌面失败: File exists"},
      {TextCode::SplashStartingEngine, {}, "正在启动引擎…"},
      {TextCode::SplashPreparingModels, {}, "准备模型…"},
      {TextCode::SplashContinuing, {}, "继续启动…"},
      {TextCode::SplashDownloading, {"model.onnx"}, "正在下载模型… model.onnx"},
      {TextCode::PreloadEmbedderFailed, {"bad_alloc"}, "嵌入模型预加载任务失败: bad_alloc"},
      {TextCode::PreloadVisionFailed, {"bad_alloc"}, "视觉模型预加载任务失败: bad_alloc"},
      {TextCode::HudModelsDownloading, {}, "模型正在后台下载…可在「设置-模型」查看进度"},
      {TextCode::StartupTimedOut, {"30"}, "启动超时（30s 无响应）：已强行打开主界面，若仍空白请重启应用"},
      {TextCode::WindowMainTitle, {}, "Velkor - 智慧协作伙伴"},
      {TextCode::WindowCaptureTitle, {}, "截图选区"},
      {TextCode::DialogChooseFolder, {}, "选择文件夹"},
      {TextCode::DialogChooseFile, {}, "选择文件"},
      {TextCode::DialogSaveFile, {}, "保存文件"},
      {TextCode::DialogOpen, {}, "打开"},
      {TextCode::DialogSave, {}, "保存"},
      {TextCode::DialogCancel, {}, "取消"},
      {TextCode::TrayShowMain, {}, "显示"},
      {TextCode::TrayQuit, {}, "退出"},
      {TextCode::PdfNoMainWindow, {}, "主窗口不存在，无法渲染 PDF"},
      {TextCode::NoMainModel, {}, "未配置可用的模型，请先在设置中配置主模型"},
      {TextCode::MacosStatusTaskFailed, {"unknown error"}, "macOS permission status task failed: unknown error"},
      {TextCode::MacosRequestTaskFailed, {"bad_alloc"}, "macOS permission request task failed: bad_alloc"},
      {TextCode::MacosSettingsTaskFailed, {"bad_alloc"}, "打开 macOS 系统设置任务失败: bad_alloc"},
      {TextCode::HotkeyNoRunningWorkflow, {}, "当前没有正在运行的工作流"},
      {TextCode::ToolRegistryNotReady, {}, "工具注册表尚未就绪"},
      {TextCode::BackgroundTaskEnded, {"bg-1", "npm run dev", "4242", "已终止（含子孙进程）"},
       "后台任务 bg-1（npm run dev，PID 4242）已终止（含子孙进程）；终止报告已写入其输出日志，Agent 侧不会误判为失败重跑"},
  };
  // The situations behind these texts need not be brought about: rendering the code with sample
  // parameters is enough to pin the words.
  for (const auto& c : cases) {
    // Catches a slot added to or removed from a pattern even where the rendered sentence would
    // look right, for instance a new last slot that renders as nothing.
    EXPECT_EQ(text_arity(c.code), c.params.size()) << c.expected;
    // Covers order as well as wording: PluginHostTooOld takes the required version first and the
    // host's own second, so "2.0.0" and "1.0.0" exchanged would tell the user the opposite.
    EXPECT_EQ(render(c.code, c.params), c.expected);
  }
}

}  // namespace
}  // namespace velkor
