/*
 * Drives the video and audio commands through a CommandRegistry, first with a fake runner and then
 * with the real ffmpeg. The fake runs cover three sides of a call: the arguments handed to the
 * program, the JSON answered, and the refusals that come before a program starts. The runner and
 * the program lookup are passed in at registration, which lets those tests work without ffmpeg
 * installed. The real run then builds a short clip and feeds it, and files made from it, to the
 * commands, reading the outputs back with ffprobe.
 */
#include "media/video_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/bounded_json.hpp"
#include "media_fixtures.hpp"
#include "support/temp_env.hpp"

namespace velkor::media {
namespace {

namespace fs = std::filesystem;
using velkor::testing::RecordingRunner;
using velkor::testing::TempHome;

using Args = std::vector<std::string>;

// The argument vector each command hands to its program, recorded by a fake runner, one row per call.
TEST(VideoCommandsTest, ArgumentVectors) {
  // calls holds the full expected sequence, so a missing, extra or reordered program run fails the
  // row. Each entry is the program, its arguments and the label passed along with the call.
  struct Case {
    const char* command;
    Json args;
    std::vector<ProgramCall> calls;
  };
  // A path starting with a dash gains "./" so that ffmpeg does not take it for an option. The
  // compress quality is matched by exact case: "HIGH" gets the 2M and 96k pair, "high" gets 4M and
  // 128k. GIF settings are raised to a minimum, fps 0.5 to 1 and scale 8 to 16, and a missing
  // scale means 480. The GIF needs two runs, since the second reads the palette the first one
  // wrote. For audio_convert the bitrate is passed on for mp3 and m4a but left out for wav and
  // flac, and an empty one adds no option.
  const std::vector<Case> cases = {
      {"video_info", {{"path", "in.mp4"}},
       {{"ffprobe", {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", "in.mp4"}, "视频信息探测"}}},
      {"video_extract_audio", {{"inputPath", "in.mp4"}, {"outputPath", "o/a.mp3"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-vn", "-acodec", "libmp3lame", "-ab", "192k", "-y", "o/a.mp3"}, "音频提取"}}},
      {"video_extract_audio", {{"inputPath", "in.mp4"}, {"outputPath", "a.WAV"}, {"format", "WAV"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y", "a.WAV"}, "音频提取"}}},
      {"video_extract_frames", {{"inputPath", "-in.mp4"}, {"outputDir", "frames"}},
       {{"ffmpeg", {"-hide_banner", "-i", "./-in.mp4", "-vf", "fps=1/1", "-q:v", "2", "-y", "frames/frame_%04d.jpg"}, "视频抽帧"}}},
      {"video_extract_frames", {{"inputPath", "in.mp4"}, {"outputDir", "frames"}, {"intervalSecs", 0.001}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-vf", "fps=1/0.001", "-q:v", "2", "-y", "frames/frame_%04d.jpg"}, "视频抽帧"}}},
      {"video_compress", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"quality", "HIGH"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:v", "libx264", "-b:v", "2M", "-c:a", "aac", "-b:a", "96k", "-y", "c.mp4"}, "视频压缩"}}},
      {"video_compress", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"quality", "high"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:v", "libx264", "-b:v", "4M", "-c:a", "aac", "-b:a", "128k", "-y", "c.mp4"}, "视频压缩"}}},
      {"video_compress", {{"inputPath", "in.mp4"}, {"outputPath", "-c.mp4"}, {"quality", "low"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:v", "libx264", "-b:v", "1M", "-c:a", "aac", "-b:a", "64k", "-y", "./-c.mp4"}, "视频压缩"}}},
      {"video_to_gif", {{"inputPath", "in.mp4"}, {"outputPath", "g/clip.GIF"}, {"fps", 0.5}, {"scale", 8}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-vf", "fps=1,scale=16:-1:flags=lanczos,palettegen", "-y", "g/clip.palette.png"}, "视频转GIF（调色板）"},
        {"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-i", "g/clip.palette.png", "-lavfi",
                    "fps=1,scale=16:-1:flags=lanczos[x];[x][1:v]paletteuse", "-y", "g/clip.GIF"}, "视频转GIF"}}},
      {"video_to_gif", {{"inputPath", "in.mp4"}, {"outputPath", "clip.gif"}, {"fps", 12.5}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-vf", "fps=12.5,scale=480:-1:flags=lanczos,palettegen", "-y", "clip.palette.png"}, "视频转GIF（调色板）"},
        {"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-i", "clip.palette.png", "-lavfi",
                    "fps=12.5,scale=480:-1:flags=lanczos[x];[x][1:v]paletteuse", "-y", "clip.gif"}, "视频转GIF"}}},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "cut.mp4"}, {"startSec", 1.5}, {"endSec", 3}},
       {{"ffmpeg", {"-hide_banner", "-ss", "1.5", "-i", "in.mp4", "-c", "copy", "-to", "3", "-y", "cut.mp4"}, "视频截取"}}},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "cut.mp4"}},
       {{"ffmpeg", {"-hide_banner", "-ss", "0", "-i", "in.mp4", "-c", "copy", "-y", "cut.mp4"}, "视频截取"}}},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "song.MP3"}, {"bitrate", "160k"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:a", "libmp3lame", "-b:a", "160k", "-y", "song.MP3"}, "音频转换"}}},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "song.mp3"}, {"bitrate", ""}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:a", "libmp3lame", "-y", "song.mp3"}, "音频转换"}}},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "s.m4a"}, {"bitrate", "96k"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:a", "aac", "-b:a", "96k", "-y", "s.m4a"}, "音频转换"}}},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "s.wav"}, {"bitrate", "96k"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2", "-y", "s.wav"}, "音频转换"}}},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "s.flac"}, {"bitrate", "96k"}},
       {{"ffmpeg", {"-hide_banner", "-i", "in.mp4", "-c:a", "flac", "-y", "s.flac"}, "音频转换"}}},
  };
  TempHome home;
  std::ofstream("in.mp4") << "x";
  // A file whose name really starts with a dash, for the row that checks the "./" prefix.
  std::ofstream("-in.mp4") << "x";
  for (const auto& c : cases) {
    // A new recorder per row keeps the calls of earlier rows out of the comparison.
    RecordingRunner recorder;
    // An empty JSON object is enough for video_info to succeed, as its facts may be absent;
    // without parsable output that row could not get past the assertion below.
    recorder.answer = ProgramOutput{.out = "{}", .err = ""};
    CommandRegistry registry;
    // The lookup returns bare program names, so the expected rows hold on a machine with ffmpeg in
    // another place or not installed.
    register_video_commands(registry, {.runner = recorder.runner(),
                                       .suite = [] { return FfmpegSuite{.ffmpeg = "ffmpeg", .ffprobe = "ffprobe"}; }});
    auto answer = registry.invoke(c.command, c.args);
    // A refused call ends the whole test here, while a mismatch in the recorded calls below lets
    // the later rows run.
    ASSERT_TRUE(answer) << c.command << " " << c.args.dump() << ": " << answer.error();
    EXPECT_EQ(recorder.calls, c.calls) << c.command << " " << c.args.dump();
  }
}

