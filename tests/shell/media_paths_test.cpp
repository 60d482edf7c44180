// A video's sound heard by the program's recognizer reaches the model and the window: a video made by
// ffmpeg, with a title and a second of tone after a second of silence, goes through the program's own
// subtitle pipeline (real ffprobe and ffmpeg) into the speech recognizer loaded by the real loader from the
// speech model folder (the scripted stand-in of the speech library, whose "model" file is its script), and
// the cues come back to the model's video_subtitle_extract, to the window's video_extract_subtitles and, as
// the run's progress, to the window's events; the same sound as a WAV file is recognised by
// stt_recognize_file. A long subtitle file reaches the model whole.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app_run_fixture.hpp"
#include "core/command_registry.hpp"
#include "security/injection.hpp"
#include "speech/engine.hpp"
#include "speech/sherpa_backend.hpp"
#include "speech/long_wav.hpp"
#include "shell/program_parts.hpp"
#include "src/window/program_commands.hpp"
#include "shell/loopback_model_hub.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/process.hpp"

namespace velkor::shell {
using namespace velkor::app;
namespace {

namespace fs = std::filesystem;
using shell::testing::ApplicationRun;

constexpr auto kProgramBound = std::chrono::seconds(120);

class MediaPaths : public ApplicationRun {
 protected:
  MediaPaths() {
    // The speech model folder: the three model files, the script being the model, and the library beside
    // them, where the program looks after its own folder.
    const fs::path library = VELKOR_SCRIPTED_SPEECH_LIBRARY;
    models = home.root() / "stt";
    fs::create_directories(models);
    home.dir().write("stt/model.int8.onnx", "partial 你好\nfinal 你好世界。\n");
    home.dir().write("stt/tokens.txt", "scripted\n");
    home.dir().write("stt/silero_vad.onnx", "scripted\n");
    std::error_code ec;
    fs::copy_file(library, models / speech::kSherpaLibraryName, ec);
    EXPECT_FALSE(ec) << library << ": " << ec.message();
    home.env().set(speech::kSttModelsDirEnv, models.string());
    // The application again, over the folder just named.
    state->stop();
    state = make_state();
    start_with(app::run::RunOptions{});
    program = register_program_commands(
        commands, *state, front_end,
        testing::parts_without_chooser());
  }

  // Runs an outside program of the machine to its end.
  static void make(const std::string& program_name, const std::vector<std::string>& args) {
    auto ran = run_capture(program_name, args, kProgramBound);
    ASSERT_TRUE(ran && ran->status.success()) << program_name << ": " << (ran ? ran->err : ran.error().to_string());
  }

  // The payloads of `event` the windows were sent, in order.
  std::vector<Json> sent(std::string_view event) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : front_end->emits()) {
      if (name == event) out.push_back(Json::parse(payload));
    }
    return out;
  }

  // What the model read of the one call of video_subtitle_extract it made on `input` in a run of its own
  // (null when the run did not get that far).
  Json subtitles_read(const std::string& input) {
    server.push(velkor::testing::WireProtocol::ChatCompletions,
                velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::tool_answer(
                    {app::testing::call("v1", "video_subtitle_extract", Json{{"input", input}}.dump())}))));
    server.push(velkor::testing::WireProtocol::ChatCompletions,
                velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("视频讲了这些。"))));
    auto answer = runs->submit({.message = "这个视频说了什么？", .send_id = "v"});
    EXPECT_TRUE(answer) << answer.error().text;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), 2u);
    return requests.size() == 2 ? app::testing::tool_read_in(requests[1], "v1") : Json();
  }

  shell::testing::LoopbackModelHub hub{home};
  fs::path models;
  CommandRegistry commands;
  ProgramServices program;
};

// One cue, where the tone is: from 300 ms before the detector heard it (at one second) to where it fell
// silent (at two), with the script's final text.
void expect_the_tones_cue(const Json& cue) {
  EXPECT_EQ(cue["text"], "你好世界。") << cue.dump();
  EXPECT_GE(cue["start_ms"].get<std::int64_t>(), 690) << cue.dump();
  EXPECT_LE(cue["start_ms"].get<std::int64_t>(), 710) << cue.dump();
  EXPECT_GE(cue["end_ms"].get<std::int64_t>(), 1990) << cue.dump();
  EXPECT_LE(cue["end_ms"].get<std::int64_t>(), 2400) << cue.dump();
}

