// The plain recognition entry other features call: text for a WAV file or a buffer, or empty text and the
// reason, never a failure.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stop_token>

#include "fake_backend.hpp"
#include "long_wav.hpp"
#include "speech/recognize.hpp"
#include "speech/wav.hpp"
#include "support/temp_env.hpp"

namespace velkor::speech {
namespace {

TEST(PlainRecognition, AnswersTextOrAReason) {
  velkor::testing::TempDir dir;
  for (const char* name : {kModelFile, kTokensFile, kVadFile}) dir.write(std::filesystem::path("m") / name, "x");
  auto script = std::make_shared<testing::Script>();
  script->speech = {{16000, 32000}, {48000, 64000}};
  script->text = [](std::size_t n) { return n == 20800 ? std::string("你好 Docker") : std::string("?"); };
  bool models = true;
  RecognizerCache cache(std::make_shared<testing::FakeBackend>(script), [&] {
    SttLookup lookup;
    lookup.env_dir = (dir / (models ? "m" : "none")).string();
    return lookup;
  });

  const std::vector<float> audio(80000, 0.0F);
  const auto bytes = encode_wav_pcm16(audio, 16000);
  const auto wav = dir.write("a.wav", std::string(bytes.begin(), bytes.end()));
  const Recognition from_file = recognize_wav_file(cache, wav);
  EXPECT_EQ(from_file.reason, "");
  EXPECT_EQ(from_file.text, "你好 docker\n你好 docker");
  ASSERT_EQ(from_file.segments.size(), 2U);
  EXPECT_EQ(from_file.segments[1].start_ms, 2700U);

  EXPECT_EQ(recognize_pcm(cache, audio).text, from_file.text);
  const std::vector<std::int16_t> pcm16(80000, 0);
  EXPECT_EQ(recognize_pcm16(cache, pcm16).text, from_file.text);
  // At another rate the buffer is resampled first: the same speech at 8 kHz.
  EXPECT_EQ(recognize_pcm(cache, std::vector<float>(40000, 0.0F), 8000).segments.size(), 2U);

  const Recognition missing = recognize_wav_file(cache, dir / "none.wav");
  EXPECT_EQ(missing.text, "");
  EXPECT_EQ(missing.reason, "read " + (dir / "none.wav").string() + " failed: No such file or directory");
  // A rate no recorder writes is refused before anything is resampled: at 1 Hz these 5 seconds would have
  // become 2.5 GB of samples.
  for (const std::uint32_t rate : {0U, 1U, 3999U, 384001U}) {
    EXPECT_EQ(recognize_pcm(cache, audio, rate).reason,
              fmt::format("invalid sample rate {} (recordings are 4000 to 384000 Hz)", rate));
  }
  models = false;
  RecognizerCache unloaded(std::make_shared<testing::FakeBackend>(script), [&] {
    SttLookup lookup;
    lookup.env_dir = (dir / "none").string();
    return lookup;
  });
  const Recognition absent = recognize_pcm(unloaded, audio);
  EXPECT_EQ(absent.text, "");
  EXPECT_EQ(absent.reason, "model_missing: model.int8.onnx not found in " + (dir / "none").string());
}

// A lecture of 126 minutes and a second, as the subtitle tool extracts a sound track (16 kHz mono), heard
// by the fake backend over a model folder of its own; the script says where the speech is.
struct Lecture {
  static constexpr std::uint64_t kSecond = 16000;
  static constexpr std::uint64_t kPart = 18 * 60 * kSecond;
  velkor::testing::TempDir dir;
  std::shared_ptr<testing::Script> script = std::make_shared<testing::Script>();
  RecognizerCache cache{std::make_shared<testing::FakeBackend>(script), [this] {
                          SttLookup lookup;
                          lookup.env_dir = (dir / "m").string();
                          return lookup;
                        }};
  std::filesystem::path wav;
  Lecture() {
    for (const char* name : {kModelFile, kTokensFile, kVadFile}) dir.write(std::filesystem::path("m") / name, "x");
    wav = testing::long_wav(dir / "lecture.wav", 7 * kPart + kSecond);
  }
};

// A lecture longer than the two hours one buffer of samples may hold (as a video's sound track comes to
// the subtitle tool) is heard whole: one segment list whose times count from the start of the file, an
// utterance across the two-hour mark kept in one piece.
TEST(PlainRecognition, HearsARecordingOfMoreThanTwoHoursWhole) {
  Lecture lecture;
  constexpr std::uint64_t kSecond = Lecture::kSecond;
  constexpr std::uint64_t kPart = Lecture::kPart;
  // Seven utterances of 18 minutes (less the second of silence before each).
  for (std::uint64_t k = 0; k < 7; ++k) lecture.script->speech.push_back({k * kPart + kSecond, (k + 1) * kPart});

  const Recognition heard = recognize_wav_file(lecture.cache, lecture.wav);
  ASSERT_EQ(heard.reason, "");
  ASSERT_EQ(heard.segments.size(), 7U);
  for (std::uint64_t k = 0; k < 7; ++k) {
    // Each utterance from its 300 ms lead-in to its end, in ms from the start of the file.
    EXPECT_EQ(heard.segments[k].start_ms, (k * kPart + kSecond - 4800) / 16) << k;
    EXPECT_EQ(heard.segments[k].end_ms, (k + 1) * kPart / 16) << k;
    EXPECT_EQ(heard.segments[k].text, std::to_string(kPart - kSecond + 4800)) << k;
  }
  EXPECT_EQ(lecture.script->recognizers_made.load(), 1);
  EXPECT_EQ(lecture.script->detectors_made.load(), 1);
}

// A recording of hours whose recognition is stopped (the subtitle tool timed out, the user stopped the run)
// ends at the stop with the cancelled reason: nothing more of the file is read or decoded, and no core
// goes on hearing what nobody waits for. The stop comes while the first utterance is decoded.
TEST(PlainRecognition, AStoppedRecognitionOfALongRecordingEndsAtTheStop) {
  Lecture lecture;
  constexpr std::uint64_t kSecond = Lecture::kSecond;
  constexpr std::uint64_t kPart = Lecture::kPart;
  testing::Script& script = *lecture.script;
  script.speech.push_back({kSecond, 2 * kSecond});
  for (std::uint64_t k = 1; k < 7; ++k) script.speech.push_back({k * kPart + kSecond, (k + 1) * kPart});
  std::stop_source stop;
  std::uint64_t fed_at_stop = 0;
  script.text = [&](std::size_t) {
    fed_at_stop = script.accepted.load();
    stop.request_stop();
    return std::string("你好");
  };

  const Recognition heard = recognize_wav_file(lecture.cache, lecture.wav, stop.get_token());
  EXPECT_EQ(heard.reason, "语音识别已中止：任务被取消或超时");
  EXPECT_TRUE(heard.segments.empty());
  EXPECT_EQ(script.decodes().size(), 1U);
  ASSERT_GT(fed_at_stop, 0U);
  EXPECT_EQ(script.accepted.load(), fed_at_stop) << "samples fed after the stop";

  // Stopped before it starts: nothing is read at all.
  script.accepted = 0;
  const Recognition unstarted = recognize_wav_file(lecture.cache, lecture.wav, stop.get_token());
  EXPECT_EQ(unstarted.reason, heard.reason);
  EXPECT_EQ(script.accepted.load(), 0U);
}

}  // namespace
}  // namespace velkor::speech
