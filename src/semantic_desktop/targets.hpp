#pragma once
// The desktop target catalogue: the applications and windows the semantic tools may act on, shown to the
// model in bounded pages under opaque references (app_ref, window_ref, launch_ref), turned into bound
// windows behind short-lived target tokens, and found again before an observation or a saved step.
//
// Three platform hooks feed it (TargetPlatform): a listed window's application, the registered
// applications and the native start of an application. This platform has none of them (linux_platform),
// so its catalogue is empty; the logic below is what the service does with whatever the hooks give.
//
// The state lives in memory behind one mutex that is held only for map operations (and, in a listing, for
// the map replacement, the snapshot and its page), never across a window listing, a launch or a wait.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/texts.hpp"
#include "desktop_automation/types.hpp"
#include "tools/desktop_handles.hpp"
#include "utils/clock.hpp"
#include "utils/json.hpp"
#include "utils/locked.hpp"

namespace velkor::semantic_desktop {

using desktop_automation::DeliveryMode;
using desktop_automation::ObservationScope;
using desktop_automation::SemanticLocator;

template <typename T>
using TargetResult = std::expected<T, std::string>;

struct Application {
  std::string id;
  std::string name;
  std::optional<std::string> launch;  // the native launch entry, when the catalogue can start it
  bool operator==(const Application&) const = default;
};

struct Window {
  std::string app_id;
  std::string title;
  std::int32_t hwnd = 0;
  std::uint32_t pid = 0;
  bool operator==(const Window&) const = default;
};

// Same hwnd, pid and application; the title is not compared.
bool same_window(const Window& a, const Window& b);

struct CatalogRow {
  std::string app_ref;
  std::string app_id;
  std::string name;
  std::optional<std::string> launch;
  std::optional<std::string> window_ref;
  std::string title;
  std::uint64_t window_count = 0;
  bool is_self = false;
};

struct CatalogSnapshot {
  std::vector<CatalogRow> rows;
  std::uint64_t application_count = 0;
};

struct DesktopTargetDescriptor {
  std::string app_id;
  std::optional<std::string> window_title;
  std::optional<std::string> launch_ref;
};
Json to_json_value(const DesktopTargetDescriptor& descriptor);

struct Binding {
  std::string owner;
  Window window;
  DesktopTargetDescriptor descriptor;
};

inline constexpr std::size_t kPageRows = 20;
inline constexpr std::size_t kPageByteBudget = 6500;
inline constexpr std::size_t kSnapshotKeys = 32;
inline constexpr std::size_t kTableEntries = 256;
inline constexpr std::size_t kLaunchWaits = 30;
inline constexpr std::chrono::milliseconds kLaunchWaitStep{250};

inline constexpr std::string_view kTargetStateUnavailable = "Desktop target state unavailable";
inline const std::string_view kPageCursorInvalid = text_pattern(TextCode::SemPageCursorInvalid);
inline const std::string_view kSnapshotStale = text_pattern(TextCode::SemSnapshotStale);
inline constexpr std::string_view kEntryOverBudget = "Target catalog entry exceeds the presentation budget";
inline constexpr std::string_view kEnumerationFailed = "Window enumeration failed";
inline constexpr std::string_view kEnumerationInvalid = "Window enumeration returned an invalid response";
inline constexpr std::string_view kUnknownAppRef = "Unknown app_ref; list desktop targets first";
inline constexpr std::string_view kUnknownWindowRef = "Unknown window_ref; list desktop targets again";
inline constexpr std::string_view kWindowOfOtherApp = "window_ref does not belong to app_ref";
inline constexpr std::string_view kNotRunningNoLaunch =
    "The application is no longer running and has no catalog launch entry";
inline constexpr std::string_view kSelectedWindowGone = "Selected window disappeared; list targets again";
inline constexpr std::string_view kNoMatchingWindow = "No window matches the selected application and saved title";
inline constexpr std::string_view kUnknownTargetToken = "Unknown target_token";
inline constexpr std::string_view kTokenOfOtherOwner = "target_token belongs to another execution owner";
inline constexpr std::string_view kBoundWindowGone = "Bound window no longer exists; bind again";
inline constexpr std::string_view kActivateWindowGone = "Bound target window is no longer available; bind again";
inline constexpr std::string_view kActivateUnconfirmed = "Could not bring the bound target window to the foreground";
inline constexpr std::string_view kSavedNotRunning =
    "Saved target application is not running; a catalog launch_ref is required";
inline constexpr std::string_view kSavedLaunchRefGone =
    "Saved launch_ref is no longer present in the local application catalog";
inline constexpr std::string_view kNoLaunchEntry = "Application has no native launch entry";
inline constexpr std::string_view kSavedAmbiguous = "Saved target matches multiple windows; select a window before replay";
inline constexpr std::string_view kVerificationNeedsExact = "verification requires an exact window";
inline constexpr std::string_view kVerificationTitleUnresolved = "stable verification window could not be resolved by title";
inline constexpr std::string_view kVerificationAmbiguous = "verification window is ambiguous";
inline constexpr std::string_view kLaunchUnavailable = "Native desktop application catalog is unavailable on this platform";
inline constexpr std::string_view kWindowSelectionHint =
    "使用 desktop_targets_list 的 query=list_query、cursor=0 查询全部窗口；后续沿 next_cursor 翻页";

// The platform's three hooks. Each blocks its caller.
class TargetPlatform {
 public:
  virtual ~TargetPlatform() = default;
  // The listed window records (the window list's "result" array) that belong to an application, with it.
  virtual std::vector<std::pair<Application, Window>> resolve_windows(const Json& records) const = 0;
  // The registered applications, in the store's order.
  virtual std::vector<Application> installed_applications() const = 0;
  virtual TargetResult<void> launch(std::string_view entry) const = 0;
};

// This platform's hooks: no window resolves, the registered store yields no applications, launch fails.
std::shared_ptr<const TargetPlatform> linux_platform();

// How the service reaches the display: the window list, activation and the foreground window, each in the
// uniform {"success", "result"/"error"} form. By default the X11 layer's.
struct TargetDisplay {
  std::function<Result<Json>()> windows_list;
  std::function<Result<Json>(std::int32_t hwnd)> window_activate;
};
TargetDisplay x11_display();

// ---- references ----
std::string target_hash(std::string_view text);
std::string app_reference(std::string_view app_id);
std::string window_reference(const Window& window);
std::string normalized_query(std::string_view query);

// ---- the pure parts of the catalogue ----
CatalogSnapshot catalog_snapshot(const std::map<std::string, Application>& applications,
                                 const std::map<std::string, Window>& windows, std::string_view normalized_query,
                                 std::uint32_t own_pid);
TargetResult<Json> catalog_page(const CatalogSnapshot& snapshot, std::uint64_t cursor);
TargetResult<Json> window_selection_page(std::string_view app_ref,
                                         std::vector<std::pair<std::string, std::string>> windows);
struct Ambiguous {};
using WindowChoice = std::variant<Window, Ambiguous>;
TargetResult<WindowChoice> choose_window(const std::vector<Window>& windows, const std::optional<Window>& selected,
                                         const std::optional<std::string>& title);
TargetResult<WindowChoice> choose_saved_window(const std::vector<Window>& windows, const SemanticLocator& locator);
ObservationScope window_scope(const Window& window, DeliveryMode mode);

// A bound or saved scope with the launch reference the binding carries.
struct BoundScope {
  ObservationScope scope;
  std::optional<std::string> launch_ref;
};

struct TargetOptions {
  std::shared_ptr<const TargetPlatform> platform;  // null: linux_platform()
  TargetDisplay display;                           // empty members: x11_display()'s
  const Clock* clock = nullptr;                    // the launch waits; null: the system clock
  std::uint32_t own_pid = 0;                       // 0: this process
};

}  // namespace velkor::semantic_desktop

