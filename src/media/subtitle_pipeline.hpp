#pragma once
// The subtitles of a video address or a local video file, from the best source there is: the platform's
// subtitles (addresses), a text subtitle stream of the file (local files), else speech recognition of the
// sound track. All work is done by ffmpeg, ffprobe and yt-dlp in a task folder of the run's own (0700,
// removed when the run ends), and by the recognizer the caller hands in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/texts.hpp"
#include "media/media_programs.hpp"
#include "media/subtitle.hpp"
#include "net/cookie.hpp"
#include "utils/json.hpp"

namespace velkor::media {

struct VideoSubtitleResult {
  static constexpr std::string_view kCommandTypeName = "VideoSubtitles";
  std::string source;  // "platform", "embedded" or "asr"
  std::optional<std::string> title;
  std::optional<std::int64_t> duration_ms;
  std::vector<Cue> cues;
  bool truncated = false;
};

// {source, title, duration_ms, cues, truncated} in this order.
Json result_json(const VideoSubtitleResult& result);
void to_json(Json& j, const VideoSubtitleResult& result);

// One piece of recognised speech.
struct RecognizedSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};
// Speech recognition of a 16 kHz mono WAV file: its segments in time order, or the recognizer's message.
using SpeechRecognizer = std::function<std::expected<std::vector<RecognizedSegment>, std::string>(
    const std::filesystem::path& wav, std::stop_token stop)>;

// A cookie of the agent's browser, as the vault answers it and yt-dlp's cookie file carries it.
using CookieRecord = net::CookieEntry;
// The cookies held for a host; `refresh` bypasses any cache. Empty: none.
using CookieSource = std::function<std::vector<CookieRecord>(const std::string& host, bool refresh)>;

// The Netscape cookie file yt-dlp reads with --cookies.
using net::to_netscape;

struct PipelineDeps {
  std::function<void(const Json& payload)> progress;  // the video:progress payloads; empty: none
  SpeechRecognizer recognizer;                         // empty: recognition is unavailable
  CookieSource cookies;                                // empty: no cookies
  ProgramRunner runner = real_runner();
  std::function<std::expected<std::string, std::string>(MediaTool)> locate = ensure;
  // Where task folders are made; empty: `velkor_video` in the system's temporary folder.
  std::filesystem::path temp_root;
};

inline constexpr std::size_t kSubtitleTextBudget = 150000;
inline const std::string kRecognizerMissing = render(TextCode::SubtitleRecognizerMissing);

// Blocking: runs child processes and waits for them. A stop kills the running child and ends the run.
[[nodiscard]] std::expected<VideoSubtitleResult, std::string> run_subtitle_pipeline(std::string_view input,
                                                                                   const PipelineDeps& deps,
                                                                                   std::stop_token stop = {});

// Parts of the pipeline with rules of their own.
std::optional<std::string> pick_subtitle_track(const Json* tracks);
bool is_ytdlp_cookie_error(std::string_view error);
VideoSubtitleResult build_result(std::string source, std::optional<std::string> title,
                                 std::optional<std::int64_t> duration_ms, std::vector<Cue> cues);

// What the pipeline reads from ffprobe's JSON: the duration and title of the container, the text subtitle
// stream to export (its index among the subtitle streams) and whether there is sound.
struct ProbeFacts {
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> title;  // the container's title tag
  std::optional<std::size_t> text_subtitle;
  bool has_audio = false;
};
[[nodiscard]] std::expected<ProbeFacts, std::string> read_probe(std::string_view json_text);
// The text ffprobe's JSON object `obj` holds at `key`; nothing when it is not an object or holds no text
// there.
std::optional<std::string> probe_text(const Json& obj, std::string_view key);

// Seconds as milliseconds in 64 bits: NaN gives 0, values beyond the range the limit.
std::int64_t seconds_to_ms(double seconds);

}  // namespace velkor::media
