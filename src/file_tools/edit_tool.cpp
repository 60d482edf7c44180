// Edit: replaces whole lines found by their text, tolerant of indentation and stray blanks, with a backup
// first and a check of the written file that puts the backup back when it fails.

#include <algorithm>
#include <string>
#include <vector>

#include "file_tools/edit_match.hpp"
#include "core/texts.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/tool_support.hpp"
#include "file_tools/write_tools.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

// The most lines of a file Edit matches in. Each line costs the matching some hundred bytes (its text, its
// keys at five levels, the edited copy and the check of what was written): a 20 MB file of line feeds held
// 2.3 GB for a minute and a half.
constexpr std::size_t kEditMaxLines = 1'000'000;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct Hit {
  std::size_t index;
  MatchLevel level;
};

std::string line_ref(const Hit& hit) { return "L" + std::to_string(hit.index + 1); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

std::string hit_list(const std::vector<Hit>& hits, bool name_exact) {
  std::vector<std::string> parts;
  for (const Hit& h : hits) {
    if (h.level == MatchLevel::Exact && !name_exact) {
      parts.push_back(line_ref(h));
    } else {
      parts.push_back(line_ref(h) + "(" + std::string(level_name(h.level)) + ")");
    }
  }
  return join(parts, ", ");
}

std::string skipped_list(const std::vector<Hit>& skipped) {
  std::vector<std::string> parts;
  for (const Hit& h : skipped) parts.push_back(render(TextCode::EditSkippedHit, {line_ref(h), level_name(h.level)}));
  return join(parts, ", ");
}

ToolOutcome edit_xlsx(const FileToolServices& services, const PathResolver& resolver, const fs::path& target,
                      const std::string& path, const std::string& old_string, const std::string& new_string,
                      bool replace_all) {
  if (!services.documents.edit_xlsx) return ToolResult::failure(std::string(kDocumentReaderMissing) + ": " + path);
  if (auto backup = backup_before_change(services, resolver.work_root(), target); !backup) {
    VLOG_WARN("[file] backup failed for {}: {}", path, backup.error());
  }
  if (auto edited = services.documents.edit_xlsx(target, old_string, new_string, replace_all); !edited) {
    return std::unexpected("xlsx edit failed: " + edited.error() + " (" + path + ")");
  }
  return tools::success_result("Edited xlsx: " + path + " (" + (replace_all ? "all" : "first") + " → replacement applied)");
}

}  // namespace

