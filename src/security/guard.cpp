#include "security/guard.hpp"

#include "net/url.hpp"

#include "utils/ascii.hpp"
#include "utils/utf8.hpp"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "text/unicode.hpp"
#include "tools/declared_tools.hpp"
#include "utils/paths.hpp"
#include "utils/sandbox.hpp"
#include "utils/uuid.hpp"

namespace velkor::security {
namespace {

constexpr std::array<std::string_view, 12> kProtectedPaths = {
    "c:\\windows", "c:\\program files", "c:\\program files (x86)", "$env:windir", "$env:systemroot", "/etc/",
    "/usr/",       "/bin/",             "/sbin/",                  "/boot/",      "\\system32\\",    "\\syswow64\\"};

constexpr std::array<std::string_view, 8> kSelfKillWords = {"taskkill", "stop-process", "kill ", "pkill ",
                                                           "killall",  "tskill",       "wmic process", "taskkill.exe"};

struct Destructive {
  std::string_view pattern;
  bool self_kill;
};

constexpr std::array<Destructive, 43> kDestructive = {{
    {"format a:", false}, {"format b:", false}, {"format c:", false}, {"format d:", false},
    {"format e:", false}, {"format f:", false}, {"format g:", false}, {"format h:", false},
    {"diskpart", false},
    {"del /f /s a:\\", false}, {"del /f /s b:\\", false}, {"del /f /s c:\\", false}, {"del /f /s d:\\", false},
    {"del /f /s e:\\", false}, {"del /f /s f:\\", false}, {"del /f /s g:\\", false}, {"del /f /s h:\\", false},
    {"rmdir /s /q a:\\", false}, {"rmdir /s /q b:\\", false}, {"rmdir /s /q c:\\", false}, {"rmdir /s /q d:\\", false},
    {"rmdir /s /q e:\\", false}, {"rmdir /s /q f:\\", false}, {"rmdir /s /q g:\\", false}, {"rmdir /s /q h:\\", false},
    {"rd /s /q a:\\", false}, {"rd /s /q b:\\", false}, {"rd /s /q c:\\", false}, {"rd /s /q d:\\", false},
    {"rd /s /q e:\\", false}, {"rd /s /q f:\\", false}, {"rd /s /q g:\\", false}, {"rd /s /q h:\\", false},
    {"rm -rf /", false}, {"rm -rf --no-preserve-root", false},
    {"taskkill velkor", true}, {"taskkill /f velkor", true}, {"taskkill /im velkor", true},
    {"taskkill /f /im velkor", true}, {"stop-process velkor", true}, {"stop-process -name velkor", true},
    {"pkill velkor", true}, {"killall velkor", true},
}};

struct ConfirmGroup {
  std::array<std::string_view, 3> patterns;  // unused places empty
  RiskLevel risk;
  std::string_view message;
};

constexpr std::array<ConfirmGroup, 7> kConfirmGroups = {{
    {{"del /f /s", "rmdir /s /q", "remove-item -recurse -force"}, RiskLevel::High,
     "recursive deletion of many files may cause data loss"},
    {{"reg delete", "reg add", ""}, RiskLevel::High, "modifying registry may affect system stability"},
    {{"shutdown", "restart-computer", ""}, RiskLevel::Medium, "command involves shutting down or restarting the system"},
    {{"taskkill /f /im", "kill -9", ""}, RiskLevel::Medium, "forcefully terminating processes may cause data loss"},
    {{"net user", "net localgroup", ""}, RiskLevel::High, "modifying user accounts requires caution"},
    {{"icacls", "takeown", ""}, RiskLevel::High, "modifying file permissions may cause system access issues"},
    {{"wmic", "sc stop", "sc delete"}, RiskLevel::Medium, "WMI/service operations may affect system operation"},
}};

constexpr std::array<std::string_view, 8> kSystemDirs = {"c:\\windows", "c:\\program files", "$env:windir",
                                                        "$env:systemroot", "/etc/", "/usr/", "/bin/", "/sbin/"};

// The top-level folders of a Linux system whose recursive permission change breaks it.
constexpr std::array<std::string_view, 12> kLinuxSystemRoots = {"/", "/etc", "/usr", "/bin", "/sbin", "/boot",
                                                               "/lib", "/lib64", "/var", "/opt", "/root", "/home"};

constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish", "python", "python3", "perl"};

std::string string_arg(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return {};
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool bool_arg(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return false;
  const auto it = arguments.find(key);
  return it != arguments.end() && it->is_boolean() && it->get<bool>();
}

// The address of a call without its query, fragment or credentials: what the user needs to judge, and no
// secret.
std::string address_for_prompt(const Json& arguments) {
  std::string url(trim_white_space(string_arg(arguments, "url")));
  url = url.substr(0, url.find_first_of("?#"));
  if (auto at = url.find('@'); at != std::string::npos) {
    if (auto scheme = url.find("://"); scheme != std::string::npos && scheme < at) url.erase(scheme + 3, at - scheme - 2);
  }
  return url;
}

SecurityVerdict confirm(std::string message, RiskLevel risk) {
  return SecurityVerdict::confirm(new_uuid_v4(), std::move(message), risk);
}

// The command split into words at blanks and at the shell's separators, which become words of their own.
std::vector<std::string> words_of(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) words.push_back(std::exchange(word, {}));
  };
  for (const char c : command) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      flush();
    } else if (c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '`') {
      flush();
      words.emplace_back(1, c);
    } else {
      word += c;
    }
  }
  flush();
  return words;
}

