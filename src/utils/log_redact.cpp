#include "utils/log_redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "utils/url_userinfo.hpp"

namespace velkor::log {
namespace {

constexpr std::string_view kMask = "***";

bool is_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) { return is_alnum(c) || c == '_' || c == '-'; }

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[pos + i])) != word[i]) return false;
  return true;
}

bool word_start(std::string_view text, std::size_t pos) { return pos == 0 || !is_word(text[pos - 1]); }
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// An escape written before pos in a JSON text ("\n", "\u0022") or a percent-encoded one ("%22"): what it
// stands for is a separator, though its last character is a letter or digit.
bool after_escape(std::string_view text, std::size_t pos) {
  if (pos >= 2 && text[pos - 2] == '\\') return true;
  if (pos >= 3 && text[pos - 3] == '%' && is_hex_digit(text[pos - 2]) && is_hex_digit(text[pos - 1])) return true;
  return pos >= 6 && text[pos - 6] == '\\' && text[pos - 5] == 'u' && is_hex_digit(text[pos - 4]) &&
         is_hex_digit(text[pos - 3]) && is_hex_digit(text[pos - 2]) && is_hex_digit(text[pos - 1]);
}
// Tokens glued to a name by "_" or "-" ("token_sk-...") still count; glued to letters ("task-...") not.
bool token_start(std::string_view text, std::size_t pos) {
  return pos == 0 || !is_alnum(text[pos - 1]) || after_escape(text, pos);
}

// ---- credential names -------------------------------------------------------------------------------

enum class ValueKind { None, Plain, Cookie, Authorization };

// Last name parts that make a credential name ("access_token", "clientSecret", "DB_PWD", "X-Amz-Signature").
constexpr std::array<std::string_view, 25> kSecretWords = {
    "token",       "secret",      "password",   "passwd",     "pwd",          "pass",
    "passphrase",  "passcode",    "credential", "credentials", "signature",   "sig",
    "auth",        "apikey",      "secretkey",  "accesskey",  "privatekey",   "authtoken",
    "accesstoken", "apitoken",    "sessiontoken", "refreshtoken", "clientsecret",
    // A sign-in's PKCE verifier ("code_verifier") turns a captured authorization code into tokens.
    "verifier",    "codeverifier",
};
// A last part "key" counts on its own ("?key=", Google's parameter) or after one of these ("x-api-key",
// "Ocp-Apim-Subscription-Key", "secret_key"); "sort_key" or "monkey" do not.
constexpr std::array<std::string_view, 12> kKeyQualifiers = {
    "api", "private", "access", "secret", "subscription", "signing",
    "encryption", "master", "client", "account", "app", "license",
};

// The name's last two parts (the one before may be empty): split at "_", "-", "." and camel-case humps
// ("xApiKey", "APIKey"). Views into the name, compared without regard to case.
struct LastParts {
  std::string_view before;
  std::string_view last;
};

LastParts last_parts(std::string_view name) {
  LastParts parts;
  std::size_t start = 0;
  auto close = [&](std::size_t end) {
    if (end > start) parts = {parts.last, name.substr(start, end - start)};
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-' || c == '.') {
      close(i);
      start = i + 1;
      continue;
    }
    const bool hump = i > start && is_upper(c) &&
                      (is_lower_or_digit(name[i - 1]) ||
                       (is_upper(name[i - 1]) && i + 1 < name.size() && name[i + 1] >= 'a' && name[i + 1] <= 'z'));
    if (hump) {
      close(i);
      start = i;
    }
  }
  close(name.size());
  return parts;
}

bool iequals(std::string_view text, std::string_view lower_word) {
  return text.size() == lower_word.size() && iequals_at(text, 0, lower_word);
}

template <std::size_t N>
bool is_one_of(std::string_view part, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return iequals(part, w); });
}

ValueKind name_kind(std::string_view name) {
  // The working-directory variables are paths, not passwords.
  if (name == "PWD" || name == "OLDPWD") return ValueKind::None;
  const LastParts parts = last_parts(name);
  if (parts.last.empty()) return ValueKind::None;
  if (iequals(parts.last, "authorization")) return ValueKind::Authorization;
  if (iequals(parts.last, "cookie")) return ValueKind::Cookie;
  if (is_one_of(parts.last, kSecretWords)) return ValueKind::Plain;
  if (iequals(parts.last, "key") && (parts.before.empty() || is_one_of(parts.before, kKeyQualifiers)))
    return ValueKind::Plain;
  return ValueKind::None;
}