TEST_F(MediaPaths, AVideosSoundReachesTheModelTheWindowAndItsProgress) {
  const fs::path video = home.root() / "会议.mkv";
  make("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=3", "-f", "lavfi", "-i",
                  "aevalsrc=if(between(t\\,1\\,2)\\,0.8*sin(2*PI*440*t)\\,0):s=16000:d=3", "-shortest",
                  "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-metadata", "title=季度会议", video.string()});

  // The model asks for the video's subtitles; the run answers from the pipeline through the bridge.
  const Json read = subtitles_read("  " + video.string() + " ");
  ASSERT_TRUE(read.is_object() && read.value("success", false)) << read.dump();
  // What the model reads, fenced as content from outside the program: the title, the duration, the source
  // and the count, then the cue at its start.
  EXPECT_EQ(read["output"], security::enclose_untrusted("标题：季度会议\n时长：00:03\n字幕来源：本地语音识别（1 段）\n\n[00:00] 你好世界。\n"));

  // The window, as it hears the run: each stage in order, the last one done at 100 percent naming the
  // source and the count.
  const std::vector<Json> progress = sent("video:progress");
  std::vector<std::string> stages;
  for (const Json& p : progress) stages.push_back(p["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"probe", "convert", "asr", "done"})) << Json(progress).dump();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"stage", "done"}, {"percent", 100}, {"message", "字幕获取完成（本地语音识别，1 段）"}}));
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_FALSE(progress[i].contains("percent")) << progress[i].dump();

  // The window's own command answers the record, field by field.
  auto extracted = commands.invoke("video_extract_subtitles", Json{{"input", video.string()}});
  ASSERT_TRUE(extracted) << extracted.error();
  EXPECT_EQ((*extracted)["source"], "asr");
  EXPECT_EQ((*extracted)["title"], "季度会议");
  EXPECT_EQ((*extracted)["duration_ms"], 3000);
  EXPECT_EQ((*extracted)["truncated"], false);
  ASSERT_EQ((*extracted)["cues"].size(), 1u) << extracted->dump();
  expect_the_tones_cue((*extracted)["cues"][0]);
  std::vector<std::string> keys;
  for (const auto& [key, value] : extracted->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "title", "duration_ms", "cues", "truncated"}));

  // The sound alone, as a WAV file of its own rate, recognised by the dictation's file command.
  const fs::path wav = home.root() / "会议.wav";
  make("ffmpeg", {"-v", "error", "-y", "-i", video.string(), "-vn", "-ac", "1", "-ar", "44100", wav.string()});
  auto heard = commands.invoke("stt_recognize_file", Json{{"path", wav.string()}});
  ASSERT_TRUE(heard) << heard.error();
  EXPECT_EQ(*heard, "你好世界。");

  // The same sound as ffmpeg writes it into a pipe (a recording taken with `> file.wav`): it cannot go
  // back to fill in the sizes, so its header claims 0xFFFFFFFF bytes of data; the file holds less.
  auto piped = run_capture("ffmpeg", {"-v", "error", "-i", video.string(), "-vn", "-ac", "1", "-ar", "16000", "-f", "wav", "-"},
                           kProgramBound);
  ASSERT_TRUE(piped && piped->status.success()) << (piped ? piped->err : piped.error().to_string());
  ASSERT_NE(piped->out.find(std::string("data\xff\xff\xff\xff", 8)), std::string::npos);
  const fs::path streamed = home.dir().write("录音.wav", piped->out);
  auto streamed_heard = commands.invoke("stt_recognize_file", Json{{"path", streamed.string()}});
  ASSERT_TRUE(streamed_heard) << streamed_heard.error();
  EXPECT_EQ(*streamed_heard, "你好世界。");

  // The same mono file from a writer that left its channel count 0: heard as the one channel it holds.
  std::string zero = piped->out;
  ASSERT_EQ(zero.substr(12, 4), "fmt ");
  ASSERT_EQ(zero.substr(22, 2), std::string("\x01\x00", 2));
  zero.replace(22, 2, std::string(2, '\0'));
  const fs::path unchannelled = home.dir().write("无声道数.wav", zero);
  auto unchannelled_heard = commands.invoke("stt_recognize_file", Json{{"path", unchannelled.string()}});
  ASSERT_TRUE(unchannelled_heard) << unchannelled_heard.error();
  EXPECT_EQ(*unchannelled_heard, "你好世界。");
}

