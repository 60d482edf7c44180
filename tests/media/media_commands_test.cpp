/*
 * Runs one subtitle pipeline through its two entrances, the registry command and the service
 * bridge, and holds them to the same answer. Both take the same SubtitleServices, so the progress
 * callback set on it hears either of them, and counting its events shows that each entrance sends
 * the same number. A second test leaves the recognizer unset and checks the error a sound-only
 * file then gives.
 */
#include "media/media_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/event_surface.hpp"
#include "core/service_bridges.hpp"
#include "media_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;

// The command answers the result object; the bridge answers the same result as compact JSON text, and
// both send the same progress events.
TEST(MediaCommandsTest, SubtitleCommandAndBridgeShareThePipeline) {
  velkor::testing::TempHome home;
  const auto srt = home.dir().write("s.srt", "1\n00:00:01,000 --> 00:00:02,000\nhello\n");
  // The clip carries no title tag, so the expected title is the file's stem, "clip". Its length of
  // 2 s becomes duration_ms 2000.
  velkor::testing::make_media({"-f", "lavfi", "-t", "2", "-i", "testsrc=size=64x48:rate=5", "-i", srt.string(), "-map", "0",
                               "-map", "1", "-c:v", "libx264", "-c:s", "mov_text"},
                              "clip.mp4");
  std::vector<Json> events;
  auto services = std::make_shared<SubtitleServices>();
  services->progress = [&](const Json& payload) { events.push_back(payload); };
  CommandRegistry registry;
  register_media_commands(registry, services);
  auto answer = registry.invoke("video_extract_subtitles", Json{{"input", "clip.mp4"}});
  ASSERT_TRUE(answer) << answer.error();
  const std::string expected =
      R"({"source":"embedded","title":"clip","duration_ms":2000,"cues":[{"start_ms":1000,"end_ms":2000,"text":"hello"}],"truncated":false})";
  EXPECT_EQ(answer->dump(), expected);
  const auto* channel = find_event_channel("video:progress");
  ASSERT_NE(channel, nullptr);
  for (const auto& e : events) EXPECT_TRUE(check_fields(e, channel->payload).empty()) << e.dump();
  // Counted here, before the bridge runs, and compared right after its first good call: a failed
  // run reports an error event too, so the comparison must stay ahead of the failing calls below.
  const std::size_t from_command = events.size();

  ServiceBridges bridges;
  EXPECT_TRUE(install_video_bridge(bridges, services));
  EXPECT_FALSE(install_video_bridge(bridges, services)) << "the first installation stays";
  EXPECT_EQ(bridges.extract_video_subtitles("clip.mp4"), expected);
  EXPECT_EQ(events.size(), 2 * from_command);
  EXPECT_EQ(bridges.extract_video_subtitles("nope.mp4").error(),
            "无法识别的输入：「nope.mp4」既不是存在的本地文件，也不是 http(s) 视频链接");

  // A stopped call ends before any program is started.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(bridges.extract_video_subtitles("clip.mp4", stop.get_token()).error(), "字幕获取已取消");
}

TEST(MediaCommandsTest, SoundWithoutARecognizerSaysSo) {
  velkor::testing::TempHome home;
  velkor::testing::make_media({"-f", "lavfi", "-t", "1", "-i", "sine=frequency=300"}, "talk.wav");
  // No recognizer is set. The file exists and holds sound but no subtitles, so speech is the one
  // way left and the missing recognizer is what ends the run.
  SubtitleServices services;
  auto r = extract_subtitles(services, "talk.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kRecognizerMissing);
}

}  // namespace
}  // namespace velkor::media
