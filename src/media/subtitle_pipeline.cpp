#include "media/subtitle_pipeline.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/texts.hpp"
#include "media/media_fields.hpp"
#include "net/url.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"
#include "utils/uuid.hpp"

namespace velkor::media {

namespace fs = std::filesystem;

namespace {


constexpr std::string_view kTextSubtitleCodecs[] = {"ass", "ssa", "srt", "text", "subrip", "webvtt", "mov_text"};

std::string source_label(std::string_view source) {
  if (source == "asr") return render(TextCode::SubtitleSourceAsr);
  if (source == "embedded") return render(TextCode::SubtitleSourceEmbedded);
  if (source == "platform") return render(TextCode::SubtitleSourcePlatform);
  return render(TextCode::SubtitleSourceUnknown);
}

// The run's own folder: made 0700 (owner only, the cookie file lands in it), removed on every path.
class TaskDir {
 public:
  static std::expected<TaskDir, std::string> create(const fs::path& shared_root) {
    std::error_code ec;
    fs::create_directories(shared_root, ec);
    if (ec) return std::unexpected(render(TextCode::TempFolderNotMade, {ec.message()}));
    // The system's temporary folder is shared: a `velkor_video` that another user made (or a link in its
    // place) would let them swap the task folder and read the cookie file. Such a root is not used; this
    // user's own one beside it is.
    fs::path root = shared_root;
    if (!is_private_root(root)) {
      root = shared_root.parent_path() / fmt::format("{}-{}", shared_root.filename().string(), ::getuid());
      if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(render(TextCode::TempFolderNotMade, {std::error_code(errno, std::system_category()).message()}));
      }
      if (!is_private_root(root)) return std::unexpected(render(TextCode::SubtitleTempFolderNotOurs));
    }
    fs::path dir = root / new_uuid_v4();
    if (::mkdir(dir.c_str(), 0700) != 0) {
      return std::unexpected(render(TextCode::TempFolderNotMade, {std::error_code(errno, std::system_category()).message()}));
    }
    ::chmod(dir.c_str(), 0700);
    return TaskDir(std::move(dir));
  }
  TaskDir(TaskDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TaskDir& operator=(TaskDir&&) = delete;
  ~TaskDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  // A real folder (not a link) owned by this user that no one else may write to, except with the sticky
  // bit, which keeps others from renaming what is ours.
  static bool is_private_root(const fs::path& root) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
  }

  explicit TaskDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

struct Run {
  const PipelineDeps& deps;
  std::stop_token stop;
  const TaskDir& dir;

  void emit(std::string_view stage, std::string message, std::optional<double> percent = std::nullopt) const {
    if (!deps.progress) return;
    Json payload = Json::object();
    payload["stage"] = stage;
    if (percent) payload["percent"] = *percent;
    payload["message"] = std::move(message);
    deps.progress(payload);
  }
  ProgramResult call(std::string program, std::vector<std::string> args, std::string label) const {
    if (stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));
    return deps.runner(ProgramCall{.program = std::move(program), .args = std::move(args), .label = std::move(label)}, stop);
  }
};

// The largest subtitle file read: a film's subtitles are some hundred kilobytes. A site's file is whatever it
// sends (read whole three times over, a compressed download of gigabytes once held as many times that).
constexpr std::uint64_t kMaxSubtitleBytes = std::uint64_t{32} << 20;

std::optional<std::string> read_subtitle_file(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxSubtitleBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::file_too_large) VLOG_WARN("[video] subtitle file over {} bytes skipped: {}", kMaxSubtitleBytes, path.string());
    return std::nullopt;
  }
  // A subtitle file is read as UTF-8 text; one that is not is skipped like an unreadable one.
  if (!is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::expected<VideoSubtitleResult, std::string> asr_result(const Run& run, const fs::path& wav,
                                                           std::optional<std::string> title,
                                                           std::optional<std::int64_t> duration_ms) {
  run.emit("asr", render(TextCode::SubtitleRecognizing));
  if (!run.deps.recognizer) return std::unexpected(std::string(kRecognizerMissing));
  if (run.stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));
  auto segments = run.deps.recognizer(wav, run.stop);
  // A recognizer that ended on the stop answers why; the run answers as any stopped run does.
  if (run.stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));
  if (!segments) return std::unexpected(std::move(segments.error()));
  if (segments->empty()) return std::unexpected(render(TextCode::SubtitleNoSpeech));
  std::vector<Cue> cues;
  cues.reserve(segments->size());
  for (auto& s : *segments) {
    cues.push_back(Cue{.start_ms = s.start_ms, .end_ms = s.end_ms, .text = sanitize_utf8(s.text)});
  }
  return build_result("asr", std::move(title), duration_ms, std::move(cues));
}

