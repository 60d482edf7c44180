// A video's sound heard by the program's recognizer reaches the model and the window: a video made by
// ffmpeg, with a title and a second of tone after a second of silence, goes through the program's own
// subtitle pipeline (real ffprobe and ffmpeg) into the speech recognizer loaded by the real loader from the
// speech model folder (the scripted stand-in of the speech library, whose "model" file is its script), and
// the cues come back to the model's video_subtitle_extract, to the window's video_extract_subtitles and, as
// the run's progress, to the window's events; the same sound as a WAV file is recognised by
// stt_recognize_file.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_run_fixture.hpp"
#include "core/command_registry.hpp"
#include "security/injection.hpp"
#include "speech/engine.hpp"
#include "speech/sherpa_backend.hpp"
#include "src/window/program_commands.hpp"
#include "shell/loopback_model_hub.hpp"
#include "support/temp_env.hpp"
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
        {.controls = {},
         .pick_application_file = [](const semantic_desktop::ChooserRequest&)
             -> std::expected<std::optional<std::string>, std::string> { return std::nullopt; }});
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
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::tool_answer(
                  {app::testing::call("v1", "video_subtitle_extract", Json{{"input", "  " + video.string() + " "}}.dump())}))));
  server.push(velkor::testing::WireProtocol::ChatCompletions,
              velkor::testing::MockReply::sse(velkor::testing::chat_completions_sse(app::testing::text_answer("视频里说了你好世界。"))));
  auto answer = runs->submit({.message = "这个视频说了什么？", .send_id = "v"});
  ASSERT_TRUE(answer) << answer.error().text;
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json read = app::testing::tool_read_in(requests[1], "v1");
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
}

}  // namespace
}  // namespace velkor::shell
