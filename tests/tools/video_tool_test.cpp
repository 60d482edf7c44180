#include "tools/builtin/video_tool.hpp"

#include <gtest/gtest.h>

#include "core/service_bridges.hpp"
#include "tools/builtin/registrations.hpp"

namespace velkor::tools::video {
namespace {

ToolCtx with_bridge(std::shared_ptr<ServiceBridges> bridges, std::stop_token stop = {}) {
  ToolCtx ctx;
  ctx.bridges = std::move(bridges);
  ctx.stop = std::move(stop);
  return ctx;
}

TEST(VideoToolTest, InputAndBridgeFailures) {
  auto bridges = std::make_shared<ServiceBridges>();
  for (const Json& args : {Json::object(), Json{{"input", 5}}, Json{{"input", "  \t"}}}) {
    auto r = video_subtitle_handler(args, with_bridge(bridges));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->success);
    EXPECT_EQ(r->error, "input cannot be empty") << args.dump();
  }
  auto unset = video_subtitle_handler(Json{{"input", "v.mp4"}}, with_bridge(bridges));
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->error, "视频字幕管线不可用（桌面壳未注册 video bridge）");
  EXPECT_EQ(video_subtitle_handler(Json{{"input", "v.mp4"}}, ToolCtx{})->error, unset->error);

  std::string seen;
  bool stop_reached = false;
  std::stop_source stop;
  stop.request_stop();
  ASSERT_TRUE(bridges->video_extract.set_once([&](const std::string& input, std::stop_token token) {
    seen = input;
    stop_reached = token.stop_requested();
    return std::expected<std::string, std::string>(std::unexpected(std::string("输入为空")));
  }));
  auto failed = video_subtitle_handler(Json{{"input", "  https://v/1 "}}, with_bridge(bridges, stop.get_token()));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->success);
  EXPECT_EQ(failed->error, "视频字幕获取失败：输入为空");
  EXPECT_FALSE(failed->output);
  EXPECT_FALSE(failed->exit_code);
  EXPECT_EQ(seen, "https://v/1");
  EXPECT_TRUE(stop_reached) << "the call's token reaches the pipeline";
}

TEST(VideoToolTest, ResultBecomesTimedLines) {
  struct Case {
    const char* name;
    std::string json;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no title, no duration",
       R"({"source":"asr","title":null,"duration_ms":null,"cues":[{"start_ms":0,"end_ms":2300,"text":"你好"}],"truncated":false})",
       "字幕来源：本地语音识别（1 段）\n\n[00:00] 你好\n"},
      {"title, duration, long clock",
       R"({"source":"platform","title":"T","duration_ms":4985000,"cues":[{"start_ms":3723456,"end_ms":3724000,"text":"x"}],"truncated":false})",
       "标题：T\n时长：83:05\n字幕来源：平台字幕（1 段）\n\n[62:03] x\n"},
      {"truncated, unknown source",
       R"({"source":"other","title":null,"duration_ms":null,"cues":[{"start_ms":-5,"end_ms":0,"text":"a"}],"truncated":true})",
       "字幕来源：other（1 段）\n\n[00:00] a\n\n[字幕过长已截断，以上为前部分内容]\n"},
      {"not a result", R"({"hello":"world"})", R"({"hello":"world"})"},
      {"not JSON", "plain words", "plain words"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_tool_output(c.json), c.text) << c.name;

  auto bridges = std::make_shared<ServiceBridges>();
  bridges->video_extract.set_once([&](const std::string&, std::stop_token) {
    return std::expected<std::string, std::string>(cases[0].json);
  });
  ToolRegistry registry;
  register_base_tools(registry);
  const ToolDef* tool = registry.get("video_subtitle_extract");
  ASSERT_NE(tool, nullptr);
  auto r = tool->handler(Json{{"input", "v.mp4"}}, with_bridge(bridges));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output, cases[0].text);
  EXPECT_EQ(r->exit_code, 0);
}

}  // namespace
}  // namespace velkor::tools::video