std::expected<VideoSubtitleResult, std::string> local_flow(const Run& run, const std::string& input) {
  run.emit("probe", render(TextCode::SubtitleProbingLocal));
  auto ffmpeg = run.deps.locate(MediaTool::Ffmpeg);
  if (!ffmpeg) return std::unexpected(std::move(ffmpeg.error()));
  auto ffprobe = run.deps.locate(MediaTool::Ffprobe);
  if (!ffprobe) return std::unexpected(std::move(ffprobe.error()));
  const std::string source = path_arg(input);
  auto probed = run.call(*ffprobe, {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", source},
                         render(TextCode::SubtitleStepProbeMedia));
  if (!probed) return std::unexpected(std::move(probed.error()));
  auto facts = read_probe(probed->out);
  if (!facts) return std::unexpected(std::move(facts.error()));
  std::optional<std::string> title = facts->title;
  if (!title) {
    const auto stem = fs::path(input).stem().string();
    if (!stem.empty()) title = sanitize_utf8(stem);
  }
  if (facts->text_subtitle) {
    run.emit("fetch_subs", render(TextCode::SubtitleExportingEmbedded));
    const auto srt = run.dir / "embedded.srt";
    auto exported = run.call(*ffmpeg,
                             {"-y", "-v", "error", "-i", source, "-map", fmt::format("0:s:{}", *facts->text_subtitle),
                              srt.string()},
                             render(TextCode::SubtitleStepExportEmbedded));
    if (exported) {
      if (auto text = read_subtitle_file(srt)) {
        auto cues = parse_subtitles(*text);
        if (!cues.empty()) return build_result("embedded", std::move(title), facts->duration_ms, std::move(cues));
      }
    }
    if (run.stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));
    VLOG_WARN("[video] embedded subtitle export yielded nothing, falling back to ASR");
  }
  if (!facts->has_audio) return std::unexpected(render(TextCode::SubtitleNoTextNoAudio));
  run.emit("convert", render(TextCode::SubtitleExtractingAudio));
  const auto wav = run.dir / "audio.wav";
  auto extracted = run.call(*ffmpeg, {"-y", "-v", "error", "-i", source, "-vn", "-ac", "1", "-ar", "16000", "-f", "wav",
                                      wav.string()},
                            render(TextCode::SubtitleStepExtractAudio));
  if (!extracted) return std::unexpected(std::move(extracted.error()));
  return asr_result(run, wav, std::move(title), facts->duration_ms);
}

using Clock = std::chrono::steady_clock;

std::uint64_t millis_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

struct Timings {
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  void add(std::string stage, Clock::time_point since) { entries.emplace_back(std::move(stage), millis_since(since)); }
  ~Timings() {
    if (entries.empty()) return;
    std::string parts;
    std::uint64_t total = 0;
    for (const auto& [stage, ms] : entries) {
      if (!parts.empty()) parts += ' ';
      parts += fmt::format("{}={}ms", stage, ms);
      total += ms;
    }
    VLOG_INFO("[video] URL pipeline timings: {} total={}ms", parts, total);
  }
};

// The cookie file for the address's host, or nothing (no host, no cookies, or the file could not be written).
std::optional<fs::path> cookies_file_for(const Run& run, const std::string& address, bool refresh) {
  if (!run.deps.cookies) return std::nullopt;
  auto url = net::parse_url(address);
  if (!url || url->host.empty()) return std::nullopt;
  const auto cookies = run.deps.cookies(url->host, refresh);
  if (cookies.empty()) return std::nullopt;
  const auto path = run.dir / "cookies.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const std::string text = to_netscape(cookies);
  bool written = fd >= 0;
  for (std::size_t off = 0; written && off < text.size();) {
    const auto n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    else off += static_cast<std::size_t>(n);
  }
  const int saved = errno;
  if (fd >= 0) ::close(fd);
  if (!written) {
    VLOG_WARN("[video] 写入临时 cookies 文件失败: {}", std::error_code(saved, std::system_category()).message());
    return std::nullopt;
  }
  VLOG_INFO("[video] 为域 {} 注入 {} 条 cookie 到 yt-dlp", url->host, cookies.size());
  return path;
}

