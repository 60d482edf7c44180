// Microphone capture over ALSA, with an ALSA `file` PCM standing in for the sound card: it plays a
// recording into the capture stream.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cstring>

#include "fake_backend.hpp"
#include "speech/mic.hpp"
#include "speech/session.hpp"
#include "support/wait_until.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::speech {
namespace {

// Builds the ALSA configuration text for a PCM named velkor_test. Captured samples come from
// infile, the null slave stands where the hardware would be, and anything played goes to
// /dev/null. The raw format means infile has no header: its bytes must already be in the sample
// type, rate and channel count that the capture opens with.
std::string file_pcm(const std::filesystem::path& infile) {
  return "pcm.velkor_test {\n  type file\n  slave.pcm { type null }\n  file \"/dev/null\"\n  infile \"" + infile.string() +
         "\"\n  format \"raw\"\n}\n";
}

TEST(Microphone, CapturesWhatTheDevicePlays) {
  velkor::testing::TempDir dir;
  // Spoken words as the device's raw samples: 32-bit float, mono, 48 kHz.
  auto spoken = run_capture("espeak-ng", {"-w", (dir / "s.wav").string(), "hello microphone"}, std::chrono::seconds(60));
  ASSERT_TRUE(spoken && spoken->status.success());
  auto raw = run_capture("sox", {(dir / "s.wav").string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000",
                                 "-c", "1", (dir / "s.raw").string()},
                         std::chrono::seconds(60));
  ASSERT_TRUE(raw && raw->status.success());
  const std::string bytes = velkor::testing::read_file(dir / "s.raw");
  // Four bytes make one float. The bytes are copied rather than cast, because a string's buffer is
  // not an array of floats.
  std::vector<float> expected(bytes.size() / 4);
  std::memcpy(expected.data(), bytes.data(), expected.size() * 4);
  // More than 0.1 s at 48 kHz. With an empty recording the loop below would end at once and the
  // comparison would pass without testing anything.
  ASSERT_GT(expected.size(), 4800U);

  const AudioInput input = alsa_input("velkor_test", file_pcm(dir / "s.raw"));
  ASSERT_TRUE(input.has_device());
  auto chunks = std::make_shared<AudioChunks>();
  auto capture = input.start(chunks);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_EQ((*capture)->sample_rate(), 48000U);
  std::vector<float> got;
  // Bounds the whole wait, so a capture that stops delivering fails the size check below instead
  // of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto chunk = chunks->recv_for(std::chrono::milliseconds(500));
    // A 500 ms wait without a chunk is not yet a failure; the loop condition looks at the deadline
    // again.
    if (!chunk) continue;
    ASSERT_FALSE(chunk->empty());
    got.insert(got.end(), chunk->begin(), chunk->end());
  }
  capture->reset();
  ASSERT_GE(got.size(), expected.size());
  // The last chunk may run past the end of the recording, so only the recorded length is compared.
  // Equality is exact: a lost, repeated or rescaled sample fails.
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

// A whole local session over the ALSA device: 48 kHz float capture, resampled to 16 kHz, through the
// pipeline (a scripted detector marks 0.5 s to 1 s as speech) to the events.
TEST(Microphone, FeedsADictationSession) {
  velkor::testing::TempDir dir;
  auto spoken = run_capture("espeak-ng", {"-w", (dir / "s.wav").string(), "hello microphone, this is a test"},
                            std::chrono::seconds(60));
  ASSERT_TRUE(spoken && spoken->status.success());
  // The pad effect adds one second of silence at the end, so the stream goes on after the words.
  auto raw = run_capture("sox", {(dir / "s.wav").string(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000",
                                 "-c", "1", (dir / "s.raw").string(), "pad", "0", "1"},
                         std::chrono::seconds(60));
  ASSERT_TRUE(raw && raw->status.success());
  for (const char* name : {kModelFile, kTokensFile, kVadFile}) dir.write(std::filesystem::path("m") / name, "x");

  auto script = std::make_shared<testing::Script>();
  // Counted in samples after resampling to 16 kHz, not in the device's 48 kHz frames: 8000 is 0.5
  // s and 16000 is 1 s.
  script->speech = {{8000, 16000}};
  auto cache = std::make_shared<RecognizerCache>(std::make_shared<testing::FakeBackend>(script), [&dir] {
    SttLookup lookup;
    lookup.env_dir = (dir / "m").string();
    return lookup;
  });
  // The mutex and the events are declared before the sessions, so they outlive them: emit holds
  // references to both and may run on another thread.
  std::mutex mutex;
  std::vector<std::string> events;
  SpeechDeps deps;
  deps.emit = [&](std::string_view name, const Json& payload) {
    std::lock_guard lock(mutex);
    events.push_back(std::string(name) + " " + payload.dump());
  };
  deps.audio = alsa_input("velkor_test", file_pcm(dir / "s.raw"));
  SpeechSessions sessions(SpeechState(cache), std::move(deps));
  ASSERT_TRUE(sessions.start());
  // Takes the mutex itself, so it must not be called while the test holds the lock.
  const auto seen = [&](std::string_view prefix) {
    std::lock_guard lock(mutex);
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  // The final has to arrive before the stop, so that it comes from the running stream and not from
  // the flush at the end.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return seen("stt:final"); }));
  ASSERT_TRUE(sessions.stop());
  ASSERT_TRUE(velkor::testing::wait_until([&] { return seen("stt:done"); }));
  std::lock_guard lock(mutex);
  // The final starts 4800 samples (300 ms) before the speech: (8000 - 4800) / 16 = 200 ms, up to
  // 16000 / 16 = 1000 ms. Its text is the number of samples decoded, 16000 - 3200 = 12800. Half a
  // second of speech is too short for a partial with text, so the one partial is the empty one
  // after the final.
  EXPECT_EQ(events, (std::vector<std::string>{"stt:ready null", R"(stt:final {"text":"12800","start_ms":200,"end_ms":1000})",
                                               R"(stt:partial {"text":""})", R"(stt:done {"reason":"stop"})"}));
}

// The system's configuration (here a file of the test's own in its place) is parsed for each open through
// it and not kept afterwards: neither by a probe for the device, found or not, nor by a capture once stopped.
TEST(Microphone, SystemConfigurationIsNotKeptAfterUse) {
  velkor::testing::TempDir dir;
  dir.write("asound.conf", "pcm.velkor_system_test { type null }\n");
  velkor::testing::ScopedEnv env;
  env.set("ALSA_CONFIG_PATH", (dir / "asound.conf").string());
  // No configuration text is passed here, which is what sends the lookup through ALSA_CONFIG_PATH.
  const AudioInput input = alsa_input("velkor_system_test");
  const AudioInput absent = alsa_input("velkor_absent_device");
  // Each use is a void function, as the ASSERT macros require; a failed one leaves only its own
  // lambda.
  const std::vector<std::pair<const char*, std::function<void()>>> uses = {
      {"probe", [&] { EXPECT_TRUE(input.has_device()); }},
      {"probe of a device it lacks", [&] { EXPECT_FALSE(absent.has_device()); }},
      {"capture", [&] {
         auto capture = input.start(std::make_shared<AudioChunks>());
         ASSERT_TRUE(capture) << capture.error();
         capture->reset();
       }},
      {"capture of a device it lacks", [&] { EXPECT_FALSE(absent.start(std::make_shared<AudioChunks>())); }},
  };
  for (const auto& [name, use] : uses) {
    SCOPED_TRACE(name);
    use();
    // alsa-lib's global configuration tree, null while none is loaded. It is checked after each
    // use, so the trace names the one that left it behind.
    EXPECT_EQ(snd_config, nullptr);
  }
}

TEST(Microphone, NoDeviceIsNoMicrophone) {
  // The text defines only some other PCM, so the name asked for cannot be resolved.
  const AudioInput input = alsa_input("velkor_absent_device", std::string("pcm.other { type null }\n"));
  EXPECT_FALSE(input.has_device());
  auto capture = input.start(std::make_shared<AudioChunks>());
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error(), "no_microphone: no default input device");
}

}  // namespace
}  // namespace velkor::speech
