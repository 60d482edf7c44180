#include "browser/process_scan.hpp"

#include <sys/stat.h>

#include <charconv>

#include "browser/devtools_port.hpp"
#include "utils/ascii.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::browser {

namespace fs = std::filesystem;

namespace {

std::string strip_quotes(std::string text) {
  const auto first = text.find_first_not_of('"');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('"');
  return text.substr(first, last - first + 1);
}

// The path as text with "." components, repeated and trailing separators taken out; ".." stays.
std::string components_of(const fs::path& p) {
  std::string out;
  for (const auto& part : p) {
    const auto s = part.string();
    if (s.empty() || s == ".") continue;
    if (s == "/") {
      out = "/";
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += s;
  }
  return out;
}

// The path of a process's running image. The kernel writes " (deleted)" after the path of an image whose
// file was removed or replaced since the start (a browser updated while it runs); the image is that
// file's all the same. A file whose own name ends so is the link's target itself.
std::optional<fs::path> running_image(const fs::path& process_dir) {
  constexpr std::string_view kGone = " (deleted)";
  const fs::path link = process_dir / "exe";
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  const std::string& text = target.native();
  if (!text.ends_with(kGone)) return target;
  struct stat image {}, named {};
  if (::stat(link.c_str(), &image) == 0 && ::stat(target.c_str(), &named) == 0 && image.st_dev == named.st_dev &&
      image.st_ino == named.st_ino) {
    return target;
  }
  return fs::path(text.substr(0, text.size() - kGone.size()));
}

fs::path canonical_or_normal(const fs::path& p) {
  std::error_code ec;
  auto c = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

}  // namespace

std::vector<std::string> split_proc_cmdline(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    out.emplace_back(bytes.substr(0, nul));
    if (nul == std::string_view::npos) break;
    bytes.remove_prefix(nul + 1);
  }
  return out;
}

std::vector<std::string> process_arguments(std::string_view cmdline) {
  auto args = split_proc_cmdline(cmdline);
  if (args.size() != 1 || args.front().find(" --") == std::string::npos) return args;
  const std::string title = std::move(args.front());
  args.clear();
  auto add = [&](std::string_view token) {
    // "--switch value": the switch and its value were two arguments.
    if (const auto space = token.find(' '); token.starts_with("--") && space != std::string_view::npos &&
                                            token.substr(0, space).find('=') == std::string_view::npos) {
      args.emplace_back(token.substr(0, space));
      args.emplace_back(token.substr(space + 1));
      return;
    }
    args.emplace_back(token);
  };
  std::string_view rest = title;
  for (std::size_t cut; (cut = rest.find(" --")) != std::string_view::npos;) {
    add(rest.substr(0, cut));
    rest.remove_prefix(cut + 1);
  }
  add(rest);
  return args;
}

std::vector<ProcessInfo> list_processes(const fs::path& proc) {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(proc, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    pid_t pid = 0;
    if (auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        err != std::errc() || end != name.data() + name.size() || pid <= 0) {
      continue;
    }
    // A process that ends between the listing and the reads, or under a read (ESRCH), is passed over: a
    // stream would hand back what it had read so far as if it were the whole file.
    auto comm = read_file_bytes(it->path() / "comm");
    auto cmdline = read_file_bytes(it->path() / "cmdline");
    if (!comm || !cmdline) continue;
    ProcessInfo info;
    info.pid = pid;
    info.name = std::string(trim_white_space(*comm));
    info.args = process_arguments(*cmdline);
    info.exe = running_image(it->path());
    out.push_back(std::move(info));
  }
  return out;
}

PortAndDir parse_debug_cmdline(const std::vector<std::string>& raw) {
  constexpr std::string_view kPortEq = "--remote-debugging-port=";
  constexpr std::string_view kPort = "--remote-debugging-port";
  constexpr std::string_view kDirEq = "--user-data-dir=";
  std::vector<std::string> args;
  args.reserve(raw.size());
  for (const auto& a : raw) args.push_back(strip_quotes(sanitize_utf8(a)));
  PortAndDir out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a.starts_with(kPortEq)) {
      out.port = parse_port_text(a.substr(kPortEq.size()));
    } else if (a == kPort) {
      out.port = i + 1 < args.size() ? parse_port_text(args[i + 1]) : std::nullopt;
    } else if (a.starts_with(kDirEq)) {
      out.user_data_dir = fs::path(std::string(a.substr(kDirEq.size())));
    }
  }
  return out;
}

std::vector<PortAndDir> find_identity_processes(const fs::path& exe, const fs::path& proc) {
  const std::string wanted = components_of(exe);
  std::vector<PortAndDir> out;
  for (const auto& p : list_processes(proc)) {
    if (p.exe && components_of(*p.exe) == wanted) out.push_back(parse_debug_cmdline(p.args));
  }
  return out;
}

bool is_browser_process_name(std::string_view name) {
  const std::string lower = ascii::lower(name);
  return lower == "chromium" || lower == "chrome" || lower == "msedge";
}

std::vector<pid_t> find_profile_browsers(const fs::path& profile_dir, const std::vector<ProcessInfo>& processes) {
  const fs::path wanted = canonical_or_normal(profile_dir);
  std::vector<pid_t> out;
  for (const auto& p : processes) {
    if (!is_browser_process_name(p.name)) continue;
    bool helper = false;
    for (const auto& a : p.args) helper = helper || a.starts_with("--type=");
    if (helper) continue;
    const auto dir = parse_debug_cmdline(p.args).user_data_dir;
    if (dir && !dir->empty() && canonical_or_normal(*dir) == wanted) out.push_back(p.pid);
  }
  return out;
}

}  // namespace velkor::browser
