#pragma once
// Running one tool call that has already passed the security gate: browser tools go to the browser tool
// entry, everything else to the tool registry (which routes the desktop families itself). Around the call:
// heads-up progress, timing, errors turned into failed results, the vision-failure banner, and the
// finished output replayed line by line to a per-call sink. Also the permission category of a tool, taken
// from what the registry declares, and the action id a request_user_input call reports.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent/events.hpp"
#include "core/tool_permissions.hpp"
#include "core/tool_types.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"

namespace velkor::agent {

// A tool layer's answer: a result (failed ones included) or an error text the caller reports itself.
using ToolCallOutcome = std::expected<ToolResult, std::string>;

// What the tool layers offer a tool call. The application implements it over the tool registry, the
// browser tool entry and the screen perception engines; both entries block until the call is decided.
class ToolServices {
 public:
  virtual ~ToolServices() = default;
  // Any tool: the tool layer routes the call by what the tool declares (a browser tool to its family's entry).
  virtual ToolCallOutcome execute(std::string_view name, const Json& arguments) const = 0;
  // What the tool of that name declares (tools::ToolRegistry::declared): the routing, the progress line
  // and the vision banner follow it.
  virtual tools::ToolDeclaration declared(std::string_view name) const = 0;
  // The category of a vision-model failure: 0 authentication, 1 billing or quota, higher values others.
  virtual std::uint32_t classify_vision_error_text(std::string_view error) const = 0;
  // The banner shown for a category, where there is one.
  virtual std::optional<std::string> vision_banner_message(std::uint32_t category) const = 0;
};

inline constexpr std::uint32_t kVisionAuthFailure = 0;
inline constexpr std::uint32_t kVisionBillingFailure = 1;

// Takes one line of a finished tool's output and whether it came from the error text. Empty: no sink.
using OutputSink = std::function<void(std::string line, bool is_stderr)>;

// Whether the vision-failure banner has been shown since the vision tool last succeeded. One per
// application (its services hold it): a failing key or an empty balance is announced once, however many
// calls fail.
class VisionBannerLatch {
 public:
  // True for the one caller that gets to show the banner.
  bool claim() { return !shown_.exchange(true); }
  void rearm() { shown_.exchange(false); }
  bool shown() const { return shown_.load(); }

 private:
  std::atomic<bool> shown_{false};
};

// Never fails: an error text of the tool layer becomes a failed result (the sink is then not called).
ToolResult execute_tool_only(const ToolServices& tools, std::string_view tool_name, const Json& arguments,
                             OutputSink sink, EventEmitter* emitter, VisionBannerLatch& latch,
                             const Clock& clock = system_clock());

// A sink that publishes each line as a tool_output_line event of the call.
OutputSink output_line_forwarder(std::string call_id, std::shared_ptr<EventEmitter> emitter);

// Shows the banner for an authentication or billing failure of desktop_vision once, and re-arms it when
// the tool succeeds.
void maybe_emit_vision_banner(EventEmitter* emitter, const ToolResult& result, const ToolServices& tools,
                              VisionBannerLatch& latch);

// The permission category of each tool, as the registry declares it (the same list the permission
// policy is built from), so the switches and the policy never disagree about a tool.
class ToolCategories {
 public:
  ToolCategories() = default;
  // (registered name, category) pairs; a later pair for a name replaces an earlier one. A registered
  // name with "::" is also found under the name the model calls it by ("::" replaced by "_").
  explicit ToolCategories(std::span<const std::pair<std::string, ToolCategory>> declared);

  // General for a tool that declares nothing.
  ToolCategory categorize_tool(std::string_view name) const;

 private:
  std::unordered_map<std::string, ToolCategory> by_name_;
};

// "文件读写", "网络搜索", "系统命令与桌面" (the names of the settings page's switches); nothing for General, which no switch guards.
std::optional<std::string_view> category_label(ToolCategory category);

// The id after "action_id=" up to white space or "，", "。", "、"; the first such id that is not empty.
std::optional<std::string> extract_action_id(std::string_view text);

}  // namespace velkor::agent
