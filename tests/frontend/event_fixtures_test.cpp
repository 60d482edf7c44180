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

namespace velkor {
namespace {

TEST(EventFixtures, EveryRecordedFrameMatchesTheDeclarations) {
  const char* source = std::getenv("VELKOR_SOURCE_DIR");
  const std::filesystem::path root = source ? source : VELKOR_SOURCE_DIR_FALLBACK;
  const auto dir = root / "frontend" / "tests" / "fixtures" / "events";
  const auto* channel = find_event_channel("velkor-event");
  ASSERT_NE(channel, nullptr);
  const EventFamily families[] = {agent::agent_event_family()};
  std::size_t frames = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    if (file.path().extension() != ".json") continue;
    std::ifstream in(file.path());
    std::stringstream text;
    text << in.rdbuf();
    const Json stream = Json::parse(text.str());
    ASSERT_TRUE(stream.is_array()) << file.path();
    for (const auto& frame : stream) {
      ++frames;
      const auto lines = check_fields(frame, channel->payload, families);
      EXPECT_TRUE(lines.empty()) << file.path().filename() << " " << frame.dump() << ": "
                                 << fmt::format("{}", fmt::join(lines, "; "));
    }
  }
  EXPECT_GT(frames, 10u);
}

}  // namespace
}  // namespace velkor
