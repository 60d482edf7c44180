/*
 * Checks setting values before they are stored and answers each refusal as a sentence for the
 * user. Nearly every check ends in check_text, which tests length, encoding and control bytes in
 * that order and quotes the value through preview. Language tags and project folders add a rule on
 * their form, the list checks add a limit on the count, and the API key has its own path so that
 * it is never quoted. The first refusal is returned as it is, and no state is kept between calls.
 */
#include "config/value_checks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "utils/utf8.hpp"

namespace velkor::config {
namespace {

constexpr std::size_t kPreviewChars = 40;

// The start of a refused value, safe to show and log: a refused value can be megabytes long or hold the very
// control characters that made it refused.
std::string preview(std::string_view value) {
  // Cut first, so only the first 40 characters are cleaned and escaped, however long the value is.
  const std::string clean = sanitize_utf8(take_chars(value, kPreviewChars));
  std::string out;
  out.reserve(clean.size() + 2);
  for (const char c : clean) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      // A line break between a and b is shown as a\x0ab, so the message itself stays on one line.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  // Counted on the whole value: exactly 40 characters get no ellipsis, 41 do.
  return char_count(value) > kPreviewChars ? out + "…" : out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// A first part of 2 to 8 letters, then parts of 1 to 8 letters or digits, each after one
// separator. For "zh-CN" the first loop stops at 2, the part starts at 3 and ends at 5, the end of
// the tag.
bool language_tag(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && ascii_alpha(tag[i])) ++i;
  if (i < 2 || i > 8) return false;
  while (i < tag.size()) {
    if (tag[i] != '-' && tag[i] != '_') return false;
    const std::size_t start = ++i;
    while (i < tag.size() && ascii_alnum(tag[i])) ++i;
    // An empty part is refused, so "en-" and "en--US" both fail.
    if (i == start || i - start > 8) return false;
  }
  return true;
}

Check check_absolute(std::string_view field, std::string_view path) {
  // The text rules come first, so a path that is too long or holds a NUL is refused for that and
  // not for its missing slash.
  if (auto ok = check_text(field, path, kMaxPathBytes); !ok) return ok;
  if (!path.starts_with('/')) {
    return std::unexpected(
        fmt::format("{} must be an absolute path (starting with /), got \"{}\"; choose the folder again", field,
                    preview(path)));
  }
  return {};
}

}  // namespace

Check check_text(std::string_view field, std::string_view value, std::size_t max_bytes) {
  // The limit counts bytes, not characters, and a value of exactly max_bytes passes. Empty text
  // passes every test here.
  if (value.size() > max_bytes) {
    return std::unexpected(fmt::format("{} is too long: {} bytes, at most {} are allowed (\"{}\")", field,
                                       value.size(), max_bytes, preview(value)));
  }
  if (!is_valid_utf8(value)) return std::unexpected(fmt::format("{} is not valid UTF-8 text: \"{}\"", field, preview(value)));
  const auto control = std::ranges::find_if(value, [](char c) {
    // Where char is signed, the bytes of multi-byte UTF-8 are negative and would all count as
    // below 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (control != value.end()) {
    return std::unexpected(fmt::format("{} must not contain control characters (NUL, tab or line breaks): \"{}\"",
                                       field, preview(value)));
  }
  return {};
}

Check check_language(std::string_view lang) {
  // The tag is checked before trimming, so blanks around it count toward the limit and a tab or
  // line break there is refused.
  if (auto ok = check_text("language", lang, kMaxLanguageTagBytes); !ok) return ok;
  const std::string_view tag = trim_white_space(lang);
  if (tag.empty() || language_tag(tag)) return {};
  return std::unexpected(
      fmt::format("language must be a language tag such as \"zh-CN\" or \"en\", got \"{}\"", preview(lang)));
}

Check check_project_dir(std::string_view dir) {
  // Must come before check_absolute, which would refuse empty text for not starting with a slash.
  if (dir.empty()) return {};
  return check_absolute("project folder", dir);
}

Check check_folder_path(std::string_view path) { return check_text("folder path", path, kMaxPathBytes); }

Check check_bookmarks(std::span<const ProjectBookmark> bookmarks) {
  if (bookmarks.size() > kMaxBookmarks) {
    return std::unexpected(fmt::format("too many project bookmarks: {}, at most {} are kept; remove some first",
                                       bookmarks.size(), kMaxBookmarks));
  }
  for (const auto& b : bookmarks) {
    // Only bounded text is asked for here: a relative or empty bookmark path passes, unlike a
    // project folder.
    if (auto ok = check_folder_path(b.path); !ok) return ok;
    if (auto ok = check_text("bookmark name", b.name, kMaxNameBytes); !ok) return ok;
  }
  return {};
}

Check check_session_ids(std::span<const std::string> ids) {
  if (ids.size() > kMaxPinnedSessions) {
    return std::unexpected(fmt::format("too many pinned conversations: {}, at most {} can be pinned", ids.size(),
                                       kMaxPinnedSessions));
  }
  // Ids are checked one by one as text; duplicates and empty ids are not refused.
  for (const auto& id : ids) {
    if (auto ok = check_text("conversation id", id, kMaxSessionIdBytes); !ok) return ok;
  }
  return {};
}

Check check_provider_name(std::string_view provider) {
  return check_text("provider name", provider, kMaxProviderNameBytes);
}

Check check_model_id(std::string_view model) { return check_text("model id", model, kMaxModelIdBytes); }

Check check_base_url(std::string_view base_url) { return check_text("API address", base_url, kMaxBaseUrlBytes); }

Check check_api_key(std::string_view key) {
  // Never quote a key, not even its start: the refusal reaches the page and the log.
  if (key.size() > kMaxApiKeyBytes) {
    // check_text is not used for keys because its refusals quote the value; this message gives
    // only the lengths.
    return std::unexpected(fmt::format("API key is too long: {} bytes, at most {} are allowed", key.size(), kMaxApiKeyBytes));
  }
  const bool clean = is_valid_utf8(key) && std::ranges::none_of(key, [](char c) {
                       const auto byte = static_cast<unsigned char>(c);
                       return byte < 0x20 || byte == 0x7f;
                     });
  // One fixed sentence for bad encoding and control characters alike. An empty key passes.
  if (!clean) return std::unexpected(std::string("API key must be one line of text; paste the key again"));
  return {};
}

Check check_model_choice(std::string_view provider, std::string_view model, std::optional<std::string_view> base_url,
                         std::optional<std::string_view> api_key) {
  if (auto ok = check_provider_name(provider); !ok) return ok;
  if (auto ok = check_model_id(model); !ok) return ok;
  // An absent address or key is skipped, while one that is given but empty is checked and passes.
  if (base_url) {
    if (auto ok = check_base_url(*base_url); !ok) return ok;
  }
  if (api_key) return check_api_key(*api_key);
  return {};
}

Check check_reasoning_effort(std::optional<std::string_view> effort) {
  // The absent case has to be answered before *effort is read below.
  if (!effort || effort->empty()) return {};
  return check_text("reasoning effort", *effort, kMaxReasoningEffortBytes);
}

}  // namespace velkor::config
