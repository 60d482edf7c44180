// Dictation sessions end to end on their own thread, over the scripted backend and an injected audio
// source: the phases, the commands' answers and the order of the events for stop, cancel, time-out,
// failures and the cloud route; file recognition over real WAV files.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "core/event_surface.hpp"
#include "fake_backend.hpp"
#include "speech/session.hpp"
#include "speech/wav.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::speech {
namespace {

using speech::testing::FakeBackend;
using speech::testing::Script;
using speech::testing::SpeechRange;
using velkor::testing::wait_until;

// Gives the session a sample rate and nothing else. The audio doesn't pass through this object:
// the tests push it into the AudioChunks queue that deps.audio.start is handed.
class FakeCapture final : public AudioCapture {
 public:
  explicit FakeCapture(std::uint32_t rate) : rate_(rate) {}
  std::uint32_t sample_rate() const override { return rate_; }

 private:
  std::uint32_t rate_;
};

// What the sessions emitted, in order. The session thread appends while the test thread polls, so
// both go through the mutex.
struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
  // The slot's phase when "stt:done" went out.
  std::optional<SessionPhase> phase_at_done;

  // Each event as its name, a space and its payload as JSON text, so one vector comparison checks
  // order, names and contents together. An event without data reads "stt:ready null".
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [name, payload] : seen) out.push_back(name + " " + payload.dump());
    return out;
  }
  bool has(const std::string& name) {
    std::lock_guard lock(mutex);
    return std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.first == name; });
  }
};

class Sessions : public ::testing::Test {
 public:
  Sessions() {
    models = dir.path() / "models";
    std::filesystem::create_directories(models);
    // The local route looks for these three files before it starts, so a test makes a model
    // missing by removing one of them.
    for (const char* name : {kModelFile, kTokensFile, kVadFile}) dir.write(std::filesystem::path("models") / name, "x");
  }

  // Without a config the sessions recognise locally, with one they take the cloud route. Each call
  // builds a new cache and replaces state, so nothing from one case's recognizer reaches the next,
  // while the shared script still steers the new backend.
  std::unique_ptr<SpeechSessions> make(std::optional<cloud::CloudSttConfig> cloud = std::nullopt) {
    auto cache = std::make_shared<RecognizerCache>(std::make_shared<FakeBackend>(script), [this] {
      SttLookup lookup;
      lookup.env_dir = models.string();
      return lookup;
    });
    // state has to be replaced before the sessions are built from it, since phase() and the emit
    // handler look at the slot through this member.
    state = SpeechState(cache);
    SpeechDeps deps;
    deps.emit = [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(events.mutex);
      // Stored before the event is added to seen, under the same lock: once has("stt:done") is
      // true, this value belongs to that event. The slot's lock is taken here with events.mutex
      // held, so no test may read the events while it holds the slot.
      if (name == "stt:done") events.phase_at_done = state.session->lock()->phase;
      // Every payload is what the pages are told to expect.
      const auto* declared = find_event_channel(name);
      EXPECT_NE(declared, nullptr) << name;
      // EXPECT_NE reports an undeclared channel but carries on, so the null has to be kept away
      // from the dereference below.
      if (declared != nullptr) {
        EXPECT_EQ(check_fields(payload, declared->payload), std::vector<std::string>{}) << name;
      }
      events.seen.emplace_back(std::string(name), payload);
    };
    deps.cloud = [cloud] { return cloud; };
    // Keeps the WAV it was given and answers with the case's transcript. An empty uploaded
    // therefore means that nothing was sent.
    deps.transcribe = [this](const cloud::CloudSttConfig&, std::vector<std::uint8_t> wav) {
      uploaded = std::move(wav);
      return transcript;
    };
    deps.audio.has_device = [this] { return microphone; };
    deps.audio.start = [this](std::shared_ptr<AudioChunks> chunks) -> std::expected<std::unique_ptr<AudioCapture>, std::string> {
      if (!mic_error.empty()) return std::unexpected(mic_error);
      {
        // speak() picks up the queue on the test thread while this runs on the session thread. The
        // lock is released before on_capture, so the hook is free to use members that take it.
        std::lock_guard lock(chunks_mutex);
        this->chunks = chunks;
      }
      if (on_capture) on_capture(*chunks);
      // 48 kHz is three times the pipeline's 16 kHz: 4800 samples spoken turn into 1600
      // recognised, or 100 ms.
      return std::make_unique<FakeCapture>(48000);
    };
    deps.clock = &clock;
    // Left unset when the test gives none, so that SpeechDeps keeps its own way to start a thread.
    if (spawn) deps.spawn = spawn;
    return std::make_unique<SpeechSessions>(state, std::move(deps));
  }

