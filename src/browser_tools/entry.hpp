#pragma once
// The browser tool entry: the browser family the registry hands its browser calls to (through
// tools::BrowserToolFamily), over a backend that knows the browser operations by name, launches or re-uses
// the shared browser and reconnects it. The entry takes the cross-process automation lock for each call,
// runs the launch and the operation under the per-tool time-outs, reconnects once on a dead connection
// (repeating only a read-only operation) and turns the backend's faults into the texts below. The real
// backend is backend.hpp's; tests drive the entry over backends of their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tools/browser_family.hpp"
#include "tools/tool_def.hpp"
#include "utils/json.hpp"

namespace velkor::browser_tools {

// How long a browser operation may run, as its tool declares it (definitions/browser_tools.json):
// Standard 15 s, Navigation 30 s, WaitFor its `timeout_ms` in whole seconds plus 5 (10 s without it),
// EffectVerify 15 s plus its `effect_verify_ms` in whole seconds.
using BrowserTimeoutRule = tools::TimeoutRule;

inline constexpr std::chrono::seconds kBrowserStandardTimeout{15};
inline constexpr std::chrono::seconds kBrowserNavigationTimeout{30};
inline constexpr std::chrono::seconds kBrowserWaitForDefault{10};
inline constexpr std::chrono::seconds kBrowserWaitForMargin{5};
// Bound of a launch or a reconnect, which carry their own start-up deadlines.
inline constexpr std::chrono::seconds kBrowserLaunchBound{60};

// The time-out of a call under `rule` with these arguments (an argument that is not a non-negative
// integer counts as absent).
std::chrono::seconds browser_tool_timeout(BrowserTimeoutRule rule, const Json& arguments);

// One row of the operation table.
struct BrowserOperationRow {
  BrowserTimeoutRule timeout = BrowserTimeoutRule::Standard;
  // Repeated once after a reconnect; a page-changing operation never is.
  bool read_only = false;
  // False while the operation is not built: the name is then unknown to the entry and not offered.
  bool built = false;
};

// What a browser operation answered.
struct BrowserOpAnswer {
  tools::ToolOutcome outcome;
  // The DevTools connection died under the operation; `outcome` then carries the error text.
  bool dead_connection = false;
  // It died before the operation reached its page, so the operation did nothing and may run again on a new
  // connection, page-changing or not.
  bool untouched = false;
};

class BrowserToolBackend {
 public:
  virtual ~BrowserToolBackend() = default;
  // The row of that name; none for a name that is not a browser operation.
  virtual std::optional<BrowserOperationRow> operation(std::string_view name) const = 0;
  // Launches or re-uses the shared browser (and registers it as the cookie source); none, or the
  // user-facing text of what failed. Blocks; ends early when `stop` is requested.
  virtual std::optional<std::string> ensure_browser(std::stop_token stop) const = 0;
  // Runs the operation on the browser for a call made in `conversation` (empty: in none). Blocks; ends
  // early when `stop` is requested.
  virtual BrowserOpAnswer run(std::string_view name, const Json& arguments, std::string_view conversation,
                              std::stop_token stop) const = 0;
  // Drops the dead connection and connects again; none, or why that failed.
  virtual std::optional<std::string> reconnect(std::stop_token stop) const = 0;
  // After a time-out: whether the browser process still runs although its connection does not answer.
  virtual bool unresponsive_but_alive() const = 0;
};

std::string browser_timeout_text(std::string_view name, std::uint64_t seconds);
std::string browser_unresponsive_text(std::string_view name, std::uint64_t seconds);
std::string browser_dead_connection_text(std::string_view name, std::string_view error);
std::string browser_reconnect_failed_text(std::string_view error);

// The entry's tunables; the defaults are the product's values, tests shorten them. The operations' own
// time-outs follow the registry's (its ExecutionTiming replaces them when it says so).
struct BrowserEntryTiming {
  // Replaces kBrowserLaunchBound (the wait for a browser launch or reconnect) when set.
  std::optional<std::chrono::milliseconds> launch_bound;
};

// The browser family over `backend`: it offers the definitions of the operations the backend carries out
// (in the definitions' order) and runs their calls; a name whose operation is not built is none of its
// tools.
std::shared_ptr<const tools::BrowserToolFamily> make_browser_entry(std::shared_ptr<const BrowserToolBackend> backend,
                                                                   BrowserEntryTiming timing = {});

}  // namespace velkor::browser_tools
