// The run loop's view of a failed vision call: the tool registry's services sort the failure text by
// the phrase it carries and give the banner of an authentication or billing failure, shown once.

#include <gtest/gtest.h>

#include "../agent/recording_emitter.hpp"
#include "config/config_source.hpp"
#include "desktop_tools/family.hpp"
#include "imaging/codec.hpp"
#include "llm/vision_ocr.hpp"
#include "runtime/registry_tools.hpp"
#include "support/mock_model_server.hpp"
#include "support/temp_env.hpp"
#include "tools/tool_services.hpp"
#include "utils/blocking_pool.hpp"

namespace velkor::runtime {
namespace {

using llm::vision::VisionErrorKind;

// The services get nothing but the error text, no status or kind, so the class has to be readable
// from the wording. The first three texts come from the real formatter, which ties the classifier
// to the phrases that format_vision_error writes.
TEST(RegistryVisionSeams, SortFailureTextsAndShowTheBannerOnce) {
  const tools::ToolRegistry registry;
  const RegistryTools services(registry, tools::ToolRun{});
  const llm::vision::VisionCallContext context{"eye", "seg", false};
  const auto text_of = [&](VisionErrorKind kind, std::uint16_t status) {
    return llm::vision::format_vision_error(kind, context, {status, ""});
  };
  EXPECT_EQ(services.classify_vision_error_text(text_of(VisionErrorKind::Auth, 401)), agent::kVisionAuthFailure);
  EXPECT_EQ(services.classify_vision_error_text(text_of(VisionErrorKind::Quota, 402)), agent::kVisionBillingFailure);
  EXPECT_EQ(services.classify_vision_error_text(text_of(VisionErrorKind::RateLimit, 429)), 2u);
  // A hand-written text with the tool's prefix in front: the phrase has to be found inside the
  // text, not at its start.
  EXPECT_EQ(services.classify_vision_error_text("Tool error: 视觉模型超时（120秒）"), 4u);
  EXPECT_TRUE(services.vision_banner_message(0));
  EXPECT_TRUE(services.vision_banner_message(1));
  for (const std::uint32_t none : {2u, 3u, 4u, 5u, 99u}) EXPECT_FALSE(services.vision_banner_message(none)) << none;

  velkor::testing::RecordingEmitter emitter;
  // The latch is what remembers that the banner was shown. Both calls below share it, so the same
  // failure given twice leaves one event.
  agent::VisionBannerLatch latch;
  const ToolResult failed = ToolResult::failure("Tool error: " + text_of(VisionErrorKind::Auth, 401));
  agent::maybe_emit_vision_banner(&emitter, failed, services, latch);
  agent::maybe_emit_vision_banner(&emitter, failed, services, latch);
  const auto shown = emitter.json();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].dump().find("vision_auth_billing"), std::string::npos) << shown[0].dump();
  EXPECT_NE(shown[0].dump().find(*llm::vision::vision_banner_message(VisionErrorKind::Auth)), std::string::npos);
}

// The real vision tool through the registry: the model server refuses the key, the tool fails with its
// error text, and the loop's step shows the banner once, as it does for a failed result.
TEST(RegistryVisionSeams, AVisionToolRefusedForItsKeyShowsTheBanner) {
  velkor::testing::TempDir dir;
  velkor::testing::MockModelServer server;
  // A custom provider whose base URL is the loopback server. The model is marked as able to see,
  // and its name and the provider's are the ones the vision tool has to find in this file.
  const std::string toml = "model = \"eye\"\n[[providers]]\nname = \"seg\"\nprovider_type = \"custom\"\napi_key = \"k\"\n"
                           "base_url = \"" + server.base_url() + "\"\n[[providers.models]]\nid = \"eye\"\nsupports_vision = true\n";
  auto services = tools::ToolServices::in_memory();
  services.desktop_family = desktop_tools::make_desktop_family(
      {}, std::make_shared<BlockingPool>(1),
      std::make_shared<const config::ConfigSource>(config::ConfigLocation(dir.write("providers.toml", toml))));
  tools::ToolRegistry registry(std::make_shared<const tools::ToolServices>(std::move(services)));
  registry.set_desktop_client(tools::DesktopClient());
  const RegistryTools tools(registry, tools::ToolRun{});
  // Two by two pixels of four channels make 16 bytes, the size the RGBA encoder needs for these
  // dimensions.
  const std::vector<std::uint8_t> grey(2 * 2 * 4, 128);
  const Json arguments{{"image_path", dir.write("shot.png", imaging::encode_png_rgba(2, 2, grey).value()).string()}};

  velkor::testing::RecordingEmitter emitter;
  agent::VisionBannerLatch latch;
  for (int i = 0; i < 2; ++i) {
    // One refusal is queued for each pass. Two requests in all show two things: a refused key is
    // not tried again within a call, and the latch silences the banner without stopping the second
    // call from reaching the server.
    server.push(velkor::testing::WireProtocol::ChatCompletions,
                velkor::testing::MockReply::json(401, R"({"error":{"message":"invalid api key","type":"invalid_request_error"}})"));
    const ToolResult result = agent::execute_tool_only(tools, "desktop_vision", arguments, {}, &emitter, latch);
    EXPECT_FALSE(result.success);
    // The kind is read back from the tool's error text, so the phrase must survive the whole way
    // from the server's 401 through the tool's failure.
    EXPECT_EQ(llm::vision::classify_vision_error_text(result.error.value_or("")), VisionErrorKind::Auth)
        << result.error.value_or("");
  }
  EXPECT_EQ(server.request_count(), 2u);
  const auto warnings = emitter.of<agent::events::Warning>();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].code, "vision_auth_billing");
  EXPECT_EQ(warnings[0].message, *llm::vision::vision_banner_message(VisionErrorKind::Auth));
}

}  // namespace
}  // namespace velkor::runtime