// A quote, possibly escaped once or more ("\"" inside a JSON string that holds JSON): its length, or 0.
std::size_t quote_at(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && text[j] == '\\') ++j;
  return j < text.size() && (text[j] == '"' || text[j] == '\'') ? j - i + 1 : 0;
}

// Blanks between a name and its value: spaces, tabs and a tab written as an escape.
std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
    } else if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// "=", ":" or "=>", also percent-encoded ("api_key%3D..." in a logged URL or form body): its length, or 0.
std::size_t separator_at(std::string_view text, std::size_t i) {
  if (i >= text.size()) return 0;
  if (text.compare(i, 2, "=>") == 0) return 2;
  if (text[i] == '=' || text[i] == ':') return 1;
  if (iequals_at(text, i, "%3d") || iequals_at(text, i, "%3a")) return 3;
  // The full-width colon and equals sign of Chinese text ("api_key：...", "密码：...").
  if (text.compare(i, 3, "\xEF\xBC\x9A") == 0 || text.compare(i, 3, "\xEF\xBC\x9D") == 0) return 3;
  return 0;
}

// The Chinese words that name a credential in text a user or a page wrote ("密码：hunter2").
constexpr std::array<std::string_view, 5> kChineseSecretWords = {"密码", "口令", "密钥", "令牌", "验证码"};

bool value_end(char c);

// Where the value after a line break begins, when a name's separator ends its line ("password:\n  hunter2"):
// the value is then the next line's first word. `i` is just past the separator and its blanks.
std::size_t value_on_next_line(std::string_view text, std::size_t i) {
  std::size_t j = i;
  if (j < text.size() && text[j] == '\r') ++j;
  if (j >= text.size() || text[j] != '\n') return i;
  j = skip_blanks(text, j + 1);
  return j < text.size() && !value_end(text[j]) ? j : i;
}

bool value_end(char c) {
  return is_space(c) || c == '&' || c == '"' || c == '\'' || c == ',' || c == ';' || c == '}' || c == ']' || c == ')';
}

struct SecretPrefix {
  std::size_t length = 0;          // through the separator and an opening quote
  std::string_view closing_quote;  // the opening quote as written, when the value is quoted
  ValueKind kind = ValueKind::Plain;
};

