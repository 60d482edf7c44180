#include "utils/log_redact.hpp"

#include <algorithm>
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

// Credential names, compared without regard to case. A name counts when it is one of these or ends in
// one after a "_" or "-" ("OPENAI_API_KEY", "x-goog-api-key", "x-amz-security-token", "client_secret").
constexpr std::array<std::string_view, 12> kSecretSuffixes = {
    "api_key", "api-key", "apikey",  "token",    "secret",           "password",
    "passwd",  "cookie",  "private_key", "access_key", "subscription-key", "subscription_key",
};
// Names that count only on their own: "key" is Google's query parameter, and too common a word ending.
constexpr std::array<std::string_view, 3> kSecretNames = {"key", "authorization", "proxy-authorization"};

bool ends_with_name(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const std::size_t at = name.size() - suffix.size();
  if (!iequals_at(name, at, suffix)) return false;
  return at == 0 || name[at - 1] == '_' || name[at - 1] == '-';
}

enum class ValueKind { Plain, Cookie, Authorization };

ValueKind secret_name_kind(std::string_view name, bool& secret) {
  secret = true;
  for (auto n : kSecretNames) {
    if (name.size() == n.size() && iequals_at(name, 0, n)) return n == "key" ? ValueKind::Plain : ValueKind::Authorization;
  }
  for (auto suffix : kSecretSuffixes) {
    if (ends_with_name(name, suffix)) return suffix == "cookie" ? ValueKind::Cookie : ValueKind::Plain;
  }
  secret = false;
  return ValueKind::Plain;
}

// A quote, possibly escaped once or more ("\"" inside a JSON string that holds JSON): its length, or 0.
std::size_t quote_at(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && text[j] == '\\') ++j;
  return j < text.size() && (text[j] == '"' || text[j] == '\'') ? j - i + 1 : 0;
}

struct SecretPrefix {
  std::size_t length = 0;          // through the separator and an opening quote
  std::string_view closing_quote;  // the opening quote as written, when the value is quoted
  ValueKind kind = ValueKind::Plain;
};

// A "name[quote] *[=:] *[quote]" prefix at pos, or length 0.
SecretPrefix secret_name_prefix(std::string_view text, std::size_t pos) {
  if (!word_start(text, pos)) return {};
  std::size_t i = pos;
  while (i < text.size() && is_word(text[i])) ++i;
  bool secret = false;
  const ValueKind kind = secret_name_kind(text.substr(pos, i - pos), secret);
  if (!secret) return {};
  i += quote_at(text, i);
  while (i < text.size() && text[i] == ' ') ++i;
  if (i >= text.size() || (text[i] != '=' && text[i] != ':')) return {};
  ++i;
  while (i < text.size() && text[i] == ' ') ++i;
  SecretPrefix prefix{0, {}, kind};
  if (const std::size_t q = quote_at(text, i); q > 0) {
    prefix.closing_quote = text.substr(i, q);
    i += q;
  }
  prefix.length = i - pos;
  return prefix;
}

bool value_end(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';' ||
         c == '}' || c == ']' || c == ')';
}

// Where the value after a credential name ends. A quoted value runs to its closing quote, spaces and all;
// a header value of an authorization scheme keeps the scheme word visible.
std::size_t secret_value_end(std::string_view text, std::size_t from, const SecretPrefix& prefix) {
  if (!prefix.closing_quote.empty()) {
    // The line break is looked for only before the quote: a search past it would read the rest of a long
    // line again for every quoted value on it.
    const std::size_t close = std::min(text.find(prefix.closing_quote, from), text.size());
    const std::size_t line = text.substr(from, close - from).find('\n');
    return line == std::string_view::npos ? close : from + line;
  }
  std::size_t end = from;
  if (prefix.kind == ValueKind::Cookie) {
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"') ++end;
    return end;
  }
  if (prefix.kind == ValueKind::Authorization) {
    while (end < text.size() && text[end] != '\n' && text[end] != '\r' && text[end] != '"' && text[end] != '\'') ++end;
    return end;
  }
  while (end < text.size() && !value_end(text[end]) && text[end] != '\\') ++end;
  return end;
}

// An authorization value "Scheme credentials" keeps "Scheme " visible.
std::size_t scheme_length(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && std::isalpha(static_cast<unsigned char>(value[i]))) ++i;
  if (i == 0 || i >= value.size() || value[i] != ' ') return 0;
  while (i < value.size() && value[i] == ' ') ++i;
  return i < value.size() ? i : 0;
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
      // Credentials may hold ':' ("Bearer user:secret"); they end where the value does.
      while (end < text.size() && (is_token_char(text[end]) || text[end] == ':')) ++end;
      if (end > scheme_end) {
        out.append(text.substr(i, scheme_end - i));
        out.append(kMask);
        i = end;
        continue;
      }
    }
    if (const SecretPrefix prefix = secret_name_prefix(text, i); prefix.length > 0) {
      const std::size_t from = i + prefix.length;
      const std::size_t end = secret_value_end(text, from, prefix);
      out.append(text.substr(i, prefix.length));
      if (end > from) {
        const std::size_t scheme = prefix.kind == ValueKind::Authorization ? scheme_length(text.substr(from, end - from)) : 0;
        out.append(text.substr(from, scheme));
        out.append(kMask);
      }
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