  // 48 kHz audio into the running capture, in 10 ms chunks.
  void speak(std::size_t samples) {
    // The pointer is copied under the lock and the sending is done without it. Call this only
    // after "stt:ready", when the capture has been given its queue; before that there is nothing
    // to send to.
    std::shared_ptr<AudioChunks> to;
    {
      std::lock_guard lock(chunks_mutex);
      to = chunks;
    }
    ASSERT_TRUE(to);
    // Sends whole chunks, so a count that is not a multiple of 480 is rounded up: 500 would send
    // 960 samples.
    for (std::size_t done = 0; done < samples; done += 480) ASSERT_TRUE(to->send(std::vector<float>(480, 0.1F)));
  }
  // "stt:done" is the last event of a session, so after this the list of events can be compared as
  // a whole.
  bool finished() { return wait_until([&] { return events.has("stt:done"); }); }
  std::string phase() { return std::string(phase_name(state.session->lock()->phase)); }

  velkor::testing::TempDir dir;
  std::filesystem::path models;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  velkor::testing::FakeClock clock;
  // Only a placeholder until make() replaces it. It uses script, which must stay declared above it
  // to be initialised first.
  SpeechState state{std::make_shared<RecognizerCache>(std::make_shared<FakeBackend>(script))};
  Events events;
  bool microphone = true;
  std::string mic_error;
  std::mutex chunks_mutex;
  std::shared_ptr<AudioChunks> chunks;
  std::expected<std::string, std::string> transcript = std::string(" hello ");
  std::vector<std::uint8_t> uploaded;
  std::function<std::thread(std::function<void()>)> spawn;
  // Runs on the session thread as the capture starts, before the session reads its first chunk.
  std::function<void(AudioChunks&)> on_capture;
};

// A stop with nothing said still answers with a final, empty and spanning 0 to 0 ms, so a page
// waiting for one gets it.
TEST_F(Sessions, StopBeforeSpeechSendsTheEmptyFinal) {
  auto sessions = make();
  ASSERT_TRUE(sessions->start());
  // The slot is taken before the first start() returns, so a second start is refused at once,
  // whether or not the microphone is open yet.
  EXPECT_EQ(sessions->start().error(), "stt_busy: session is recording");
  ASSERT_TRUE(wait_until([&] { return events.has("stt:ready"); }));
  ASSERT_TRUE(sessions->stop());
  ASSERT_TRUE(finished());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"stt:ready null", R"(stt:final {"text":"","start_ms":0,"end_ms":0})",
                                                       R"(stt:partial {"text":""})", R"(stt:done {"reason":"stop"})"}));
  // The slot is free before "stt:done" goes out, so a page that starts again on that event isn't
  // told the session is busy. Afterwards stop() is an error, while cancel() with nothing to cancel
  // succeeds.
  EXPECT_EQ(events.phase_at_done, SessionPhase::Idle);
  EXPECT_EQ(sessions->stop().error(), "stt_idle: no active session");
  EXPECT_TRUE(sessions->cancel());
  EXPECT_EQ(phase(), "idle");
}

// The script's range is in 16 kHz samples: speech from 1 s to 3 s. The final starts 300 ms early,
// at 700 ms, so the recognizer gets 32000 + 4800 = 36800 samples and answers with that number.
TEST_F(Sessions, SpeechGivesFinalsAndEndsWithTheEmptyPartial) {
  script->speech = {SpeechRange{16000, 48000}};
  auto sessions = make();
  ASSERT_TRUE(sessions->start());
  ASSERT_TRUE(wait_until([&] { return events.has("stt:ready"); }));
  // 192000 samples at 48 kHz are 4 s, one second past the end of the speech. That lets the
  // utterance close by itself, so its final arrives before the stop.
  speak(64000 * 3);
  ASSERT_TRUE(wait_until([&] { return events.has("stt:final"); }));
  ASSERT_TRUE(sessions->stop());
  // The session thread may already have finished by the time the phase is read, so both values are
  // right.
  EXPECT_EQ(phase() == "decoding" || phase() == "idle", true);
  ASSERT_TRUE(finished());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"stt:ready null", R"(stt:final {"text":"36800","start_ms":700,"end_ms":3000})",
                                                       R"(stt:partial {"text":""})", R"(stt:done {"reason":"stop"})"}));
}

