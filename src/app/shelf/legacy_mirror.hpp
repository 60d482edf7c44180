#pragma once
// The conversation files of the older layout ("sessions/*.json" in the configuration folder), imported
// into snapshots at start-up. A file holds {"mode": text, "session": session object} (other keys skipped)
// or ["mode", session]; a key given twice, a missing key or anything after the value makes it unreadable.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "session/session.hpp"

namespace velkor::app::shelf {

std::optional<std::pair<std::string, session::Session>> parse_legacy_mirror(std::string_view text);

}  // namespace velkor::app::shelf
