#pragma once
// What follows the end of a page's web process. The pages of every window share one web process, and a
// crash, the out-of-memory killer or WebKit itself (its network process asks for it under load) can end it:
// the windows would then stay on a dead, blank page. Instead each window whose page lived in it loads that
// page again (the main window's first, the others' in new views beside it, which share its new process),
// and the page reads its state back from the program (the conversation, the mode) as at any load. A page that ends its process at every load would load for ever, so a window reloads at
// most kMaxReloads times within kReloadSpan; past that it stops and shows why, and what the user can do.
// A process the program ended itself, or one that ends while the program quits, is not followed by a
// reload, nor is a window whose page was never asked for (it loads when it is first needed).

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

namespace velkor::shell::window {

// Why the web process ended, as far as the decision goes.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, EndedByProgram };

enum class AfterProcessEnd {
  Reload,  // load the page again
  GiveUp,  // too many reloads of late: show the failure, and stop following this window's process
  Leave,   // nothing to do
};

inline constexpr std::size_t kMaxReloads = 3;
// Longer than any run of crashes one cause brings about in a row; a crash now and then (one an hour, say)
// is always followed by a reload.
inline constexpr std::chrono::minutes kReloadSpan{10};

// At most `max_reloads` reloads within any stretch of `span`.
class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ReloadBudget(std::size_t max_reloads = kMaxReloads, Clock::duration span = kReloadSpan);

  // Takes one reload at `now` when fewer than the maximum were taken in the span before it (a reload
  // exactly `span` ago no longer counts); false, and nothing taken, otherwise.
  bool take(Clock::time_point now);
  // The reloads taken within the span that ended at the last call of take().
  std::size_t taken() const { return taken_.size(); }
  std::size_t max_reloads() const { return max_; }

 private:
  std::size_t max_;
  Clock::duration span_;
  std::deque<Clock::time_point> taken_;
};

// One window's course through the ends of its web process.
class PageRecovery {
 public:
  explicit PageRecovery(ReloadBudget budget = ReloadBudget()) : budget_(std::move(budget)) {}

  // What follows one end at `now`: `quitting` when the program has begun to quit, `has_page` when the
  // window's page had been asked for. Once it has given up it leaves every later end alone.
  AfterProcessEnd after(WebProcessEnd end, bool quitting, bool has_page, ReloadBudget::Clock::time_point now);
  bool given_up() const { return given_up_; }
  const ReloadBudget& budget() const { return budget_; }

 private:
  ReloadBudget budget_;
  bool given_up_ = false;
};

// Where the failure page's one button leads: the window takes it as the user's close of the main window,
// which quits the program (the page's own title bar, and with it its close button, is gone with the page).
inline constexpr std::string_view kPageLostQuitUri = "velkor-page-lost:quit";

// The page a window shows once it has given up: the title, the text and the button's label (plain text,
// escaped here), with nothing that runs or loads anything. In a strip a few lines high (the HUD) only the
// title shows.
std::string page_lost_html(std::string_view title, std::string_view text, std::string_view quit);

}  // namespace velkor::shell::window
