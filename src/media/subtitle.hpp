#pragma once
// One reader for SubRip and WebVTT files: it keys on the "-->" timing line both share, strips markup, sorts
// the cues and merges a line repeated over consecutive cues. It never fails; bad input gives fewer cues.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::media {

struct Cue {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;  // never below start_ms
  std::string text;         // one line of plain text, never empty
  bool operator==(const Cue&) const = default;
};

// {start_ms, end_ms, text} in this order.
Json cue_json(const Cue& cue);

// Milliseconds of one time stamp ("01:02:03,004", "02:03.004", "1:2:3"); the fraction counts as
// milliseconds as written ("00:00:01.5" is 1005). Nothing when it is not a stamp or overflows.
std::optional<std::int64_t> parse_ts(std::string_view stamp);

// The cues of a whole file, sorted by start.
std::vector<Cue> parse_subtitles(std::string_view content);

}  // namespace velkor::media