ToolOutcome edit_tool(const FileToolServices& services, const Json& args) {
  const std::string path = text_arg(args, "path");
  const std::string old_string = normalize_newlines(text_arg(args, "old_string"));
  const std::string new_string = normalize_newlines(text_arg(args, "new_string"));
  const bool replace_all = flag_arg(args, "replace_all");
  const bool fuzzy = flag_arg(args, "fuzzy");
  const auto expected_count = count_arg(args, "expected_count");
  const auto start_line = count_arg(args, "start_line");
  const auto end_line = count_arg(args, "end_line");

  if (start_line && end_line) {
    if (*start_line == 0 || *end_line == 0 || *start_line > *end_line) {
      return ToolResult::failure(
          render(TextCode::EditLineRangeInvalid, {std::to_string(*start_line), std::to_string(*end_line)}));
    }
  } else if ((start_line && *start_line == 0) || (end_line && *end_line == 0)) {
    return ToolResult::failure(render(TextCode::EditLineRangeFromOne));
  }
  if (old_string.empty()) return ToolResult::failure("old_string cannot be empty");

  const PathResolver resolver(services);
  if (ends_with_ci(path, ".xlsx")) {
    if (start_line || end_line) return ToolResult::failure(render(TextCode::EditXlsxNoLineRange));
    auto resolved = resolver.resolve(path, PathAccess::Write);
    if (!resolved) return ToolResult::failure(resolved.error());
    return edit_xlsx(services, resolver, resolved->canonical, path, old_string, new_string, replace_all);
  }
  if (is_binary_office_format(path)) {
    return ToolResult::failure(render(TextCode::EditBinaryOffice, {path}));
  }
  auto resolved = resolver.resolve(path, PathAccess::Write);
  if (!resolved) return ToolResult::failure(resolved.error());
  const fs::path& target = resolved->canonical;

  auto bytes = read_bytes(target);
  if (!bytes) return std::unexpected(render(TextCode::EditFileUnread, {path, error_text(bytes.error())}));
  if (!is_valid_utf8(*bytes)) {
    const bool utf16 = bytes->size() >= 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
                       static_cast<unsigned char>((*bytes)[1]) == 0xFE;
    return ToolResult::failure(render(utf16 ? TextCode::EditNotUtf8Bom : TextCode::EditNotUtf8, {path}));
  }
  const std::string& original = *bytes;
  const std::string text = normalize_newlines(original);
  const bool newlines_changed = text != original;
  // Counted before anything is made of the lines.
  if (const std::size_t count = line_count(text); count > kEditMaxLines) {
    return ToolResult::failure(
        render(TextCode::EditFileTooManyLines, {path, std::to_string(count), std::to_string(kEditMaxLines)}));
  }

  std::optional<fs::path> backup;
  if (auto made = backup_before_change(services, resolver.work_root(), target); made) {
    backup = *made;
  } else {
    VLOG_WARN("[file] backup failed for {}: {}", path, made.error());
  }

  const std::vector<std::string> lines = to_strings(split_lines(text));
  const std::vector<std::string> needle = to_strings(split_lines(old_string));
  const std::size_t total = lines.size();
  const std::size_t n = needle.size();
  if (total < n) {
    return ToolResult::failure(render(TextCode::EditFileTooShort, {path, std::to_string(total), std::to_string(n)}));
  }
  const std::size_t first = start_line ? static_cast<std::size_t>(std::min<std::uint64_t>(*start_line - 1, total)) : 0;
  const std::size_t upper = end_line ? static_cast<std::size_t>(std::min<std::uint64_t>(*end_line, total)) : total;
  const bool has_candidates = upper >= n && first <= std::min(upper - n, total - n);
  if (!has_candidates) {
    return ToolResult::failure(render(TextCode::EditRangeTooShort,
                                      {path, std::to_string(start_line.value_or(1)),
                                       std::to_string(end_line.value_or(total)), std::to_string(n)}));
  }
  const std::size_t last = std::min(upper - n, total - n);
  const bool ranged = start_line || end_line;
  const bool exact_only = replace_all && !fuzzy;

  std::vector<Hit> hits;
  std::vector<Hit> skipped;
  const WindowLevels levels(lines, needle, old_string);
  for (std::size_t i = first; i <= last;) {
    const auto level = levels.at(i);
    if (!level) {
      ++i;
      continue;
    }
    if (*level != MatchLevel::Exact && exact_only) {
      skipped.push_back({i, *level});
      ++i;
      continue;
    }
    hits.push_back({i, *level});
    if (!replace_all && !ranged) break;
    i = replace_all ? i + n : i + 1;
  }

  if (expected_count && *expected_count != hits.size()) {
    const std::string note =
        skipped.empty() ? std::string() : render(TextCode::EditSkippedNote, {std::to_string(skipped.size())});
    return ToolResult::failure(
        render(TextCode::EditCountMismatch, {std::to_string(*expected_count), std::to_string(hits.size()), note}));
  }
  if (!replace_all && ranged && hits.size() > 1) {
    return ToolResult::failure(
        render(TextCode::EditAmbiguousInRange, {std::to_string(hits.size()), hit_list(hits, true)}));
  }
  if (hits.empty()) {
    std::string head;
    if (lines.empty()) {
      head = " (file is empty)";
    } else {
      std::vector<std::string> top(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(5, total)));
      head = render(TextCode::EditFileHead, {join(top, "\n")});
    }
    const std::string candidates =
        skipped.empty() ? std::string()
                        : render(TextCode::EditFuzzyCandidates, {std::to_string(skipped.size()), skipped_list(skipped)});
    return ToolResult::failure(render(TextCode::EditNotFound, {path, head, candidates, take_chars(old_string, 80)}));
  }

  std::vector<std::string> edited = lines;
  const std::vector<std::string> replacement = to_strings(split_lines(new_string));
  for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
    auto at = edited.begin() + static_cast<std::ptrdiff_t>(it->index);
    at = edited.erase(at, at + static_cast<std::ptrdiff_t>(n));
    edited.insert(at, replacement.begin(), replacement.end());
  }
  std::string out = join(edited, "\n");
  if (text.ends_with('\n') && !edited.empty()) out += '\n';
  if (newlines_changed && original.find("\r\n") != std::string::npos) {
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out = std::move(crlf);
  }
  // The byte-order mark goes back where it was: it is what tells a spreadsheet or an older editor the file
  // is UTF-8 (a CSV saved as Excel's "CSV UTF-8" opens garbled without it).
  if (std::string_view(original).starts_with(kUtf8Bom)) out.insert(0, kUtf8Bom);
  if (auto wrote = replace_file_content(target, out); !wrote) return std::unexpected("write failed: " + wrote.error());

  std::optional<std::string> formatted;
  if (std::any_of(hits.begin(), hits.end(), [](const Hit& h) { return h.level != MatchLevel::Exact; })) {
    formatted = format_after_write(target, services.formatter_timeout);
  }

  // Check what landed on disk; a formatter may have rewritten it.
  std::vector<std::string> context_lines;
  std::string problem;
  auto after = read_bytes(target);
  if (!after) {
    problem = render(TextCode::EditUnreadAfterWrite, {error_text(after.error())});
    context_lines = to_strings(split_lines(normalize_newlines(out)));
  } else if (!is_valid_utf8(*after)) {
    problem = render(TextCode::EditEncodingBroken);
    context_lines = to_strings(split_lines(normalize_newlines(out)));
  } else {
    const std::string after_text = normalize_newlines(*after);
    context_lines = to_strings(split_lines(after_text));
    const std::string_view first_new = trim_white_space(std::string_view(new_string).substr(0, new_string.find('\n')));
    if (!first_new.empty() && after_text.find(first_new) == std::string::npos) {
      problem = render(TextCode::EditReplacementMissing, {take_chars(first_new, 40)});
    }
  }
  if (!problem.empty()) {
    const std::string backup_text = backup ? backup->string() : std::string();
    bool restored = false;
    if (backup) {
      if (auto saved = read_bytes(*backup)) restored = replace_file_content(target, *saved).has_value();
    }
    if (restored) return ToolResult::failure(render(TextCode::EditVerifyRestored, {problem, backup_text}));
    return ToolResult::failure(render(TextCode::EditVerifyNotRestored, {problem, backup_text}));
  }

  std::string answer = std::to_string(hits.size()) + " replacement(s) at " + hit_list(hits, false) + " in " + path;
  if (!skipped.empty()) {
    answer += render(TextCode::EditSkippedFuzzy, {std::to_string(skipped.size()), skipped_list(skipped)});
  }
  if (newlines_changed) answer += render(TextCode::EditNewlinesNormalized);
  if (formatted) answer += "\n" + *formatted;
  const std::size_t p = hits.front().index;
  const std::size_t from = p >= 3 ? p - 3 : 0;
  const std::size_t to = std::min(context_lines.size(), p + split_lines(new_string).size() + 3);
  answer += render(TextCode::EditContextAfter, {std::to_string(from + 1), std::to_string(to)});
  if (to > from) answer += numbered_lines(context_lines, from, to);
  return tools::success_result(std::move(answer));
}

}  // namespace velkor::file_tools
