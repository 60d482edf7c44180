/*
 * Drives the subtitle pipeline from its input text to its result, over local files and over
 * addresses. A local run probes the file, exports an embedded text stream if there is one and
 * otherwise turns to speech; an address run asks yt-dlp for metadata, then tries platform
 * subtitles, then the sound. The Pipeline fixture supplies a temporary root, a progress recorder
 * and a recognizer, and a test replaces the runner, the program lookup or the cookie source where
 * it needs fixed answers. Other tests use real programs against a loopback server. Across these
 * paths the tests check that the task folder is gone once the run has ended.
 */
#include "media/subtitle_pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "media_fixtures.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait_until.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;
using velkor::testing::HttpResponder;
using velkor::testing::HttpServer;
using velkor::testing::ReceivedRequest;
using velkor::testing::RecordingRunner;
using velkor::testing::TempDir;

// A root that was not created counts as empty, so the check also holds for runs that end before
// they need a task folder.
bool empty_dir(const fs::path& p) { return !fs::exists(p) || fs::is_empty(p); }

// A pipeline over a temporary root, recording its progress events and what its recognizer was given.
struct Pipeline {
  // Must stay declared before root, which is built from it: members are initialised in declaration
  // order.
  TempDir dir;
  fs::path root = dir / "tasks";
  // Guards the events alone. What the recognizer records is written without it, so tests read
  // heard and task_dir_mode after the run has returned.
  std::mutex mutex;
  std::vector<Json> events;
  std::vector<std::string> heard;  // "rate,channels" of each WAV handed to the recognizer
  // Stays -1 when the recognizer was not called, a value no real mode can have.
  int task_dir_mode = -1;
  std::vector<RecognizedSegment> speech = {{"你好 世界", 0, 1200}};
  // The callbacks hold a pointer to this object, so it must stay at its address and outlive the
  // run that uses them.
  PipelineDeps deps() {
    PipelineDeps d;
    d.temp_root = root;
    d.progress = [this](const Json& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    };
    d.recognizer = [this](const fs::path& wav, std::stop_token) -> std::expected<std::vector<RecognizedSegment>, std::string> {
      struct stat st {};
      ::stat(wav.parent_path().c_str(), &st);
      // The mode has to be taken here, during the run, because the task folder is removed before
      // the pipeline returns. The mask keeps the permission bits and drops the file type.
      task_dir_mode = static_cast<int>(st.st_mode & 0777);
      // Asks the real ffprobe about the WAV, so the file must exist and be readable sound. A mono
      // file at 16 kHz gives "16000,1" and a line end.
      heard.push_back(velkor::testing::run_ok(
          "ffprobe", {"-v", "error", "-show_entries", "stream=sample_rate,channels", "-of", "csv=p=0", wav.string()}));
      return speech;
    };
    return d;
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["stage"].get<std::string>());
    return out;
  }
};

// The first cue is wrapped in italic tags, which the expected cues do not have: the pipeline must
// strip markup from the text.
const std::string kSrt = "1\n00:00:00,500 --> 00:00:01,500\n<i>第一句</i>\n\n2\n00:00:02,000 --> 00:00:03,000\nsecond line\n";

