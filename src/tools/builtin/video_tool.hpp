#pragma once
// The video_subtitle_extract tool: the subtitle pipeline reached through the video bridge, its JSON result
// turned into timed lines for the model.

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tool_def.hpp"

namespace velkor::tools::video {

inline constexpr std::string_view kEmptyInput = "input cannot be empty";
inline constexpr std::string_view kExtractFailed = "视频字幕获取失败：";

// "标题：…", "时长：mm:ss", "字幕来源：…（n 段）", then one "[mm:ss] text" line per cue; a text that is not
// the pipeline's result is returned unchanged.
std::string format_tool_output(std::string_view json_text);

// "mm:ss" of a millisecond value; minutes keep counting past 59, negative values count as 0.
std::string clock_text(std::int64_t ms);

ToolOutcome video_subtitle_handler(const Json& arguments, const ToolCtx& ctx);

}  // namespace velkor::tools::video
