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
  for (std::size_t i = 0; i < static_cast<std::size_t>(TextCode::kCount); ++i) {
    const auto code = static_cast<TextCode>(i);
    const std::string_view pattern = text_pattern(code);
    EXPECT_FALSE(pattern.empty()) << "code " << i << " has no text";
    seen.emplace_back(pattern);
  }
  EXPECT_TRUE(text_pattern(TextCode::kCount).empty());
}

// Each case: a code, its parameters, the words the user reads (as the program has always written them).
struct Case {
  TextCode code;
  std::vector<std::string> params;
  std::string expected;
};

TEST(Texts, ParametersGoWhereTheirSlotsAreInOrder) {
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
    EXPECT_EQ(text_arity(c.code), c.params.size()) << c.expected;
    EXPECT_EQ(render(c.code, c.params), c.expected);
    EXPECT_EQ((CodedError{c.code, c.params}.text()), c.expected);
  }
}

TEST(Texts, AParameterIsPutInAsItStandsAndAMissingOneIsLeftEmpty) {
  // A parameter holding slot marks or braces is not read as a pattern.
  EXPECT_EQ(render(TextCode::RelationWriteFailed, {"{} {0} }{"}), "写入 relation.json 失败: {} {0} }{");
  EXPECT_EQ(render(TextCode::RelationWriteFailed, std::vector<std::string>{}), "写入 relation.json 失败: ");
  EXPECT_EQ(render(TextCode::RelationNoConfigFolder, {"extra"}), "配置目录解析失败");
}


TEST(Texts, ACommandAnsweringACodedErrorAnswersItsWords) {
  CommandRegistry registry;
  ASSERT_TRUE(registry.add_typed<NoArgs>(testing::test_command<NoArgs>("refuse_coded"),
                                         [](NoArgs) -> std::expected<int, CodedError> {
                                           return std::unexpected(coded(TextCode::RelationWriteFailed, "disk full"));
                                         }));
  EXPECT_EQ(registry.invoke("refuse_coded", Json::object()).error(), "写入 relation.json 失败: disk full");
}

}  // namespace
}  // namespace velkor