TEST(SubtitlePipelineTest, LocalFilesTakeEmbeddedTextStreamsElseSpeech) {
  TempDir media;
  const auto srt = media.write("s.srt", kSrt);
  const std::vector<std::string> video = {"-f", "lavfi", "-t", "3", "-i", "testsrc=size=64x48:rate=5"};
  const std::vector<std::string> sound = {"-f", "lavfi", "-t", "3", "-i", "sine=frequency=300:sample_rate=44100"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // mov_text in MP4 with a title tag; WebVTT in Matroska; a sound-only file; a silent video. The files are
  // made, and then read, all at once: each step is mostly its programs starting.
  std::vector<std::future<void>> making;
  // Arguments and path are moved into the task, since it goes on after this call's own variables
  // are gone.
  const auto make = [&](std::vector<std::string> args, fs::path out) {
    making.push_back(std::async(std::launch::async, [args = std::move(args), out = std::move(out)] {
      velkor::testing::make_media(args, out);
    }));
  };
  make(with(with(video, sound), {"-i", srt.string(), "-map", "0", "-map", "1", "-map", "2", "-c:v", "libx264", "-c:a", "aac",
                                 "-c:s", "mov_text", "-metadata", "title=带字幕的片子"}),
       media / "movtext.mp4");
  make(with(video, {"-i", srt.string(), "-map", "0", "-map", "1", "-c:v", "libx264", "-c:s", "webvtt"}), media / "vtt.mkv");
  make(with(sound, {"-c:a", "libmp3lame"}), media / "talk.mp3");
  make(with(video, {"-c:v", "libx264"}), media / "silent.mp4");
  // Every file must be complete before a pipeline reads it; get() waits for each one.
  for (auto& m : making) m.get();

  const std::vector<Cue> cues = {{500, 1500, "第一句"}, {2000, 3000, "second line"}};
  struct Case {
    const char* file;
    const char* source;
    std::optional<std::string> title;
    std::vector<std::string> stages;
    std::vector<Cue> cues;
  };
  // The title tag wins where there is one; the other files take their stem as title. The
  // sound-only file skips fetch_subs and goes from probe to convert.
  const std::vector<Case> cases = {
      {"movtext.mp4", "embedded", "带字幕的片子", {"probe", "fetch_subs", "done"}, cues},
      {"vtt.mkv", "embedded", "vtt", {"probe", "fetch_subs", "done"}, cues},
      {"talk.mp3", "asr", "talk", {"probe", "convert", "asr", "done"}, {{0, 1200, "你好 世界"}}},
  };
  // Pointers keep each Pipeline in place while the vector grows, as its callbacks need. Declaring
  // the runs after them matters too: on an early return the futures go first, and a future from
  // std::async waits for its task, so no run outlives its Pipeline.
  std::vector<std::unique_ptr<Pipeline>> pipelines;
  std::vector<std::future<std::expected<VideoSubtitleResult, std::string>>> runs;
  const auto start = [&](std::string input) {
    pipelines.push_back(std::make_unique<Pipeline>());
    runs.push_back(std::async(std::launch::async, [input = std::move(input), deps = pipelines.back()->deps()] {
      return run_subtitle_pipeline(input, deps);
    }));
  };
  // The blanks and the line end around the path are deliberate: the pipeline must trim its input
  // before looking for the file.
  for (const auto& c : cases) start("  " + (media / c.file).string() + "\n");
  start((media / "silent.mp4").string());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file);
    Pipeline& p = *pipelines[i];
    auto result = runs[i].get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->source, c.source);
    EXPECT_EQ(result->title, c.title);
    ASSERT_TRUE(result->duration_ms);
    // Encoded streams come in whole frames, so the length may be off by a little: 2850 to 3150 ms
    // passes.
    EXPECT_NEAR(static_cast<double>(*result->duration_ms), 3000, 150);
    EXPECT_EQ(result->cues, c.cues);
    EXPECT_FALSE(result->truncated);
    EXPECT_EQ(p.stages(), c.stages);
    EXPECT_TRUE(empty_dir(p.root));
    if (std::string(c.source) == "asr") {
      EXPECT_EQ(p.heard, std::vector<std::string>{"16000,1\n"});
      EXPECT_EQ(p.task_dir_mode, 0700);
      EXPECT_EQ(p.events.back()["message"], "字幕获取完成（本地语音识别，1 段）");
      EXPECT_EQ(p.events.back()["percent"], 100);
    }
  }
  // The silent video was started last, after the table's files, so it is the last entry in both
  // vectors.
  Pipeline& p = *pipelines.back();
  auto silent = runs.back().get();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "该视频既没有可用的文本字幕流，也不含音轨，无法获取字幕");
  // The whole object is compared, so an error event carries a stage and a message and no percent.
  EXPECT_EQ(p.events.back(), (Json{{"stage", "error"}, {"message", "字幕获取失败：" + silent.error()}}));
  EXPECT_TRUE(empty_dir(p.root));
}

