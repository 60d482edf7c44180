// Read: a text file, office document or spreadsheet as numbered lines, one window at a time.

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "file_tools/handlers.hpp"
#include "core/texts.hpp"
#include "file_tools/tool_support.hpp"
#include "file_tools/write_tools.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace {

constexpr std::uint64_t kReadDefaultLimit = 2000;
constexpr std::uint64_t kReadMaxLimit = 5000;
// What of an answer reaches the model: the length Read declares for its output, past which the middle is
// cut out. A window of long lines ends before that, so every line shown is read and the header's offset
// goes on right after them.
constexpr std::size_t kReadAnswerChars = 60000;
// Room kept for the path and the header in front of the lines.
constexpr std::size_t kReadHeaderChars = 200;

// How many of `lines` fit the answer after a path of `path_chars` characters, numbered `width` wide; at
// least one, so that a single long line is still shown.
std::size_t lines_that_fit(const std::vector<std::string_view>& lines, std::size_t width, std::size_t path_chars) {
  const std::size_t budget = kReadAnswerChars - std::min(kReadAnswerChars, path_chars + kReadHeaderChars);
  std::size_t used = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    used += width + 3 + char_count(lines[i]) + 1;  // the number, " | ", the line and its line feed
    if (i > 0 && used > budget) return i;
  }
  return lines.size();
}

enum class Source { Text, Office, Spreadsheet };

std::string page(Source source, const std::string& path, std::string_view text, std::int64_t offset,
                 std::uint64_t limit) {
  // Counted, then only the window is cut out: a list of every line cost sixteen bytes a line (1.6 GB for a
  // 100 MB file of line feeds) to show at most 5,000 of them.
  const std::uint64_t total = line_count(text);
  std::uint64_t first = 0;
  if (offset > 0) {
    first = std::min<std::uint64_t>(static_cast<std::uint64_t>(offset) - 1, total);
  } else if (offset < 0) {
    const std::uint64_t back = offset == INT64_MIN ? static_cast<std::uint64_t>(INT64_MAX) + 1
                                                   : static_cast<std::uint64_t>(-offset);
    first = back <= total ? total - back : 0;
  }
  std::uint64_t end = std::min<std::uint64_t>(total, first + std::min(limit, total));
  const std::string t = std::to_string(total);
  if (total == 0) {
    switch (source) {
      case Source::Text: return path + "\n(empty file, 0 lines)";
      case Source::Office: return path + "\n(empty document)";
      case Source::Spreadsheet: return path + "\n(empty xlsx, 0 rows)";
    }
  }
  if (first >= total) {
    const std::string o = std::to_string(offset);
    switch (source) {
      case Source::Text:
        return path + " (file exists, " + t + " lines total)\n[WARNING] offset " + o +
               " is beyond file end. Use offset <= " + t + " to read content.";
      case Source::Office:
        return path + " (" + t + " lines total)\n[WARNING] offset " + o + " is beyond file end.";
      case Source::Spreadsheet:
        return path + " (xlsx parsed, " + t + " lines total)\n[WARNING] offset " + o +
               " is beyond file end. Use offset <= " + t + " to read content.";
    }
  }
  std::vector<std::string_view> window = lines_between(text, first, end);
  const std::size_t fit = lines_that_fit(window, std::to_string(end).size(), char_count(path));
  if (fit < window.size()) {
    window.resize(fit);
    end = first + fit;
  }
  const std::string s = std::to_string(first + 1);
  const std::string e = std::to_string(end);
  std::string header;
  if (end < total) {
    const std::string remaining = std::to_string(total - end);
    switch (source) {
      case Source::Text:
        header = render(TextCode::ReadMoreLines, {remaining, s, e, t, std::to_string(end + 1)});
        break;
      case Source::Office:
        header = render(TextCode::ReadMoreOfficeLines, {remaining, s, e, t});
        break;
      case Source::Spreadsheet:
        header = render(TextCode::ReadMoreSheetLines, {remaining, s, e, t});
        break;
    }
  } else {
    header = source == Source::Spreadsheet ? " (xlsx as markdown, lines " + s + "-" + e + " of " + t + ")"
                                           : " (lines " + s + "-" + e + " of " + t + ")";
  }
  return path + header + "\n" + numbered_window(window, first);
}

}  // namespace

ToolOutcome read_tool(const FileToolServices& services, const Json& args) {
  return read_tool_with(services, args, nullptr, {});
}

ToolOutcome read_tool_with(const FileToolServices& services, const Json& args, const ServiceBridges* bridges,
                           std::stop_token stop) {
  const std::string path = text_arg(args, "path");
  if (path.empty()) return ToolResult::failure("path is required");
  const std::int64_t offset = int_arg(args, "offset").value_or(1);
  const std::uint64_t limit = std::min(count_arg(args, "limit").value_or(kReadDefaultLimit), kReadMaxLimit);

  const PathResolver resolver(services);
  auto resolved = resolver.resolve(path, PathAccess::Read);
  if (!resolved) return ToolResult::failure(resolved.error());
  const auto& target = resolved->canonical;

  if (ends_with_ci(path, ".xlsx")) {
    if (!services.documents.read_xlsx) return ToolResult::failure(std::string(kDocumentReaderMissing) + ": " + path);
    auto markdown = services.documents.read_xlsx(target);
    if (!markdown) return std::unexpected("xlsx read failed: " + markdown.error() + " (" + path + ")");
    return tools::success_result(page(Source::Spreadsheet, path, *markdown, offset, limit));
  }
  if (services.documents.read_office) {
    if (auto office = services.documents.read_office(target, path, bridges, stop)) {
      if (!*office) return std::unexpected(office->error());
      return tools::success_result(page(Source::Office, path, **office, offset, limit));
    }
  } else if (is_document_path(path)) {
    return ToolResult::failure(std::string(kDocumentReaderMissing) + ": " + path +
                               " (office documents, PDF files and decks cannot be read here; convert it to text first)");
  }

  auto bytes = read_bytes(target);
  if (!bytes) {
    const std::error_code ec = bytes.error();
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(render(TextCode::ReadFileNotFound, {path, resolver.work_root().string()}));
    }
    if (ec == std::errc::permission_denied) return std::unexpected("Permission denied: " + path);
    return std::unexpected("read failed: " + error_text(ec) + " (" + path + ")");
  }
  if (!is_valid_utf8(*bytes)) return std::unexpected("read failed: stream did not contain valid UTF-8 (" + path + ")");
  return tools::success_result(page(Source::Text, path, *bytes, offset, limit));
}

}  // namespace velkor::file_tools
