#include "tools/definitions/tool_rules.hpp"

#include <array>
#include <fstream>

#include <fmt/format.h>

namespace velkor::tools {
namespace {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool contains_upper(std::string_view upper_text, std::string_view word) {
  return upper_text.find(word) != std::string_view::npos;
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = ascii_upper(c);
  static constexpr std::array<std::string_view, 4> kWords = {"KEY", "TOKEN", "SECRET", "PASSWORD"};
  for (std::string_view word : kWords) {
    if (contains_upper(upper, word)) return true;
  }
  return false;
}

std::string secret_env_refusal(std::string_view name) {
  return fmt::format(
      "refused: '{}' looks like a secret (its name contains KEY, TOKEN, SECRET or PASSWORD); such values are "
      "never read for the model",
      name);
}

std::string exact_name_pattern(std::string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char c : name) {
    switch (c) {
      case '.': case '[': case ']': case '(': case ')': case '*': case '+': case '?':
      case '{': case '}': case '|': case '^': case '$': case '\\':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

std::optional<std::vector<std::string>> pkill_exact_args(std::string_view name, bool force) {
  if (name.empty() || name.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  // "--" keeps a name that begins with '-' from being read as an option.
  return std::vector<std::string>{force ? "-KILL" : "-TERM", "-x", "--", exact_name_pattern(name)};
}

PkillOutcome interpret_pkill_exit(std::string_view name, int exit_code) {
  switch (exit_code) {
    case 0:
      return {true, fmt::format("Killed process '{}'", name)};
    case 1:
      return {false, fmt::format("No process named '{}' matched; nothing was killed", name)};
    default:
      return {false, fmt::format("pkill could not kill '{}' (exit code {}); nothing was reported killed", name,
                                 exit_code)};
  }
}

bool is_own_process_name(std::string_view name) {
  std::ifstream in("/proc/self/comm");
  std::string comm;
  if (!in || !std::getline(in, comm)) return false;
  return !comm.empty() && comm == name;
}

}  // namespace velkor::tools