TEST(SubtitlePipelineTest, ExportsTheFirstTextStreamCountingImageStreams) {
  TempDir media;
  const auto file = media.write("-movie.mkv", "x");
  Pipeline p;
  RecordingRunner recorder;
  // One answer serves both calls. As the export writes no file, it yields no cues, and with no
  // audio stream listed the run has nowhere left to go and ends in an error.
  recorder.answer = ProgramOutput{
      .out = R"({"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"subtitle","codec_name":"hdmv_pgs_subtitle"},
                 {"codec_type":"subtitle","codec_name":"subrip"},{"codec_type":"subtitle","codec_name":"ass"}],
                 "format":{"duration":"61.5"}})",
      .err = ""};
  auto deps = p.deps();
  deps.runner = recorder.runner();
  deps.locate = [](MediaTool t) { return std::expected<std::string, std::string>(std::string(program_name(t))); };
  // The working directory belongs to the whole process, so it is put back before the first
  // assertion that could leave the test. The change is needed to pass a bare name that starts with
  // a dash.
  const auto cwd = fs::current_path();
  fs::current_path(media.path());
  auto result = run_subtitle_pipeline("-movie.mkv", deps);
  fs::current_path(cwd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "该视频既没有可用的文本字幕流，也不含音轨，无法获取字幕");
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].args,
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "./-movie.mkv"}));
  // "0:s:1" counts among subtitle streams alone: the image stream is 0 and subrip is 1, though
  // subrip is third in the full list. The last argument lies in a task folder whose name is not
  // known ahead, so just its file name is compared.
  const auto& exported = recorder.calls[1].args;
  ASSERT_EQ(exported.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(exported.begin(), exported.begin() + 7),
            (std::vector<std::string>{"-y", "-v", "error", "-i", "./-movie.mkv", "-map", "0:s:1"}));
  EXPECT_EQ(fs::path(exported[7]).filename(), "embedded.srt");
  EXPECT_EQ(recorder.calls[1].label, "ffmpeg 导出字幕流");
}

// The address flow's calls as one table: metadata, automatic captions that yield nothing, a sound download
// that fails yet leaves its source behind, and the conversion of that source. The address always follows
// "--", the saved metadata replaces it once written, and the tools folder's ffmpeg is handed to yt-dlp.
TEST(SubtitlePipelineTest, AddressFlowArgumentVectors) {
  Pipeline p;
  std::vector<ProgramCall> calls;
  fs::path dir;
  auto deps = p.deps();
  // Full paths here make the pipeline pass their folder as --ffmpeg-location in the sound
  // download.
  deps.locate = [](MediaTool t) { return std::expected<std::string, std::string>("/opt/velkor/tools/" + std::string(program_name(t))); };
  // One cookie is enough to have a cookie file written, which puts --cookies into the yt-dlp
  // calls.
  deps.cookies = [](const std::string& host, bool) {
    return std::vector<CookieRecord>{{.name = "s", .value = "v", .domain = host, .path = "/", .secure = true}};
  };
  deps.runner = [&](const ProgramCall& call, std::stop_token) -> ProgramResult {
    calls.push_back(call);
    if (call.label == "yt-dlp 获取视频信息") {
      // Index 4 is the value after --cookies in the metadata call; a change in that argument order
      // breaks this line as well as the table below.
      dir = fs::path(call.args[4]).parent_path();  // the cookie file's folder: the task folder
      return ProgramOutput{.out = R"({"title":"片名","duration":12.5,"automatic_captions":{"en-orig":[],"en":[]}})", .err = ""};
    }
    if (call.label == "yt-dlp 下载音频") {
      // The source is left in place although the call fails, which is what lets the run go on to
      // the conversion.
      std::ofstream(dir / "audio_src.webm") << "partial";
      return std::unexpected(std::string("yt-dlp 下载音频 失败（Some(1)）：\nERROR: Postprocessing: audio conversion failed"));
    }
    // The conversion has to leave a real WAV, because the fixture's recognizer runs ffprobe on it.
    if (call.label == "ffmpeg 转换音频") velkor::testing::make_media({"-f", "lavfi", "-t", "1", "-i", "sine"}, call.args.back());
    // The subtitle download lands here: it succeeds but writes no file, so the run moves on to the
    // sound.
    return ProgramOutput{};
  };
  auto result = run_subtitle_pipeline("https://video.example/watch?v=1", deps);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "asr");
  EXPECT_EQ(result->title, "片名");
  EXPECT_EQ(result->duration_ms, 12500);
  const std::string d = dir.string();
  // The metadata call alone holds the address. Both later yt-dlp calls load info.json, and the
  // conversion works on the file left by the failed download.
  const std::vector<ProgramCall> expected = {
      {"/opt/velkor/tools/yt-dlp",
       {"--no-playlist", "--skip-download", "-J", "--cookies", d + "/cookies.txt", "--", "https://video.example/watch?v=1"},
       "yt-dlp 获取视频信息"},
      {"/opt/velkor/tools/yt-dlp",
       {"--no-playlist", "--skip-download", "--write-auto-subs", "--sub-langs", "en", "--sub-format", "srt/vtt/best", "-o",
        d + "/sub.%(ext)s", "--cookies", d + "/cookies.txt", "--load-info-json", d + "/info.json"},
       "yt-dlp 下载字幕"},
      {"/opt/velkor/tools/yt-dlp",
       {"--no-playlist", "-f", "bestaudio/best", "-x", "--audio-format", "wav", "--postprocessor-args", "ffmpeg:-ac 1 -ar 16000",
        "-o", d + "/audio_src.%(ext)s", "--ffmpeg-location", "/opt/velkor/tools", "--cookies", d + "/cookies.txt",
        "--load-info-json", d + "/info.json"},
       "yt-dlp 下载音频"},
      {"/opt/velkor/tools/ffmpeg",
       {"-y", "-v", "error", "-i", d + "/audio_src.webm", "-vn", "-ac", "1", "-ar", "16000", "-f", "wav", d + "/audio.wav"},
       "ffmpeg 转换音频"},
  };
  EXPECT_EQ(calls, expected);
  // fetch_subs is reported even though it brought nothing, since the stage is announced before its
  // outcome is known.
  EXPECT_EQ(p.stages(), (std::vector<std::string>{"probe", "fetch_subs", "download_audio", "convert", "asr", "done"}));
  EXPECT_EQ(p.events[1]["message"], "下载平台字幕（en，自动生成）…");
  EXPECT_FALSE(fs::exists(dir));
}

