// The generation tools as the program composes them: every profile's registry carries the real
// image_generate and video_generate handlers, bound through the configuration file in use.

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "app/tool_areas.hpp"
#include "app/tool_profiles.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "tools/builtin/registrations.hpp"
#include "tools/registry.hpp"
#include "utils/paths.hpp"

namespace velkor::app {
namespace {

// Only image generation is bound in this configuration, so one run covers both outcomes:
// image_generate reaches the loopback server and brings back its refusal, while video_generate
// stops at the missing binding.
TEST(GenerationInProfiles, EveryProfileReachesTheBoundService) {
  velkor::testing::TempHome home;
  velkor::testing::HttpServer server;
  server.reply("POST", "/v1/image_generation", 200, R"({"base_resp":{"status_code":1004,"status_msg":"login fail"}})");
  home.dir().write("home/.velkor/config.toml",
                   "[capabilities]\nimage_generation = \"image-01\"\nimage_generation_provider = \"mm\"\n"
                   "[[providers]]\nname = \"mm\"\nprovider_type = \"minimax\"\napi_key = \"sk-mm\"\nbase_url = \"" +
                       server.url("/v1") +
                       "\"\n[[providers.models]]\nid = \"image-01\"\nsupports_image_generation = true\n");
  const Services services = Services::create();
  const ToolProfileInputs inputs{
      .services = std::make_shared<const tools::ToolServices>(tools::ToolServices::make_default(velkor_data_dir(), config_dir())),
      .areas = application_tool_areas(services)};
  for (const auto& registry : {exec_tools(inputs), leader_tools(inputs), work_agent_tools(inputs), builtin_tools(inputs)}) {
    for (const char* name : {"image_generate", "video_generate"}) {
      ASSERT_NE(registry.get(name), nullptr) << name;
      // A refused prompt still counts as a completed execute(): the outer result holds a value and
      // the refusal sits in its error field. video_generate gives this same message although it
      // has no binding, so the prompt is checked before the target is looked up.
      auto blank = registry.execute(name, Json{{"prompt", " "}}, {});
      ASSERT_TRUE(blank) << blank.error();
      EXPECT_EQ(blank->error, "prompt cannot be empty") << name;
    }
    auto image = registry.execute("image_generate", Json{{"prompt", "a cat"}}, {});
    ASSERT_TRUE(image) << image.error();
    // The server answers HTTP 200; the nonzero status_code inside base_resp is what turns the
    // reply into an error.
    EXPECT_EQ(image->error, "MiniMax API error (status_code=1004): login fail (" + server.url("/v1/image_generation") + ")");
    auto video = registry.execute("video_generate", Json{{"prompt", "waves"}}, {});
    ASSERT_TRUE(video) << video.error();
    ASSERT_TRUE(video->error);
    EXPECT_TRUE(video->error->starts_with("未绑定视频生成能力。")) << *video->error;
  }
  // Four registries with one image call each give 4. The blank prompts and the unbound video calls
  // add nothing, so a request sent too early would break this count.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-mm");
}

}  // namespace
}  // namespace velkor::app
