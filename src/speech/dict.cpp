/*
 * Repairs technical terms in dictated text. correct_with cuts the text into tokens, and
 * flush_token replaces each one by a dictionary term it equals apart from case, or failing that by
 * a near one, or leaves it alone. The dictionary is the built-in terms followed by the user's own
 * lines, and its order matters because the first of several equally good terms wins. dict_words
 * builds it once and correct shares it between calls.
 */
#include "speech/dict.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

#include "speech/engine.hpp"
#include "utils/ascii.hpp"
#include "utils/edit_distance.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::speech {

namespace {

// Near matches are only looked for in tokens this long: shorter words are too close to too many terms.
constexpr std::size_t kFuzzyMinBytes = 5;
// Counted in bytes of the token; anything shorter is copied as dictated, even if the dictionary
// holds it.
constexpr std::size_t kExactMinBytes = 3;

// Common English words (and inflections of the terms) that lie within reach of a term and must stay as
// dictated: "taken" is not "token", "content" is not "context".
constexpr std::array<std::string_view, 96> kCommonWords = {
    "about",    "after",    "again",    "agents",   "being",     "branches", "builds",   "built",    "caches",
    "cached",   "cards",    "carry",    "catch",    "clients",   "commits",  "common",   "comment",  "comments",
    "configs",  "confirm",  "content",  "contents", "contest",   "contexts", "could",    "debut",    "deployed",
    "deploys",  "dockers",  "docket",   "every",    "first",     "going",    "great",    "their",    "there",
    "these",    "thing",    "things",   "think",    "those",     "leaders",  "lender",   "lines",    "links",
    "loader",   "macro",    "merged",   "merges",   "merry",     "muted",    "mutes",    "never",    "other",
    "people",   "prompts",  "promote",  "promoted", "reach",     "ready",    "really",   "reacts",   "released",
    "releases", "relapse",  "right",    "rusty",    "serve",     "served",   "serves",   "sessions", "sever",
    "servers",  "sharp",    "should",   "taken",    "tokens",    "tours",    "where",    "which",    "while",
    "window",   "world",    "would",    "workflows", "compiled", "compiler", "debugs",   "memos",    "databases",
    "runtimes", "dispatched", "javas",  "clicked",  "pythons",   "gitter"};

// The count in the type must match the list: with fewer words, the remaining places would become
// empty terms.
constexpr std::array<std::string_view, 74> kBuiltin = {
    "dispatch",  "commit", "build",   "merge",   "deploy",    "workflow",   "typescript", "api",     "token",
    "rust",      "mcp",    "sherpa-onnx", "sherpa", "onnx",   "velkor",     "agent",      "subagent", "exec",
    "leader",    "session", "context", "prompt", "frontend",  "backend",    "database",   "server",  "client",
    "docker",    "kubernetes", "git",  "github", "gitlab",    "branch",     "release",    "debug",   "compile",
    "runtime",   "config", "json",    "yaml",    "toml",      "http",       "https",      "url",     "sdk",
    "cli",       "gui",    "css",     "html",    "javascript", "python",    "java",       "golang",  "linux",
    "windows",   "macos",  "cpu",     "gpu",     "memory",    "cache",      "mutex",      "async",   "sync",
    "vite",      "react",  "tauri",   "cargo",   "npm",       "ffmpeg",     "websocket",  "oauth",   "jwt",
    "ssh",       "localhost"};

// The hyphen belongs to a token so that "sherpa-onnx" is looked up as one word.
bool is_token_char(char c) { return c == '-' || c == '.' || ascii::is_alnum(c); }

std::string lower(std::string_view s) { return ascii::lower(s); }

bool is_common_word(std::string_view lowered) {
  return std::find(kCommonWords.begin(), kCommonWords.end(), lowered) != kCommonWords.end();
}

void flush_token(std::string& token, std::string& out, const std::vector<std::string>& dictionary) {
  if (token.empty()) return;
  const bool has_letter = std::any_of(token.begin(), token.end(), [](char c) { return ascii::is_alpha(c); });
  // Pure numbers such as "2024" or "1.5" are left alone as well.
  if (token.size() < kExactMinBytes || !has_letter) {
    out += token;
    token.clear();
    return;
  }
  const std::string t = lower(token);
  for (const std::string& term : dictionary) {
    // The term's own spelling is written out, so "API" becomes "api".
    if (lower(term) == t) {
      out += term;
      token.clear();
      return;
    }
  }
  const std::string* best = nullptr;
  // This guards only the near search: a common word that the user has put in the dictionary was
  // already matched exactly above.
  if (t.size() >= kFuzzyMinBytes && !is_common_word(t)) {
    std::size_t best_distance = std::numeric_limits<std::size_t>::max();
    for (const std::string& term : dictionary) {
      const std::string d = lower(term);
      // A near match must share the first letter. The empty check has to come first because the
      // dictionary is the caller's and may hold an empty term.
      if (d.empty() || d[0] != t[0]) continue;
      // Short terms tolerate one edit, longer ones two. "comit" is one edit from "commit" (6
      // bytes, 2 allowed) and is corrected; "rusts" is one edit from "rust" (4 bytes, 1 allowed)
      // and becomes "rust".
      const std::size_t allowed = d.size() < 5 ? 1 : 2;
      const std::size_t distance = edit_distance<char>(t, d);
      // The strict comparison keeps the earlier term on a tie, so built-in terms go before the
      // user's.
      if (distance <= allowed && distance < best_distance) {
        best_distance = distance;
        best = &term;
      }
    }
  }
  out += best != nullptr ? *best : token;
  token.clear();
}

}  // namespace

