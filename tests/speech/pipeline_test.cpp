// The streaming pipeline's window and index arithmetic against a scripted detector and recognizer (which
// answers the number of samples it decoded), with a fake clock pacing the partials.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_backend.hpp"
#include "speech/pipeline.hpp"
#include "support/fake_clock.hpp"

namespace velkor::speech {
namespace {

using speech::testing::Script;
using speech::testing::SpeechRange;

struct Recorded : Sink {
  std::vector<std::string> partials;
  std::vector<FinalSegment> finals;
  void on_partial(std::string_view t) override { partials.emplace_back(t); }
  void on_final(FinalSegment s) override { finals.push_back(std::move(s)); }
};

struct Rig {
  explicit Rig(std::vector<SpeechRange> speech) : script(std::make_shared<Script>()) {
    script->speech = std::move(speech);
    testing::FakeBackend backend(script);
    pipeline = std::make_unique<Pipeline>(*backend.create_detector({}), std::shared_ptr<const Recognizer>(*backend.create_recognizer({}, true)),
                                          clock, [](std::string_view t) { return std::string(t); });
  }
  // Feeds `samples` in chunks of `chunk`, advancing the clock by `tick` before each.
  void feed(std::uint64_t samples, std::size_t chunk = 320, std::chrono::milliseconds tick = std::chrono::milliseconds(0)) {
    const std::vector<float> zeros(chunk, 0.0F);
    for (std::uint64_t done = 0; done < samples; done += chunk) {
      clock.advance(tick);
      pipeline->feed(std::span<const float>(zeros).first(std::min<std::uint64_t>(chunk, samples - done)), sink);
      max_buffered = std::max(max_buffered, pipeline->buffered());
      ASSERT_EQ(pipeline->buffered(), pipeline->total() - pipeline->buf_start());
    }
  }
  velkor::testing::FakeClock clock;
  std::shared_ptr<Script> script;
  std::unique_ptr<Pipeline> pipeline;
  Recorded sink;
  std::size_t max_buffered = 0;
};

TEST(Pipeline, AnEmptyChunkChangesNothing) {
  Rig rig({{0, 100000}});
  rig.pipeline->feed({}, rig.sink);
  EXPECT_EQ(rig.pipeline->total(), 0U);
  EXPECT_FALSE(rig.pipeline->in_speech());
  rig.feed(320);
  EXPECT_TRUE(rig.pipeline->in_speech());
  EXPECT_EQ(rig.pipeline->speech_start(), 0U);  // speech in the first 320 samples
}

TEST(Pipeline, FinalsStartWithTheLeadInAndEndAtTheSegment) {
  struct Case {
    const char* name;
    std::vector<SpeechRange> speech;
    std::uint64_t fed;
    std::vector<FinalSegment> finals;
  } cases[] = {
      // All of it still in the window: 300 ms before the start, to the segment's end.
      {"in window", {{16000, 48000}}, 64000, {{"36800", 700, 3000}}},
      {"at the very start", {{1000, 17000}}, 20000, {{"17000", 0, 1062}}},
      {"two segments", {{16000, 32000}, {48000, 64000}}, 80000, {{"20800", 700, 2000}, {"20800", 2700, 4000}}},
      // The detector's start lies before what the window still holds: the final starts at the window.
      {"lead-in trimmed", {{640000, 656000, 100000}}, 660000, {{"480320", 10980, 41000}}},
  };
  for (const Case& c : cases) {
    Rig rig(c.speech);
    rig.feed(c.fed);
    EXPECT_EQ(rig.sink.finals, c.finals) << c.name;
  }
}

TEST(Pipeline, PartialsWaitForSpeechAndForTime) {
  Rig rig({{79700, 300000}});
  rig.feed(80000);
  EXPECT_TRUE(rig.pipeline->in_speech());
  EXPECT_EQ(rig.pipeline->speech_start(), 79488U);
  // 0.8 s of speech not yet there, however much time passes.
  rig.clock.advance(std::chrono::seconds(5));
  rig.feed(92288 - 80000 - 320);
  EXPECT_TRUE(rig.sink.partials.empty());
  // 0.8 s of speech now, and 800 ms of time: the partial covers the utterance from its lead-in.
  rig.feed(320);
  ASSERT_EQ(rig.sink.partials, std::vector<std::string>{std::to_string(92288 - (79488 - 4800))});
  // The next one waits for 800 ms more.
  rig.clock.advance(std::chrono::milliseconds(799));
  rig.feed(3200);
  EXPECT_EQ(rig.sink.partials.size(), 1U);
  rig.clock.advance(std::chrono::milliseconds(1));
  rig.feed(320);
  ASSERT_EQ(rig.sink.partials.size(), 2U);
  EXPECT_EQ(rig.sink.partials[1], std::to_string(92288 + 3200 + 320 - (79488 - 4800)));
}

TEST(Pipeline, SilenceKeepsThirtySeconds) {
  Rig rig({});
  rig.feed(16000 * 40, 1600);
  EXPECT_EQ(rig.max_buffered, kWindowSamples);
  EXPECT_EQ(rig.pipeline->buf_start(), 16000U * 10);
}

TEST(Pipeline, LongSpeechKeepsTheWholeUtterance) {
  // 40 s of speech in detector segments of 6 s, as the detector cuts long speech.
  std::vector<SpeechRange> speech;
  for (std::uint64_t at = 32000; at < 32000 + 640000; at += 96000) speech.push_back({at, std::min<std::uint64_t>(at + 96000, 672000)});
  Rig rig(speech);
  rig.feed(32000 + 640000 - 320, 320, std::chrono::milliseconds(20));
  EXPECT_EQ(rig.sink.finals.size(), 6U);
  rig.clock.advance(kPartialInterval);
  rig.feed(320);
  EXPECT_EQ(rig.pipeline->speech_start(), 32320U - 512U);  // detected in the chunk ending at 32320
  const std::uint64_t from = rig.pipeline->speech_start() - 4800;
  EXPECT_EQ(rig.pipeline->buf_start(), from);
  EXPECT_GT(rig.pipeline->buffered(), kWindowSamples);
  ASSERT_EQ(rig.sink.finals.size(), 7U);
  // The latest partial still decodes from the utterance's lead-in.
  ASSERT_FALSE(rig.sink.partials.empty());
  EXPECT_EQ(rig.sink.partials.back(), std::to_string(rig.pipeline->total() - from));
}

TEST(Pipeline, FinishFlushesAndBlankTextsAreDropped) {
  struct Case {
    const char* text;
    std::size_t finals;
  } cases[] = {{" ok ", 1}, {"  ", 0}, {"", 0}};
  for (const Case& c : cases) {
    Rig rig({{3200, 200000}});
    rig.script->text = [&c](std::size_t) { return std::string(c.text); };
    rig.feed(32000);
    EXPECT_TRUE(rig.sink.finals.empty());
    rig.pipeline->finish(rig.sink);
    EXPECT_FALSE(rig.pipeline->in_speech());
    ASSERT_EQ(rig.sink.finals.size(), c.finals) << c.text;
    if (c.finals == 1) {
      EXPECT_EQ(rig.sink.finals[0], (FinalSegment{" ok ", 0, 2000}));
    }
  }
}

}  // namespace
}  // namespace velkor::speech
