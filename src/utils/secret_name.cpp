#include "utils/secret_name.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace velkor {
namespace {

// Name parts that mark a credential wherever they stand ("GITHUB_TOKEN", "MYSQL_PASSWORD", "OPENAI_APIKEY").
constexpr std::array<std::string_view, 9> kSecretWords = {"TOKEN",   "SECRET",     "PASSWORD", "PASSWD", "CREDENTIAL",
                                                          "APIKEY",  "API_KEY",    "PRIVATE",  "COOKIE"};
// Name segments (between underscores and other separators) that mark one only as a whole segment, since
// as a substring they are common in harmless names (KEYBOARD, PASSAGE, XAUTHORITY is a file path...).
constexpr std::array<std::string_view, 8> kSecretSegments = {"KEY", "KEYS", "PASS", "PWD", "AUTH", "PIN", "SALT",
                                                             "SIGNATURE"};

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool is_secret_env_name(std::string_view name) {
  const std::string upper = upper_ascii(name);
  // The working-directory variables are paths, not passwords.
  if (upper == "PWD" || upper == "OLDPWD") return false;
  for (std::string_view word : kSecretWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  std::size_t start = 0;
  while (start <= upper.size()) {
    std::size_t end = start;
    while (end < upper.size() && ((upper[end] >= 'A' && upper[end] <= 'Z') || (upper[end] >= '0' && upper[end] <= '9'))) {
      ++end;
    }
    const std::string_view segment = std::string_view(upper).substr(start, end - start);
    if (std::find(kSecretSegments.begin(), kSecretSegments.end(), segment) != kSecretSegments.end()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace velkor