// Each ending finds the session in a different state. A cancel drops the open utterance and sends
// no final, a time-out recognises it first, and a closed queue ends like a stop. All three finish
// with the empty partial that clears the text on show.
TEST_F(Sessions, EndsByCancelTimeOutOrAClosedMicrophone) {
  struct Case {
    const char* name;
    std::function<void(Sessions&, SpeechSessions&)> end;
    std::vector<std::string> events;
  } cases[] = {
      {"cancel while speaking",
       [](Sessions& t, SpeechSessions& s) {
         t.speak(4800);
         // Waits until the session has taken all ten chunks, so that the cancel meets an utterance
         // under way.
         ASSERT_TRUE(wait_until([&] { return t.chunks->size() == 0; }));
         ASSERT_TRUE(s.cancel());
       },
       {"stt:ready null", R"(stt:partial {"text":""})", R"(stt:done {"reason":"cancel"})"}},
      {"time-out",
       [](Sessions& t, SpeechSessions&) {
         t.speak(4800);
         ASSERT_TRUE(wait_until([&] { return t.chunks->size() == 0; }));
         // Advancing by exactly kMaxSession has to be enough. The chunks must be taken before
         // this, or the final would not hold all 1600 samples.
         t.clock.advance(kMaxSession);
       },
       {"stt:ready null", R"(stt:final {"text":"1600","start_ms":0,"end_ms":100})", R"(stt:partial {"text":""})",
        R"(stt:done {"reason":"timeout"})"}},
      {"microphone gone",
       [](Sessions& t, SpeechSessions&) {
         std::lock_guard lock(t.chunks_mutex);
         t.chunks->close();
       },
       {"stt:ready null", R"(stt:final {"text":"","start_ms":0,"end_ms":0})", R"(stt:partial {"text":""})",
        R"(stt:done {"reason":"stop"})"}},
  };
  for (const Case& c : cases) {
    // Without this, the previous case's "stt:ready" and "stt:done" would satisfy the waits below
    // at once.
    events.seen.clear();
    // The speech outlasts any audio sent here, so only the end of the session can close the
    // utterance.
    script->speech = {SpeechRange{0, 10'000'000}};
    auto sessions = make();
    ASSERT_TRUE(sessions->start()) << c.name;
    ASSERT_TRUE(wait_until([&] { return events.has("stt:ready"); })) << c.name;
    c.end(*this, *sessions);
    ASSERT_TRUE(finished()) << c.name;
    EXPECT_EQ(events.names(), c.events) << c.name;
    EXPECT_EQ(phase(), "idle") << c.name;
  }
}

// These failures happen on the session thread, so start() itself succeeds and the error arrives as
// an event. No "stt:ready" precedes it.
TEST_F(Sessions, FailuresBecomeOneErrorThenDone) {
  struct Case {
    const char* name;
    std::string recognizer_error, detector_error, mic_error;
  } cases[] = {
      {"recognizer", "SherpaOnnxCreateOfflineRecognizer returned null (model: m)", "", ""},
      {"detector", "", "SherpaOnnxCreateVoiceActivityDetector returned null (vad: v)", ""},
      {"microphone", "", "", "mic stream start failed: Device or resource busy"},
  };
  for (const Case& c : cases) {
    events.seen.clear();
    script->recognizer_error = c.recognizer_error;
    script->detector_error = c.detector_error;
    mic_error = c.mic_error;
    auto sessions = make();
    ASSERT_TRUE(sessions->start()) << c.name;
    ASSERT_TRUE(finished()) << c.name;
    // Each case fills in just one of the three errors, so joined they are that one message, which
    // must reach the page unchanged.
    const std::string message = c.recognizer_error + c.detector_error + c.mic_error;
    EXPECT_EQ(events.names(), (std::vector<std::string>{"stt:error " + Json{{"message", message}, {"recoverable", true}}.dump(),
                                                         R"(stt:done {"reason":"error"})"}))
        << c.name;
    EXPECT_EQ(phase(), "idle");
  }
}

