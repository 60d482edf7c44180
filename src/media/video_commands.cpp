/*
 * Runs the video and audio tools: a command checks its input file and arguments, asks for the
 * ffmpeg suite, runs one or two child programs with a fixed argument list and answers with facts
 * about the result. Failures travel as rendered messages in std::expected, and the first one ends
 * the command. Argument checks come before the suite is asked for, so a refused request starts no
 * conversion. The handlers keep no state between calls; what they share is one constant set of
 * dependencies, bound at registration, through which the runner and the suite lookup can be
 * replaced.
 */
#include "media/video_commands.hpp"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "media/file_checks.hpp"
#include "utils/ascii.hpp"

namespace velkor::media {

namespace fs = std::filesystem;

namespace {

// The gate in front of every command here, audio conversion included. A folder, a missing path and
// a path that cannot be queried all get the missing-file message, since is_regular_file answers
// false for each. The limit itself passes: 10737418240 bytes are accepted, one more is refused.
std::expected<void, std::string> ensure_input_video(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(render(TextCode::VideoFileMissing, {path}));
  const auto size = fs::file_size(path, ec);
  // On failure file_size returns the largest value of its type, so ec has to be looked at before
  // the comparison below; otherwise an unreadable size would be reported as a file that is too
  // large.
  if (ec) return std::unexpected(render(TextCode::VideoInfoUnread, {ec.message()}));
  if (size > kMaxVideoBytes) return std::unexpected(render(TextCode::VideoTooLarge));
  return {};
}

// What the program wrote to its standard output.
std::expected<std::string, std::string> run_one(const VideoDeps& deps, std::string program,
                                                std::vector<std::string> args, std::string label) {
  // Only video_info uses the returned text; the conversions just look at whether the run
  // succeeded. The runner's error message is passed on unchanged.
  auto ran = deps.runner(ProgramCall{.program = std::move(program), .args = std::move(args), .label = std::move(label)}, {});
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(ran->out);
}

// The probe's whole number at `key`, if it gives one there.
std::optional<std::int64_t> integer_at(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  // 1920 is taken, while 1920.0 (a float) and "1920" (a string) count as no number.
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // Values above INT64_MAX, such as 9223372036854775808, are dropped here because the conversion
  // below would turn them negative.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// Frame files of the frames pattern: "frame_" and at least four digits, ".jpg".
bool is_frame_name(const std::string& name) {
  if (!name.starts_with("frame_") || !name.ends_with(".jpg")) return false;
  // The prefix and suffix take 10 characters and cannot overlap, so the subtraction never wraps:
  // "frame_0001.jpg" has 14 and leaves 4 digits, "frame_.jpg" leaves none. More than four are
  // accepted because %04d sets only a minimum width, so frame 10000 has five.
  const std::string_view digits = std::string_view(name).substr(6, name.size() - 10);
  if (digits.size() < 4) return false;
  for (char c : digits) {
    if (!ascii::is_digit(c)) return false;
  }
  return true;
}

// What identifies one version of a file: a frame ffmpeg rewrites gets a new change time.
struct FileStamp {
  // The three fields cover different ways of writing: a file put in place of the old one normally
  // shows in the inode, one overwritten in place shows in its times.
  ino_t inode = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// Maps each frame file of the folder to its stamp, so that two calls around an ffmpeg run can be
// compared by name. A folder that cannot be read gives an empty map and no error; the caller has
// to find that out by itself.
std::map<std::string, FileStamp> frame_stamps(const fs::path& dir) {
  std::map<std::string, FileStamp> stamps;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!is_frame_name(name)) continue;
    struct stat st {};
    // A file that disappears between listing and stat is left out, as is a folder or device that
    // happens to bear a frame name.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Seconds and nanoseconds are joined into one 64-bit count: 5 s and 20 ns become 5000000020.
    // Whole seconds alone would miss a rewrite within the same second.
    stamps[name] = FileStamp{.inode = st.st_ino,
                             .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec,
                             .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return stamps;
}

}  // namespace

std::string shortest_decimal(double value) {
  char buffer[400];
  // The fixed format keeps exponents out, and without a precision to_chars picks the shortest
  // digits that read back the same. The buffer covers the extremes: the largest double has 309
  // digits before the point, the smallest needs 324 after it.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buffer, end);
}

std::expected<VideoInfo, std::string> read_video_probe(std::string_view probe, const std::string& path) {
  auto parsed = parse_json(probe);
  if (!parsed) return std::unexpected(render(TextCode::VideoFfprobeUnreadable, {parsed.error().to_string()}));
  VideoInfo info{.path = path};
  // Only text that is not JSON is an error. JSON of another shape, or without streams or format,
  // still gives an answer, with the path set and the fields it could not fill left empty.
  if (parsed->is_object()) {
    if (auto streams = parsed->find("streams"); streams != parsed->end() && streams->is_array()) {
      for (const auto& stream : *streams) {
        if (!stream.is_object()) continue;
        const auto type = stream.find("codec_type");
        if (type == stream.end() || !type->is_string()) continue;
        if (*type == "video") {
          info.video_codec = probe_text(stream, "codec_name");
          info.width = integer_at(stream, "width");
          info.height = integer_at(stream, "height");
        } else if (*type == "audio") {
          info.audio_codec = probe_text(stream, "codec_name");
        }
      }
    }
    if (auto format = parsed->find("format"); format != parsed->end() && format->is_object()) {
      // ffprobe writes the duration as a string, and it is handed on as that string, not parsed
      // into a number.
      info.duration_seconds = probe_text(*format, "duration");
    }
  }
  return info;
}

std::expected<VideoInfo, std::string> video_info(const VideoInfoArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.path); !ok) return std::unexpected(ok.error());
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  auto out = run_one(deps, suite->ffprobe,
                     {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path_arg(args.path)},
                     render(TextCode::VideoStepProbe));
  if (!out) return std::unexpected(std::move(out.error()));
  auto info = read_video_probe(*out, args.path);
  if (!info) return std::unexpected(std::move(info.error()));
  info->size_bytes = size_or_zero(args.path);
  return info;
}

VideoAnswer video_extract_audio(const ExtractAudioArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  // The encoding follows the file's extension, so a .wav never holds MP3 bytes; a requested format that
  // disagrees with the extension is refused rather than silently ignored.
  const std::string ext = lower_extension(args.outputPath);
  if (ext != "mp3" && ext != "wav") return std::unexpected(render(TextCode::VideoAudioExtensionTwo));
  // Both sides of the comparison are in lower case, so "MP3" agrees with "song.mp3", while "wav"
  // for "song.mp3" is refused. Without a requested format the extension decides alone.
  const std::string format = args.format ? ascii::lower(*args.format) : ext;
  if (format != ext) {
    return std::unexpected(render(TextCode::VideoAudioFormatMismatch, {*args.format, ext}));
  }
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  std::vector<std::string> argv{"-hide_banner", "-i", path_arg(args.inputPath)};
  if (format == "wav") {
    // -vn drops the picture. The WAV is 16-bit stereo at 44.1 kHz whatever the source has, so mono
    // sound is widened and other rates are resampled.
    argv.insert(argv.end(), {"-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2"});
  } else {
    argv.insert(argv.end(), {"-vn", "-acodec", "libmp3lame", "-ab", "192k"});
  }
  // -y lets ffmpeg overwrite an existing output; without it ffmpeg asks first, or gives up when
  // nobody can answer.
  argv.insert(argv.end(), {"-y", path_arg(args.outputPath)});
  if (auto ran = run_one(deps, suite->ffmpeg, std::move(argv), render(TextCode::VideoStepExtractAudio)); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return MediaOutput{
      .output = args.outputPath, .created_dir = *made, .format = format, .size_after = size_or_zero(args.outputPath)};
}

std::expected<VideoFrames, std::string> video_extract_frames(const ExtractFramesArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  std::error_code ec;
  if (fs::is_regular_file(args.outputDir, ec)) return std::unexpected(render(TextCode::MediaOutputIsFile));
  auto made = ensure_output_folder(args.outputDir);
  if (!made) return std::unexpected(made.error());
  const double interval = args.intervalSecs.value_or(1.0);
  // Written as a negated range so that NaN is refused too: every comparison with NaN is false, and
  // a plain test for "below or above" would let it through.
  if (!(interval >= 0.001 && interval <= 3600)) return std::unexpected(render(TextCode::VideoFrameIntervalOutOfRange));
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  // The stamps must be taken before ffmpeg starts, as they are the only record of which frames
  // were already there.
  const auto before = frame_stamps(args.outputDir);
  // The filter takes the rate as one frame per interval: 2.5 becomes "fps=1/2.5", a frame every
  // 2.5 seconds, and 0.5 becomes "fps=1/0.5", two frames a second.
  auto ran = run_one(deps, suite->ffmpeg,
                     {"-hide_banner", "-i", path_arg(args.inputPath), "-vf", "fps=1/" + shortest_decimal(interval),
                      "-q:v", "2", "-y", path_arg(args.outputDir + "/frame_%04d.jpg")},
                     render(TextCode::VideoStepFrames));
  if (!ran) return std::unexpected(std::move(ran.error()));
  // Only the frames this run wrote: files that were there before and were not rewritten are not counted.
  fs::directory_iterator probe(args.outputDir, ec);
  // Opening the folder once more turns an unreadable one into an error. frame_stamps would return
  // an empty map for it, which would look like a run that wrote 0 frames.
  if (ec) return std::unexpected(render(TextCode::VideoOutputFolderUnread, {ec.message()}));
  std::size_t frames = 0;
  for (const auto& [name, stamp] : frame_stamps(args.outputDir)) {
    const auto old = before.find(name);
    // With ten old frames of which this run rewrites four, the count is 4: the other six keep
    // equal stamps. Names that were not there before always count.
    if (old == before.end() || !(old->second == stamp)) ++frames;
  }
  return VideoFrames{.output_dir = args.outputDir, .created_dir = *made, .frames = frames, .interval_secs = interval};
}

VideoAnswer video_compress(const CompressVideoArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  const std::string quality = args.quality.value_or("medium");
  // The rates are for picture and sound. Leaving quality out means "medium", and a word other than
  // "high" or "low" also gets 2M and 96k.
  const auto [video_rate, audio_rate] = quality == "high"  ? std::pair{"4M", "128k"}
                                        : quality == "low" ? std::pair{"1M", "64k"}
                                                           : std::pair{"2M", "96k"};
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  const auto size_before = size_or_zero(args.inputPath);
  auto ran = run_one(deps, suite->ffmpeg,
                     {"-hide_banner", "-i", path_arg(args.inputPath), "-c:v", "libx264", "-b:v", video_rate, "-c:a",
                      "aac", "-b:a", audio_rate, "-y", path_arg(args.outputPath)},
                     render(TextCode::VideoStepCompress));
  if (!ran) return std::unexpected(std::move(ran.error()));
  const auto size_after = size_or_zero(args.outputPath);
  // saved_bytes stops at 0 when the output is larger: 1000 to 800 bytes gives 200, 800 to 1000
  // gives 0.
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .quality = quality,
                     .size_before = size_before,
                     .size_after = size_after,
                     .saved_bytes = size_before > size_after ? size_before - size_after : 0};
}

// Works in two passes, because a GIF frame has at most 256 colours: the first computes a palette
// from the video, the second draws the frames with it. The temporary palette file lies beside the
// output.
VideoAnswer video_to_gif(const ToGifArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  if (lower_extension(args.outputPath) != "gif") return std::unexpected(render(TextCode::VideoGifExtension));
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  // Values outside the range are pulled to its edge, not refused: 60 becomes 30, and a width of
  // 5000 becomes 2000. The answer reports the values used.
  const double fps = std::clamp(args.fps.value_or(10.0), 1.0, 30.0);
  const std::uint32_t scale = args.scale ? std::clamp<std::uint32_t>(*args.scale, 16, 2000) : 480;
  // Both passes start with this same filter, so the palette is computed from the very frames and
  // size that are drawn later. The -1 makes ffmpeg derive the height from the aspect ratio.
  const std::string filter = fmt::format("fps={},scale={}:-1:flags=lanczos", shortest_decimal(fps), scale);
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  // "out/a.gif" gives "out/a.palette.png".
  const std::string palette = fs::path(args.outputPath).replace_extension("palette.png").string();
  const auto size_before = size_or_zero(args.inputPath);
  auto first = run_one(deps, suite->ffmpeg,
                       {"-hide_banner", "-i", path_arg(args.inputPath), "-vf", filter + ",palettegen", "-y",
                        path_arg(palette)},
                       render(TextCode::VideoStepGifPalette));
  if (!first) return std::unexpected(std::move(first.error()));
  // The input order matters: [1:v] means the second -i, the palette, and [x] is the filtered
  // video.
  auto second = run_one(deps, suite->ffmpeg,
                        {"-hide_banner", "-i", path_arg(args.inputPath), "-i", path_arg(palette), "-lavfi",
                         filter + "[x];[x][1:v]paletteuse", "-y", path_arg(args.outputPath)},
                        render(TextCode::VideoStepGif));
  if (!second) return std::unexpected(std::move(second.error()));
  std::error_code ec;
  // A palette that cannot be deleted does not fail the command, since the GIF is finished by then.
  fs::remove(palette, ec);
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .size_before = size_before,
                     .size_after = size_or_zero(args.outputPath),
                     .fps = fps,
                     .scale = scale};
}

