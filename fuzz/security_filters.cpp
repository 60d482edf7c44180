// Tool output from outside (web pages, MCP servers, shell commands) through the output filter and the
// injection processing, as the agent loops run them. Nothing crashes; scanned output always lies between
// the untrusted markers, which the text cannot forge; blocked text never reaches the model; hidden content never survives cleaning;
// text without colour codes is left as it is.

#include <string>

#include "fuzz_check.hpp"
#include "security/injection.hpp"
#include "security/output_filter.hpp"

namespace {

bool has_colour_code(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\x1b' || text[i + 1] != '[') continue;
    std::size_t j = i + 2;
    while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
    if (j < text.size() && text[j] == 'm') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor::security;
  std::string_view input = velkor::fuzz::as_text(data, size);
  static const char* const kTools[] = {"Read", "system_shell", "Grep", "desktop_vision", "web_search", "mcp::s::t"};
  const char* tool = kTools[velkor::fuzz::take_choice(input) % 6];

  static const ToolOutputFilter filter;
  const std::string filtered = filter.filter(tool, input);
  const std::string stripped = strip_ansi_colours(input);
  FUZZ_CHECK(stripped.size() <= input.size(), "stripping colour codes grew the text");
  if (input.find('\x1b') == std::string_view::npos) FUZZ_CHECK(stripped == input, "text without escapes was changed");
  if (!has_colour_code(input)) FUZZ_CHECK(stripped == input, "text without colour codes was changed");

  const std::string cleaned = sanitize_external_content(filtered);
  FUZZ_CHECK(cleaned.find("\xE2\x80\x8B") == std::string::npos, "a zero-width space survived cleaning");

  const std::string processed = process_external_output(tool, nullptr, filtered, "/project", "/project");
  if (should_scan_tool(tool, nullptr, "/project", "/project")) {
    FUZZ_CHECK(processed.starts_with(kUntrustedMarker), "scanned output without the marker");
    // Outside text never closes its section early: the one closing marker is the last thing.
    FUZZ_CHECK(processed.ends_with(kUntrustedEndMarker), "scanned output without the closing marker");
    FUZZ_CHECK(processed.find(kUntrustedEndMarker) == processed.size() - kUntrustedEndMarker.size(),
               "a closing marker inside the outside text");
    FUZZ_CHECK(processed.find(kUntrustedMarker, 1) == std::string::npos, "an opening marker inside the outside text");
    const auto decision = InjectionScanner::scan_message(cleaned);
    if (const auto* block = std::get_if<InjectionBlock>(&decision)) {
      for (const auto& match : block->matches) {
        if (match.severity == InjectionSeverity::High && match.matched_text.size() > 40) {
          FUZZ_CHECK(processed.find(match.matched_text) == std::string::npos, "blocked text reached the model");
        }
      }
    }
  } else {
    FUZZ_CHECK(processed == filtered, "output of a tool that is not scanned was changed");
  }
  return 0;
}