// A long talk's subtitles reach the model whole: a subtitle file of 6,100 cues (25 characters each by the
// pipeline's count) goes through the pipeline (real ffprobe and ffmpeg) and the bridge to the model's
// video_subtitle_extract. The first 6,000 fill the pipeline's 150,000 characters exactly; the model reads
// every one of them, some 140,000 characters, and the pipeline's own note that the rest was dropped, not
// the first 8,000 characters that a tool without a limit of its own is cut to.
TEST_F(MediaPaths, ALongSubtitleFileReachesTheModelWhole) {
  constexpr int kCues = 6100;
  constexpr int kKept = 6000;
  std::string srt;
  std::string expected = "标题：讲座\n字幕来源：内嵌字幕（" + std::to_string(kKept) + " 段）\n\n";
  const auto clock = [](int ms) { return fmt::format("{:02}:{:02}", ms / 60000, ms / 1000 % 60); };
  const auto stamp = [](int ms) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  };
  for (int i = 0; i < kCues; ++i) {
    const int start = i * 2000;
    const std::string text = fmt::format("第{:05}句，字幕正文。", i);  // 13 characters
    srt += fmt::format("{}\n{} --> {}\n{}\n\n", i + 1, stamp(start), stamp(start + 1500), text);
    if (i < kKept) expected += "[" + clock(start) + "] " + text + "\n";
  }
  expected += "\n[字幕过长已截断，以上为前部分内容]\n";
  const fs::path file = home.dir().write("讲座.srt", srt);

  const Json read = subtitles_read(file.string());
  ASSERT_TRUE(read.is_object() && read.value("success", false)) << read.dump().substr(0, 2000);
  const std::string output = read.value("output", "");
  EXPECT_EQ(output.find("[输出已截断"), std::string::npos) << output.substr(output.size() - std::min<std::size_t>(output.size(), 400));
  const std::string whole = security::enclose_untrusted(expected);
  const auto differ = std::mismatch(output.begin(), output.end(), whole.begin(), whole.end());
  EXPECT_TRUE(output == whole) << "the model read " << output.size() << " bytes of " << whole.size()
                               << ", the same up to byte " << (differ.first - output.begin());
}

// The writing end of the speech library's gate in `models`, open while the library waits there (it has the
// gate open for reading); -1 while it does not.
int gate_writer(const fs::path& models) { return ::open((models / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

// Lets the library waiting at `gate` go on, and waits (bounded) until it has left the gate.
void pass_gate(int gate) {
  EXPECT_EQ(::write(gate, "go\n", 3), 3);
  pollfd left{gate, 0, 0};
  EXPECT_EQ(::poll(&left, 1, 60'000), 1);
  EXPECT_TRUE(left.revents & POLLERR);
  ::close(gate);
}

// Waits (bounded) until `ended`, or until the library comes to the gate in `models` again (it is let go at
// once): true when it came there, that is, the recognition went on.
bool heard_on_until(const fs::path& models, const std::function<bool()>& ended) {
  bool heard_on = false;
  EXPECT_TRUE(velkor::testing::wait_until([&] {
    if (const int fd = gate_writer(models); fd >= 0) {
      heard_on = true;
      pass_gate(fd);
    }
    return heard_on || ended();
  }, kProgramBound));
  return heard_on;
}

// A talk of two hours whose subtitles the user stops while its sound is being heard: the stopped call stops
// hearing it. The recording (16 kHz mono, as a recorder writes it) has a second of tone after a second of
// silence, then two hours of silence (a hole in the file) and a second of tone at its end. The speech
// library is held at its gate before the first tone's final decode; the user stops the run there. The
// pipeline then ends with its cancelled message, and the library never comes to the gate of the last
// tone: nothing goes on hearing the hours nobody waits for.
TEST_F(MediaPaths, AStoppedRunStopsHearingALongRecording) {
  constexpr std::uint64_t kRate = 16000;
  constexpr std::uint64_t kFrames = (2 * 3600 + 4) * kRate;
  const fs::path wav = speech::testing::long_wav(
      home.root() / "讲座.wav", kFrames,
      {{kRate, std::vector<float>(kRate, 0.8F)}, {kFrames - 2 * kRate, std::vector<float>(kRate, 0.8F)}});
  ASSERT_EQ(::mkfifo((models / "gate").c_str(), 0600), 0);

  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::tool_answer(
                  {app::testing::call("v1", "video_subtitle_extract", Json{{"input", wav.string()}}.dump())}))));
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("好。"))));
  std::atomic<bool> answered{false};
  std::jthread run([&] {
    (void)runs->submit({.message = "这个讲座说了什么？", .send_id = "v"});
    answered = true;
  });
  const auto ended = [&] {
    for (const Json& p : sent("video:progress")) {
      if (p["stage"] == "error" || p["stage"] == "done") return true;
    }
    return false;
  };
  int gate = -1;
  // The detector is made; then the first tone is heard and its final decode waits at the gate.
  ASSERT_TRUE(velkor::testing::wait_until([&] { return (gate = gate_writer(models)) >= 0; }, kProgramBound));
  pass_gate(gate);
  ASSERT_TRUE(velkor::testing::wait_until([&] { return (gate = gate_writer(models)) >= 0; }, kProgramBound));
  // The user stops the run; the run answers at once, and only then is the decode let go.
  EXPECT_TRUE(runs->interrupt().starts_with("Task interrupted: "));
  const bool stopped = velkor::testing::wait_until([&] { return answered.load(); }, kProgramBound);
  pass_gate(gate);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(heard_on_until(models, ended)) << "the recognition went on to the end of the recording after the stop";
  EXPECT_TRUE(velkor::testing::wait_until(ended, kProgramBound));
  const std::vector<Json> progress = sent("video:progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (Json{{"stage", "error"}, {"message", "字幕获取失败：字幕获取已取消"}})) << Json(progress).dump();
}

