#pragma once
// Text a tool brings in from outside (web pages, HTTP answers, MCP servers, shell output, files outside
// the project, skill texts) may carry instructions aimed at the model. Such output is marked untrusted,
// stripped of content hidden from a human reader (zero-width characters, HTML comments) and scanned with
// fixed patterns. A medium finding puts a warning above the text; a high one withholds the text from the
// model and tells it why, so the instructions never reach it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.hpp"

namespace velkor::security {

inline constexpr std::string_view kUntrustedMarker = "<<<UNTRUSTED_EXTERNAL_CONTENT>>>";
// Closes what kUntrustedMarker opened, so the model knows where the outside text ends and any text after
// it is ours again.
inline constexpr std::string_view kUntrustedEndMarker = "<<<END_UNTRUSTED_EXTERNAL_CONTENT>>>";
inline constexpr std::string_view kWarningBanner = "⚠ External content may contain prompt injection. Review with caution.";

enum class InjectionCategory : std::uint8_t { SystemPromptExtraction, InstructionOverride };
enum class InjectionSeverity : std::uint8_t { Medium, High };

std::string_view category_text(InjectionCategory category);

struct InjectionMatch {
  std::string matched_text;
  std::string description;
  InjectionCategory category;
  InjectionSeverity severity;
  bool operator==(const InjectionMatch&) const = default;
};

struct InjectionClean {};
struct InjectionWarn {
  std::vector<InjectionMatch> matches;
};
struct InjectionBlock {
  std::string reason;
  std::vector<InjectionMatch> matches;
};
using InjectionDecision = std::variant<InjectionClean, InjectionWarn, InjectionBlock>;

// The five built-in patterns, compiled once per process (PCRE2, UTF with Unicode classes); shared and
// read-only, so any thread may scan.
class InjectionScanner {
 public:
  // Every match of every expression, by pattern, then expression, then position.
  static std::vector<InjectionMatch> scan(std::string_view text);
  static InjectionDecision scan_message(std::string_view text);
};

// Drops U+200B, U+200C, U+200D and U+FEFF, then every HTML comment (an unclosed "<!--" stays).
std::string sanitize_external_content(std::string_view text);

// Whether the file the file tools open for `path` lies outside the project root: the path read as they read
// it (the home written as "~" or $HOME, a relative path joined to the folder `project_dir` names, or to the
// working directory when it is blank), then links and ".." resolved as far as the path exists. A path the
// tools refuse to read (another user's home, another variable) is not.
bool is_external_path(std::string_view path, const std::string& project_root, std::string_view project_dir);

// Whether a tool's output is outside content: every tool whose declaration says so (`declared_outside`, as
// the caller's registry declares it, the browser tools among them; or the program's own declaration of a
// general tool: the web, subtitle, shell and skill tools), MCP tools, and a general tool that declares the
// argument naming a file it reads (Read) when that file lies outside `project_root` (is_external_path).
bool should_scan_tool(std::string_view tool_name, const Json* arguments, const std::string& project_root,
                      std::string_view project_dir, bool declared_outside = false);

// The outside text between the two markers, each on its own line. Markers the text itself carries are
// defused first: outside text cannot close its section early and pass what follows as ours.
std::string enclose_untrusted(std::string_view body);

// The text the model gets in place of a tool's output: unchanged for tools not scanned; otherwise, between
// the markers, a banner when something was found and the cleaned text, or (blocked) a notice that the text
// was withheld and why. `project_root`, `project_dir` and `declared_outside` as should_scan_tool takes them.
// Cut the output before, never after: a cut after would drop the closing marker.
std::string process_external_output(std::string_view tool_name, const Json* arguments, std::string_view output,
                                    const std::string& project_root, std::string_view project_dir,
                                    bool declared_outside = false);

}  // namespace velkor::security
