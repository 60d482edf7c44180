#include "mcp/tools.hpp"

#include <gtest/gtest.h>

#include "tools/tool_def.hpp"

namespace velkor::mcp {
namespace {

// A server that puts a member of the wrong type into its answer loses that member, not the answer: the
// model still reads the rest and the other tools are still listed.
TEST(McpResults, MembersOfTheWrongTypeAreLeftOut) {
  const struct {
    const char* response;
    const char* text;
  } cases[] = {
      {R"({"result":{"content":[{"type":7,"text":"x"},{"type":"text","text":"kept"}]}})",
       "{\"type\":7,\"text\":\"x\"}\nkept"},
      {R"({"result":{"content":[{"type":"image","mimeType":["png"]}]}})", "[image unknown：未交给模型（类型不受支持）]"},
      {R"({"result":{"content":["plain",3,null]}})", "\"plain\"\n3\nnull"},
      {R"({"result":{"content":[{"type":"text","text":{"deep":1}}]}})", R"({"type":"text","text":{"deep":1}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(Json::parse(c.response)), c.text) << c.response;

  const auto defs = tool_defs(nullptr, "srv",
                              Json::parse(R"({"result":{"tools":[{"name":"a","description":5},"junk",
                                                                 {"name":"b","description":"ok","inputSchema":[]}]}})"),
                              std::chrono::milliseconds(1));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "mcp::srv::a");
  EXPECT_EQ(defs[0].description, "");
  EXPECT_EQ(defs[1].description, "ok");
  EXPECT_TRUE(defs[1].parameters.is_object());
}

// Only a plain audio type with data that is Base64 and nothing else becomes a clip, at most four of them
// of at most kMaxResultAudioBytes; every other part is named in the text in one form with the reason it
// was not passed on, so the model never reads "[audio audio/wav]" of a clip it did not get.
TEST(McpResults, EveryAudioPartNotPassedOnIsNamedWithItsReason) {
  const std::string too_big(kMaxResultAudioBytes + 4, 'A');
  const struct {
    std::string part;
    std::string text;  // "" for a clip passed on
  } cases[] = {
      {R"({"type":"audio","mimeType":"audio/wav","data":"UklGRg=="})", "[audio audio/wav]"},
      {R"({"type":"audio","mimeType":"audio/mpeg","data":"SUQz"})", "[audio audio/mpeg]"},
      {R"({"type":"audio","mimeType":"audio/WAV","data":"UklGRg=="})", "[audio audio/WAV：未交给模型（类型不受支持）]"},
      {R"({"type":"audio","mimeType":"audio/wav;base64,AAAA\"","data":"UklGRg=="})",
       "[audio audio/wav;base64,AAAA\"：未交给模型（类型不受支持）]"},
      {R"({"type":"audio","mimeType":"video/mp4","data":"AAAA"})", "[audio video/mp4：未交给模型（类型不受支持）]"},
      {R"({"type":"audio","mimeType":"audio/","data":"AAAA"})", "[audio audio/：未交给模型（类型不受支持）]"},
      {R"({"type":"audio","mimeType":"audio/ogg","data":"UklG Rg=="})", "[audio audio/ogg：未交给模型（数据不是 Base64）]"},
      {R"({"type":"audio","mimeType":"audio/ogg","data":"UklGR"})", "[audio audio/ogg：未交给模型（数据不是 Base64）]"},
      {R"({"type":"audio","mimeType":"audio/ogg","data":""})", "[audio audio/ogg：未交给模型（数据不是 Base64）]"},
      {R"({"type":"audio","mimeType":"audio/ogg"})", "[audio audio/ogg：未交给模型（数据不是 Base64）]"},
      {R"({"type":"audio","mimeType":"audio/wav","data":")" + too_big + R"("})",
       "[audio audio/wav：未交给模型（超过 16777216 字节）]"},
      {R"({"type":"image","mimeType":"audio/wav","data":"UklGRg=="})", "[image audio/wav：未交给模型（类型不受支持）]"},
  };
  for (const auto& c : cases) {
    const Json response = {{"result", {{"content", Json::array({Json::parse(c.part)})}}}};
    const auto parts = result_parts(response);
    const bool passed = c.text.find("未交给模型") == std::string::npos;
    EXPECT_EQ(parts.audio.size(), passed ? 1u : 0u) << c.text;
    EXPECT_EQ(parts.text, c.text);
  }
  // A fifth clip is named too.
  Json many = {{"result", {{"content", Json::array()}}}};
  for (int i = 0; i < 5; ++i) many["result"]["content"].push_back(Json::parse(cases[0].part));
  const auto parts = result_parts(many);
  EXPECT_EQ(parts.audio.size(), kMaxResultAudio);
  EXPECT_EQ(parts.text, "[audio audio/wav]\n[audio audio/wav]\n[audio audio/wav]\n[audio audio/wav]\n"
                        "[audio audio/wav：未交给模型（一次结果最多 4 段）]");
  EXPECT_EQ(parts.text.find("UklGR"), std::string::npos);
}

}  // namespace
}  // namespace velkor::mcp
