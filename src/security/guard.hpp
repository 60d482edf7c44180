#pragma once
// The fixed rules every tool call passes before it runs: file tools that write or delete are held
// against the protected system paths (the path as written and its canonical form, links resolved), file
// tools that read out a file against the places that hold keys and tokens, the shell tool against
// destructive and risky commands and against naming the places its sandbox keeps, every desktop tool and
// every import of the user's browser cookies ask for confirmation. Which rule holds a call is what its tool declares (the "guard" and
// "writes" of its declaration), never its name.
// Stateless: any thread may ask at any time. The verdict is the agent gate's GuardVerdict, so the guard
// plugs straight into the gate (agent/security_gate.hpp) and into the registry's own execution path.

#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <vector>
#include <string_view>
#include <sys/types.h>

#include "agent/security_gate.hpp"
#include "security/write_rule.hpp"
#include "tools/definitions/tool_declaration.hpp"
#include "utils/json.hpp"

namespace velkor::security {

using SecurityVerdict = agent::GuardVerdict;

// The longest command the shell tool may run, in bytes of its UTF-8 text.
inline constexpr std::size_t kMaxCommandBytes = 8192;

inline constexpr std::string_view kSystemDriveReason = "command will destroy system drive, blocked for system safety";
inline constexpr std::string_view kSelfKillReason = "禁止kill自身进程，请遵守提示词规则。";

// Lowercase (full Unicode mapping), runs of blanks and tabs made one blank, Unicode white space trimmed.
std::string normalize(std::string_view text);

// What an approval for the rest of the conversation covers at the prompt for a browser page on a loopback
// or private address: that tool's pages at that host and port in the conversation, nothing else the tool
// does.
std::string private_page_grant(std::string_view tool, const Json& arguments);

// The sites the user's own browser keeps cookies for, as an import without a domain would bring them.
using CookieSites = std::function<std::vector<std::string>()>;

// A tool's declaration by its name (null: the tool declares nothing, and no rule holds its calls), asked
// from any thread; the declaration must outlive the guard. Empty: the declarations of the program's own
// tools (tools::declared_or_family), which is what every guard of the program holds calls to.
using ToolDeclarations = std::function<const tools::ToolDeclaration*(std::string_view)>;

class SecurityGuard final : public agent::SecurityGuard {
 public:
  // `own_pid` is the process whose killing is refused (this process unless a test says otherwise);
  // `places` are the home, the program's folders and the project folder writes are judged by (the
  // environment's when absent); `cookie_sites` names the sites in the prompt of an import that names none
  // (none: it says "every site"); `declarations` tells what each tool declares.
  explicit SecurityGuard(pid_t own_pid = -1, std::optional<WritePlaces> places = std::nullopt,
                         CookieSites cookie_sites = {}, ToolDeclarations declarations = {});

  SecurityVerdict check(std::string_view tool_name, const Json& arguments) const override;
  // A call the user makes by hand in the window (the manual tool command): check's verdict, except that a
  // capture of the screen taken there (the screen's size, a screenshot that names no file of its own) is
  // the user's explicit request the desktop rule asks for, and runs without a further question. Every
  // other call, a capture told to write a file among them, gets check's verdict.
  SecurityVerdict check_by_hand(std::string_view tool_name, const Json& arguments) const;
  // A path a tool writes, renames or deletes: the system's own folders, and what write_rule.hpp puts to
  // the user.
  SecurityVerdict check_path(std::string_view path) const;
  // A command line the shell tool runs.
  SecurityVerdict check_command(std::string_view command) const;
  // An http_request call: private or loopback addresses, and the browser's cookies sent with a method that
  // changes something, are put to the user first.
  SecurityVerdict check_http_request(const Json& arguments) const;
  // A browser_import_cookies call: every import of the user's own cookies is put to the user, naming the
  // site it is for, or saying it is for every site.
  SecurityVerdict check_cookie_import(const Json& arguments) const;

 private:
  SecurityVerdict check_private_page(std::string_view tool_name, const Json& arguments) const;

  pid_t own_pid_;
  WritePlaces places_;
  CookieSites cookie_sites_;
  ToolDeclarations declarations_;
};

// The system's own folders alone (the path as written and where it leads): the floor a tool keeps for a
// path it writes itself, whatever was asked before.
SecurityVerdict check_system_path(std::string_view path);
// The same for a path the caller resolved (`written`, where the tool writes `path`): the fragments are
// looked for in the path as written, the links followed from where it is written.
SecurityVerdict check_system_path(std::string_view path, const std::filesystem::path& written);

// The rules on the paths a call writes or reads out and on the places a shell command names (and, where
// the shell's sandbox cannot start, on every command), for runners that run tools with nobody to ask: every
// Confirm it answers means the call is refused there.
class WriteRule final : public agent::SecurityGuard {
 public:
  explicit WriteRule(WritePlaces places, ToolDeclarations declarations = {});
  SecurityVerdict check(std::string_view tool_name, const Json& arguments) const override;

 private:
  WritePlaces places_;
  ToolDeclarations declarations_;
};

}  // namespace velkor::security