bool is_separator(std::string_view word) { return word == ";" || word == "|" || word == "&" || word == "(" || word == ")" || word == "`"; }

std::string_view base_name(std::string_view word) {
  const auto slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool names_system_root(std::string_view word) {
  std::string path(word);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (const auto root : kLinuxSystemRoots) {
    if (path == root) return true;
    if (root != "/" && path.starts_with(std::string(root) + "/") && root != "/home") return true;
  }
  return path == "/*";
}

// Commands that wreck a Linux system or run what nobody has read. `raw` keeps the case of flags
// (chmod -R is recursive, chmod -r is not).
std::optional<SecurityVerdict> linux_destructive(std::string_view raw) {
  const auto words = words_of(raw);
  bool saw_download = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const bool command_position = i == 0 || is_separator(words[i - 1]) || words[i - 1] == "sudo" ||
                                  words[i - 1] == "exec" || words[i - 1] == "env";
    const auto name = base_name(words[i]);
    if (command_position && name == "sudo") {
      return confirm("command runs with root privileges (sudo), please confirm", RiskLevel::High);
    }
    if (command_position && (name == "mkfs" || name.starts_with("mkfs."))) {
      return confirm("formatting a file system destroys all data on it", RiskLevel::High);
    }
    if (command_position && name == "dd") {
      for (std::size_t j = i + 1; j < words.size() && !is_separator(words[j]); ++j) {
        if (words[j].starts_with("of=/dev/")) {
          return confirm("writing raw data to a device may destroy its contents", RiskLevel::High);
        }
      }
    }
    if (command_position && (name == "chmod" || name == "chown" || name == "chgrp")) {
      bool recursive = false, system = false;
      for (std::size_t j = i + 1; j < words.size() && !is_separator(words[j]); ++j) {
        const auto& arg = words[j];
        if (arg == "--recursive" || (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('R') != std::string::npos)) {
          recursive = true;
        } else if (!arg.starts_with("-") && names_system_root(arg)) {
          system = true;
        }
      }
      if (recursive && system) {
        return confirm("recursively changing permissions or ownership of system paths may break the system",
                       RiskLevel::High);
      }
    }
    if (command_position && (name == "curl" || name == "wget")) saw_download = true;
    if (saw_download && command_position && i > 0 && words[i - 1] == "|") {
      for (const auto shell : kShells) {
        if (name == shell) {
          return confirm("running a downloaded script unread may compromise the system", RiskLevel::High);
        }
      }
    }
  }
  return std::nullopt;
}

