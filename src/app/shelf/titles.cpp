#include "app/shelf/titles.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "runtime/reference_lead.hpp"
#include "text/model_text.hpp"
#include "text/unicode.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::shelf {
namespace {

constexpr std::string_view kRefineInstructionStart = "开始进行上下文提炼";
constexpr std::size_t kLongTokenBytes = 32;
// OpenAI secret keys, GitHub classic and OAuth tokens, GitHub fine-grained tokens, Slack bot and user
// tokens, and the bearer scheme word; compared in lower case.
constexpr std::array<std::string_view, 7> kSecretPrefixes = {"sk-",   "ghp_",  "gho_",  "github_pat_",
                                                             "xoxb-", "xoxp-", "bearer"};

std::optional<std::string_view> title_worthy_user_text(const session::Message& message, const std::string& text) {
  if (message.role != session::MessageRole::User || message.internal) return std::nullopt;
  // A turn that named annotations leads with their lines, one that carried references with their text; the
  // title is taken from what the user wrote.
  std::string_view trimmed = trim_white_space(runtime::message_as_written(text));
  if (trimmed.empty() || trimmed.starts_with("[") || trimmed.starts_with(kRefineInstructionStart)) return std::nullopt;
  return trimmed;
}

std::optional<std::string> latest_user_text(const session::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    const std::string text = it->text_content();
    if (auto worthy = title_worthy_user_text(*it, text)) return std::string(*worthy);
  }
  return std::nullopt;
}

std::optional<std::string> latest_assistant_text(const session::Session& session) {
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->internal || it->role != session::MessageRole::Assistant) continue;
    const std::string visible = text::strip_tool_xml_tags(text::strip_think_tags(it->text_content()));
    std::string_view trimmed = trim_white_space(visible);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Distilled summaries are internal system messages: the one internal text worth showing.
std::optional<std::string> latest_summary(const session::Session& session) {
  if (!session.refined) return std::nullopt;
  for (auto it = session.messages.rbegin(); it != session.messages.rend(); ++it) {
    if (it->role != session::MessageRole::System) continue;
    const std::string text = it->text_content();
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    if (trimmed.starts_with(session::kDistillMarker)) {
      std::string_view rest = trim_white_space(trimmed.substr(session::kDistillMarker.size()));
      if (!rest.empty()) return std::string(rest);
    } else if (!it->internal) {
      return std::string(trimmed);
    }
  }
  return std::nullopt;
}

bool token_char(char32_t c) { return c == U'-' || c == U'.' || c == U'_' || text::is_alphanumeric(c); }

bool is_secret_token(std::string_view token) {
  // Keys and hashes are ASCII; a run of CJK letters (three bytes each, with no blanks between words) is
  // ordinary writing, not a secret.
  if (token.size() >= kLongTokenBytes &&
      std::all_of(token.begin(), token.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return true;
  }
  const std::string lower = text::to_lower(token);
  for (std::string_view prefix : kSecretPrefixes) {
    if (std::string_view(lower).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t max) {
  std::string_view head = take_chars(text, max);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "…";
}

std::string sanitize_preview(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedChar c = decode_char_at(text, i);
    if (!token_char(c.value)) {
      out.append(text.substr(i, c.length));
      i += c.length;
      continue;
    }
    std::size_t end = i;
    while (end < text.size()) {
      const DecodedChar d = decode_char_at(text, end);
      if (!token_char(d.value)) break;
      end += d.length;
    }
    const std::string_view token = text.substr(i, end - i);
    out.append(is_secret_token(token) ? std::string_view("***") : token);
    i = end;
  }
  return out;
}

std::string derive_title(const session::Session& session) {
  auto text = latest_user_text(session);
  if (!text) return {};
  return truncate_chars(sanitize_preview(*text), kTitleChars);
}

std::string derive_preview(const session::Session& session) {
  std::optional<std::string> chosen = latest_assistant_text(session);
  if (!chosen) chosen = latest_user_text(session);
  if (!chosen) chosen = latest_summary(session);
  if (!chosen) return {};
  return truncate_chars(sanitize_preview(*chosen), kPreviewChars);
}

}  // namespace velkor::app::shelf
