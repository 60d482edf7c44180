// The plain recognition entry other features call: text for a WAV file or a buffer, or empty text and the
// reason, never a failure.

#include <fmt/format.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velkor::speech
