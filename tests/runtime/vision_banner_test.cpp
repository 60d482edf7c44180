// The run loop's view of a failed vision call: the tool registry's services sort the failure text by
// the phrase it carries and give the banner of an authentication or billing failure, shown once.

#include <gtest/gtest.h>

#include "../agent/recording_emitter.hpp"
#include "llm/vision_ocr.hpp"
#include "runtime/registry_tools.hpp"

namespace velkor::runtime {
namespace {

using llm::vision::VisionErrorKind;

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
  EXPECT_EQ(services.classify_vision_error_text("Tool error: 视觉模型超时（120秒）"), 4u);
  EXPECT_TRUE(services.vision_banner_message(0));
  EXPECT_TRUE(services.vision_banner_message(1));
  for (const std::uint32_t none : {2u, 3u, 4u, 5u, 99u}) EXPECT_FALSE(services.vision_banner_message(none)) << none;

  velkor::testing::RecordingEmitter emitter;
  agent::VisionBannerLatch latch;
  const ToolResult failed = ToolResult::failure("Tool error: " + text_of(VisionErrorKind::Auth, 401));
  agent::maybe_emit_vision_banner(&emitter, failed, services, latch);
  agent::maybe_emit_vision_banner(&emitter, failed, services, latch);
  const auto shown = emitter.json();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0].dump().find("vision_auth_billing"), std::string::npos) << shown[0].dump();
  EXPECT_NE(shown[0].dump().find(*llm::vision::vision_banner_message(VisionErrorKind::Auth)), std::string::npos);
}

}  // namespace
}  // namespace velkor::runtime
