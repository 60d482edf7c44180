#pragma once
// Web links handed to the user's default browser, and the gate every link passes first: http or https
// only (as written, or wholly in capitals), a host, no control characters, at most 2,048 bytes.

#include <expected>
#include <string>
#include <string_view>

#include "src/commands/desktop_opener.hpp"

namespace velkor::shell::external {

using local_files::DesktopOpener;

inline constexpr std::size_t kMaxLinkBytes = 2'048;

bool is_allowed_external_url(std::string_view url);

std::expected<void, std::string> open_external(DesktopOpener& opener, std::string_view url);

}  // namespace velkor::shell::external
