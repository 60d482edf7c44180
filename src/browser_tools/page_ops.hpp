#pragma once
// The browser tools' operations on the shared client: each takes the call's arguments as the definitions
// name them and answers the tool's outcome. They run on the browser runtime while the caller holds the
// client; every DevTools command and every in-page wait has its bound.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser_tools/entry.hpp"
#include "utils/json.hpp"

namespace velkor::browser {
class BrowserClient;
}

namespace velkor::browser_tools {

// The largest page map, in characters; a larger one ends with a line that says how to narrow it.
inline constexpr std::size_t kSnapshotBudget = 12000;
// How long a click or key waits for the page to change before it notes that nothing did.
inline constexpr std::chrono::milliseconds kEffectWindow{1000};
// How long h.click, h.fill, click and type wait for their element to appear.
inline constexpr std::chrono::milliseconds kAutoWait{5000};
// The longest text an evaluation answers.
inline constexpr std::size_t kEvaluateChars = 20000;
// The longest answer of any browser tool, in characters: a whole page map with the lines an action adds
// (what it did, the notes of the page). A longer answer keeps its start and its last lines.
inline constexpr std::size_t kAnswerBudget = kEvaluateChars + 2000;

struct OperationOptions {
  std::size_t snapshot_budget = kSnapshotBudget;
  // None when the local path may be read (upload, drag) or written (screenshot); else why not.
  std::function<std::optional<std::string>(std::string_view path)> check_read;
  std::function<std::optional<std::string>(std::string_view path)> check_write;
};

// Whether the operation the browser tool of that name declares is carried out here.
bool is_built_operation(std::string_view name);
// A browser tool and the operation its declaration names.
struct DeclaredOperation {
  std::string tool;
  std::string operation;
};
// What keeps the declared operations and those built here apart (a tool that names none or one not built,
// an operation no tool names), one line each; empty when they agree.
std::vector<std::string> operation_mismatches(const std::vector<DeclaredOperation>& declared);

// Runs the operation. `dead_connection` is set when the DevTools connection ended under it.
boost::asio::awaitable<BrowserOpAnswer> run_operation(browser::BrowserClient& client, std::string name,
                                                             Json arguments, OperationOptions options);

// `text` within `budget` characters: unchanged when it fits; otherwise its first lines and its last ones
// (which tell how to see the rest), whole lines both, with a line between that says how much was left out.
std::string bounded_answer(std::string_view text, std::size_t budget = kAnswerBudget);

// A key or chord as the model writes it ("Enter", "a", "Control+Shift+Tab", "Control++") as the key-down and
// key-up events of Input.dispatchKeyEvent; a text that says what is accepted otherwise.
std::expected<std::vector<Json>, std::string> key_events(std::string_view chord);

// The number of the page's frame a frame ref names ("@f2:5" names frame 2, element 5 of its map); none for
// the page's own refs, selectors and anything else.
std::optional<std::size_t> frame_ref_number(std::string_view target);

// The local-file rule of the upload and drag tools: an absolute path of an existing file (or, for drags, a
// folder) outside the places that hold the user's keys and the system's secrets.
std::optional<std::string> check_local_read(std::string_view path, bool folders_too);

}  // namespace velkor::browser_tools