const std::vector<std::string>& builtin_terms() {
  static const std::vector<std::string> terms(kBuiltin.begin(), kBuiltin.end());
  return terms;
}

std::vector<std::string> build_dictionary(std::optional<std::string_view> text) {
  std::vector<std::string> words = builtin_terms();
  if (!text) return words;
  std::vector<std::string> known;
  known.reserve(words.size());
  // Duplicates are judged in lower case: a user line "TypeScript" is dropped because "typescript"
  // is built in, and the built-in spelling stays.
  for (const std::string& w : words) known.push_back(lower(w));
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0, rest would
    // never shrink and the loop would not end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_white_space(line);
    if (line.empty() || line.starts_with("#")) continue;
    std::string key = lower(line);
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    known.push_back(std::move(key));
    words.emplace_back(line);
  }
  return words;
}

const std::vector<std::string>& dict_words() {
  // Built on the first call and kept until the program ends, including when that call fell back to
  // the built-in terms; later changes to the file have no effect on a running program.
  static const std::vector<std::string> words = [] {
    auto paths = resolve_stt_paths();
    if (!paths) return build_dictionary(std::nullopt);
    // The user's file is looked for in the same folder as the speech model.
    const std::filesystem::path file = paths->model.parent_path() / kTechDictFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) return build_dictionary(std::nullopt);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One invalid byte sequence rejects the whole file, not just its line.
    if (in.bad() || !is_valid_utf8(text)) return build_dictionary(std::nullopt);
    auto built = build_dictionary(text);
    VLOG_INFO("[stt] tech-dict: {} entries (incl. {})", built.size(), sanitize_utf8(file.native()));
    return built;
  }();
  return words;
}

std::string correct_with(std::string_view text, const std::vector<std::string>& dictionary) {
  // A shortcut that does not change the result, since flush_token copies tokens without a letter
  // as they are.
  if (std::none_of(text.begin(), text.end(), [](char c) { return ascii::is_alpha(c); })) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::string token;
  for (char c : text) {
    if (is_token_char(c)) {
      token += c;
    } else {
      flush_token(token, out, dictionary);
      // Bytes outside tokens are copied one by one in order, so multi-byte characters come through
      // whole.
      out += c;
    }
  }
  // A token at the very end has no separator after it; without this call "fix git" would come back
  // as "fix ".
  flush_token(token, out, dictionary);
  return out;
}

std::string correct(std::string_view text) { return correct_with(text, dict_words()); }

}  // namespace velkor::speech
