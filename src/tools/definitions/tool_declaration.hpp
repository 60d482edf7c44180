#pragma once
// What a tool declares beside its registration: its family and the lease a call needs, its time-out
// rule, whether the HUD reports it, its groups in the prompt and the workflow editor, and the part it
// plays in the agent loops. The registry, the runtime, the agent and the pages read these fields; none of
// them decides by a tool's name. A tool's declaration sits with its spec (the "declares" object of its
// entry in definitions/*.json) or is set where its area registers it; a family declares its own tools.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.hpp"

namespace velkor::tools {

// The family a tool belongs to. The automation switch and the routing read it from the tool's
// declaration, never from its name.
enum class ToolFamily : std::uint8_t {
  General,
  Browser,          // routed by execute() to the browser entry (execute_browser_tool)
  Desktop,          // takes the cross-process automation lock for every call
  SemanticDesktop,  // works on the UI tree; its lease alone keeps others away
};

// The execution lease a call needs before its handler runs, held for the call under the run's owner (a
// manual owner outside any run), so a run's own calls re-enter the lease it holds and other runs' are
// refused.
struct LeaseNeed {
  enum class Kind : std::uint8_t { None, Desktop, DesktopWhenTargeted };
  Kind kind = Kind::None;
  // DesktopWhenTargeted: the argument keys that point a call at captured desktop state (a capture, an
  // element, a locator); a call that names any of them needs the lease.
  std::vector<std::string> target_keys;