TEST_F(Sessions, AFailedThreadStartLeavesSpeechIdle) {
  // Throws what std::thread throws when the system has no thread to give.
  spawn = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto sessions = make();
  auto started = sessions->start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("failed to spawn stt worker: ")) << started.error();
  EXPECT_EQ(phase(), "idle");
  // A start that failed must leave nothing behind in the slot, neither the phase nor the stop
  // handle, or the next start would be refused.
  EXPECT_FALSE(state.session->lock()->stop);
  spawn = {};
  // The first sessions object copied the throwing spawn when it was made, so clearing the member
  // only affects a new one.
  auto again = make();
  EXPECT_TRUE(again->start());
  ASSERT_TRUE(again->cancel());
  ASSERT_TRUE(finished());
}

// The cloud route gives one final for the whole recording, trimmed (" hello " becomes "hello"),
// and no partials. With no audio there is neither an upload nor a final; the "unused" transcript
// would show up in the events if there were.
TEST_F(Sessions, CloudRouteSendsTheWholeRecordingOnce) {
  struct Case {
    const char* name;
    std::size_t samples48k;
    std::expected<std::string, std::string> transcript;
    std::vector<std::string> events;
  } cases[] = {
      {"three seconds", 144000, std::string(" hello "),
       {"stt:ready null", R"(stt:final {"text":"hello","start_ms":0,"end_ms":3000})", R"(stt:done {"reason":"stop"})"}},
      {"nothing recorded", 0, std::string("unused"), {"stt:ready null", R"(stt:done {"reason":"stop"})"}},
      {"service fails", 4800, std::unexpected(std::string("云端识别失败 (HTTP 401 Unauthorized): bad key")),
       {"stt:ready null", R"(stt:error {"message":"云端识别失败 (HTTP 401 Unauthorized): bad key","recoverable":true})",
        R"(stt:done {"reason":"error"})"}},
  };
  // No local models are needed on this route.
  std::filesystem::remove(models / kModelFile);
  for (const Case& c : cases) {
    events.seen.clear();
    uploaded.clear();
    transcript = c.transcript;
    auto sessions = make(cloud::CloudSttConfig{});
    ASSERT_TRUE(sessions->start()) << c.name;
    ASSERT_TRUE(wait_until([&] { return events.has("stt:ready"); }));
    if (c.samples48k > 0) speak(c.samples48k);
    // Stop once the session has taken every chunk.
    ASSERT_TRUE(wait_until([&] { return chunks->size() == 0; }));
    ASSERT_TRUE(sessions->stop());
    ASSERT_TRUE(finished()) << c.name;
    EXPECT_EQ(events.names(), c.events) << c.name;
    EXPECT_EQ(events.phase_at_done, SessionPhase::Idle);
    if (c.samples48k > 0) {
      auto wav = parse_wav(std::string(uploaded.begin(), uploaded.end()), "upload");
      ASSERT_TRUE(wav) << wav.error();
      EXPECT_EQ(wav->sample_rate, 16000U);
      // The upload is 16 kHz, so each case must keep a third of its samples exactly: 144000 become
      // 48000, or 3000 ms.
      EXPECT_EQ(wav->samples.size(), c.samples48k / 3);
    } else {
      EXPECT_TRUE(uploaded.empty());
    }
  }
}

// The device delivers ahead of the session's reading: a stop that finds words still queued recognises
// them, locally as in the cloud, before the session ends.
TEST_F(Sessions, AStopKeepsTheAudioStillQueued) {
  struct Case {
    const char* name;
    bool cloud;
    std::vector<std::string> events;
  } cases[] = {
      {"local", false,
       {"stt:ready null", R"(stt:final {"text":"16000","start_ms":0,"end_ms":1000})", R"(stt:partial {"text":""})",
        R"(stt:done {"reason":"stop"})"}},
      {"cloud", true,
       {"stt:ready null", R"(stt:final {"text":"hello","start_ms":0,"end_ms":1000})", R"(stt:done {"reason":"stop"})"}},
  };
  script->speech = {SpeechRange{0, 10'000'000}};
  for (const Case& c : cases) {
    events.seen.clear();
    uploaded.clear();
    // Declared outside the hook because the hook calls stop() on it. Setting on_capture after
    // make() works, as the capture lambda reads the member only when it runs.
    std::unique_ptr<SpeechSessions> sessions = c.cloud ? make(cloud::CloudSttConfig{}) : make();
    // One second spoken and the stop given before the session has taken any of it.
    on_capture = [&](AudioChunks& queue) {
      for (std::size_t done = 0; done < 48000; done += 480) ASSERT_TRUE(queue.send(std::vector<float>(480, 0.1F)));
      // This runs on the session thread itself, so stop() must return without waiting for the
      // session to end. It must also be accepted before "stt:ready" has gone out.
      ASSERT_TRUE(sessions->stop());
    };
    ASSERT_TRUE(sessions->start()) << c.name;
    ASSERT_TRUE(finished()) << c.name;
    EXPECT_EQ(events.names(), c.events) << c.name;
    if (c.cloud) {
      auto wav = parse_wav(std::string(uploaded.begin(), uploaded.end()), "upload");
      ASSERT_TRUE(wav) << wav.error();
      EXPECT_EQ(wav->samples.size(), 16000U);
    }
    // The hook refers to this round's sessions, so it must not outlive them.
    on_capture = nullptr;
  }
}