// What the sound download leaves behind decides the next step: the WAV used directly, a source converted,
// or the run ended.
TEST(SubtitlePipelineTest, SoundDownloadOutcomes) {
  struct Case {
    const char* name;
    bool succeeds;
    std::vector<std::string> files;
    std::string outcome;  // "asr" or the error text
    bool converted;
  };
  // A WAV is used directly just when the download succeeded. After a failure the same file name
  // still goes through conversion, and a failure that leaves no file passes on the download's own
  // error text.
  const std::vector<Case> cases = {
      {"ok with wav", true, {"audio_src.wav"}, "asr", false},
      {"ok with source", true, {"audio_src.m4a"}, "asr", true},
      {"ok with nothing", true, {}, "yt-dlp 报告成功但未找到音频文件", false},
      {"failed with wav only", false, {"audio_src.wav"}, "asr", true},
      {"failed with nothing", false, {}, "yt-dlp 下载音频 失败（Some(1)）：\nboom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline p;
    fs::path dir;
    bool converted = false;
    auto deps = p.deps();
    deps.locate = [](MediaTool t) { return std::expected<std::string, std::string>(std::string(program_name(t))); };
    deps.runner = [&](const ProgramCall& call, std::stop_token) -> ProgramResult {
      // Title and duration have the wrong JSON types, so both must come out as absent and not fail
      // the run. No tracks are listed either, which leads straight to the sound download.
      if (call.label == "yt-dlp 获取视频信息") return ProgramOutput{.out = R"({"title":7,"duration":"long"})", .err = ""};
      if (call.label == "yt-dlp 下载音频") {
        // Index 9 is the output template after "-o"; with no cookies set it still has this
        // position, because the cookie arguments come later.
        dir = fs::path(call.args[9]).parent_path();
        EXPECT_EQ(std::count(call.args.begin(), call.args.end(), "--ffmpeg-location"), 0) << "a bare ffmpeg gets no location";
        // ffmpeg chooses the format by extension, so the sound is first made as .wav and then
        // renamed. The .m4a of the second case therefore holds WAV data, which is enough for the
        // copy that stands in for the conversion.
        for (const auto& f : c.files) velkor::testing::make_media({"-f", "lavfi", "-t", "1", "-i", "sine"}, (dir / f).string() + ".tmp.wav");
        for (const auto& f : c.files) fs::rename((dir / f).string() + ".tmp.wav", dir / f);
        if (c.succeeds) return ProgramOutput{};
        return std::unexpected(std::string("yt-dlp 下载音频 失败（Some(1)）：\nboom"));
      }
      if (call.label == "ffmpeg 转换音频") {
        converted = true;
        // Index 4 is the input after "-i" and the last argument is the output.
        fs::copy_file(call.args[4], call.args.back());
      }
      return ProgramOutput{};
    };
    auto result = run_subtitle_pipeline("http://v.example/1", deps);
    if (c.outcome == "asr") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->source, "asr");
      EXPECT_EQ(result->title, std::nullopt);
      EXPECT_EQ(result->duration_ms, std::nullopt);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.outcome);
    }
    EXPECT_EQ(converted, c.converted);
    EXPECT_TRUE(empty_dir(p.root));
  }
}