namespace velkor::desktop {

// The service's state and collaborators, the content of tools::DesktopTargetService's state handle.
class TargetState {
 public:
  explicit TargetState(semantic_desktop::TargetOptions options);

  struct Tables {
    std::map<std::string, semantic_desktop::Window> windows;
    std::map<std::string, semantic_desktop::Binding> bindings;
    std::map<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>,
             semantic_desktop::Window>
        saved_scopes;
    std::map<std::pair<std::string, std::string>, semantic_desktop::CatalogSnapshot> snapshots;
    std::map<std::string, semantic_desktop::Application> applications;
  };

  const semantic_desktop::TargetPlatform& platform() const { return *platform_; }
  const semantic_desktop::TargetDisplay& display() const { return display_; }
  const Clock& clock() const { return *clock_; }
  std::uint32_t own_pid() const { return own_pid_; }
  Locked<Tables>& tables() const { return tables_; }

 private:
  std::shared_ptr<const semantic_desktop::TargetPlatform> platform_;
  semantic_desktop::TargetDisplay display_;
  const Clock* clock_;
  std::uint32_t own_pid_;
  mutable Locked<Tables> tables_;
};

}  // namespace velkor::desktop

namespace velkor::semantic_desktop {

// The operations of the target service; `service` is the registry's handle, whose state is made with the
// default options at first use unless install_target_state gave it one.
class TargetService {
 public:
  explicit TargetService(const tools::DesktopTargetService& service);

  // The caller's execution owner, or the service's instance id outside a run.
  std::string owner(const std::optional<std::string>& caller_owner) const;

  TargetResult<std::vector<std::pair<Application, Window>>> running() const;
  TargetResult<void> activate(const Window& window) const;
  TargetResult<Json> list(const std::optional<std::string>& caller_owner, std::string_view query,
                          std::uint64_t cursor) const;
  TargetResult<Json> bind_with_delivery(const std::optional<std::string>& caller_owner, std::string_view app_ref,
                                        const std::optional<std::string>& window_ref, DeliveryMode mode) const;
  TargetResult<BoundScope> bound_scope(const std::optional<std::string>& caller_owner, std::string_view token,
                                       DeliveryMode mode) const;
  TargetResult<ObservationScope> ensure_saved_scope(const std::optional<std::string>& caller_owner,
                                                    const SemanticLocator& locator,
                                                    const std::optional<std::string>& launch_ref,
                                                    DeliveryMode mode) const;
  TargetResult<std::optional<ObservationScope>> verification_scope(const std::string& app_id,
                                                                   const std::optional<std::string>& window_id,
                                                                   const std::optional<std::string>& window_title) const;

 private:
  TargetResult<std::vector<Window>> windows_of(const std::string& app_id) const;
  // Up to 30 waits of 250 ms for a window of the application; the windows found (possibly none).
  TargetResult<std::vector<Window>> wait_for_windows(const std::string& app_id) const;

  std::string instance_id_;
  std::shared_ptr<desktop::TargetState> state_;
};

// Gives the handle a state over `options` (tests script the hooks with it); replaces an earlier one.
void install_target_state(const tools::DesktopTargetService& service, TargetOptions options);

}  // namespace velkor::semantic_desktop