// There is no wait for the queue to drain: whether the session has taken the audio or not, a
// cancel uploads none of it.
TEST_F(Sessions, CloudCancelSendsNothing) {
  std::filesystem::remove(models / kModelFile);
  auto sessions = make(cloud::CloudSttConfig{});
  ASSERT_TRUE(sessions->start());
  ASSERT_TRUE(wait_until([&] { return events.has("stt:ready"); }));
  speak(4800);
  ASSERT_TRUE(sessions->cancel());
  ASSERT_TRUE(finished());
  EXPECT_EQ(events.names(), (std::vector<std::string>{"stt:ready null", R"(stt:done {"reason":"cancel"})"}));
  EXPECT_TRUE(uploaded.empty());
}

// The reason names one obstacle, the microphone before the models, while "missing" lists both.
TEST_F(Sessions, StatusAndStartReportWhatIsMissing) {
  std::filesystem::remove(models / kTokensFile);
  const std::string missing = "model_missing: tokens.txt not found in " + models.string();
  // Without a microphone the models would not help: that is what both say.
  for (const bool mic : {true, false}) {
    microphone = mic;
    auto sessions = make();
    EXPECT_EQ(sessions->start().error(), mic ? missing : "no_microphone");
    EXPECT_EQ(phase(), "idle");
    const Json status = sessions->status();
    const Json gone = mic ? Json::array({"models"}) : Json::array({"microphone", "models"});
    EXPECT_EQ(status.dump(), Json({{"available", false}, {"reason", mic ? missing : "no_microphone"}, {"phase", "idle"},
                                   {"model_dir", nullptr}, {"version", "fake-1.0"}, {"engine", "local"},
                                   {"cloud_configured", false}, {"missing", gone}})
                                 .dump());
  }
  // The token file is still gone here, but the cloud route doesn't need it, so only the microphone
  // is reported.
  microphone = false;
  auto cloud = make(cloud::CloudSttConfig{});
  EXPECT_EQ(cloud->start().error(), "no_microphone");
  const Json status = cloud->status();
  EXPECT_EQ(status["available"], false);
  EXPECT_EQ(status["reason"], "no_microphone");
  EXPECT_EQ(status["engine"], "cloud");
}

// Each utterance is 16000 samples plus the 4800 of lead-in, hence 20800 twice, joined by a
// newline. The file itself is silent; the script decides where speech is.
TEST_F(Sessions, RecognizesFilesIntoJoinedTexts) {
  // Two utterances in a 16 kHz file; the recognizer answers the length it was given.
  script->speech = {SpeechRange{16000, 32000}, SpeechRange{64000, 80000}};
  auto sessions = make();
  const std::vector<float> audio(96000, 0.0F);
  const auto bytes = encode_wav_pcm16(audio, 16000);
  const auto file = dir.write("two.wav", std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(sessions->recognize_file(file), std::string("20800\n20800"));
  script->speech.clear();
  // A file without speech is a success with an empty text, not an error.
  EXPECT_EQ(sessions->recognize_file(file), std::string(""));
  // File recognition works beside a dictation session.
  ASSERT_TRUE(sessions->start());
  EXPECT_EQ(sessions->recognize_file(file), std::string(""));
  EXPECT_EQ(sessions->recognize_file(dir / "none.wav").error(),
            "read " + (dir / "none.wav").string() + " failed: No such file or directory");
  // The session started above is still running and has to end before the fixture's members go
  // away.
  ASSERT_TRUE(sessions->cancel());
  ASSERT_TRUE(finished());
}

}  // namespace
}  // namespace velkor::speech
