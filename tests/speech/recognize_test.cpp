// The plain recognition entry other features call: text for a WAV file or a buffer, or empty text and the
// reason, never a failure.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fake_backend.hpp"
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

// A 16 kHz mono PCM16 file of `frames` silent frames: the header, then a hole the size of the data (no
// disk space taken; it reads as zeros).
std::filesystem::path silent_wav(const std::filesystem::path& path, std::uint64_t frames) {
  const auto header = encode_wav_pcm16({}, 16000);
  std::string head(header.begin(), header.end());
  const auto data = static_cast<std::uint32_t>(frames * 2);
  for (std::size_t i = 0; i < 4; ++i) {
    head[4 + i] = static_cast<char>((36 + data) >> (8 * i));
    head[40 + i] = static_cast<char>(data >> (8 * i));
  }
  {
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    EXPECT_TRUE(out.good()) << path;
  }
  std::filesystem::resize_file(path, head.size() + data);
  return path;
}

// A lecture longer than the two hours one buffer of samples may hold (as a video's sound track comes to
// the subtitle tool) is heard whole: one segment list whose times count from the start of the file, an
// utterance across the two-hour mark kept in one piece.
TEST(PlainRecognition, HearsARecordingOfMoreThanTwoHoursWhole) {
  velkor::testing::TempDir dir;
  for (const char* name : {kModelFile, kTokensFile, kVadFile}) dir.write(std::filesystem::path("m") / name, "x");
  // Seven utterances of 18 minutes (less the second of silence before each).
  constexpr std::uint64_t kSecond = 16000;
  constexpr std::uint64_t kPart = 18 * 60 * kSecond;
  auto script = std::make_shared<testing::Script>();
  for (std::uint64_t k = 0; k < 7; ++k) script->speech.push_back({k * kPart + kSecond, (k + 1) * kPart});
  RecognizerCache cache(std::make_shared<testing::FakeBackend>(script), [&] {
    SttLookup lookup;
    lookup.env_dir = (dir / "m").string();
    return lookup;
  });
  // 126 minutes and a second, as the subtitle tool extracts a sound track: 16 kHz mono.
  const auto wav = silent_wav(dir / "lecture.wav", 7 * kPart + kSecond);

  const Recognition heard = recognize_wav_file(cache, wav);
  ASSERT_EQ(heard.reason, "");
  ASSERT_EQ(heard.segments.size(), 7U);
  for (std::uint64_t k = 0; k < 7; ++k) {
    // Each utterance from its 300 ms lead-in to its end, in ms from the start of the file.
    EXPECT_EQ(heard.segments[k].start_ms, (k * kPart + kSecond - 4800) / 16) << k;
    EXPECT_EQ(heard.segments[k].end_ms, (k + 1) * kPart / 16) << k;
    EXPECT_EQ(heard.segments[k].text, std::to_string(kPart - kSecond + 4800)) << k;
  }
  EXPECT_EQ(script->recognizers_made.load(), 1);
  EXPECT_EQ(script->detectors_made.load(), 1);
}

}  // namespace
}  // namespace velkor::speech