// The answers as the page's types describe them: each tool's keys in order, a cut's open end as null, and
// the probe's facts only in the form they are typed (the probe's duration is its decimal text).
TEST(VideoCommandsTest, AnswerShapes) {
  struct Case {
    const char* command;
    Json args;
    std::string probe;  // what the fake program prints
    std::string answer;
  };
  // The second video_info row gives each fact in the wrong JSON type: a numeric codec name, a
  // width in quotes, a fractional height and a numeric duration. Each becomes null instead of
  // being converted or failing the call. No encoder runs, so output sizes read 0; with the
  // one-byte input, video_compress reports 1 - 0 = 1 saved byte. Times and intervals stay floating
  // point, which is why a default start prints as 0.0.
  const std::vector<Case> cases = {
      {"video_info", {{"path", "in.mp4"}},
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":160,"height":120},)"
       R"({"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"3.000000"}})",
       R"({"path":"in.mp4","duration_seconds":"3.000000","video_codec":"h264","audio_codec":"aac","width":160,"height":120,"size_bytes":1})"},
      {"video_info", {{"path", "in.mp4"}},
       R"({"streams":[{"codec_type":"video","codec_name":7,"width":"160","height":1.5}],"format":{"duration":3}})",
       R"({"path":"in.mp4","duration_seconds":null,"video_codec":null,"audio_codec":null,"width":null,"height":null,"size_bytes":1})"},
      {"video_extract_audio", {{"inputPath", "in.mp4"}, {"outputPath", "a.WAV"}}, "",
       R"({"output":"a.WAV","format":"wav","size_after":0})"},
      {"video_extract_frames", {{"inputPath", "in.mp4"}, {"outputDir", "frames"}}, "",
       R"({"output_dir":"frames","created_dir":"frames","frames":0,"interval_secs":1.0})"},
      {"video_compress", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"quality", "high"}}, "",
       R"({"output":"c.mp4","quality":"high","size_before":1,"size_after":0,"saved_bytes":1})"},
      {"video_to_gif", {{"inputPath", "in.mp4"}, {"outputPath", "clip.gif"}, {"fps", 12.5}}, "",
       R"({"output":"clip.gif","size_before":1,"size_after":0,"fps":12.5,"scale":480})"},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "cut.mp4"}}, "",
       R"({"output":"cut.mp4","start_sec":0.0,"end_sec":null,"size_bytes":0})"},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "cut.mp4"}, {"startSec", 1.5}, {"endSec", 3}}, "",
       R"({"output":"cut.mp4","start_sec":1.5,"end_sec":3.0,"size_bytes":0})"},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "s.flac"}}, "",
       R"({"output":"s.flac","format":"flac","size_bytes":0})"},
  };
  TempHome home;
  // Exactly one byte, the 1 that size_bytes and size_before report in the rows above.
  std::ofstream("in.mp4") << "x";
  for (const auto& c : cases) {
    RecordingRunner recorder;
    recorder.answer = ProgramOutput{.out = c.probe, .err = ""};
    CommandRegistry registry;
    register_video_commands(registry, {.runner = recorder.runner(),
                                       .suite = [] { return FfmpegSuite{.ffmpeg = "ffmpeg", .ffprobe = "ffprobe"}; }});
    auto answer = registry.invoke(c.command, c.args);
    ASSERT_TRUE(answer) << c.command << " " << c.args.dump() << ": " << answer.error();
    // Comparing the dumped text also fixes key order and number form, such as 3.0 against 3, which
    // a comparison of JSON values could let through.
    EXPECT_EQ(answer->dump(), c.answer) << c.command << " " << c.args.dump();
  }
}

