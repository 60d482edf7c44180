// What a tool returns besides text, in the loops beside the leader's: the execution sub-agent and the
// workflow designer call the real reference MCP server's image tool, and the request their model receives
// next carries the picture itself (a model with sight) or where it was saved (one without), after the
// tool's result; a sound clip is saved and named there.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "agent/prompts_services.hpp"
#include "config/config_source.hpp"
#include "mcp/pool.hpp"
#include "mcp/tools.hpp"
#include "runtime/tool_audio.hpp"
#include "runtime/workflow_agent.hpp"
#include "runtime_fixture.hpp"
#include "session/media.hpp"
#include "tools/added_tools.hpp"

namespace velkor::runtime::testing {
namespace {

constexpr std::string_view kImageTool = "mcp_everything_get-tiny-image";
// The clip the sound tool answers with: the WAV header of a silent clip.
constexpr std::string_view kSilentClip = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=";

std::filesystem::path everything_dir() {
  return velkor::testing::source_dir() / "tests/npm/mcp-servers/node_modules/@modelcontextprotocol/server-everything";
}

// The picture the server's image tool answers with, as a data URL, read from the server's own source.
std::string served_picture() {
  std::ifstream in(everything_dir() / "dist/tools/get-tiny-image.js");
  std::stringstream text;
  text << in.rdbuf();
  std::smatch found;
  const std::string source = text.str();
  if (!std::regex_search(source, found, std::regex(R"re(MCP_TINY_IMAGE = "([A-Za-z0-9+/=]+)")re"))) return {};
  return "data:image/png;base64," + found[1].str();
}

class ToolMediaTest : public RuntimeTest {
 protected:
  ToolMediaTest() {
    mcp::McpConfig config;
    config.servers["everything"] = mcp::ServerConfig{.command = "node", .args = {(everything_dir() / "dist/index.js").string(), "stdio"}};
    pool = std::make_shared<mcp::McpPool>(
        mcp::PoolOptions{.limits = {}, .load_config = [config] { return std::expected<mcp::McpConfig, std::string>(config); }});
    mcp::publish_tools_on_start(pool, services->added_tools);
    prompts->media = std::make_shared<session::MediaFolder>(home.root() / "media-temp");
  }
  ~ToolMediaTest() override { pool->shutdown_all(); }

  // Starts the server, so its tools are published to every registry on `services`.
  void start_server() {
    ASSERT_TRUE(std::filesystem::exists(everything_dir())) << "the MCP reference servers are installed by scripts/install-deps.sh";
    auto listed = pool->list_tools("everything");
    ASSERT_TRUE(listed) << listed.error();
  }

  // The sub-agent's or the designer's tools: the server's, once it runs, and one that answers with sound.
  tools::ToolRegistry loop_tools() const {
    tools::ToolRegistry tools(services);
    tools.register_tool(tool("speak", [](const Json&, const tools::ToolCtx&) -> tools::ToolOutcome {
      ToolResult r = tools::success_result("a tone\n[audio audio/wav]");
      r.audio = {"data:audio/wav;base64," + std::string(kSilentClip)};
      return r;
    }));
    return tools;
  }

  // The leader hands a task to an execution sub-agent, which calls the image tool; the execution model
  // sees pictures as its configuration says.
  void through_a_sub_task(bool sight, std::string_view tool_name = kImageTool) {
    const auto toml = home.dir().write(
        "models.toml", fmt::format("model = \"mock-model\"\n\n[[providers]]\nname = \"custom\"\nprovider_type = \"openai\"\napi_key = \"sk-test\"\n\n"
                                   "[[providers.models]]\nid = \"mock-model\"\nsupports_vision = {}\n",
                                   sight));
    registry = tools::ToolRegistry(services);
    registry.register_tool(tool("task_dispatch", nullptr));
    push(tool_answer({call("d1", "task_dispatch", R"({"brief":"看看这张图"})")}));
    push(tool_answer({call("p1", std::string(tool_name), "{}")}));
    push(text_answer("图里是标志"));
    push(text_answer("子任务说图里是标志"));
    RuntimeServices with;
    with.config = std::make_shared<const config::ConfigSource>(config::ConfigLocation(toml));
    auto rt = build(std::move(with));
    rt->agent().prompt_services = prompts;
    auto exec_client = std::dynamic_pointer_cast<llm::LlmClient>(mock_client(server));
    ASSERT_NE(exec_client, nullptr);
    exec_client->set_provider_name("custom");
    rt->set_exec_resources(loop_tools(), exec_client);
    Result<AgentOutput> out = rt->run("派个子任务", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->success) << out->text;
  }

  // The workflow designer calls the image tool.
  void through_the_designer(bool sight, std::string_view tool_name = kImageTool) {
    push(tool_answer({call("p1", std::string(tool_name), "{}")}));
    push(text_answer("图里是标志"));
    WorkflowAgentServices with;
    with.signals = signals;
    with.inbox = inbox;
    with.clock = &clock;
    with.prompts = prompts;
    with.supports_vision = [sight](std::string_view, std::string_view) { return sight; };
    with.vision_model = [](std::string_view) { return std::nullopt; };
    WorkflowAgent designer(mock_client(server), loop_tools(), emitter, 0.5, pause_flag, "mock-model", "用户", "Velkor",
                           ToolPermissions{.file_access = true, .web_search = true, .system_automation = false}, std::move(with));
    Result<AgentOutput> out = designer.run("看看这张图", std::nullopt, cancel.begin_run());
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    EXPECT_TRUE(out->success) << out->text;
  }