// A long recording the window has recognised, or its subtitles taken, as the program closes: the window's
// call stops hearing it and answers that its task did not complete. The recording (16 kHz mono) has a second
// of tone after a second of silence, ten minutes of silence and a second of tone at its end. Each command
// goes through the program's own dispatch, as the window calls it; the speech library is held at its gate
// before the first tone's final decode, and the program's shutdown switch is raised there. The call then
// answers at once with its cancelled task, and the library never comes to the gate of the last tone.
TEST_F(MediaPaths, TheWindowsLongRecognitionStopsAsTheProgramCloses) {
  constexpr std::uint64_t kRate = 16000;
  constexpr std::uint64_t kFrames = (600 + 4) * kRate;
  const fs::path wav = speech::testing::long_wav(
      home.root() / "长录音.wav", kFrames,
      {{kRate, std::vector<float>(kRate, 0.8F)}, {kFrames - 2 * kRate, std::vector<float>(kRate, 0.8F)}});
  ASSERT_EQ(::mkfifo((models / "gate").c_str(), 0600), 0);
  // Answers are handed over on the pool's thread; the test reads them under the lock.
  std::mutex answers;
  CommandDispatcher dispatcher(std::shared_ptr<const CommandRegistry>(std::shared_ptr<void>(), &commands),
                               *state->services().runtime, *state->services().blocking_pool,
                               [&answers](std::function<void()> task) {
                                 std::lock_guard lock(answers);
                                 task();
                               },
                               kCommandAnswerBound, state->closing());

  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"stt_recognize_file", Json{{"path", wav.string()}}, "stt_recognize_file task failed: 语音识别已中止：任务被取消或超时"},
      {"video_extract_subtitles", Json{{"input", wav.string()}}, "video_extract_subtitles task failed: 字幕获取已取消"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Shared with the reply, which may come after a failed step has left this scope.
    const auto answer = std::make_shared<std::optional<CommandResult>>();
    const auto answered = [&] {
      std::lock_guard lock(answers);
      return answer->has_value();
    };
    ASSERT_TRUE(dispatcher.invoke_async(c.command, c.args, [answer](CommandResult r) { *answer = std::move(r); }));
    int gate = -1;
    // The detector is made; then the first tone is heard and its final decode waits at the gate.
    ASSERT_TRUE(velkor::testing::wait_until([&] { return (gate = gate_writer(models)) >= 0; }, kProgramBound));
    pass_gate(gate);
    ASSERT_TRUE(velkor::testing::wait_until([&] { return (gate = gate_writer(models)) >= 0; }, kProgramBound));
    state->closing().cancel();
    pass_gate(gate);
    EXPECT_FALSE(heard_on_until(models, answered))
        << "the recognition went on to the end of the recording after the program closed";
    ASSERT_TRUE(velkor::testing::wait_until(answered, kProgramBound));
    std::lock_guard lock(answers);
    const CommandResult& got = **answer;
    EXPECT_EQ(got, CommandResult(std::unexpected(c.answer))) << (got ? got->dump() : got.error());
    // The switch is lowered again, as the next start does, for the next command.
    state->closing().reset();
  }
}

}  // namespace
}  // namespace velkor::shell