// Each case: a call refused before any program runs, with its message.
TEST(VideoCommandsTest, RefusedArguments) {
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The range rows step just outside the limits: 0.0005 and 3600.5 seconds for the interval, -1
  // and 86400.5 for the start. A cut's end must be strictly later than its start, so 5 and 5 is
  // refused. The path "." exists but is a folder, and gets the same message as a missing file.
  // Only the last extension counts, so "clip.gif.tmp" is not a GIF.
  const std::vector<Case> cases = {
      {"video_info", {{"path", "."}}, "视频文件不存在：."},
      {"video_info", {{"path", "missing.mp4"}}, "视频文件不存在：missing.mp4"},
      {"video_extract_audio", {{"inputPath", "in.mp4"}, {"outputPath", "a.wav"}, {"format", "mp3"}},
       "音频格式 mp3 与输出扩展名 .wav 不一致"},
      {"video_extract_audio", {{"inputPath", "in.mp4"}, {"outputPath", "a.ogg"}}, "输出扩展名必须是 mp3 / wav 之一"},
      {"video_extract_frames", {{"inputPath", "in.mp4"}, {"outputDir", "in.mp4"}}, "输出路径是文件，应为目录"},
      {"video_extract_frames", {{"inputPath", "in.mp4"}, {"outputDir", "f"}, {"intervalSecs", 0.0005}}, "抽帧间隔需在 0.001~3600 秒之间"},
      {"video_extract_frames", {{"inputPath", "in.mp4"}, {"outputDir", "f"}, {"intervalSecs", 3600.5}}, "抽帧间隔需在 0.001~3600 秒之间"},
      {"video_to_gif", {{"inputPath", "in.mp4"}, {"outputPath", "clip.gif.tmp"}}, "输出扩展名必须是 .gif"},
      {"video_to_gif", {{"inputPath", "in.mp4"}, {"outputPath", "clip"}}, "输出扩展名必须是 .gif"},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"startSec", -1}}, "开始时间需在 0~86400 秒之间"},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"startSec", 86400.5}}, "开始时间需在 0~86400 秒之间"},
      {"video_cut", {{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}, {"startSec", 5}, {"endSec", 5}}, "结束时间需大于开始时间"},
      {"audio_convert", {{"inputPath", "in.mp4"}, {"outputPath", "new/song"}}, "输出扩展名必须是 mp3 / wav / m4a / flac 之一"},
  };
  TempHome home;
  std::ofstream("in.mp4") << "x";
  for (const auto& c : cases) {
    RecordingRunner recorder;
    CommandRegistry registry;
    // The lookup fails on purpose. If a command searched for ffmpeg before checking its arguments,
    // the answer would be "no ffmpeg" and not the message in the row, so each match also proves
    // the order of the two steps.
    register_video_commands(registry, {.runner = recorder.runner(),
                                       .suite = [] { return std::expected<FfmpegSuite, std::string>(std::unexpected("no ffmpeg")); }});
    auto answer = registry.invoke(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_EQ(answer.error(), c.error) << c.args.dump();
    EXPECT_TRUE(recorder.calls.empty());
  }
  // Relies on the "new/song" row above, the only one that names this folder.
  EXPECT_TRUE(fs::is_directory("new")) << "audio_convert makes the output folder before it checks the extension";
  // A valid call reaches the program lookup, whose message comes back unchanged.
  CommandRegistry registry;
  // The runner can stay empty because the failed lookup ends the call before a program would be
  // started.
  register_video_commands(registry, {.runner = {}, .suite = [] { return std::expected<FfmpegSuite, std::string>(std::unexpected("no ffmpeg")); }});
  EXPECT_EQ(registry.invoke("video_cut", Json{{"inputPath", "in.mp4"}, {"outputPath", "c.mp4"}}).error(), "no ffmpeg");
  EXPECT_FALSE(registry.invoke("video_to_gif", Json{{"inputPath", "in.mp4"}, {"outputPath", "a.gif"}, {"scale", -1}}));
}

