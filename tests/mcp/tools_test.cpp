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
      {R"({"result":{"content":[{"type":"image","mimeType":["png"]}]}})", "[image unknown]"},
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

// Only a plain audio type with data that is Base64 and nothing else becomes a clip, at most four of them;
// the others stay names in the text.
TEST(McpResults, AudioPartsThatCannotGoIntoARequestAreLeftOut) {
  const struct {
    const char* part;
    bool kept;
  } cases[] = {
      {R"({"type":"audio","mimeType":"audio/wav","data":"UklGRg=="})", true},
      {R"({"type":"audio","mimeType":"audio/mpeg","data":"SUQz"})", true},
      {R"({"type":"audio","mimeType":"audio/WAV","data":"UklGRg=="})", false},
      {R"({"type":"audio","mimeType":"audio/wav;base64,AAAA\"","data":"UklGRg=="})", false},
      {R"({"type":"audio","mimeType":"video/mp4","data":"AAAA"})", false},
      {R"({"type":"audio","mimeType":"audio/","data":"AAAA"})", false},
      {R"({"type":"audio","mimeType":"audio/ogg","data":"UklG Rg=="})", false},
      {R"({"type":"audio","mimeType":"audio/ogg","data":""})", false},
      {R"({"type":"audio","mimeType":"audio/ogg"})", false},
      {R"({"type":"image","mimeType":"audio/wav","data":"UklGRg=="})", false},
  };
  for (const auto& c : cases) {
    const Json response = {{"result", {{"content", Json::array({Json::parse(c.part)})}}}};
    EXPECT_EQ(result_audio(response).size(), c.kept ? 1u : 0u) << c.part;
  }
  Json many = {{"result", {{"content", Json::array()}}}};
  for (int i = 0; i < 6; ++i) many["result"]["content"].push_back(Json::parse(cases[0].part));
  EXPECT_EQ(result_audio(many).size(), kMaxResultAudio);
  EXPECT_EQ(result_text(many).find("UklGR"), std::string::npos);
}

}  // namespace
}  // namespace velkor::mcp