// A shared root that is a link (or another user's) is not used: the run takes this user's own root beside it.
TEST(SubtitlePipelineTest, TaskFolderNeverLandsInARootSomeoneElseControls) {
  TempDir media;
  const auto file = media.write("in.mkv", "x");
  Pipeline p;
  fs::create_directories(p.dir / "elsewhere");
  // The link takes the place of the root before the run starts, so the pipeline finds it there and
  // has to turn it down.
  fs::create_directory_symlink(p.dir / "elsewhere", p.root);
  RecordingRunner recorder;
  recorder.answer = ProgramOutput{.out = R"({"streams":[{"codec_type":"audio","codec_name":"aac"}]})", .err = ""};
  auto deps = p.deps();
  deps.runner = recorder.runner();
  deps.locate = [](MediaTool t) { return std::expected<std::string, std::string>(std::string(program_name(t))); };
  fs::path wav_dir;
  // Replaces the fixture's recognizer because the recording runner writes no WAV for ffprobe to
  // read; this one looks at the folder alone.
  deps.recognizer = [&](const fs::path& wav, std::stop_token) -> std::expected<std::vector<RecognizedSegment>, std::string> {
    wav_dir = wav.parent_path();
    struct stat st {};
    ::stat(wav_dir.c_str(), &st);
    p.task_dir_mode = static_cast<int>(st.st_mode & 0777);
    return std::vector<RecognizedSegment>{{"x", 0, 1}};
  };
  auto result = run_subtitle_pipeline(file.string(), deps);
  ASSERT_TRUE(result) << result.error();
  // The root used instead is a sibling with the user's number added: for user 1000, "tasks"
  // becomes "tasks-1000".
  EXPECT_EQ(wav_dir.parent_path(), p.dir / ("tasks-" + std::to_string(::getuid())));
  EXPECT_EQ(p.task_dir_mode, 0700);
  EXPECT_TRUE(fs::is_empty(p.dir / "elsewhere"));
  // The task folder is removed after the run, while the user's own root stays, now empty.
  EXPECT_TRUE(fs::is_empty(wav_dir.parent_path()));
}

TEST(SubtitlePipelineTest, InputsThatAreNeitherAddressesNorFiles) {
  struct Case {
    const char* input;
    std::string error;
  };
  const Case cases[] = {
      {"   ", "输入为空"},
      {" HTTPS://example.com/v ", "无法识别的输入：「HTTPS://example.com/v」既不是存在的本地文件，也不是 http(s) 视频链接"},
      {"ftp://example.com/v", "无法识别的输入：「ftp://example.com/v」既不是存在的本地文件，也不是 http(s) 视频链接"},
      {"--exec=touch pwned", "无法识别的输入：「--exec=touch pwned」既不是存在的本地文件，也不是 http(s) 视频链接"},
  };
  for (const auto& c : cases) {
    Pipeline p;
    RecordingRunner recorder;
    auto deps = p.deps();
    deps.runner = recorder.runner();
    auto result = run_subtitle_pipeline(c.input, deps);
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error(), c.error);
    // No call was recorded, so the input was turned down before any program could receive it as an
    // argument.
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(p.stages(), std::vector<std::string>{"error"});
    EXPECT_TRUE(empty_dir(p.root));
  }
}