VideoAnswer video_cut(const CutArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  const double start = args.startSec.value_or(0.0);
  // NaN fails this range as well. The upper end is 86400 seconds, one day, and is still allowed.
  if (!(start >= 0 && start <= 86400)) return std::unexpected(render(TextCode::VideoStartOutOfRange));
  // An end equal to the start is refused too, so 5 to 5 is an error and not an empty file.
  if (args.endSec && !(start < *args.endSec)) return std::unexpected(render(TextCode::VideoEndBeforeStart));
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  // Standing before -i, -ss seeks in the input instead of decoding up to the start. With -c copy
  // nothing is encoded again, so the picture can begin only at a keyframe, which may lie before
  // the requested start.
  std::vector<std::string> argv{"-hide_banner", "-ss", shortest_decimal(start), "-i", path_arg(args.inputPath), "-c",
                                "copy"};
  if (args.endSec) argv.insert(argv.end(), {"-to", shortest_decimal(*args.endSec)});
  argv.insert(argv.end(), {"-y", path_arg(args.outputPath)});
  if (auto ran = run_one(deps, suite->ffmpeg, std::move(argv), render(TextCode::VideoStepTrim)); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  // The outer optional of end_sec is filled even when no end was given, and the inner one is then
  // empty. That keeps "no end" apart from a field that was not set.
  return MediaOutput{.output = args.outputPath,
                     .created_dir = *made,
                     .start_sec = start,
                     .end_sec = std::optional<std::optional<double>>(args.endSec),
                     .size_bytes = size_or_zero(args.outputPath)};
}

VideoAnswer audio_convert(const AudioConvertArgs& args, const VideoDeps& deps) {
  if (auto ok = ensure_input_video(args.inputPath); !ok) return std::unexpected(ok.error());
  auto made = ensure_output_dir(args.outputPath);
  if (!made) return std::unexpected(made.error());
  const std::string format = lower_extension(args.outputPath);
  if (format != "mp3" && format != "wav" && format != "m4a" && format != "flac") {
    return std::unexpected(render(TextCode::VideoAudioExtensionFour));
  }
  auto suite = deps.suite();
  if (!suite) return std::unexpected(std::move(suite.error()));
  // An empty bitrate counts as none, so ffmpeg never receives -b:a with an empty value and the
  // encoder uses its default.
  const std::optional<std::string> bitrate =
      args.bitrate && !args.bitrate->empty() ? args.bitrate : std::optional<std::string>();
  std::vector<std::string> argv{"-hide_banner", "-i", path_arg(args.inputPath)};
  // The extension alone picks the encoder. The bitrate is passed on for mp3 and m4a; for wav and
  // flac it has no effect.
  if (format == "mp3" || format == "m4a") {
    argv.insert(argv.end(), {"-c:a", format == "mp3" ? "libmp3lame" : "aac"});
    if (bitrate) argv.insert(argv.end(), {"-b:a", *bitrate});
  } else if (format == "wav") {
    argv.insert(argv.end(), {"-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2"});
  } else {
    argv.insert(argv.end(), {"-c:a", "flac"});
  }
  argv.insert(argv.end(), {"-y", path_arg(args.outputPath)});
  if (auto ran = run_one(deps, suite->ffmpeg, std::move(argv), render(TextCode::VideoStepConvertAudio)); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  return MediaOutput{
      .output = args.outputPath, .created_dir = *made, .format = format, .size_bytes = size_or_zero(args.outputPath)};
}

void register_video_commands(CommandRegistry& registry, VideoDeps deps) {
  // Each handler holds a share of this one object, so the dependencies live as long as a
  // registered command does, well after this function has returned.
  auto shared = std::make_shared<const VideoDeps>(std::move(deps));
  // type_identity_t keeps the first parameter out of deduction: Args and R come from the function
  // pointer, and the name literal is then converted to the matching DeclaredCommand.
  auto add = [&]<typename Args, typename R>(std::type_identity_t<DeclaredCommand<Args, R>> command,
                                            std::expected<R, std::string> (*fn)(const Args&, const VideoDeps&)) {
    registry.add_typed<Args>(command, [shared, fn](Args args) { return fn(args, *shared); });
  };
  add("video_info", &video_info);
  add("video_extract_audio", &video_extract_audio);
  add("video_extract_frames", &video_extract_frames);
  add("video_compress", &video_compress);
  add("video_to_gif", &video_to_gif);
  add("video_cut", &video_cut);
  add("audio_convert", &audio_convert);
}

}  // namespace velkor::media
