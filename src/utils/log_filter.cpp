#include "utils/log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velkor::log {
namespace {

constexpr int kOff = static_cast<int>(Level::Error) + 1;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<int> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  struct Name {
    const char* name;
    int level;
  };
  static constexpr Name names[] = {
      {"trace", 0}, {"debug", 1}, {"info", 2},  {"warn", 3},      {"warning", 3},
      {"err", 4},   {"error", 4}, {"critical", 4}, {"off", kOff},
  };
  for (const auto& n : names)
    if (lower == n.name) return n.level;
  return std::nullopt;
}

bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

LevelFilter LevelFilter::from_directives(std::string_view directives) {
  LevelFilter filter;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    std::string_view item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view() : directives.substr(comma + 1);
    auto eq = item.find('=');
    // A level without a target would set the default, which is INFO regardless.
    if (eq == std::string_view::npos) continue;
    std::string_view target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty() || !level) continue;
    std::erase_if(filter.directives_, [&](const Directive& d) { return d.target == target; });
    filter.directives_.push_back({std::string(target), *level});
  }
  std::erase_if(filter.directives_, [](const Directive& d) { return d.target == kDevToolsTarget; });
  filter.directives_.push_back({kDevToolsTarget, static_cast<int>(Level::Warn)});
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

LevelFilter LevelFilter::from_env() {
  const char* value = std::getenv(kFilterEnvVar);
  return from_directives(value == nullptr ? std::string_view() : std::string_view(value));
}

bool LevelFilter::enabled(Level level, std::string_view target) const noexcept {
  const int l = static_cast<int>(level);
  for (const auto& d : directives_)
    if (covers(d.target, target)) return l >= d.min_level;
  return l >= default_min_;
}

}  // namespace velkor::log