// A loopback site: a page with a <video> and optionally a <track>, the clip, and its subtitles.
// The clip is the same for every site: made once.
const std::string& site_clip() {
  // A local static is initialised once, even with several threads asking. It keeps the bytes, so
  // the temporary folder can go as soon as they are read.
  static const std::string clip = [] {
    TempDir files;
    velkor::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-f", "lavfi", "-i",
                                 "sine=frequency=440", "-t", "2", "-c:v", "libx264", "-c:a", "aac", "-shortest"},
                                files / "v.mp4");
    return velkor::testing::read_all(files / "v.mp4");
  }();
  return clip;
}

struct Site {
  HttpServer server;
  std::string clip = site_clip();
  // An empty `allowed` lets each request through; otherwise it decides per request, for the page,
  // the clip and the subtitles alike.
  explicit Site(bool with_track, std::function<bool(const ReceivedRequest&)> allowed = {},
                std::string subtitles = "WEBVTT\n\n00:00.200 --> 00:01.000\n<v Bob>Hello page</v>\n") {
    const std::string page = std::string("<html><head><title>Loop page</title></head><body><video controls>") +
                             "<source src=\"v.mp4\" type=\"video/mp4\">" +
                             (with_track ? "<track kind=\"subtitles\" src=\"s.vtt\" srclang=\"en\" label=\"English\">" : "") +
                             "</video></body></html>";
    // The handlers are called long after the constructor has returned, so they keep their own
    // copies of the check, the type and the body.
    auto guarded = [allowed](std::string type, std::string body) {
      return [allowed, type, body](const ReceivedRequest& req, HttpResponder& out) {
        if (allowed && !allowed(req)) {
          out.respond(403, {{"Content-Type", "text/html"}}, "<html><body>Please sign in</body></html>");
          return;
        }
        out.respond(200, {{"Content-Type", type}}, body);
      };
    };
    server.route("", "/index.html", guarded("text/html", page));
    server.route("", "/v.mp4", guarded("video/mp4", clip));
    server.route("", "/s.vtt", guarded("text/vtt", std::move(subtitles)));
  }
};

TEST(SubtitlePipelineTest, AddressWithPlatformSubtitles) {
  Site site(true);
  Pipeline p;
  auto result = run_subtitle_pipeline(" " + site.server.url("/index.html") + " ", p.deps());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "platform");
  ASSERT_TRUE(result->title);
  EXPECT_NE(result->title->find("Loop page"), std::string::npos);
  // The voice tag around the text is stripped, and 00:00.200 becomes 200 ms.
  EXPECT_EQ(result->cues, (std::vector<Cue>{{200, 1000, "Hello page"}}));
  EXPECT_EQ(p.stages(), (std::vector<std::string>{"probe", "fetch_subs", "done"}));
  // A track supplied by the page is named without the note that marks automatic captions in the
  // address flow test above.
  EXPECT_EQ(p.events[1]["message"], "下载平台字幕（en）…");
  EXPECT_TRUE(empty_dir(p.root));
}

// A site's subtitle file past 32 MiB is not read (it was read whole, three times over, however large the site
// made it): the address is recognised from its sound instead.
TEST(SubtitlePipelineTest, AnOversizedPlatformSubtitleFileIsSkippedForTheSound) {
  // The loop stops at the first size above 33554432 bytes. Each cue adds 36 bytes, so the file
  // ends at most 36 past the limit and tests the limit closely.
  std::string vtt = "WEBVTT\n\n";
  while (vtt.size() <= (std::size_t{32} << 20)) vtt += "00:00.200 --> 00:01.000\nHello page\n\n";
  Site site(true, {}, std::move(vtt));
  Pipeline p;
  auto result = run_subtitle_pipeline(site.server.url("/index.html"), p.deps());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "asr");
  EXPECT_EQ(p.heard, std::vector<std::string>{"16000,1\n"});
  EXPECT_TRUE(empty_dir(p.root));
}

TEST(SubtitlePipelineTest, AddressWithoutSubtitlesIsRecognisedFromItsSound) {
  Site site(false);
  Pipeline p;
  auto result = run_subtitle_pipeline(site.server.url("/index.html"), p.deps());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "asr");
  EXPECT_EQ(p.heard, std::vector<std::string>{"16000,1\n"});
  EXPECT_EQ(p.task_dir_mode, 0700);
  const auto stages = p.stages();
  // At least four, not exactly: a conversion stage may come between the download and the
  // recognizer, depending on what yt-dlp leaves behind.
  ASSERT_GE(stages.size(), 4u);
  EXPECT_EQ(stages[0], "probe");
  EXPECT_EQ(stages[1], "download_audio");
  EXPECT_EQ(stages.back(), "done");
  EXPECT_TRUE(empty_dir(p.root));
}

