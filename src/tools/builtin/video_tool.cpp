/*
 * Turns a video reference into a readable subtitle transcript for the model. The handler checks
 * the input, has the service bridge do the extraction, and passes the JSON that comes back through
 * a strict reader and then a formatter. JSON the reader does not accept is handed on unchanged, so
 * a change of its shape costs the layout but not the content. Nothing here keeps state between
 * calls.
 */
#include "tools/builtin/video_tool.hpp"

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/service_bridges.hpp"
#include "utils/utf8.hpp"

namespace velkor::tools::video {

namespace {

// The end time is required of each cue when reading but not kept, as the transcript prints start
// times alone.
struct BridgeCue {
  std::int64_t start_ms = 0;
  std::string text;
};

struct BridgeResult {
  std::string source;
  std::optional<std::string> title;
  std::optional<std::int64_t> duration_ms;
  std::vector<BridgeCue> cues;
  bool truncated = false;
};

// All or nothing: one missing or mistyped required field, in a single cue too, rejects the whole
// result. An absent or null title or duration is accepted and left unset; an empty cue list is
// valid.
std::optional<BridgeResult> read_result(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  BridgeResult out;
  auto source = j.find("source");
  auto cues = j.find("cues");
  auto truncated = j.find("truncated");
  if (source == j.end() || !source->is_string() || cues == j.end() || !cues->is_array() || truncated == j.end() ||
      !truncated->is_boolean()) {
    return std::nullopt;
  }
  out.source = source->get<std::string>();
  out.truncated = truncated->get<bool>();
  if (auto title = j.find("title"); title != j.end() && !title->is_null()) {
    if (!title->is_string()) return std::nullopt;
    out.title = title->get<std::string>();
  }
  if (auto duration = j.find("duration_ms"); duration != j.end() && !duration->is_null()) {
    if (!duration->is_number_integer()) return std::nullopt;
    out.duration_ms = duration->get<std::int64_t>();
  }
  for (const auto& cue : *cues) {
    if (!cue.is_object()) return std::nullopt;
    auto start = cue.find("start_ms");
    auto end = cue.find("end_ms");
    auto body = cue.find("text");
    if (start == cue.end() || !start->is_number_integer() || end == cue.end() || !end->is_number_integer() ||
        body == cue.end() || !body->is_string()) {
      return std::nullopt;
    }
    out.cues.push_back(BridgeCue{.start_ms = start->get<std::int64_t>(), .text = body->get<std::string>()});
  }
  return out;
}

// An unknown source is shown under its raw name.
std::string source_label(const std::string& source) {
  if (source == "asr") return "本地语音识别";
  if (source == "embedded") return "内嵌字幕";
  if (source == "platform") return "平台字幕";
  return source;
}

}  // namespace

// Minutes are not wrapped into hours and part seconds are dropped: 3725999 ms gives 3725 s, so
// "62:05". Negative times show as "00:00".
std::string clock_text(std::int64_t ms) {
  const std::int64_t t = ms < 0 ? 0 : ms;
  return fmt::format("{:02}:{:02}", t / 60000, (t / 1000) % 60);
}

// A cue at 65000 ms with the text "hi" becomes the line "[01:05] hi".
std::string format_tool_output(std::string_view json_text) {
  auto result = read_result(json_text);
  if (!result) return std::string(json_text);
  std::string out;
  if (result->title) out += fmt::format("标题：{}\n", *result->title);
  if (result->duration_ms) out += fmt::format("时长：{}\n", clock_text(*result->duration_ms));
  out += fmt::format("字幕来源：{}（{} 段）\n\n", source_label(result->source), result->cues.size());
  for (const auto& cue : result->cues) out += fmt::format("[{}] {}\n", clock_text(cue.start_ms), cue.text);
  if (result->truncated) out += "\n[字幕过长已截断，以上为前部分内容]\n";
  return out;
}

ToolOutcome video_subtitle_handler(const Json& arguments, const ToolCtx& ctx) {
  std::string input;
  if (arguments.is_object()) {
    if (auto it = arguments.find("input"); it != arguments.end() && it->is_string()) {
      input = std::string(trim_white_space(it->get_ref<const std::string&>()));
    }
  }
  // Arguments that are no object, and an input that is missing, not a string or blank, all end
  // here, before the bridge is looked at.
  if (input.empty()) return ToolResult::failure(std::string(kEmptyInput));
  if (!ctx.bridges || !ctx.bridges->video_extract.is_set()) {
    return ToolResult::failure(std::string(video_bridge::kUnavailable));
  }
  // The call's token reaches the pipeline, so the tool's time-out or a cancelled run stops its programs.
  auto json = ctx.bridges->extract_video_subtitles(input, ctx.stop);
  if (!json) return ToolResult::failure(std::string(kExtractFailed) + json.error());
  return success_result(format_tool_output(*json));
}

}  // namespace velkor::tools::video
