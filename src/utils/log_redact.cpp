#include "utils/log_redact.hpp"

#include <array>
#include <cctype>

namespace velkor::log {
namespace {

constexpr std::string_view kMask = "***";

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

bool is_token_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' ||
         c == '/' || c == '=';
}

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

bool word_start(std::string_view text, std::size_t pos) { return pos == 0 || !is_word(text[pos - 1]); }

// Names whose value is a credential, compared without regard to case, as whole words.
constexpr std::array<std::string_view, 15> kSecretNames = {
    "api_key",      "api-key",      "apikey",    "x-api-key", "access_token",  "refresh_token", "id_token",
    "client_secret", "secret",      "password",  "passwd",    "token",         "cookie",        "set-cookie",
    "private_key",
};

// Length of a "name[\"]? *[=:] *[\"]?" prefix at pos, or 0. `whole_line` is set for cookie headers, whose
// value runs on across "; " separators.
std::size_t secret_name_prefix(std::string_view text, std::size_t pos, bool& whole_line) {
  if (!word_start(text, pos)) return 0;
  for (auto name : kSecretNames) {
    if (!iequals_at(text, pos, name)) continue;
    std::size_t i = pos + name.size();
    if (i < text.size() && is_word(text[i])) continue;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || (text[i] != '=' && text[i] != ':')) continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) ++i;
    whole_line = name.ends_with("cookie");
    return i - pos;
  }
  return 0;
}

bool value_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';' ||
         c == '}' || c == ']' || c == ')';
}

// A JSON web token: three base64url segments, the first starting "eyJ" (an encoded '{"').
std::size_t jwt_length(std::string_view text, std::size_t pos) {
  if (!word_start(text, pos) || text.substr(pos, 3) != "eyJ") return 0;
  std::size_t i = pos, dots = 0;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' ||
                             text[i] == '_' || text[i] == '.')) {
    if (text[i] == '.') ++dots;
    ++i;
  }
  return dots == 2 && i - pos >= 20 ? i - pos : 0;
}

// "sk-" (also "sk-ant-...", "sk-proj-...") followed by at least 16 key characters.
std::size_t api_key_length(std::string_view text, std::size_t pos) {
  if (!word_start(text, pos) || text.substr(pos, 3) != "sk-") return 0;
  std::size_t i = pos + 3;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_'))
    ++i;
  return i - pos - 3 >= 16 ? i - pos : 0;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // scheme://user:password@host
    if (text.compare(i, 3, "://") == 0) {
      std::size_t end = i + 3;
      while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
             !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '"' && text[end] != '\'' &&
             text[end] != '<' && text[end] != '>')
        ++end;
      auto authority = text.substr(i + 3, end - i - 3);
      auto at = authority.rfind('@');
      out.append("://");
      if (at != std::string_view::npos) {
        out.append(kMask);
        out.append(authority.substr(at));
      } else {
        out.append(authority);
      }
      i = end;
      continue;
    }
    if (word_start(text, i) && (iequals_at(text, i, "bearer ") || iequals_at(text, i, "basic "))) {
      std::size_t scheme_end = i + (iequals_at(text, i, "bearer ") ? 7 : 6);
      std::size_t end = scheme_end;
      while (end < text.size() && is_token_char(text[end])) ++end;
      if (end > scheme_end) {
        out.append(text.substr(i, scheme_end - i));
        out.append(kMask);
        i = end;
        continue;
      }
    }
    bool whole_line = false;
    if (std::size_t n = secret_name_prefix(text, i, whole_line); n > 0) {
      std::size_t end = i + n;
      while (end < text.size() &&
             !(whole_line ? text[end] == '\n' || text[end] == '\r' || text[end] == '"' : value_end(text[end])))
        ++end;
      out.append(text.substr(i, n));
      // "Authorization: Bearer x" style values are handled by the scheme rule on the next pass.
      if (end > i + n) out.append(kMask);
      i = end;
      continue;
    }
    if (std::size_t n = api_key_length(text, i); n > 0) {
      out.append("sk-");
      out.append(kMask);
      i += n;
      continue;
    }
    if (std::size_t n = jwt_length(text, i); n > 0) {
      out.append(kMask);
      i += n;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace velkor::log
