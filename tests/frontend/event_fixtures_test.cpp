// The recorded event streams the page's tests replay are what the native side emits (record_events_test
// keeps them so); each of their frames matches the event declarations the page's types come from.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "agent/events.hpp"
#include "core/event_surface.hpp"
#include "workflow/events.hpp"

namespace velkor {
namespace {

// The frames of the recorded streams in `folder` (one JSON array per file) checked against `channel`.
std::size_t check_recorded(std::string_view folder, std::string_view channel_name) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  const std::filesystem::path root = source ? source : VELKOR_SOURCE_DIR_FALLBACK;
  const auto dir = root / "frontend" / "tests" / "fixtures" / folder;
  const auto* channel = find_event_channel(channel_name);
  EXPECT_NE(channel, nullptr) << channel_name;
  if (channel == nullptr) return 0;
  const EventFamily families[] = {agent::agent_event_family(), workflow::workflow_event_family()};
  std::size_t frames = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".json") continue;
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    const Json stream = Json::parse(text.str());
    EXPECT_TRUE(stream.is_array()) << file.path();
    if (!stream.is_array()) continue;
    for (const auto& frame : stream) {
      ++frames;
      const auto lines = check_fields(frame, channel->payload, families);
      EXPECT_TRUE(lines.empty()) << file.path().filename() << " " << frame.dump() << ": "
                                 << fmt::format("{}", fmt::join(lines, "; "));
    }
  }
  return frames;
}

TEST(EventFixtures, EveryRecordedFrameMatchesTheDeclarations) {
  EXPECT_GT(check_recorded("events", "velkor-event"), 10u);
}

// The workflow runs the steps panel and the canvas tests replay are payloads the declarations allow, kind
// by kind.
TEST(EventFixtures, EveryRecordedWorkflowEventMatchesItsKind) {
  EXPECT_GT(check_recorded("workflow-events", "workflow-event"), 10u);
}

}  // namespace
}  // namespace velkor