// A "name[quote] *[=:] *[quote]" prefix at pos, or length 0.
SecretPrefix secret_name_prefix(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || !word_start(text, pos) || !is_word(text[pos])) return {};
  std::size_t i = pos;
  while (i < text.size() && is_word(text[i])) ++i;
  const std::string_view name = text.substr(pos, i - pos);
  const ValueKind kind = name_kind(name);
  if (kind == ValueKind::None) return {};
  // <password>...</password>: the element's text runs to the next tag.
  if (pos > 0 && text[pos - 1] == '<' && i < text.size() && text[i] == '>') return {i + 1 - pos, "<", kind};
  const std::size_t name_end = i;
  i += quote_at(text, i);
  i = skip_blanks(text, i);
  const std::size_t separator = separator_at(text, i);
  // A command-line flag takes its value after a blank ("--api-key sk-..."), unless another flag follows.
  const bool flag_value = separator == 0 && name.starts_with('-') && i > name_end && i < text.size() &&
                          text[i] != '-' && text[i] != '\\' && !value_end(text[i]);
  if (separator == 0 && !flag_value) return {};
  i = skip_blanks(text, i + separator);
  if (separator > 0) i = value_on_next_line(text, i);
  SecretPrefix prefix{0, {}, kind};
  if (const std::size_t q = quote_at(text, i); q > 0) {
    prefix.closing_quote = text.substr(i, q);
    i += q;
  }
  prefix.length = i - pos;
  return prefix;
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
  // An unquoted header value runs to the end of its line, quotes and all: stopping at a quote would leave
  // what follows it (another credential, with its name masked inside this value) in the clear.
  if (prefix.kind == ValueKind::Cookie || prefix.kind == ValueKind::Authorization) {
    while (end < text.size() && text[end] != '\n' && text[end] != '\r') ++end;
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

// ---- tokens recognisable without a name ----------------------------------------------------------------

enum class Alphabet { Alnum, AlnumDashUnderscore, AlnumUnderscore, AlnumDash, UpperDigit, Base64, Hex, DottedBase64Url };


bool in_alphabet(char c, Alphabet alphabet) {
  switch (alphabet) {
    case Alphabet::Alnum: return is_alnum(c);
    case Alphabet::AlnumDashUnderscore: return is_alnum(c) || c == '-' || c == '_';
    case Alphabet::AlnumUnderscore: return is_alnum(c) || c == '_';
    case Alphabet::AlnumDash: return is_alnum(c) || c == '-';
    case Alphabet::UpperDigit: return is_upper(c) || (c >= '0' && c <= '9');
    case Alphabet::Base64: return is_alnum(c) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == ':';
    case Alphabet::Hex: return is_hex_digit(c);
    case Alphabet::DottedBase64Url: return is_alnum(c) || c == '-' || c == '_' || c == '.';
  }
  return false;
}

struct TokenShape {
  std::string_view prefix;  // kept visible, so a reader still sees what kind of credential was there
  std::size_t min_body;
  Alphabet alphabet;
  // A prefix no word holds, with a body no word reaches, counts glued to anything ("keyAIza...").
  bool glued = false;
};

// The key formats of the model providers and code hosts the program talks to, and the stored-secret form
// of the configuration files.
constexpr std::array<TokenShape, 34> kTokenShapes = {{
    {"sk-", 16, Alphabet::AlnumDashUnderscore},  // OpenAI, Anthropic, OpenRouter, DeepSeek, Moonshot, DashScope
    {"AIza", 30, Alphabet::AlnumDashUnderscore, true},  // Google
    {"xai-", 20, Alphabet::AlnumDashUnderscore},
    {"gsk_", 20, Alphabet::Alnum},
    {"pplx-", 20, Alphabet::Alnum},
    {"hf_", 20, Alphabet::Alnum},  // Hugging Face, for model downloads
    {"ghp_", 20, Alphabet::Alnum},
    {"gho_", 20, Alphabet::Alnum},
    {"ghu_", 20, Alphabet::Alnum},
    {"ghs_", 20, Alphabet::Alnum},
    {"ghr_", 20, Alphabet::Alnum},
    {"github_pat_", 20, Alphabet::AlnumUnderscore},
    {"glpat-", 20, Alphabet::AlnumDashUnderscore},
    {"xoxb-", 10, Alphabet::AlnumDash},  // Slack
    {"xoxp-", 10, Alphabet::AlnumDash},
    {"xoxa-", 10, Alphabet::AlnumDash},
    {"xoxr-", 10, Alphabet::AlnumDash},
    {"xoxs-", 10, Alphabet::AlnumDash},
    {"xoxe-", 10, Alphabet::AlnumDash},
    {"xapp-", 10, Alphabet::AlnumDash},
    {"AKIA", 16, Alphabet::UpperDigit},  // AWS access key ids
    {"ASIA", 16, Alphabet::UpperDigit},
    {"enc:", 8, Alphabet::Base64},  // a sealed configuration value ("enc:v2:..."), useless without the key
    {"gitee_", 20, Alphabet::Alnum},
    // Payment, mail, package and cloud services whose keys users paste into tools and workflows.
    {"sk_live_", 16, Alphabet::Alnum},  // Stripe
    {"rk_live_", 16, Alphabet::Alnum},
    {"sk_test_", 16, Alphabet::Alnum},
    {"rk_test_", 16, Alphabet::Alnum},
    {"SG.", 20, Alphabet::DottedBase64Url},  // SendGrid: "SG.<id>.<secret>"
    {"npm_", 30, Alphabet::Alnum},
    {"SK", 32, Alphabet::Hex},  // Twilio API keys
    {"dop_v1_", 32, Alphabet::Hex},  // DigitalOcean personal, OAuth and refresh tokens
    {"doo_v1_", 32, Alphabet::Hex},
    {"dor_v1_", 32, Alphabet::Hex},
}};

// The first characters of the shapes' prefixes, so most positions are passed over with one look.
constexpr std::array<bool, 256> kTokenFirst = [] {
  std::array<bool, 256> first{};
  for (const TokenShape& shape : kTokenShapes) first[static_cast<unsigned char>(shape.prefix.front())] = true;
  return first;
}();

// A token of a known shape at pos: its prefix's length and the token's, or {0, 0}.
std::pair<std::size_t, std::size_t> shaped_token(std::string_view text, std::size_t pos) {
  if (!kTokenFirst[static_cast<unsigned char>(text[pos])]) return {0, 0};
  const bool starts = token_start(text, pos);
  for (const TokenShape& shape : kTokenShapes) {
    if ((!starts && !shape.glued) || text.compare(pos, shape.prefix.size(), shape.prefix) != 0) continue;
    std::size_t i = pos + shape.prefix.size();
    while (i < text.size() && in_alphabet(text[i], shape.alphabet)) ++i;
    if (i - pos - shape.prefix.size() >= shape.min_body) return {shape.prefix.size(), i - pos};
  }
  return {0, 0};
}

// Zhipu's key form: a 32-digit hex id, ".", and the secret.
std::size_t id_dot_secret_length(std::string_view text, std::size_t pos) {
  if (!is_hex_digit(text[pos]) || !token_start(text, pos)) return 0;
  std::size_t i = pos;
  while (i < text.size() && i - pos < 32 && is_hex_digit(text[i])) ++i;
  if (i - pos != 32 || i >= text.size() || text[i] != '.') return 0;
  const std::size_t body = ++i;
  while (i < text.size() && is_alnum(text[i])) ++i;
  return i - body >= 12 && (i == text.size() || !is_word(text[i])) ? i - pos : 0;
}

// A bare 32-digit hex token standing alone, the shape of the program's own phone and doorbell tokens (and
// of many services' keys). A longer run of hex (a commit id, a digest), or one that ends an identifier or
// a path, is left: it is not this shape.
std::size_t bare_hex_token_length(std::string_view text, std::size_t pos) {
  // Glued to a name or a path ("desktop-<hex>", "/runs/<hex>") it is an id, not a bare token.
  if (!is_hex_digit(text[pos]) || !word_start(text, pos) || (pos > 0 && (text[pos - 1] == '.' || text[pos - 1] == '/')))
    return 0;
  std::size_t i = pos;
  bool letter = false, digit = false;
  while (i < text.size() && is_hex_digit(text[i])) {
    (text[i] <= '9' ? digit : letter) = true;
    ++i;
  }
  if (i - pos != 32 || !letter || !digit || (i < text.size() && is_word(text[i]))) return 0;
  return 32;
}

// A Telegram bot token: the bot's numeric id, ':', and a 35-character secret.
std::size_t telegram_token_length(std::string_view text, std::size_t pos) {
  if (text[pos] < '0' || text[pos] > '9' || !token_start(text, pos)) return 0;
  std::size_t i = pos;
  while (i < text.size() && i - pos <= 12 && text[i] >= '0' && text[i] <= '9') ++i;
  if (i - pos < 6 || i - pos > 12 || i >= text.size() || text[i] != ':') return 0;
  const std::size_t body = ++i;
  while (i < text.size() && (is_alnum(text[i]) || text[i] == '-' || text[i] == '_')) ++i;
  return i - body >= 30 ? i - pos : 0;
}

// A JSON web token: three base64url segments, the first starting "eyJ" (an encoded '{"').
std::size_t jwt_length(std::string_view text, std::size_t pos) {
  if (!word_start(text, pos) || text.substr(pos, 3) != "eyJ") return 0;
  std::size_t i = pos, dots = 0;
  while (i < text.size() && (is_alnum(text[i]) || text[i] == '-' || text[i] == '_' || text[i] == '.')) {
    if (text[i] == '.') ++dots;
    ++i;
  }
  return dots == 2 && i - pos >= 20 ? i - pos : 0;
}

// A PEM private key: the header stays, the body up to the footer (or the end of the text) is masked.
std::size_t pem_header_length(std::string_view text, std::size_t pos) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (text[pos] != '-' || text.compare(pos, kBegin.size(), kBegin) != 0) return 0;
  const std::size_t close = text.substr(pos + kBegin.size(), 64).find("-----");
  if (close == std::string_view::npos) return 0;
  const std::string_view label = text.substr(pos + kBegin.size(), close);
  if (label.find("PRIVATE KEY") == std::string_view::npos) return 0;
  return kBegin.size() + close + 5;
}

