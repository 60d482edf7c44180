#include "handoff/window_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "core/texts.hpp"
#include "text/unicode.hpp"
#include "utils/fs.hpp"

namespace velkor::handoff {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kChainDepth = 4;

std::optional<std::int64_t> entry_integer(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

std::string entry_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string window_hint(const Json& config) {
  if (!config.is_object()) return {};
  if (auto hint = entry_text(config, "window_hint"); !hint.empty()) return hint;
  return entry_text(config, "process");
}

std::string process_message(std::int32_t pid, std::string_view agent) {
  return render(TextCode::HandoffNoWindowForPid, {fmt::to_string(pid), agent});
}

std::string not_found_message(std::string_view hint) {
  return render(TextCode::HandoffWindowNotFound, {hint});
}

}  // namespace

ParentTable read_parent_table() {
  ParentTable parents;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    auto stat = read_file_bytes(it->path() / "stat");
    if (!stat) continue;  // the process ended meanwhile
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read after the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    rest = text::trim_start(rest);
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) continue;
    rest = text::trim_start(rest.substr(blank + 1));
    pid_t parent = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec == std::errc()) parents[pid] = parent;
  }
  return parents;
}

std::vector<std::int32_t> pid_ancestor_chain(std::int32_t pid, std::size_t depth, const ParentTable& parents) {
  std::vector<std::int32_t> chain{pid};
  std::int32_t current = pid;
  for (std::size_t i = 0; i < depth; ++i) {
    auto it = parents.find(current);
    if (it == parents.end() || it->second <= 0) break;
    const std::int32_t parent = it->second;
    if (std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    current = parent;
  }
  return chain;
}

std::optional<StepVariables> resolve_hwnd_by_pid_chain(const Json& windows, const std::vector<std::int32_t>& chain) {
  if (!windows.is_array()) return std::nullopt;
  for (const std::int32_t id : chain) {
    const auto entry = std::find_if(windows.begin(), windows.end(), [&](const Json& w) {
      const auto owner = w.is_object() ? entry_integer(w, "process_id") : std::nullopt;
      return owner && *owner >= 0 && *owner == id;
    });
    if (entry == windows.end()) continue;
    const auto hwnd = entry_integer(*entry, "hwnd");
    if (!hwnd) return std::nullopt;
    StepVariables found{{"hwnd", std::to_string(*hwnd)}, {"pid", std::to_string(id)}};
    if (auto title = entry_text(*entry, "title"); !title.empty()) found["title"] = title;
    return found;
  }
  return std::nullopt;
}

std::expected<StepVariables, std::string> capture_process(std::optional<std::int32_t> pid, std::string_view agent,
                                                          const Json& config, const ListWindows& list_windows,
                                                          const std::function<ParentTable()>& parents) {
  const std::string hint = window_hint(config);
  if (hint.empty()) return std::unexpected(render(TextCode::HandoffNoWindowHint, {agent}));
  auto listed = list_windows();
  if (pid) {
    if (!listed) return std::unexpected(process_message(*pid, agent));
    const auto chain = pid_ancestor_chain(*pid, kChainDepth, parents());
    if (auto found = resolve_hwnd_by_pid_chain(*listed, chain)) return *found;
    return std::unexpected(process_message(*pid, agent));
  }
  if (!listed || !listed->is_array()) return std::unexpected(not_found_message(hint));
  const std::string wanted = text::to_lower(hint);
  for (const auto& entry : *listed) {
    if (!entry.is_object()) continue;
    const std::string title = entry_text(entry, "title");
    const std::string name = entry_text(entry, "process_name");
    if (text::to_lower(title).find(wanted) == std::string::npos && text::to_lower(name).find(wanted) == std::string::npos) continue;
    const auto hwnd = entry_integer(entry, "hwnd");
    if (!hwnd) continue;
    StepVariables found{{"hwnd", std::to_string(*hwnd)}};
    if (!title.empty()) found["title"] = title;
    if (auto owner = entry_integer(entry, "process_id")) found["pid"] = std::to_string(*owner);
    return found;
  }
  return std::unexpected(not_found_message(hint));
}

}  // namespace velkor::handoff