  std::shared_ptr<tools::ToolServices> services = std::make_shared<tools::ToolServices>(tools::ToolServices::in_memory());
  std::shared_ptr<agent::PromptServices> prompts = std::make_shared<agent::PromptServices>();
  std::shared_ptr<mcp::McpPool> pool;
};

struct MediaCase {
  const char* name;
  bool sub_task;  // else the workflow designer
  bool sight;
};

class PicturesOutsideTheLeader : public ToolMediaTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(PicturesOutsideTheLeader, TheNextRequestCarriesThePictureAfterTheToolsResult) {
  const MediaCase& c = GetParam();
  const std::string picture = served_picture();
  ASSERT_GT(picture.size(), 1000u) << "the server's image tool is where it was";
  start_server();
  if (c.sub_task) {
    through_a_sub_task(c.sight);
  } else {
    through_the_designer(c.sight);
  }
  if (HasFatalFailure()) return;

  const auto sent = bodies();
  // The sub-agent's second request (after the leader's first and the sub-agent's first), or the designer's.
  const std::size_t after_the_tool = c.sub_task ? 2 : 1;
  ASSERT_GT(sent.size(), after_the_tool);
  const Json& messages = sent[after_the_tool]["messages"];
  std::optional<std::size_t> result_at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", "") == "tool" && messages[i].value("tool_call_id", "") == "p1") result_at = i;
  }
  // What the loop wrote after its system prompt, for the failure messages.
  const std::string written = Json(std::vector<Json>(messages.begin() + 1, messages.end())).dump();
  ASSERT_TRUE(result_at.has_value()) << written;
  const Json& result = messages[*result_at];
  EXPECT_NE(result.dump().find("[image image/png]"), std::string::npos) << result.dump();
  EXPECT_EQ(result.dump().find(picture.substr(22, 200)), std::string::npos) << "the result itself stays text";

  ASSERT_GT(messages.size(), *result_at + 1) << "nothing follows the tool's result: " << written;
  const Json& next = messages[*result_at + 1];
  EXPECT_EQ(next["role"], "user");
  ASSERT_TRUE(next["content"].is_array()) << written;
  const Json& parts = next["content"];
  ASSERT_EQ(parts.size(), 2u) << next.dump();
  EXPECT_EQ(parts[0], (Json{{"type", "text"}, {"text", "[以上工具返回的图片]"}}));
  if (c.sight) {
    EXPECT_EQ(parts[1]["type"], "image_url");
    EXPECT_EQ(parts[1]["image_url"]["url"], picture) << "the picture as the server sent it";
  } else {
    const std::string text = parts[1].value("text", "");
    const std::string lead = "[📷 用户附带图片，已保存至: ";
    ASSERT_TRUE(text.starts_with(lead) && text.ends_with("]")) << parts[1].dump();
    const std::filesystem::path saved = text.substr(lead.size(), text.size() - lead.size() - 1);
    EXPECT_EQ(saved.parent_path(), home.root() / "media-temp");
    EXPECT_TRUE(std::filesystem::exists(saved)) << saved;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, PicturesOutsideTheLeader,
                         ::testing::Values(MediaCase{"SubTaskWithSight", true, true}, MediaCase{"SubTaskWithoutSight", true, false},
                                           MediaCase{"DesignerWithSight", false, true}, MediaCase{"DesignerWithoutSight", false, false}),
                         [](const ::testing::TestParamInfo<MediaCase>& info) { return std::string(info.param.name); });

// Neither loop's requests carry sound: a clip a tool returns is saved and named after the results, with
// its type, size and the tool that transcribes it, as the leader names it to a model that does not hear.
class SoundOutsideTheLeader : public ToolMediaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SoundOutsideTheLeader, AClipIsSavedAndNamedAfterTheToolsResult) {
  const bool sub_task = GetParam();
  if (sub_task) {
    through_a_sub_task(true, "speak");
  } else {
    through_the_designer(true, "speak");
  }
  if (HasFatalFailure()) return;

  const auto sent = bodies();
  const std::size_t after_the_tool = sub_task ? 2 : 1;
  ASSERT_GT(sent.size(), after_the_tool);
  const Json& messages = sent[after_the_tool]["messages"];
  const std::string written = Json(std::vector<Json>(messages.begin() + 1, messages.end())).dump();
  EXPECT_EQ(written.find(kSilentClip), std::string::npos) << written;
  ASSERT_TRUE(std::filesystem::is_directory(home.root() / "media-temp")) << "no clip was saved: " << written;
  std::vector<std::filesystem::path> saved;
  for (const auto& e : std::filesystem::directory_iterator(home.root() / "media-temp")) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".wav");
  std::optional<std::size_t> result_at;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].value("role", "") == "tool" && messages[i].value("tool_call_id", "") == "p1") result_at = i;
  }
  ASSERT_TRUE(result_at.has_value() && messages.size() > *result_at + 1) << written;
  const Json& next = messages[*result_at + 1];
  EXPECT_EQ(next["role"], "user");
  const std::string note = next["content"].is_string() ? next["content"].get<std::string>() : next["content"].dump();
  for (const std::string& named : {saved[0].string(), std::string("audio/wav"), std::string(kTranscribeTool)}) {
    EXPECT_NE(note.find(named), std::string::npos) << named << " in " << note;
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, SoundOutsideTheLeader, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "SubTask" : "Designer"; });

}  // namespace
}  // namespace velkor::runtime::testing