// The site refuses requests without the fresh cookie: the metadata call fails with HTTP 403 and is retried
// once with cookies loaded afresh; a refusal that is not about sign-in is not retried. The three runs are
// independent (each its own task root and cookie source) and go on at once: each is mostly yt-dlp starting.
TEST(SubtitlePipelineTest, CookieRefusalIsRetriedOnceWithRefreshedCookies) {
  Site site(true, [](const ReceivedRequest& req) {
    auto cookie = req.header("Cookie");
    return cookie && cookie->find("session=fresh") != std::string::npos;
  });
  Pipeline p;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> asked;
  bool reloaded = false;  // like the vault: a refresh replaces the cached cookies for later plain asks
  auto deps = p.deps();
  // The first plain ask gives the stale cookie and the site answers 403; the ask with refresh
  // gives the fresh one. The flag stays set, so plain asks by later steps of the run get the fresh
  // cookie too.
  deps.cookies = [&](const std::string& host, bool refresh) {
    std::lock_guard lock(mutex);
    asked.emplace_back(host, refresh);
    reloaded = reloaded || refresh;
    return std::vector<CookieRecord>{{.name = "session", .value = reloaded ? "fresh" : "stale", .domain = host, .path = "/",
                                      .secure = false}};
  };

  // Cookies that never help: the second refusal ends the run with its own text.
  Pipeline q;
  auto stale = q.deps();
  std::atomic<int> calls{0};
  stale.cookies = [&](const std::string& host, bool) {
    ++calls;
    return std::vector<CookieRecord>{{.name = "session", .value = "stale", .domain = host, .path = "/", .secure = false}};
  };
  Pipeline r;
  auto missing_deps = r.deps();
  std::atomic<int> asked_missing{0};
  // Offers no cookies at all, and the page asked for does not exist. The 404 is no sign-in
  // refusal, so the count must stay at one.
  missing_deps.cookies = [&](const std::string&, bool) {
    ++asked_missing;
    return std::vector<CookieRecord>{};
  };
  auto refused_run = std::async(std::launch::async, [&] { return run_subtitle_pipeline(site.server.url("/index.html"), stale); });
  auto missing_run =
      std::async(std::launch::async, [&] { return run_subtitle_pipeline(site.server.url("/nothing-here.html"), missing_deps); });
  // Runs on this thread while the other two go on. Both futures are collected before the first
  // assertion, so the counters are final when they are read.
  auto result = run_subtitle_pipeline(site.server.url("/index.html"), deps);
  const auto refused = refused_run.get();
  const auto missing = missing_run.get();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->source, "platform");
  ASSERT_GE(asked.size(), 2u);
  // The host is passed without the server's port.
  EXPECT_EQ(asked[0], (std::pair<std::string, bool>{"127.0.0.1", false}));
  EXPECT_EQ(asked[1], (std::pair<std::string, bool>{"127.0.0.1", true}));
  EXPECT_TRUE(empty_dir(p.root));

  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("403"), std::string::npos) << refused.error();
  EXPECT_TRUE(refused.error().starts_with("yt-dlp 获取视频信息 失败（Some(")) << refused.error();
  // Two asks: the plain one and a single refresh. A third would mean the retry repeats.
  EXPECT_EQ(calls.load(), 2);

  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("404"), std::string::npos) << missing.error();
  EXPECT_EQ(asked_missing.load(), 1);
  EXPECT_TRUE(empty_dir(r.root));
}