bool url_stop(char c) { return is_space(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; }

// Long enough for any real user name, password and host; a bound keeps a line of repeated "://" linear.
constexpr std::size_t kUrlScan = 1024;

// A URL written percent-encoded ("http%3A%2F%2Fuser%3Apassword%40host", a query parameter holding a proxy
// address) at pos, its "%3A%2F%2F": the length of what follows through the encoded '@' that ends the user
// information, found by the one rule on the decoded text, or 0.
std::size_t encoded_userinfo_length(std::string_view text, std::size_t pos) {
  constexpr std::string_view kSeparator = "%3a%2f%2f";
  if (!iequals_at(text, pos, kSeparator)) return 0;
  std::string decoded;
  std::vector<std::size_t> ends;  // per decoded character, the encoded length through it
  std::size_t i = pos + kSeparator.size();
  while (i < text.size() && i - pos < kUrlScan && !url_stop(text[i]) && text[i] != '&') {
    if (text[i] == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2])) {
      decoded.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 3;
    } else {
      decoded.push_back(text[i++]);
    }
    ends.push_back(i - pos - kSeparator.size());
  }
  const auto at = url_userinfo_end(decoded);
  return at ? ends[*at] : 0;
}

// "user:password@host" without a scheme (the proxy variables accept it): the length through the '@', or 0.
std::size_t schemeless_userinfo_length(std::string_view text, std::size_t pos) {
  if (!is_alnum(text[pos])) return 0;
  constexpr std::string_view kOpeners = "=\"'(<[,;`";
  if (pos > 0 && !is_space(text[pos - 1]) && kOpeners.find(text[pos - 1]) == std::string_view::npos) return 0;
  constexpr std::size_t kUserMax = 64, kPasswordMax = 256;
  std::size_t i = pos;
  while (i < text.size() && i - pos < kUserMax &&
         (is_alnum(text[i]) || std::string_view("._~%+-").find(text[i]) != std::string_view::npos))
    ++i;
  if (i == pos || i >= text.size() || text[i] != ':' || iequals_at(text, pos, "mailto:")) return 0;
  const std::size_t password = ++i;
  if (text.compare(password, 2, "//") == 0) return 0;  // a URL: its own rule applies at the "://"
  while (i < text.size() && i - password < kPasswordMax && text[i] != '@' && !url_stop(text[i])) ++i;
  if (i == password || i + 1 >= text.size() || text[i] != '@') return 0;
  const char host = text[i + 1];
  return is_alnum(host) || host == '[' ? i + 1 - pos : 0;
}