  static LeaseNeed desktop() { return LeaseNeed{.kind = Kind::Desktop, .target_keys = {}}; }
  static LeaseNeed desktop_when_targeted(std::vector<std::string> keys) {
    return LeaseNeed{.kind = Kind::DesktopWhenTargeted, .target_keys = std::move(keys)};
  }
  bool needed_for(const Json& arguments) const {
    if (kind == Kind::Desktop) return true;
    if (kind == Kind::None || !arguments.is_object()) return false;
    for (const auto& key : target_keys) {
      if (arguments.contains(key)) return true;
    }
    return false;
  }
};

// What a call that overran its time-out tells the model.
enum class TimeoutNotice : std::uint8_t {
  Generic,          // check the side effects before retrying
  BackgroundShell,  // the process keeps running in the background; read its output file, do not re-run
  KeyDispatch,      // a key sequence may still be typing; check the target before sending it again
};

// How a family that times its calls itself (the browser's) bounds one of this tool.
enum class TimeoutRule : std::uint8_t {
  Standard,      // the family's standard bound
  Navigation,    // a page load's
  WaitFor,       // what the call's own wait asks, plus a margin
  EffectVerify,  // the standard bound plus the wait for the call's effect it asks
};

// Where the HUD shows a call.
enum class HudReport : std::uint8_t {
  None,
  Leader,      // the leader's own calls only
  Everywhere,  // the leader's, the sub-agents' and the routing's "running" line
};

// The part a tool plays in the agent loops beyond being called.
enum class LoopRole : std::uint8_t {
  Ordinary,
  TaskDispatch,      // the leader hands a sub-task to an execution agent
  WorkflowRun,       // run by the loop against the workflow engine
  WorkflowValidate,  // likewise
  UserInput,         // the loop waits for the user's answer to the request the call filed
  Shell,             // streamed by the sub-agents; a cancelled call reports the process it ended
  Vision,            // a failing call may raise the vision banner
  Journal,           // writes the running session's journal: the loop adds the session id
  FileRead,          // watched for a file read again and again; its log line is the file's first line
  FileWrite,         // a success forgets the cached reads of its path and the reminders to write
};

// How much of a call's output the model reads.
enum class OutputCut : std::uint8_t {
  Limit,          // its own limit (output_limit) when it declares one, else the caller's; the rest is cut off
  Whole,          // never cut: the answer is a sub-agent's whole report
  WholeWhenJson,  // structured data the caller parses: cut only when it is no JSON value anyway
  HeadAndTail,    // its own limit (output_limit) replaces the caller's, and the middle goes
};

// How long the sub-agents' shared cache keeps a result of a cacheable tool.
enum class CacheLifetime : std::uint8_t {
  Kept,         // until it gives way
  File,         // while the file of its "path" argument is unchanged, and a few minutes at most
  Web,          // a minute
  Tree,         // a search over the folder of its "path" argument: while a walk over it finds it unchanged
  VisibleTree,  // as Tree, for a search that sees no hidden names and goes at most ten levels deep
};

// The fixed rule the security guard holds a call to, beyond the paths it writes.
enum class GuardRule : std::uint8_t {
  None,
  Command,          // its "command" argument is a shell command line, judged as one
  HttpRequest,      // a private or loopback address, or cookies sent with a changing method, asks first
  PrivatePage,      // opens a page: with "allow_private" it asks, and an approval covers such pages of the tool
  CookieImport,     // imports the user's own browser cookies: always asks, naming the site
  RecursiveDelete,  // with "recursive": true it deletes a whole folder: asks first
  DesktopOperation, // works the user's desktop: always asks
  DesktopCapture,   // looks at the user's screen: always asks; run by hand in the window, the click is the request
};

// The folder a relative path among its written and read paths lies in.
enum class PathBase : std::uint8_t {
  Project,           // the project folder, where the file tools resolve it
  WorkingDirectory,  // the program's working directory, where the desktop captures write it
};

inline constexpr std::chrono::seconds kDefaultToolTimeout{15};
inline constexpr std::string_view kOtherPromptGroup = "其它";
inline constexpr std::string_view kMiscWorkflowGroup = "misc";

struct ToolDeclaration {
  ToolFamily family = ToolFamily::General;
  LeaseNeed lease;
  // Whole seconds a registered handler may run.
  std::chrono::seconds timeout = kDefaultToolTimeout;
  TimeoutNotice timeout_notice = TimeoutNotice::Generic;
  TimeoutRule timeout_rule = TimeoutRule::Standard;
  // Its call only reads: the family may run it again after reconnecting (a page-changing call never).
  bool repeatable = false;
  // What a call of it carries out among its family's operations (empty: its family runs it by name).
  std::string operation;
  HudReport hud = HudReport::None;
  // The label the prompt's tool list groups it under (文件 系统 搜索 记忆 协作 编排 技能 生成 桌面 浏览器 工作流 其它).
  std::string prompt_group = std::string(kOtherPromptGroup);
  // The workflow editor's group (file, system, browser, desktop, generation, misc) and whether a workflow
  // step may name it.
  std::string workflow_group = std::string(kMiscWorkflowGroup);
  bool workflow_step = true;
  // What a sub-agent's progress line says while it runs (empty: the tool's name).
  std::string activity;
  LoopRole role = LoopRole::Ordinary;
  // Its output is a plan the user reads whole: the end-of-call preview keeps more of it.
  bool long_preview = false;
  // Offered to the leader alone; sub-agents never see it.
  bool leader_only = false;
  // A call waits for a person (an answer, an approval): a run nobody attends (a scheduled one) must not
  // reach it.
  bool waits_for_person = false;
  // A successful call files a proposal the user approves or rejects in the main window, which its output
  // names ("action_id=" and the proposal's id); the call itself does not wait for the answer.
  bool asks_approval = false;
  // Offered to the model of a workflow's chat-agent step (which runs unattended) when the run has it.
  bool chat_step = false;
  // Read-only: the sub-agents' shared cache may keep a successful result, for as long as `cache_life` says.
  bool cacheable = false;
  CacheLifetime cache_life = CacheLifetime::Kept;
  // Its output carries text from outside the program (a page, a server): the content scan reads all of it
  // before the model does.
  bool outside_content = false;
  // The argument naming a file the call reads whose text is outside content when the file lies outside the
  // project (empty: none).
  std::string outside_path;
  // The guard's rule for its calls.
  GuardRule guard = GuardRule::None;
  // The argument keys whose values are paths the call writes (creates, changes, moves or removes).
  std::vector<std::string> written_paths;
  // The argument keys whose values are paths whose contents the call reads out (to the model or elsewhere).
  std::vector<std::string> read_paths;
  PathBase relative_paths = PathBase::Project;
  OutputCut output = OutputCut::Limit;
  // The characters the model reads at most: needed with HeadAndTail; with Limit, a tool whose whole answer
  // the model needs (a transcript) raises the caller's limit with it. 0: none of its own.
  std::size_t output_limit = 0;
};

// The family declarations predate the other fields; they are the same record.
using FamilyToolDeclaration = ToolDeclaration;

// The traits every tool of a family shares (its groups, HUD reporting and, for the browser and desktop
// families, the chat step's offer), with `family` set.
ToolDeclaration family_traits(ToolFamily family);

// The family whose namespace a name is in ("desktop_", "browser_"), declared or not: a model that guesses a
// family tool's name reads the family's answers (unavailable, automation off) whichever families are
// installed. The semantic tools share the desktop namespace; nothing here tells them apart.
std::optional<ToolFamily> family_by_namespace(std::string_view name);

// A "declares" object of a spec entry laid over `base`; an unknown key or value is an error naming it.
std::expected<ToolDeclaration, std::string> read_declaration(const Json& declares, ToolDeclaration base = {});

}  // namespace velkor::tools
