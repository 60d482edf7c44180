#include "file_tools/file_diff.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <filesystem>
#include <unordered_map>

#include <fmt/format.h>

#include "core/texts.hpp"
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

namespace {

// Myers' comparison in linear space (the divide-and-conquer form of his paper, as GNU diff runs it): the
// middle snake of each part splits it in two, so memory stays linear in the line count where keeping
// every step's furthest reach grew with the square of the edit distance. Lines found on one side only are
// marked first, which leaves a text whose every line changed with nothing to search. The search of each
// part stops at a budget of steps; a part that would cost more is written as a replacement of its lines,
// which is still a correct diff of the two texts, only not the shortest.
class LineComparison {
 public:
  LineComparison(const std::vector<int>& a, const std::vector<int>& b, std::uint64_t budget)
      : a_(a), b_(b), forward_(a.size() + b.size() + 3), backward_(a.size() + b.size() + 3),
        offset_(static_cast<long>(b.size()) + 1), budget_(budget) {}

  // Sets the flags of the lines of a that are deleted and of b that are inserted.
  void compare(long x0, long x1, long y0, long y1, std::vector<char>& a_changed, std::vector<char>& b_changed) {
    // Parts are split by an explicit stack: each split halves the edit distance, but a stack of our own
    // keeps the depth off the thread's stack whatever the input.
    std::vector<std::array<long, 4>> parts{{x0, x1, y0, y1}};
    while (!parts.empty()) {
      auto [xlo, xhi, ylo, yhi] = parts.back();
      parts.pop_back();
      while (xlo < xhi && ylo < yhi && a_[xlo] == b_[ylo]) ++xlo, ++ylo;
      while (xhi > xlo && yhi > ylo && a_[xhi - 1] == b_[yhi - 1]) --xhi, --yhi;
      if (xlo == xhi || ylo == yhi) {
        mark(a_changed, xlo, xhi);
        mark(b_changed, ylo, yhi);
        continue;
      }
      const auto split = middle(xlo, xhi, ylo, yhi);
      if (!split) {
        mark(a_changed, xlo, xhi);
        mark(b_changed, ylo, yhi);
        continue;
      }
      parts.push_back({split->first, xhi, split->second, yhi});
      parts.push_back({xlo, split->first, ylo, split->second});
    }
  }

 private:
  static void mark(std::vector<char>& changed, long from, long to) {
    for (long i = from; i < to; ++i) changed[static_cast<std::size_t>(i)] = 1;
  }

  long& fd(long diagonal) { return forward_[static_cast<std::size_t>(diagonal + offset_)]; }
  long& bd(long diagonal) { return backward_[static_cast<std::size_t>(diagonal + offset_)]; }

  // A point on a shortest path through the part, found by searching from both ends at once until the
  // searches meet; nothing when the budget ran out first. Diagonals are numbered x - y.
  std::optional<std::pair<long, long>> middle(long xlo, long xhi, long ylo, long yhi) {
    const long dmin = xlo - yhi, dmax = xhi - ylo;
    const long fmid = xlo - ylo, bmid = xhi - yhi;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    fd(fmid) = xlo;
    bd(bmid) = xhi;
    constexpr long kNone = std::numeric_limits<long>::max();
    for (;;) {
      if (fmin > dmin) fd(--fmin - 1) = -1;
      else ++fmin;
      if (fmax < dmax) fd(++fmax + 1) = -1;
      else --fmax;
      for (long d = fmax; d >= fmin; d -= 2) {
        const long lo = fd(d - 1), hi = fd(d + 1);
        long x = lo >= hi ? lo + 1 : hi;
        long y = x - d;
        const long from = x;
        while (x < xhi && y < yhi && a_[x] == b_[y]) ++x, ++y;
        if (!spend(x - from + 1)) return std::nullopt;
        fd(d) = x;
        if (odd && bmin <= d && d <= bmax && bd(d) <= x) return std::pair{x, y};
      }
      if (bmin > dmin) bd(--bmin - 1) = kNone;
      else ++bmin;
      if (bmax < dmax) bd(++bmax + 1) = kNone;
      else --bmax;
      for (long d = bmax; d >= bmin; d -= 2) {
        const long lo = bd(d - 1), hi = bd(d + 1);
        long x = lo < hi ? lo : hi - 1;
        long y = x - d;
        const long from = x;
        while (x > xlo && y > ylo && a_[x - 1] == b_[y - 1]) --x, --y;
        if (!spend(from - x + 1)) return std::nullopt;
        bd(d) = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd(d)) return std::pair{x, y};
      }
    }
  }