// "密码：", "密码 = " and the like: the length through the separator and its blanks, or 0.
std::size_t chinese_secret_prefix(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0xE0) return 0;
  for (const std::string_view word : kChineseSecretWords) {
    if (text.compare(pos, word.size(), word) != 0) continue;
    std::size_t i = skip_blanks(text, pos + word.size());
    const std::size_t separator = separator_at(text, i);
    if (separator == 0) return 0;
    i = value_on_next_line(text, skip_blanks(text, i + separator));
    return i - pos;
  }
  return 0;
}

// "KEY= Cookie: ..." or "密钥:  Cookie: ..." leaves the first name empty: the next name, with its own value,
// follows the blank (or starts the next line), and so may a private key's block. Taken as the first one's
// value, its first word would be masked and the secret after it shown.
bool another_credential_follows(std::string_view text, std::size_t from) {
  if (from >= text.size()) return false;
  if (pem_header_length(text, from) > 0) return true;
  if (text[from] == '<' && secret_name_prefix(text, from + 1).length > 0) return true;  // <password>…
  const char before = text[from - 1];
  return (before == ' ' || before == '\t' || before == '\n') &&
         (secret_name_prefix(text, from).length > 0 || chinese_secret_prefix(text, from) > 0);
}

}  // namespace

bool is_secret_name(std::string_view name) { return name_kind(name) != ValueKind::None; }

std::string redact_field(std::string_view name, std::string_view value) {
  if (is_secret_name(name) && !value.empty()) return std::string(kMask);
  return redact_secrets(value);
}