std::string collapse_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\t';
    if (blank) {
      if (!out.empty() && out.back() == ' ') continue;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<SecurityVerdict> protected_fragment(std::string_view normalized) {
  for (const auto fragment : kProtectedPaths) {
    if (normalized.find(fragment) != std::string_view::npos) {
      return confirm("writing to system path may corrupt system files", RiskLevel::High);
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

SecurityVerdict written_path_verdict(std::string_view path, const WritePlaces& places) {
  // Judged where the file tools write it: a relative path in the project folder, "~" and $HOME in the home.
  const std::string project = places.project_dir ? places.project_dir() : std::string();
  if (auto system = check_system_path(path, resolve_user_path(path, project)); system.kind != SecurityVerdict::Kind::Allow) {
    return system;
  }
  if (auto asked = judge_write(path, places)) return std::move(*asked);
  return SecurityVerdict::allow();
}

ToolDeclarations or_own_tools(ToolDeclarations declarations) {
  if (declarations) return declarations;
  return [](std::string_view name) { return tools::declared_or_family(name); };
}

// The paths the declared call writes and those it reads out, each judged where the tool resolves them;
// Allow when none asks.
SecurityVerdict written_paths_verdict(const tools::ToolDeclaration& declared, const Json& arguments,
                                      const WritePlaces& project_places) {
  std::optional<WritePlaces> in_working_directory;
  if (declared.relative_paths == tools::PathBase::WorkingDirectory) {
    in_working_directory.emplace(project_places);
    in_working_directory->project_dir = nullptr;  // work_root() of no project: the working directory
  }
  const WritePlaces& places = in_working_directory ? *in_working_directory : project_places;
  for (const auto& path : written_paths(declared.written_paths, arguments)) {
    if (auto verdict = written_path_verdict(path, places); verdict.kind != SecurityVerdict::Kind::Allow) return verdict;
  }
  for (const auto& path : written_paths(declared.read_paths, arguments)) {
    if (auto verdict = judge_read(path, places)) return std::move(*verdict);
  }
  return SecurityVerdict::allow();
}

// A shell command that names a place its sandbox keeps is put to the user with that place's reason; where
// the sandbox cannot start, every command is, since nothing would keep those places from it then.
SecurityVerdict sandbox_verdict(std::string_view tool_name, const Json& arguments, const WritePlaces& places,
                                SecurityVerdict verdict) {
  if (verdict.kind == SecurityVerdict::Kind::Block) return verdict;
  const std::string command = string_arg(arguments, "command");
  if (auto named = judge_command(command, string_arg(arguments, "cwd"), places)) {
    verdict = std::move(*named);
    verdict.message += "; with your word the command may use what it names, and the other protected places "
                       "stay read-only inside it";
  }
  const auto& sandbox = sandbox::shell_sandbox();
  if (sandbox.ready) return verdict;
  const std::string unsafe = fmt::format(
      "the shell's sandbox cannot start here ({}), so nothing keeps this command from the shell start-up files, "
      "~/.ssh, the program's configuration and the keys of the home",
      sandbox.reason);
  if (verdict.kind == SecurityVerdict::Kind::Allow) {
    // One answer for the conversation covers the unsandboxed commands of the tool there, nothing else.
    return SecurityVerdict::confirm(new_uuid_v4(), unsafe, RiskLevel::High, fmt::format("{}:unsandboxed", tool_name));
  }
  verdict.message = fmt::format("{}; {}", verdict.message, unsafe);
  verdict.risk = RiskLevel::High;
  return verdict;
}

}  // namespace

std::string normalize(std::string_view text) {
  const std::string lowered = text::to_lower(text);
  return std::string(text::trim(collapse_blanks(lowered)));
}

std::string private_page_grant(std::string_view tool, const Json& arguments) {
  // The page's host and port, as the browser's reach is granted: another page of the local network or of
  // this machine is asked for again.
  auto parts = net::parse_url(trim_white_space(string_arg(arguments, "url")));
  if (!parts) return fmt::format("{}:private-page:?", tool);
  const bool v6 = parts->host.find(':') != std::string::npos;
  return fmt::format("{}:private-page:{}{}{}:{}", tool, v6 ? "[" : "", parts->host, v6 ? "]" : "", parts->port);
}

SecurityGuard::SecurityGuard(pid_t own_pid, std::optional<WritePlaces> places, CookieSites cookie_sites,
                             ToolDeclarations declarations)
    : own_pid_(own_pid < 0 ? ::getpid() : own_pid),
      places_(places ? std::move(*places) : WritePlaces::from_environment()),
      cookie_sites_(std::move(cookie_sites)),
      declarations_(or_own_tools(std::move(declarations))) {}

SecurityVerdict SecurityGuard::check(std::string_view tool_name, const Json& arguments) const {
  const tools::ToolDeclaration* declared = declarations_(tool_name);
  if (declared == nullptr) return SecurityVerdict::allow();
  // Written paths first: a screenshot over ~/.bashrc is more than the desktop operation it also is.
  if (auto verdict = written_paths_verdict(*declared, arguments, places_); verdict.kind != SecurityVerdict::Kind::Allow) {
    return verdict;
  }
  switch (declared->guard) {
    case tools::GuardRule::None: return SecurityVerdict::allow();
    case tools::GuardRule::DesktopOperation:
    case tools::GuardRule::DesktopCapture:
      return confirm(render(TextCode::GuardDesktopOperation, {tool_name}), RiskLevel::Medium);
    case tools::GuardRule::RecursiveDelete:
      if (!bool_arg(arguments, "recursive")) return SecurityVerdict::allow();
      return confirm(fmt::format("will recursively delete directory: {} (including all sub-files and sub-directories)",
                                 string_arg(arguments, "path")),
                     RiskLevel::Medium);
    case tools::GuardRule::Command:
      return sandbox_verdict(tool_name, arguments, places_, check_command(string_arg(arguments, "command")));
    case tools::GuardRule::HttpRequest: return check_http_request(arguments);
    case tools::GuardRule::PrivatePage: return check_private_page(tool_name, arguments);
    case tools::GuardRule::CookieImport: return check_cookie_import(arguments);
  }
  return SecurityVerdict::allow();
}

SecurityVerdict SecurityGuard::check_by_hand(std::string_view tool_name, const Json& arguments) const {
  SecurityVerdict verdict = check(tool_name, arguments);
  if (verdict.kind != SecurityVerdict::Kind::Confirm) return verdict;
  // A file the capture is told to write is judged like any written file: only the capture itself is the
  // user's word.
  const tools::ToolDeclaration* declared = declarations_(tool_name);
  if (declared == nullptr || declared->guard != tools::GuardRule::DesktopCapture ||
      !written_paths(declared->written_paths, arguments).empty()) {
    return verdict;
  }
  return SecurityVerdict::allow();
}

SecurityVerdict SecurityGuard::check_private_page(std::string_view tool_name, const Json& arguments) const {
  // A page of this machine or of the local network (a router's, a dev server's) opens only with the user's
  // word: on this call, or for this tool and this page's host and port in the conversation; never on an
  // enabled web switch or the tool's own approval.
  if (!bool_arg(arguments, "allow_private")) return SecurityVerdict::allow();
  return SecurityVerdict::confirm(new_uuid_v4(),
                                  render(TextCode::GuardPrivatePage, {tool_name, address_for_prompt(arguments)}),
                                  RiskLevel::High, private_page_grant(tool_name, arguments));
}

SecurityVerdict SecurityGuard::check_cookie_import(const Json& arguments) const {
  // The user's cookies sign the agent browser in as the user wherever they hold: the user agrees to each
  // import, as to any other credential handed over, whatever the switches allow (hence a high risk).
  const std::string domain(trim_white_space(string_arg(arguments, "domain")));
  if (domain.empty()) {
    std::string sites;
    if (cookie_sites_) {
      const std::vector<std::string> all = cookie_sites_();
      constexpr std::size_t kNamed = 12;
      for (std::size_t i = 0; i < all.size() && i < kNamed; ++i) sites += (i == 0 ? "" : ", ") + all[i];
      const std::string more =
          all.size() > kNamed ? render(TextCode::GuardMoreSites, {std::to_string(all.size() - kNamed)}) : std::string();
      if (!all.empty()) sites = render(TextCode::GuardCookieSites, {std::to_string(all.size()), sites, more});
    }
    return confirm(render(TextCode::GuardImportAllCookies, {sites}), RiskLevel::High);
  }
  // The model's words reach the prompt quoted, so they cannot pass for the prompt's own.
  return confirm(render(TextCode::GuardImportSiteCookies,
                        {Json(std::string(take_chars(domain, 200))).dump(-1, ' ', false, Json::error_handler_t::replace)}),
                 RiskLevel::High);
}

SecurityVerdict SecurityGuard::check_http_request(const Json& arguments) const {
  const auto flag = [&](const char* key) { return bool_arg(arguments, key); };
  const std::string url = address_for_prompt(arguments);
  std::string method = string_arg(arguments, "method");
  for (char& c : method) c = ascii::upper(c);
  if (method.empty()) method = "GET";
  // The program's own servers and the local network are reached only with the user's word.
  if (flag("allow_private")) {
    return confirm(render(TextCode::GuardPrivateAddress, {url}), RiskLevel::Medium);
  }
  if (flag("use_cookies") && method != "GET" && method != "HEAD") {
    return confirm(render(TextCode::GuardCookiesWithRequest, {method, url}),
                   RiskLevel::Medium);
  }
  return SecurityVerdict::allow();
}

SecurityVerdict SecurityGuard::check_path(std::string_view path) const { return written_path_verdict(path, places_); }

WriteRule::WriteRule(WritePlaces places, ToolDeclarations declarations)
    : places_(std::move(places)), declarations_(or_own_tools(std::move(declarations))) {}

SecurityVerdict WriteRule::check(std::string_view tool_name, const Json& arguments) const {
  const tools::ToolDeclaration* declared = declarations_(tool_name);
  if (declared == nullptr) return SecurityVerdict::allow();
  auto verdict = written_paths_verdict(*declared, arguments, places_);
  if (verdict.kind != SecurityVerdict::Kind::Allow || declared->guard != tools::GuardRule::Command) return verdict;
  return sandbox_verdict(tool_name, arguments, places_, SecurityVerdict::allow());
}

SecurityVerdict check_system_path(std::string_view path) { return check_system_path(path, std::string(path)); }

SecurityVerdict check_system_path(std::string_view path, const std::filesystem::path& written) {
  if (path.empty()) return SecurityVerdict::allow();
  if (auto hit = protected_fragment(normalize(path))) return *hit;
  // The file a link points to is the one written: a harmless-looking name must not reach /etc.
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(written, ec);
  if (ec) return SecurityVerdict::allow();
  // With a trailing separator, the protected folder itself (/etc) counts as well as what is inside it.
  const std::string reached = normalize(canonical.string() + "/");
  if (!canonical.is_absolute()) {
    if (auto hit = protected_fragment(reached)) return *hit;
    return SecurityVerdict::allow();
  }
  // Where the path leads is a place, not a text: it lies in a system folder, or it does not (a project's own
  // bin/ or etc/ folder is no system folder).
  for (const auto fragment : kProtectedPaths) {
    if (fragment.starts_with('/') && reached.starts_with(fragment)) {
      return confirm("writing to system path may corrupt system files", RiskLevel::High);
    }
  }
  return SecurityVerdict::allow();
}

SecurityVerdict SecurityGuard::check_command(std::string_view command) const {
  if (command.size() > kMaxCommandBytes) {
    return SecurityVerdict::block(
        fmt::format("command too long ({} > {} characters), blocked", command.size(), kMaxCommandBytes));
  }
  if (command.find(std::to_string(own_pid_)) != std::string_view::npos) {
    const auto lowered = text::to_lower(command);
    for (const auto word : kSelfKillWords) {
      if (lowered.find(word) != std::string::npos) return SecurityVerdict::block(std::string(kSelfKillReason));
    }
  }
  const auto normalized = normalize(command);
  for (const auto& rule : kDestructive) {
    if (normalized.find(rule.pattern) != std::string::npos) {
      return SecurityVerdict::block(std::string(rule.self_kill ? kSelfKillReason : kSystemDriveReason));
    }
  }
  for (const auto& group : kConfirmGroups) {
    for (const auto pattern : group.patterns) {
      if (!pattern.empty() && normalized.find(pattern) != std::string::npos) {
        return confirm(std::string(group.message), group.risk);
      }
    }
  }
  if (auto linux_rule = linux_destructive(collapse_blanks(command))) return *linux_rule;
  for (const auto dir : kSystemDirs) {
    if (normalized.find(dir) != std::string::npos) {
      return confirm("command touches system directory, please confirm scope of operation", RiskLevel::Medium);
    }
  }
  return SecurityVerdict::allow();
}

}  // namespace velkor::security
