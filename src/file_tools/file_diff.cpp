#include "file_tools/file_diff.hpp"

#include <algorithm>
#include <unordered_map>

#include "file_tools/handlers.hpp"
#include "file_tools/tool_support.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace {

constexpr std::uint64_t kDiffDefaultContext = 3;
constexpr std::uint64_t kDiffMaxContext = 10;

}  // namespace

std::vector<std::string_view> split_terminated(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    } else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) {
      lines.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<Edit> myers_diff(const std::vector<std::string_view>& a_lines, const std::vector<std::string_view>& b_lines) {
  // Lines become numbers so that each comparison is one integer test.
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> a, b;
  a.reserve(a_lines.size());
  b.reserve(b_lines.size());
  for (auto l : a_lines) a.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
  for (auto l : b_lines) b.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);

  const long n = static_cast<long>(a.size());
  const long m = static_cast<long>(b.size());
  const long max = n + m;
  // trace[d] holds V[-d..d] after step d, so the memory grows with the square of the edit distance only.
  std::vector<std::vector<long>> trace;
  std::vector<long> v(2 * static_cast<std::size_t>(max) + 3, 0);
  const long off = max + 1;
  long found_d = 0;
  for (long d = 0; d <= max; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[off + k - 1] < v[off + k + 1])) ? v[off + k + 1] : v[off + k - 1] + 1;
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) {
        ++x;
        ++y;
      }
      v[off + k] = x;
    }
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
    bool done = false;
    for (long k = -d; k <= d; k += 2) {
      if (v[off + k] >= n && v[off + k] - k >= m) done = true;
    }
    if (done) {
      found_d = d;
      break;
    }
  }

  std::vector<Edit> reversed;
  long x = n, y = m;
  for (long d = found_d; d > 0; --d) {
    const auto& prev = trace[d - 1];
    const auto at = [&](long k) { return prev[static_cast<std::size_t>(k + (d - 1))]; };
    const long k = x - y;
    const bool down = k == -d || (k != d && at(k - 1) < at(k + 1));
    const long prev_k = down ? k + 1 : k - 1;
    const long prev_x = at(prev_k);
    const long prev_y = prev_x - prev_k;
    while (x > prev_x && y > prev_y) {
      --x;
      --y;
      reversed.push_back({EditOp::Equal, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
    if (down) {
      --y;
      reversed.push_back({EditOp::Insert, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    } else {
      --x;
      reversed.push_back({EditOp::Delete, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
    }
  }
  while (x > 0 && y > 0) {
    --x;
    --y;
    reversed.push_back({EditOp::Equal, static_cast<std::size_t>(x), static_cast<std::size_t>(y)});
  }
  std::vector<Edit> script(reversed.rbegin(), reversed.rend());
  // Within each changed run, deletions before insertions.
  for (std::size_t i = 0; i < script.size();) {
    if (script[i].op == EditOp::Equal) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < script.size() && script[j].op != EditOp::Equal) ++j;
    std::stable_partition(script.begin() + static_cast<std::ptrdiff_t>(i), script.begin() + static_cast<std::ptrdiff_t>(j),
                          [](const Edit& e) { return e.op == EditOp::Delete; });
    i = j;
  }
  return script;
}

namespace {

std::string range(std::size_t start, std::size_t length) {
  // An empty range names the line before it.
  if (length == 1) return std::to_string(start + 1);
  return std::to_string(length == 0 ? start : start + 1) + "," + std::to_string(length);
}

void put_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (!line.ends_with('\n') && !line.ends_with('\r')) out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_hunks(std::string_view old_text, std::string_view new_text, std::size_t context) {
  const auto a = split_terminated(old_text);
  const auto b = split_terminated(new_text);
  const auto script = myers_diff(a, b);
  std::string out;
  std::size_t i = 0;
  while (i < script.size()) {
    while (i < script.size() && script[i].op == EditOp::Equal) ++i;
    if (i >= script.size()) break;
    // A hunk: from `context` lines before this change to `context` lines after its last change, where a
    // gap of more than 2 × context unchanged lines ends it.
    const std::size_t begin = i >= context ? i - context : 0;
    std::size_t end = i;
    for (;;) {
      while (end < script.size() && script[end].op != EditOp::Equal) ++end;
      std::size_t run = end;
      while (run < script.size() && script[run].op == EditOp::Equal) ++run;
      if (run < script.size() && run - end <= 2 * context) {
        end = run;
        continue;
      }
      end = std::min(script.size(), end + context);
      break;
    }
    std::size_t old_start = 0, new_start = 0, old_len = 0, new_len = 0;
    // Where the hunk begins on each side: the first item's position.
    {
      const Edit& first = script[begin];
      old_start = first.old_index;
      new_start = first.new_index;
    }
    std::string body;
    for (std::size_t k = begin; k < end; ++k) {
      const Edit& e = script[k];
      switch (e.op) {
        case EditOp::Equal:
          ++old_len;
          ++new_len;
          put_line(body, ' ', a[e.old_index]);
          break;
        case EditOp::Delete:
          ++old_len;
          put_line(body, '-', a[e.old_index]);
          break;
        case EditOp::Insert:
          ++new_len;
          put_line(body, '+', b[e.new_index]);
          break;
      }
    }
    out += "@@ -" + range(old_start, old_len) + " +" + range(new_start, new_len) + " @@\n";
    out += body;
    i = end;
  }
  return out;
}

std::expected<std::string, std::string> file_diff(const FileToolServices& services, const std::string& original_path,
                                                  const std::string& modified_path, std::size_t context) {
  const PathResolver resolver(services);
  const auto read = [&](const std::string& path) -> std::expected<std::string, std::string> {
    auto resolved = resolver.resolve(path, PathAccess::Read);
    if (!resolved) return std::unexpected(resolved.error());
    auto bytes = read_bytes(resolved->canonical);
    if (!bytes) return std::unexpected(error_text(bytes.error()));
    if (!is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*bytes);
  };
  auto old_text = read(original_path);
  if (!old_text) return std::unexpected("无法读取源文件 '" + original_path + "': " + old_text.error());
  auto new_text = read(modified_path);
  if (!new_text) return std::unexpected("无法读取修改后文件 '" + modified_path + "': " + new_text.error());
  if (*old_text == *new_text) return std::string("（文件内容相同，无差异）");
  return "--- " + original_path + "\n+++ " + modified_path + "\n" + unified_hunks(*old_text, *new_text, context);
}

ToolOutcome diff_tool(const FileToolServices& services, const Json& args) {
  const std::string original = text_arg(args, "original_path");
  const std::string modified = text_arg(args, "modified_path");
  const std::size_t context = std::min(count_arg(args, "context_lines").value_or(kDiffDefaultContext), kDiffMaxContext);
  auto diff = file_diff(services, original, modified, context);
  if (!diff) return ToolResult::failure(diff.error());
  return tools::success_result(std::move(*diff));
}

}  // namespace velkor::file_tools