namespace {

// Where a mask over [from, end) must end: a credential name inside it may own a value that runs past it
// ("password": "x api_key => "s"", "Bearer api_key => ..."), and the mask goes on to the end of that value.
// Each position is looked at once.
std::size_t past_inner_names(std::string_view text, std::size_t from, std::size_t end) {
  for (std::size_t k = from; k < end; ++k) {
    if (const SecretPrefix inner = secret_name_prefix(text, k);
        inner.length > 0 && !another_credential_follows(text, k + inner.length)) {
      end = std::max(end, secret_value_end(text, k + inner.length, inner));
    }
  }
  return end;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // scheme://user:password@host, the password as typed (it may hold '/', '?', '#' or '@'), and the same
    // without the scheme ("//user:password@host")
    if ((text[i] == ':' && text.compare(i, 3, "://") == 0) ||
        (text[i] == '/' && text.compare(i, 2, "//") == 0 && (i == 0 || (text[i - 1] != '/' && text[i - 1] != ':')))) {
      const std::size_t separator = text[i] == ':' ? 3 : 2;
      std::size_t end = i + separator;
      while (end < text.size() && end - i - separator < kUrlScan && !url_stop(text[end])) ++end;
      out.append(text.substr(i, separator));
      if (const auto at = url_userinfo_end(text.substr(i + separator, end - i - separator))) {
        out.append(kMask);
        out.push_back('@');
        i += separator + *at + 1;
      } else {
        i += separator;
      }
      continue;
    }
    if (const std::size_t n = encoded_userinfo_length(text, i); n > 0) {
      // The '@' stays, as it was written ("%40", or plain).
      const std::size_t at = text[i + 9 + n - 1] == '@' ? 1 : 3;
      out.append(text.substr(i, 9));
      out.append(kMask);
      out.append(text.substr(i + 9 + n - at, at));
      i += 9 + n;
      continue;
    }
    if ((text[i] | 0x20) == 'b' && word_start(text, i) &&
        (iequals_at(text, i, "bearer ") || iequals_at(text, i, "basic "))) {
      std::size_t scheme_end = i + (iequals_at(text, i, "bearer ") ? 7 : 6);
      std::size_t end = scheme_end;
      // Credentials may hold ':' ("Bearer user:secret") or anything else a careless client put there; they
      // end where a value does.
      while (end < text.size() && !value_end(text[end]) && text[end] != '\\') ++end;
      end = past_inner_names(text, scheme_end, end);
      if (end > scheme_end) {
        out.append(text.substr(i, scheme_end - i));
        out.append(kMask);
        i = end;
        continue;
      }
    }
    if (const std::size_t header = pem_header_length(text, i); header > 0) {
      out.append(text.substr(i, header));
      out.append(kMask);
      i = std::min(text.find("-----END", i + header), text.size());
      continue;
    }
    if (const std::size_t n = chinese_secret_prefix(text, i); n > 0) {
      if (another_credential_follows(text, i + n)) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      std::size_t end = i + n;
      while (end < text.size() && !value_end(text[end]) && text[end] != '\\') ++end;
      out.append(text.substr(i, n));
      if (end > i + n) out.append(kMask);
      i = end;
      continue;
    }
    if (const SecretPrefix prefix = secret_name_prefix(text, i); prefix.length > 0) {
      const std::size_t from = i + prefix.length;
      if (prefix.closing_quote.empty() && another_credential_follows(text, from)) {
        out.append(text.substr(i, from - i));
        i = from;
        continue;
      }
      const std::size_t end = past_inner_names(text, from + 1, secret_value_end(text, from, prefix));
      out.append(text.substr(i, prefix.length));
      if (end > from) {
        const std::size_t scheme =
            prefix.kind == ValueKind::Authorization ? scheme_length(text.substr(from, end - from)) : 0;
        out.append(text.substr(from, scheme));
        out.append(kMask);
      }
      i = end;
      continue;
    }
    if (const auto [prefix, length] = shaped_token(text, i); length > 0) {
      out.append(text.substr(i, prefix));
      out.append(kMask);
      i += length;
      continue;
    }
    if (const std::size_t n = std::max({jwt_length(text, i), id_dot_secret_length(text, i),
                                        bare_hex_token_length(text, i), telegram_token_length(text, i)});
        n > 0) {
      out.append(kMask);
      i += n;
      continue;
    }
    if (const std::size_t n = schemeless_userinfo_length(text, i); n > 0) {
      out.append(kMask);
      out.push_back('@');
      i += n;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace velkor::log