  bool spend(long steps) {
    const auto cost = static_cast<std::uint64_t>(steps);
    if (cost > budget_) {
      budget_ = 0;
      return false;
    }
    budget_ -= cost;
    return true;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<long> forward_;
  std::vector<long> backward_;
  long offset_;
  std::uint64_t budget_;
};

}  // namespace

std::vector<Edit> myers_diff(const std::vector<std::string_view>& a_lines, const std::vector<std::string_view>& b_lines,
                             std::uint64_t budget) {
  // Lines become numbers so that each comparison is one integer test; a line found on one side only can
  // never be kept, so it is marked changed and left out of the search.
  std::unordered_map<std::string_view, std::pair<int, std::uint8_t>> ids;  // id, and the sides it occurs on
  const auto id_of = [&](std::string_view line, std::uint8_t side) {
    auto [it, added] = ids.try_emplace(line, static_cast<int>(ids.size()), side);
    it->second.second |= side;
    return it->second.first;
  };
  // One side's lines: the ids of those found on both sides with where each stands, the others changed.
  struct Side {
    std::vector<int> shared;
    std::vector<std::size_t> at;
    std::vector<char> changed;
  };
  const auto side = [&](const std::vector<std::string_view>& lines, std::uint8_t which) {
    std::vector<int> line_ids;
    line_ids.reserve(lines.size());
    for (auto l : lines) line_ids.push_back(id_of(l, which));
    return line_ids;
  };
  const std::vector<int> a_ids = side(a_lines, 1), b_ids = side(b_lines, 2);
  const auto split = [&](const std::vector<std::string_view>& lines, const std::vector<int>& line_ids) {
    Side out{{}, {}, std::vector<char>(lines.size(), 0)};
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (ids.find(lines[i])->second.second == 3) {
        out.shared.push_back(line_ids[i]);
        out.at.push_back(i);
      } else {
        out.changed[i] = 1;
      }
    }
    return out;
  };
  Side sa = split(a_lines, a_ids), sb = split(b_lines, b_ids);
  const std::vector<int>& a = sa.shared;
  const std::vector<int>& b = sb.shared;
  std::vector<char>& a_changed = sa.changed;
  std::vector<char>& b_changed = sb.changed;
  std::vector<char> a_kept_changed(a.size(), 0), b_kept_changed(b.size(), 0);
  LineComparison(a, b, budget)
      .compare(0, static_cast<long>(a.size()), 0, static_cast<long>(b.size()), a_kept_changed, b_kept_changed);
  for (std::size_t i = 0; i < a.size(); ++i) a_changed[sa.at[i]] = a_kept_changed[i];
  for (std::size_t i = 0; i < b.size(); ++i) b_changed[sb.at[i]] = b_kept_changed[i];

  // The unchanged lines of both sides pair up in order; between two pairs, deletions come first.
  std::vector<Edit> script;
  script.reserve(a_lines.size() + b_lines.size());
  std::size_t x = 0, y = 0;
  while (x < a_lines.size() || y < b_lines.size()) {
    while (x < a_lines.size() && a_changed[x]) script.push_back({EditOp::Delete, x++, y});
    while (y < b_lines.size() && b_changed[y]) script.push_back({EditOp::Insert, x, y++});
    if (x < a_lines.size() && y < b_lines.size()) {
      script.push_back({EditOp::Equal, x++, y++});
    } else {
      // Both sides keep as many lines as they pair; anything left over is shown changed, never dropped.
      while (x < a_lines.size()) script.push_back({EditOp::Delete, x++, y});
      while (y < b_lines.size()) script.push_back({EditOp::Insert, x, y++});
    }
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
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(resolved->canonical, ec); !ec && size > kDiffMaxFileBytes) {
      return std::unexpected(fmt::format("the file has {} bytes, more than the {} bytes the Diff tool compares; "
                                         "compare parts of it read with Read instead",
                                         size, kDiffMaxFileBytes));
    }
    auto bytes = read_bytes(resolved->canonical);
    if (!bytes) return std::unexpected(error_text(bytes.error()));
    if (!is_valid_utf8(*bytes)) return std::unexpected("stream did not contain valid UTF-8");
    return std::move(*bytes);
  };
  auto old_text = read(original_path);
  if (!old_text) return std::unexpected(render(TextCode::DiffOriginalUnread, {original_path, old_text.error()}));
  auto new_text = read(modified_path);
  if (!new_text) return std::unexpected(render(TextCode::DiffModifiedUnread, {modified_path, new_text.error()}));
  if (*old_text == *new_text) return render(TextCode::DiffSame);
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