TEST(SubtitlePipelineTest, StopKillsTheRunningProgramAndCleansUp) {
  HttpServer server;
  std::atomic<bool> asked{false};
  server.route("", "/slow.html", [&](const ReceivedRequest&, HttpResponder& out) {
    asked = true;
    // Holds the answer back for five minutes, so yt-dlp is still waiting when the stop arrives.
    out.pause(std::chrono::minutes(5));
    out.drop();
  });
  Pipeline p;
  std::stop_source stop;
  std::thread stopper([&] {
    // The request reaching the server proves that the program is running, so the stop hits a live
    // process and not the moment before its start. The limit of 60 s keeps the thread from waiting
    // for ever.
    velkor::testing::wait_until([&] { return asked.load(); }, std::chrono::seconds(60));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = run_subtitle_pipeline(server.url("/slow.html"), p.deps(), stop.get_token());
  stopper.join();
  ASSERT_TRUE(asked);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("已中止"), std::string::npos) << result.error();
  // Four minutes is below the server's pause of five, so passing means the stop ended the run and
  // not the server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(4));
  EXPECT_TRUE(empty_dir(p.root));
}

TEST(SubtitlePipelineTest, TrackChoiceCookieWordsAndBudget) {
  struct Track {
    Json tracks;
    std::optional<std::string> pick;
  };
  // zh-Hans is taken ahead of en and ja, and plain en ahead of en-orig. With none of these present
  // the first key is used, here "de"; an empty object, an array or a null pointer gives no track.
  const std::vector<Track> tracks = {
      {Json{{"en", 1}, {"ja", 1}, {"zh-Hans", 1}}, "zh-Hans"},
      {Json{{"de", 1}, {"fr", 1}}, "de"},
      {Json{{"en-orig", 1}, {"en", 1}}, "en"},
      {Json::object(), std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& t : tracks) EXPECT_EQ(pick_subtitle_track(&t.tracks), t.pick) << t.tracks.dump();
  EXPECT_EQ(pick_subtitle_track(nullptr), std::nullopt);

  // The words are matched without regard to case, as the capitals in one of the texts show, and a
  // 403 counts where the 404 below does not.
  for (const char* text : {"Sign in to confirm", "ERROR: HTTP Error 403: Forbidden", "This is a PRIVATE VIDEO",
                           "members-only content", "Use --cookies", "only available to subscribers"}) {
    EXPECT_TRUE(is_ytdlp_cookie_error(text)) << text;
  }
  EXPECT_FALSE(is_ytdlp_cookie_error("HTTP Error 404: Not Found"));

  std::vector<Cue> cues(20000, Cue{0, 1, "0123456789"});
  for (std::size_t i = 0; i < cues.size(); ++i) cues[i].start_ms = static_cast<std::int64_t>(i);
  // Of 20000 equal-sized cues 6818 fit. Feeding exactly those back in gives the same count with
  // the flag off, so `truncated` means that cues were dropped, not that the budget is nearly full.
  auto cut = build_result("asr", std::nullopt, std::nullopt, cues);
  EXPECT_EQ(cut.cues.size(), 6818u);
  EXPECT_TRUE(cut.truncated);
  auto whole = build_result("asr", std::nullopt, std::nullopt, std::vector<Cue>(cues.begin(), cues.begin() + 6818));
  EXPECT_EQ(whole.cues.size(), 6818u);
  EXPECT_FALSE(whole.truncated);
  // A missing title is written as null, so the key is present in the answer either way.
  EXPECT_EQ(result_json(build_result("asr", std::nullopt, 61000, {{0, 2300, "x"}})).dump(),
            R"({"source":"asr","title":null,"duration_ms":61000,"cues":[{"start_ms":0,"end_ms":2300,"text":"x"}],"truncated":false})");
  // A domain with a leading dot gives TRUE in the second column, one without gives FALSE. A cookie
  // with no expiry is written with 0.
  EXPECT_EQ(to_netscape({{"n", "v", ".a.com", "/", true, std::nullopt}, {"m", "w", "b.com", "/p", false, 99}}),
            "# Netscape HTTP Cookie File\n.a.com\tTRUE\t/\tTRUE\t0\tn\tv\nb.com\tFALSE\t/p\tFALSE\t99\tm\tw\n");
  // Not-a-number becomes 0 and a value too large stops at the type's maximum, because converting
  // either straight to an integer is undefined in C++.
  EXPECT_EQ(seconds_to_ms(std::nan("")), 0);
  EXPECT_EQ(seconds_to_ms(1e300), INT64_MAX);
  EXPECT_EQ(seconds_to_ms(61.5), 61500);
}

}  // namespace
}  // namespace velkor::media