// Returns ffprobe's values without section names, comma-separated and one line per stream. The
// final newline is kept, so expected texts end in "\n", and a file with video and sound gives two
// lines.
std::string probe(const std::string& path, const std::string& entries) {
  return velkor::testing::run_ok("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path});
}

// The same commands against the real ffmpeg, their outputs checked by ffprobe.
TEST(VideoCommandsTest, RealConversions) {
  TempHome home;
  // Three seconds of a 160x120 test picture with a 22050 Hz tone. The sample rate differs on
  // purpose from the 44100 Hz that wav extraction must produce, so the later probe shows that the
  // sound was resampled and not just copied.
  velkor::testing::make_media({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=22050", "-t", "3", "-c:v", "libx264", "-c:a", "aac",
                               "-shortest"},
                              "clip.mp4");
  CommandRegistry registry;
  // With no options given, the commands use their default runner and lookup, so from here on real
  // programs run.
  register_video_commands(registry);
  auto info = registry.invoke("video_info", Json{{"path", "clip.mp4"}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["video_codec"], "h264");
  EXPECT_EQ((*info)["audio_codec"], "aac");
  EXPECT_EQ((*info)["width"], 160);
  EXPECT_EQ((*info)["height"], 120);
  // Only the type is checked, since the length of an encoded clip need not be exactly 3 seconds.
  EXPECT_TRUE((*info)["duration_seconds"].is_string());
  EXPECT_EQ((*info)["size_bytes"], fs::file_size("clip.mp4"));

  // The out folder is not created by the test, so success also shows that the command makes it.
  // The file is an input again for the mp3 conversion and the last video_info call, so this step
  // has to stay ahead of them.
  auto wav = registry.invoke("video_extract_audio", Json{{"inputPath", "clip.mp4"}, {"outputPath", "out/a.WAV"}});
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ((*wav)["format"], "wav");
  EXPECT_EQ(probe("out/a.WAV", "stream=codec_name,sample_rate,channels"), "pcm_s16le,44100,2\n");

  auto mp3 = registry.invoke("audio_convert", Json{{"inputPath", "out/a.WAV"}, {"outputPath", "song.MP3"}, {"bitrate", "64k"}});
  ASSERT_TRUE(mp3) << mp3.error();
  EXPECT_EQ((*mp3)["format"], "mp3");
  EXPECT_EQ(probe("song.MP3", "stream=codec_name"), "mp3\n");

  // Two files already in the folder, one of them named like a frame: only the frames written count.
  fs::create_directories("frames");
  std::ofstream("frames/notes.txt") << "x";
  // Has the name pattern of a frame but a number the short clip never reaches, so it is not
  // overwritten and must not be counted.
  std::ofstream("frames/frame_0999.jpg") << "x";
  auto frames = registry.invoke("video_extract_frames", Json{{"inputPath", "clip.mp4"}, {"outputDir", "frames"}});
  ASSERT_TRUE(frames) << frames.error();
  std::size_t written = 0;
  // Each comparison adds 0 or 1. The prefix leaves out notes.txt and the second condition leaves
  // out the planted frame, so the sum is the number of frames ffmpeg wrote.
  for (const auto& e : fs::directory_iterator("frames")) written += e.path().filename().string().starts_with("frame_0") && e.path().filename() != "frame_0999.jpg";
  EXPECT_EQ((*frames)["frames"], written);
  // A lower bound, as one frame a second over 3 seconds gives about three and rounding at the end
  // may add another.
  EXPECT_GE(written, 3u);

  auto gif = registry.invoke("video_to_gif", Json{{"inputPath", "clip.mp4"}, {"outputPath", "g/clip.gif"}, {"fps", 5}, {"scale", 64}});
  ASSERT_TRUE(gif) << gif.error();
  EXPECT_EQ(probe("g/clip.gif", "stream=codec_name,width"), "gif,64\n");
  // The palette is only an intermediate between the two runs and has to be gone once the GIF is
  // done.
  EXPECT_FALSE(fs::exists("g/clip.palette.png"));

  auto cut = registry.invoke("video_cut", Json{{"inputPath", "clip.mp4"}, {"outputPath", "cut.mp4"}, {"startSec", 1}, {"endSec", 2}});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["end_sec"], 2.0);
  // Stream copy cannot start a picture between key frames, so the one-second cut is checked with
  // wide limits. The conversion to a number stops at the newline that ffprobe prints.
  const double length = std::stod(probe("cut.mp4", "format=duration"));
  EXPECT_GT(length, 0.5);
  EXPECT_LT(length, 2.5);

  auto small = registry.invoke("video_compress", Json{{"inputPath", "clip.mp4"}, {"outputPath", "-small.mp4"}, {"quality", "low"}});
  ASSERT_TRUE(small) << small.error();
  // The answer repeats the path as the caller wrote it; the "./" prefix is only for the program's
  // arguments.
  EXPECT_EQ((*small)["output"], "-small.mp4");
  // The test's own ffprobe call needs the prefix too, or the name would be read as an option.
  EXPECT_EQ(probe("./-small.mp4", "stream=codec_name"), "h264\naac\n");

  auto bad = registry.invoke("video_info", Json{{"path", "out/a.WAV"}});
  ASSERT_TRUE(bad) << "a sound file is probed too";
  std::ofstream("broken.mp4") << "not a video";
  // The file exists and both names end in .mp4, so the argument checks pass and it is ffmpeg that
  // fails. Only the start of the message is compared, as the rest depends on what the installed
  // ffmpeg reports.
  auto broken = registry.invoke("video_compress", Json{{"inputPath", "broken.mp4"}, {"outputPath", "b.mp4"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("视频压缩 失败（Some(")) << broken.error();
}

// These texts go straight into ffmpeg arguments such as "fps=1/0.001" and "-ss 1.5". Whole numbers
// therefore carry no ".0", and small ones are written out in full, 1e-7 as 0.0000001, never with
// an exponent.
TEST(VideoCommandsTest, ShortestDecimal) {
  EXPECT_EQ(shortest_decimal(1.5), "1.5");
  EXPECT_EQ(shortest_decimal(10), "10");
  EXPECT_EQ(shortest_decimal(0.001), "0.001");
  EXPECT_EQ(shortest_decimal(3600), "3600");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
}

}  // namespace
}  // namespace velkor::media
