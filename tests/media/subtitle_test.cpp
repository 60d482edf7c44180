/*
 * Checks how subtitle text turns into timed cues, going from single stamps, through whole SubRip
 * and WebVTT texts, to the JSON form of one cue. The table tests compare complete results, so a
 * cue too many or out of order fails as surely as a wrong time. A last check on parsing sends one
 * file through ffmpeg and back, and expects equal cues at each stage.
 */
#include "media/subtitle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

TEST(SubtitleTest, TimeStamps) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // Digits after the dot or comma count as whole milliseconds, not as a decimal fraction, so
  // "00:00:01.5" is 1000 + 5 = 1005. Fields may carry signs: "+1:-1" is 60 - 1 = 59 seconds. At
  // least one colon is required, and an hour count whose milliseconds would not fit 64 bits gives
  // no value instead of wrapping.
  const Case cases[] = {
      {"00:00:01,500", 1500},  {"00:00:01.5", 1005},   {"1:2:3", 3723000},    {"00:05.250", 5250},
      {" 01:02:03.004 ", 3723004}, {"12.5", std::nullopt}, {"00:01.", std::nullopt}, {"a:b:c", std::nullopt},
      {"1:2:3:4", std::nullopt}, {"+1:-1", 59000},      {"99999999999999:00:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ts(c.text), c.ms) << c.text;
}

// Each case: a file's text and the cues it must give.
TEST(SubtitleTest, FilesBecomeCleanSortedCues) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Cue> cues;
  };
  // The two repeat rows sit on either side of the one second in their names: a gap of 2800 - 2000
  // = 800 ms joins the cues into 1000 to 4000, while 3200 - 2000 = 1200 ms leaves both. An end
  // before its start is raised to the start, giving a cue of zero length.
  const std::vector<Case> cases = {
      {"subrip block", "12\n00:01:02,003 --> 00:01:04,000\n<i>Hello</i>\nworld\n", {{62003, 64000, "Hello world"}}},
      {"webvtt header, note, style and cue settings",
       "WEBVTT\n\nNOTE a comment\n\nSTYLE\n::cue { color: red }\n\n00:05.250 --> 00:07.000 position:10%\nHi\n",
       {{5250, 7000, "Hi"}}},
      {"end before start", "00:00:05,000 --> 00:00:01,000\nx\n", {{5000, 5000, "x"}}},
      {"windows and old mac line ends", "1\r\n00:00:01,000 --> 00:00:02,000\r\na\r\n\r\n2\r00:00:03,000 --> 00:00:04,000\rb\r",
       {{1000, 2000, "a"}, {3000, 4000, "b"}}},
      {"override code", "00:00:01,000 --> 00:00:02,000\n{\\an8}Top line\n", {{1000, 2000, "Top line"}}},
      {"plain braces kept", "00:00:01,000 --> 00:00:02,000\na {b} c\n", {{1000, 2000, "a {b} c"}}},
      {"unclosed tag drops the rest", "00:00:01,000 --> 00:00:02,000\n1 < 2\n", {{1000, 2000, "1"}}},
      {"repeat within a second merges", "00:00:01,000 --> 00:00:02,000\nsame\n\n00:00:02,800 --> 00:00:04,000\nsame\n",
       {{1000, 4000, "same"}}},
      {"repeat after 1.2 s stays apart", "00:00:01,000 --> 00:00:02,000\nsame\n\n00:00:03,200 --> 00:00:04,000\nsame\n",
       {{1000, 2000, "same"}, {3200, 4000, "same"}}},
      {"second timing line is text", "00:00:01,000 --> 00:00:02,000\n00:00:03,000 --> 00:00:04,000\n",
       {{1000, 2000, "00:00:03,000 --> 00:00:04,000"}}},
      {"sorted by start, file order kept among equals",
       "00:00:09,000 --> 00:00:10,000\nlate\n\n00:00:01,000 --> 00:00:02,000\nfirst\n\n00:00:01,000 --> 00:00:03,000\nsecond\n",
       {{1000, 2000, "first"}, {1000, 3000, "second"}, {9000, 10000, "late"}}},
      {"bad stamps, markup-only text and no timing give nothing",
       "00:00:01 --> \nx\n\n00:00:01,000 --> 00:00:02,000\n<b></b>\n\njust text\n", {}},
      {"white space collapsed, references kept", "00:00:01,000 --> 00:00:02,000\n  a \t b  \n\n", {{1000, 2000, "a b"}}},
      {"header glued to the first cue takes it along", "WEBVTT\n00:00:01.000 --> 00:00:02.000\nlost\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_subtitles(c.text), c.cues) << c.name;
}

// The same cues survive ffmpeg's conversion between SubRip and WebVTT in both directions.
TEST(SubtitleTest, FilesConvertedByFfmpegReadTheSame) {
  velkor::testing::TempDir dir;
  const auto srt = dir.write("in.srt",
                             "1\n00:00:01,250 --> 00:00:02,500\n<b>Bold</b> start\n\n2\n00:01:02,003 --> 00:01:04,000\n"
                             "第二行\n字幕\n\n3\n01:00:00,000 --> 01:00:01,000\nlast and final\n");
  const std::vector<Cue> expect = {{1250, 2500, "Bold start"}, {62003, 64000, "第二行 字幕"}, {3600000, 3601000, "last and final"}};
  // Stops here if the source file itself is misread, since the two conversions below would then
  // prove nothing.
  ASSERT_EQ(parse_subtitles(velkor::testing::read_all(srt)), expect);
  velkor::testing::make_media({"-i", srt.string()}, dir / "out.vtt");
  EXPECT_EQ(parse_subtitles(velkor::testing::read_all(dir / "out.vtt")), expect) << velkor::testing::read_all(dir / "out.vtt");
  velkor::testing::make_media({"-i", (dir / "out.vtt").string()}, dir / "back.srt");
  EXPECT_EQ(parse_subtitles(velkor::testing::read_all(dir / "back.srt")), expect) << velkor::testing::read_all(dir / "back.srt");
}

// Compares dumped text because key order is part of the result; sorted keys would put end_ms
// first.
TEST(SubtitleTest, CueJsonKeepsItsKeyOrder) {
  EXPECT_EQ(cue_json({1, 2, "t"}).dump(), R"({"start_ms":1,"end_ms":2,"text":"t"})");
}

}  // namespace
}  // namespace velkor::media
