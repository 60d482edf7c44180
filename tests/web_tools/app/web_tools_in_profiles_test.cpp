// The web tools as the program composes them: every profile's registry carries the real web_search,
// web_extract and http_request handlers, and a call through it reaches them.

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "support/temp_env.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/paths.hpp"

namespace velkor::app {
namespace {

TEST(WebToolsInProfiles, EveryProfileCallsTheRealHandlers) {
  velkor::testing::TempHome home;
  const Services services = Services::create();
  const ToolProfileInputs inputs{
      .services = std::make_shared<const tools::ToolServices>(tools::ToolServices::make_default(velkor_data_dir(), config_dir())),
      .areas = application_tool_areas(services)};
  for (const auto& registry : {exec_tools(inputs), leader_tools(inputs), work_agent_tools(inputs), builtin_tools(inputs)}) {
    for (const char* name : {"web_search", "web_extract", "http_request"}) {
      ASSERT_NE(registry.get(name), nullptr) << name;
      EXPECT_EQ(registry.get(name)->category, ToolCategory::WebSearch) << name;
    }
    // Answers that only the real handlers give, without leaving the machine.
    auto search = registry.execute("web_search", Json{{"query", "   "}}, {});
    ASSERT_TRUE(search) << search.error();
    EXPECT_EQ(search->error, "query cannot be empty");
    auto extract = registry.execute("web_extract", Json{{"url", "http://127.0.0.1:9/"}}, {});
    ASSERT_TRUE(extract) << extract.error();
    EXPECT_EQ(extract->error, "SSRF blocked: 127.0.0.1 is a restricted address (allow_private=false)");
    auto metadata = registry.execute("web_extract", Json{{"url", "http://169.254.169.254/latest/meta-data"}}, {});
    ASSERT_TRUE(metadata) << metadata.error();
    EXPECT_EQ(metadata->error, "SSRF blocked: 169.254.169.254 is a restricted address (allow_private=false)");
    // The schemas the model sees are the defined ones.
    EXPECT_EQ(registry.get("web_extract")->parameters["required"], Json::array({"url"}));
  }
}

}  // namespace
}  // namespace velkor::app