// The tail shared by every yt-dlp call: the cookie file, then the saved metadata or the address after "--",
// so no address is ever read as an option.
void add_source(std::vector<std::string>& args, const std::optional<fs::path>& cookies,
                const std::optional<fs::path>& info, const std::string& address) {
  if (cookies) {
    args.emplace_back("--cookies");
    args.push_back(cookies->string());
  }
  if (info) {
    args.emplace_back("--load-info-json");
    args.push_back(info->string());
  } else {
    args.emplace_back("--");
    args.push_back(address);
  }
}

std::expected<VideoSubtitleResult, std::string> address_flow(const Run& run, const std::string& address) {
  Timings timings;
  run.emit("probe", render(TextCode::SubtitleProbingAddress));
  const auto t0 = Clock::now();
  auto ytdlp = run.deps.locate(MediaTool::YtDlp);
  if (!ytdlp) return std::unexpected(std::move(ytdlp.error()));
  auto metadata_call = [&](bool refresh) {
    std::vector<std::string> args{"--no-playlist", "--skip-download", "-J"};
    add_source(args, cookies_file_for(run, address, refresh), std::nullopt, address);
    return run.call(*ytdlp, std::move(args), render(TextCode::SubtitleStepVideoInfo));
  };
  auto metadata = metadata_call(false);
  if (!metadata && is_ytdlp_cookie_error(metadata.error())) metadata = metadata_call(true);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  std::optional<fs::path> info = run.dir / "info.json";
  {
    std::ofstream out(*info, std::ios::binary | std::ios::trunc);
    out << metadata->out;
    out.close();
    if (!out) {
      VLOG_WARN("[video] 写入 info.json 失败，后续 yt-dlp 调用回退为传 URL: {}", std::strerror(errno));
      info.reset();
    }
  }
  timings.add("probe", t0);
  auto parsed = parse_json(metadata->out);
  if (!parsed) return std::unexpected(render(TextCode::SubtitleYtdlpUnreadable, {parsed.error().to_string()}));
  std::optional<std::string> title;
  std::optional<std::int64_t> duration_ms;
  if (parsed->is_object()) {
    if (auto it = parsed->find("title"); it != parsed->end() && it->is_string()) title = it->get<std::string>();
    if (auto it = parsed->find("duration"); it != parsed->end() && it->is_number()) {
      duration_ms = seconds_to_ms(it->get<double>());
    }
  }
  auto member = [&](std::string_view key) -> const Json* {
    if (!parsed->is_object()) return nullptr;
    auto it = parsed->find(key);
    return it == parsed->end() ? nullptr : &*it;
  };

  const auto t1 = Clock::now();
  bool automatic = false;
  auto lang = pick_subtitle_track(member("subtitles"));
  if (!lang) {
    lang = pick_subtitle_track(member("automatic_captions"));
    automatic = lang.has_value();
  }
  if (lang) {
    run.emit("fetch_subs", render(automatic ? TextCode::SubtitleDownloadingAutomatic : TextCode::SubtitleDownloadingPlatform, {*lang}));
    std::vector<std::string> args{"--no-playlist", "--skip-download", automatic ? "--write-auto-subs" : "--write-subs",
                                  "--sub-langs", *lang, "--sub-format", "srt/vtt/best", "-o",
                                  (run.dir / "sub.%(ext)s").string()};
    add_source(args, cookies_file_for(run, address, false), info, address);
    auto downloaded = run.call(*ytdlp, std::move(args), render(TextCode::SubtitleStepDownloadSubs));
    if (!downloaded) {
      if (run.stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));
      VLOG_WARN("[video] yt-dlp subtitle download failed, falling back to ASR");
    } else {
      std::vector<fs::path> files;
      std::error_code ec;
      for (fs::directory_iterator it(run.dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
        const auto ext = ascii::lower(it->path().extension().string());
        if (ext == ".srt" || ext == ".vtt") files.push_back(it->path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        auto text = read_subtitle_file(file);
        if (!text) continue;
        auto cues = parse_subtitles(*text);
        if (cues.empty()) continue;
        timings.add("fetch_subs", t1);
        return build_result("platform", std::move(title), duration_ms, std::move(cues));
      }
    }
  }
  timings.add("fetch_subs", t1);

  run.emit("download_audio", render(TextCode::SubtitleDownloadingAudio));
  const auto t2 = Clock::now();
  auto ffmpeg = run.deps.locate(MediaTool::Ffmpeg);
  if (!ffmpeg) return std::unexpected(std::move(ffmpeg.error()));
  auto ffprobe = run.deps.locate(MediaTool::Ffprobe);
  if (!ffprobe) return std::unexpected(std::move(ffprobe.error()));
  auto sound_call = [&](bool refresh) {
    std::vector<std::string> args{"--no-playlist", "-f", "bestaudio/best", "-x", "--audio-format", "wav",
                                  "--postprocessor-args", "ffmpeg:-ac 1 -ar 16000", "-o",
                                  (run.dir / "audio_src.%(ext)s").string()};
    const fs::path located(*ffmpeg);
    if (located.is_absolute() && located.has_parent_path()) {
      args.emplace_back("--ffmpeg-location");
      args.push_back(located.parent_path().string());
    }
    add_source(args, cookies_file_for(run, address, refresh), info, address);
    return run.call(*ytdlp, std::move(args), render(TextCode::SubtitleStepDownloadAudio));
  };
  auto sound = sound_call(false);
  if (!sound && is_ytdlp_cookie_error(sound.error())) sound = sound_call(true);
  timings.add("download_audio", t2);
  if (run.stop.stop_requested()) return std::unexpected(render(TextCode::SubtitleCancelled));

  std::optional<fs::path> wav_candidate;
  std::optional<fs::path> source_candidate;
  {
    std::error_code ec;
    for (fs::directory_iterator it(run.dir.path(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().stem() != "audio_src") continue;
      if (it->path().extension() == ".wav") wav_candidate = it->path();
      else source_candidate = it->path();
    }
  }
  std::optional<fs::path> to_convert;
  std::optional<fs::path> wav;
  if (sound) {
    if (wav_candidate) {
      VLOG_INFO("[video] yt-dlp 后处理直出 16kHz mono WAV，跳过独立 convert");
      wav = wav_candidate;
    } else if (source_candidate) {
      to_convert = source_candidate;
    } else {
      return std::unexpected(render(TextCode::SubtitleAudioMissing));
    }
  } else if (source_candidate) {
    to_convert = source_candidate;
  } else if (wav_candidate) {
    VLOG_WARN("[video] yt-dlp 后处理失败（{}），尝试用残留产物走独立 convert", sound.error());
    to_convert = wav_candidate;
  } else {
    return std::unexpected(std::move(sound.error()));
  }
  if (to_convert) {
    run.emit("convert", render(TextCode::SubtitleConvertingAudio));
    const auto t3 = Clock::now();
    wav = run.dir / "audio.wav";
    auto converted = run.call(*ffmpeg, {"-y", "-v", "error", "-i", to_convert->string(), "-vn", "-ac", "1", "-ar",
                                        "16000", "-f", "wav", wav->string()},
                              render(TextCode::SubtitleStepConvertAudio));
    if (!converted) return std::unexpected(std::move(converted.error()));
    timings.add("convert", t3);
  }
  const auto t4 = Clock::now();
  auto result = asr_result(run, *wav, std::move(title), duration_ms);
  timings.add("asr", t4);
  return result;
}

bool names_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

Json result_json(const VideoSubtitleResult& result) { return records::write_record<media_fields::kSubtitlesRec>(result); }
void to_json(Json& j, const VideoSubtitleResult& result) { j = result_json(result); }

std::int64_t seconds_to_ms(double seconds) {
  const double ms = seconds * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::optional<std::string> probe_text(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<ProbeFacts, std::string> read_probe(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return std::unexpected(render(TextCode::SubtitleFfprobeUnreadable, {parsed.error().to_string()}));
  if (!parsed->is_object()) return std::unexpected(render(TextCode::SubtitleFfprobeNotObject));
  ProbeFacts facts;
  if (auto format = parsed->find("format"); format != parsed->end() && format->is_object()) {
    if (auto duration = probe_text(*format, "duration")) {
      double seconds = 0;
      std::istringstream in(*duration);
      in.imbue(std::locale::classic());
      if (in >> seconds && (in >> std::ws).eof()) facts.duration_ms = seconds_to_ms(seconds);
    }
    if (auto tags = format->find("tags"); tags != format->end()) facts.title = probe_text(*tags, "title");
  }
  if (auto streams = parsed->find("streams"); streams != parsed->end() && streams->is_array()) {
    std::size_t subtitle_index = 0;
    for (const auto& stream : *streams) {
      const auto type = probe_text(stream, "codec_type");
      if (type == "audio") facts.has_audio = true;
      if (type != "subtitle") continue;
      const auto codec = probe_text(stream, "codec_name");
      if (!facts.text_subtitle && codec &&
          std::find(std::begin(kTextSubtitleCodecs), std::end(kTextSubtitleCodecs), *codec) != std::end(kTextSubtitleCodecs)) {
        facts.text_subtitle = subtitle_index;
      }
      ++subtitle_index;
    }
  }
  return facts;
}

std::optional<std::string> pick_subtitle_track(const Json* tracks) {
  if (tracks == nullptr || !tracks->is_object() || tracks->empty()) return std::nullopt;
  std::vector<std::string> keys;
  for (const auto& [key, _] : tracks->items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (std::string_view prefix : {"zh", "en"}) {
    for (const auto& key : keys) {
      if (key.starts_with(prefix)) return key;
    }
  }
  return keys.front();
}

bool is_ytdlp_cookie_error(std::string_view error) {
  const std::string text = ascii::lower(error);
  for (std::string_view word : {"sign in", "log in", "login", "cookie", "http error 403", "private video", "members-only",
                                "members only", "only available to"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

VideoSubtitleResult build_result(std::string source, std::optional<std::string> title,
                                 std::optional<std::int64_t> duration_ms, std::vector<Cue> cues) {
  VideoSubtitleResult result{.source = std::move(source), .title = std::move(title), .duration_ms = duration_ms,
                             .cues = {}, .truncated = false};
  std::size_t used = 0;
  std::size_t kept = 0;
  for (; kept < cues.size(); ++kept) {
    used += char_count(cues[kept].text) + 12;
    if (used > kSubtitleTextBudget) {
      result.truncated = true;
      break;
    }
  }
  cues.resize(kept);
  result.cues = std::move(cues);
  return result;
}

std::expected<VideoSubtitleResult, std::string> run_subtitle_pipeline(std::string_view raw_input,
                                                                      const PipelineDeps& deps, std::stop_token stop) {
  auto report = [&](std::expected<VideoSubtitleResult, std::string> outcome) {
    if (deps.progress) {
      Json payload = Json::object();
      if (outcome) {
        payload["stage"] = "done";
        payload["percent"] = 100;
        payload["message"] = render(TextCode::SubtitleDone,
                                    {source_label(outcome->source), std::to_string(outcome->cues.size())});
      } else {
        payload["stage"] = "error";
        payload["message"] = render(TextCode::SubtitleFailed, {outcome.error()});
      }
      deps.progress(payload);
    }
    return outcome;
  };
  const std::string input(trim_white_space(raw_input));
  if (input.empty()) return report(std::unexpected(render(TextCode::SubtitleInputEmpty)));
  const fs::path root = deps.temp_root.empty() ? fs::temp_directory_path() / "velkor_video" : deps.temp_root;
  auto dir = TaskDir::create(root);
  if (!dir) return report(std::unexpected(std::move(dir.error())));
  std::expected<VideoSubtitleResult, std::string> outcome;
  {
    const Run run{.deps = deps, .stop = stop, .dir = *dir};
    if (input.starts_with("http://") || input.starts_with("https://")) {
      outcome = address_flow(run, input);
    } else if (names_regular_file(input)) {
      outcome = local_flow(run, input);
    } else {
      outcome = std::unexpected(
          render(TextCode::SubtitleInputUnrecognized, {input}));
    }
  }
  { auto gone = std::move(*dir); }
  return report(std::move(outcome));
}

}  // namespace velkor::media
