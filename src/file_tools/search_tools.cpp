// Glob and Grep over the ignore-aware walk.

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>
#include <sys/stat.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "file_tools/glob_pattern.hpp"
#include "file_tools/handlers.hpp"
#include "file_tools/required_literal.hpp"
#include "file_tools/search.hpp"
#include "file_tools/tool_support.hpp"
#include "utils/hash.hpp"
#include "utils/utf8.hpp"

namespace velkor::file_tools {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 24> kSkippedBinaryExtensions = {
    "exe", "dll", "so",  "dylib", "bin", "o",   "a",   "lib", "pdb", "ico", "png", "jpg",
    "jpeg", "gif", "svg", "mp3",   "mp4", "zip", "tar", "gz",  "rar", "7z",  "pdf", "doc"};

bool skipped_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view e : kSkippedBinaryExtensions) {
    if (ext == e) return true;
  }
  return false;
}

std::string display(const fs::path& p) { return sanitize_utf8(p.native()); }
std::string display(const std::string& p) { return sanitize_utf8(p); }

}  // namespace

std::expected<std::vector<std::string>, std::string> glob_tree(const fs::path& root,
                                                               const std::vector<std::string>& patterns,
                                                               const WalkOptions& walk_options) {
  std::vector<GlobPattern> compiled;
  compiled.reserve(patterns.size());
  for (const std::string& pattern : patterns) {
    auto one = GlobPattern::compile(pattern);
    if (!one) return std::unexpected("invalid glob pattern: " + one.error().text());
    compiled.push_back(std::move(*one));
  }
  WalkOptions options = walk_options;
  options.skip_hidden = true;
  options.max_depth = kGlobMaxDepth;
  const std::string root_text = root.native();
  std::vector<std::string> found;
  walk(root, options, [&](const WalkEntry& entry) {
    const std::string& full = entry.path.native();
    std::string_view rel(full);
    if (rel.starts_with(root_text)) {
      rel.remove_prefix(root_text.size());
      while (rel.starts_with('/')) rel.remove_prefix(1);
    }
    std::string_view name(full);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos && slash + 1 < name.size()) {
      name.remove_prefix(slash + 1);
    }
    const bool name_ok = is_valid_utf8(name);
    const bool rel_ok = is_valid_utf8(rel);
    for (const GlobPattern& pattern : compiled) {
      if (pattern.matches(name_ok ? name : std::string_view()) || pattern.matches(rel_ok ? rel : std::string_view())) {
        found.push_back(display(entry.path));
        break;
      }
    }
    return true;
  });
  return found;
}

namespace {

// The line feeds in [p, end): std::count widens every byte it compares to a 64-bit sum; here bytes are
// summed in byte lanes, 255 blocks of 16 at most before a lane could overflow.
std::size_t count_newlines(const char* p, const char* end) {
  std::size_t n = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    const auto blocks = std::min<std::size_t>(static_cast<std::size_t>(end - p) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, p += 16) {
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) + static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  return n + static_cast<std::size_t>(std::count(p, end, '\n'));
}

// Calls `line(begin, end, number)` for every line of `text` that `re` matches, in order.
template <typename OnLine>
void for_each_matching_line(std::string_view text, const RE2& re, const std::optional<RE2>& whole, OnLine&& line) {
  const auto try_line = [&](std::size_t begin, std::size_t end, std::size_t number) {
    std::string_view candidate = text.substr(begin, end - begin);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (RE2::PartialMatch(candidate, re)) line(candidate, number);
  };
  if (!whole) {
    std::size_t number = 0;
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t nl = text.find('\n', begin);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      try_line(begin, end, ++number);
      begin = end + 1;
    }
    return;
  }
  std::size_t pos = 0;
  std::size_t counted_to = 0;
  std::size_t number = 1;
  re2::StringPiece found;
  while (pos <= text.size() && whole->Match(text, pos, text.size(), RE2::UNANCHORED, &found, 1)) {
    const std::size_t at = static_cast<std::size_t>(found.data() - text.data());
    const std::size_t prev_nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t begin = prev_nl == std::string_view::npos ? 0 : prev_nl + 1;
    const std::size_t nl = text.find('\n', begin);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (begin >= text.size()) break;  // a match at the very end starts no line, nor does one in an empty file
    number += count_newlines(text.data() + counted_to, text.data() + begin);
    counted_to = begin;
    try_line(begin, end, number);
    pos = end + 1;
  }
}

constexpr std::size_t kUtf8ProbeBytes = 64 << 10;

// Reads `fd` into `buffer` after its first `length` bytes, up to `upto` bytes in all or the end; false on
// an error or when a file that grows while being read passes the cap.
bool read_until(int fd, std::string& buffer, std::size_t& length, std::size_t upto) {
  while (length < upto) {
    if (length == buffer.size()) {
      if (buffer.size() > kReadMaxFileBytes) return false;
      buffer.resize(buffer.size() * 2);
    }
    const ssize_t n = ::read(fd, buffer.data() + length, std::min(buffer.size(), upto) - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
  }
  return true;
}

// How much of `start`, the first bytes of a text, is known to be UTF-8: all up to the character it may
// end inside of, which starts within the last four bytes; nothing when the text is not UTF-8.
std::optional<std::size_t> utf8_whole_characters(std::string_view start) {
  for (std::size_t k = start.size(); k > 0 && start.size() - k < 4; --k) {
    if ((static_cast<unsigned char>(start[k - 1]) & 0xC0) == 0x80) continue;
    if (!is_valid_utf8(start.substr(0, k - 1))) return std::nullopt;
    return k - 1;
  }
  if (start.empty()) return 0;
  return std::nullopt;
}

// Calls `line(text_of_line, number)` for every line of `text` that holds the pattern's required literal and
// that `re` matches, in order, from the literal's first place, `first`. A line without the literal cannot
// match, so the lines between its places are only counted.
template <typename OnLine>
void for_each_line_holding(std::string_view text, std::size_t first, const RequiredLiteral& literal,
                           const LiteralFinder& finder, const RE2& re,
                           OnLine&& line) {
  // A pattern that is its literal alone matches every line holding it, unless the literal reaches past
  // the part of the line that is matched.
  const bool holding_is_matching = literal.whole && literal.text.find_first_of("\r\n") == std::string::npos;
  std::size_t number = 1;
  std::size_t counted_to = 0;  // the start of a line, with the lines before it counted
  for (std::size_t at = first; at != std::string_view::npos;) {
    const void* nl_before = ::memrchr(text.data() + counted_to, '\n', at - counted_to);
    const std::size_t begin =
        nl_before == nullptr ? counted_to : static_cast<std::size_t>(static_cast<const char*>(nl_before) - text.data()) + 1;
    number += count_newlines(text.data() + counted_to, text.data() + begin);
    counted_to = begin;
    const std::size_t nl = text.find('\n', at);
    std::string_view candidate = text.substr(begin, (nl == std::string_view::npos ? text.size() : nl) - begin);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (holding_is_matching || RE2::PartialMatch(candidate, re)) line(candidate, number);
    if (nl == std::string_view::npos) break;
    at = finder.find(text, nl + 1);
  }
}

}  // namespace

std::expected<GrepResult, std::string> grep_tree(const fs::path& root, const std::string& pattern,
                                                 const GrepOptions& options) {
  RE2::Options re_options;
  re_options.set_log_errors(false);
  re_options.set_case_sensitive(!options.ignore_case);
  const RE2 re(pattern, re_options);
  if (!re.ok()) return std::unexpected("invalid regex: " + re.error());
  // Most lines of most files do not match, so the whole text is searched at once, in multi-line mode, and
  // only the lines where a match starts are tried alone. That finds every matching line as long as a line
  // that matches alone also matches inside the text: not so for "$" (a line's end may be "\r\n"), "\A",
  // "\z" (the text's end, not the line's) or flags of the pattern's own, which take the line-by-line way.
  // Better still is a literal every match holds: files and lines without it are passed over by a plain
  // search for it. Case folding reaches beyond ASCII, so a search that ignores case does without.
  const RequiredLiteral literal = options.ignore_case ? RequiredLiteral{} : required_literal(pattern);
  const LiteralFinder finder(literal.text);
  std::optional<RE2> whole;
  if (literal.text.empty() && pattern.find('$') == std::string::npos && pattern.find("\\A") == std::string::npos &&
      pattern.find("\\z") == std::string::npos &&
      pattern.find("(?") == std::string::npos) {
    whole.emplace("(?m)" + pattern, re_options);
    if (!whole->ok()) whole.reset();
  }

  GrepResult result;
  if (options.head_limit == 0) return result;

  // What one file gave: its first per_file matching lines and how many lines matched in all.
  struct FileAnswer {
    bool listed = false;  // a regular file within the size cap: it counts against the budget
    std::uint64_t size = 0;
    std::size_t matching = 0;
    std::vector<std::pair<std::size_t, std::string>> shown;
  };
  // Each searching thread reads into a buffer of its own, reused from file to file, opening a file once
  // and asking its size of the open file.
  const auto search_file = [&](const std::string& path, FileAnswer& answer, std::string& buffer) {
    struct stat st {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      // Counted like any file within the size cap, with nothing read.
      if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= options.max_file_bytes) {
        answer.listed = true;
        answer.size = static_cast<std::uint64_t>(st.st_size);
      }
      return;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } const closer{fd};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) > options.max_file_bytes) return;
    answer.listed = true;
    answer.size = static_cast<std::uint64_t>(st.st_size);
    // A device or pipe may never end: only regular files are read.
    if (!S_ISREG(st.st_mode) || answer.size > kReadMaxFileBytes) return;
    // One byte more than the size, so a file read whole ends with a read of nothing into room left.
    if (buffer.size() < answer.size + 1) buffer.resize(answer.size + 1);
    std::size_t length = 0;
    std::size_t utf8_checked = 0;  // the first bytes, known to be UTF-8 and to end before a character
    // Text that is not UTF-8 passes a file over, and most such files (catalogues, fonts, databases) show
    // it in their first bytes: a large file is read on past them only when they are UTF-8.
    if (answer.size > kUtf8ProbeBytes) {
      if (!read_until(fd, buffer, length, kUtf8ProbeBytes)) return;
      const auto whole_characters = utf8_whole_characters(std::string_view(buffer.data(), length));
      if (!whole_characters) return;
      utf8_checked = *whole_characters;
    }
    if (!read_until(fd, buffer, length, std::string::npos)) return;
    const std::string_view text(buffer.data(), length);
    const auto found = [&](std::string_view line, std::size_t number) {
      if (++answer.matching <= options.per_file) answer.shown.emplace_back(number, std::string(line));
    };
    if (!literal.text.empty()) {
      const std::size_t first = finder.find(text, 0);
      if (first == std::string_view::npos || !is_valid_utf8(text.substr(utf8_checked))) return;
      for_each_line_holding(text, first, literal, finder, re, found);
      return;
    }
    if (whole && !RE2::PartialMatch(text, *whole)) return;
    if (!is_valid_utf8(text.substr(utf8_checked))) return;
    for_each_matching_line(text, re, whole, found);
  };

  // Taking the answers in the walk's order keeps the shown lines, the totals and where counting stops those
  // of a search of one file after another.
  std::uint64_t counted_bytes = 0;
  bool stopped = false;
  const auto take = [&](const std::string& path, FileAnswer& answer) {
    if (!answer.listed || stopped) return;
    // Once the shown lines are complete the search goes on only to count, within a budget of bytes read.
    if (result.matches.size() >= options.head_limit) {
      if (counted_bytes >= options.count_budget_bytes) {
        result.counted_all = false;
        stopped = true;
        return;
      }
      counted_bytes += answer.size;
    }
    if (answer.matching == 0) return;
    const std::string shown = display(path);
    for (auto& [number, line] : answer.shown) {
      if (result.matches.size() >= options.head_limit) break;
      result.matches.push_back(GrepMatch{shown, number, std::move(line)});
    }
    ++result.matching_files;
    result.matching_lines += answer.matching;
  };

  // The walk feeds a few searching threads (one per core this process may use, at most eight); a window
  // of files in flight bounds what waits to be taken when one file is slow.
  constexpr std::size_t kWindow = 512;
  struct InFlight {
    std::string path;  // a copy of a path's text costs one allocation, of a path one per component more
    FileAnswer answer;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable work_ready, room;
  std::deque<InFlight> window;  // files from `first` on, in walk order
  std::size_t first = 0, next_to_search = 0;
  bool walked = false;
  bool walk_waits = false;  // for room in the window
  const std::size_t threads = std::min<std::size_t>(usable_cores(), 8);
  // Waking a thread, and even taking the lock, costs about what searching a small file does: the walk
  // hands files over a few at a time, a searcher takes a few at a time (fewer when others would have
  // none), and a searcher that leaves files behind wakes the next.
  constexpr std::size_t kHandOver = 64;
  constexpr std::size_t kTakeAtMost = 16;
  std::size_t idle = 0;  // searchers waiting for files
  const auto unsearched = [&] { return first + window.size() - next_to_search; };
  const auto search_worker = [&] {
    std::string buffer;
    std::vector<InFlight*> mine;
    std::unique_lock lock(mutex);
    for (;;) {
      if (!stopped && !walked && unsearched() == 0) {
        ++idle;
        work_ready.wait(lock, [&] { return stopped || walked || unsearched() > 0; });
        --idle;
      }
      if (stopped || unsearched() == 0) {
        if (stopped || walked) return;
        continue;
      }
      const std::size_t n = std::clamp<std::size_t>(unsearched() / threads, 1, kTakeAtMost);
      mine.clear();
      for (std::size_t i = 0; i < n; ++i) mine.push_back(&window[next_to_search++ - first]);
      if (unsearched() > 0 && idle > 0) work_ready.notify_one();
      lock.unlock();
      for (InFlight* item : mine) search_file(item->path, item->answer, buffer);
      lock.lock();
      for (InFlight* item : mine) item->done = true;
      while (!window.empty() && window.front().done) {
        take(window.front().path, window.front().answer);
        window.pop_front();
        ++first;
      }
      if (walk_waits) room.notify_one();
      if (stopped) work_ready.notify_all();
    }
  };
  std::vector<std::jthread> searchers;
  if (threads > 1) {
    for (std::size_t t = 0; t < threads; ++t) searchers.emplace_back(search_worker);
  }

  std::string buffer;  // for the search on this thread when it is the only one
  std::vector<std::string> handing;  // walked, not yet handed to the searchers
  // Puts the walked files in the window, waiting for room; false once the search has stopped.
  const auto hand_over = [&] {
    std::unique_lock lock(mutex);
    for (std::string& path : handing) {
      if (!stopped && window.size() >= kWindow) {
        work_ready.notify_all();
        walk_waits = true;
        room.wait(lock, [&] { return stopped || window.size() < kWindow; });
        walk_waits = false;
      }
      if (stopped) break;
      window.push_back(InFlight{std::move(path), {}, false});
    }
    handing.clear();
    if (idle > 0 && unsearched() > 0) work_ready.notify_one();
    return !stopped;
  };
  WalkOptions walk_options;
  walk_options.skip_hidden = false;
  walk_options.skip_backups = true;
  walk_options.global_excludes = options.global_excludes;
  walk(root, walk_options, [&](const WalkEntry& entry) {
    if (entry.type != EntryType::File) return true;
    const std::string& native = entry.path.native();
    const auto slash = native.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
    if (skipped_extension(name)) return true;
    if (options.kept_out && entry.depth > 0 && options.kept_out(native)) return true;
    if (searchers.empty()) {
      FileAnswer answer;
      search_file(entry.path.native(), answer, buffer);
      take(entry.path.native(), answer);
      return !stopped;
    }
    handing.push_back(entry.path.native());
    return handing.size() < kHandOver || hand_over();
  });
  if (!searchers.empty()) hand_over();
  {
    std::lock_guard lock(mutex);
    walked = true;
  }
  work_ready.notify_all();
  searchers.clear();  // joins them once every file in flight has been searched and taken
  return result;
}

namespace {

// Entries looked at, at most, for the other names of kept files: the kept places hold a few hundred.
constexpr std::size_t kKeptNamesBound = 200'000;

// The files of the places kept from reads that have other names (hard links), by identity: gathered once
// per search, when the first file with other names turns up below its root.
struct KeptNames {
  std::mutex mutex;
  bool gathered = false;
  bool exhausted = false;
  std::set<std::pair<dev_t, ino_t>> identities;

  void gather(const std::vector<fs::path>& roots) {
    gathered = true;
    std::size_t seen = 0;
    const auto note = [&](const fs::path& path) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) identities.emplace(st.st_dev, st.st_ino);
      return ++seen <= kKeptNamesBound;
    };
    for (const fs::path& root : roots) {
      if (!note(root)) break;
      std::error_code ec;
      fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
      for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!note(it->path())) break;
      }
      if (seen > kKeptNamesBound) break;
    }
    exhausted = seen > kKeptNamesBound;
  }

  // Whether the file with `identity` is another name of a kept file, or may be one (not all were found).
  bool holds(const guarded::Identity& identity, const std::vector<fs::path>& roots) {
    std::lock_guard lock(mutex);
    if (!gathered) gather(roots);
    return exhausted || identities.contains({identity.device, identity.inode});
  }
};

}  // namespace

std::function<bool(const std::string& path)> kept_from_search(const fs::path& root, guarded::Places places) {
  std::error_code ec;
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) real_root = root.lexically_normal();
  if (guarded::kept_from_reads(guarded::guard_of(real_root, places))) return {};
  // Only a file below one of these is judged; any other passes at the cost of a few comparisons.
  std::vector<std::string> near;
  for (const fs::path& place : guarded::guarded_roots(places, true)) {
    fs::path real = fs::weakly_canonical(place, ec);
    near.push_back(ec ? place.lexically_normal().native() : real.native());
  }
  near.emplace_back("/proc");
  // A kept file under another name (a hard link below the root) is kept as it is.
  auto names = std::make_shared<KeptNames>();
  std::vector<fs::path> kept_roots = guarded::guarded_roots(places, true);
  // The walk gives paths in the root's spelling; the places are judged where they really are.
  return [places = std::move(places), near = std::move(near), shown_root = root.native(),
          real_root = real_root.native(), names = std::move(names), kept_roots = std::move(kept_roots)](const std::string& path) {
    if (!path.starts_with(shown_root)) return false;
    const std::string_view rest = std::string_view(path).substr(shown_root.size());
    std::string real = real_root;
    if (!rest.empty() && rest.front() != '/' && !real.ends_with('/')) real += '/';
    real += rest;
    const bool close = std::any_of(near.begin(), near.end(), [&](const std::string& place) {
      return real.starts_with(place) && (real.size() == place.size() || real[place.size()] == '/' || place.ends_with('/'));
    });
    if (close && guarded::kept_from_reads(guarded::guard_of(fs::path(real).lexically_normal(), places))) return true;
    const auto identity = guarded::linked_identity(path);
    return identity && names->holds(*identity, kept_roots);
  };
}

std::optional<std::uint64_t> search_tree_digest(CacheLife shape, const fs::path& root) {
  WalkOptions options;
  if (shape == CacheLife::VisibleTree) {
    options.skip_hidden = true;
    options.max_depth = kGlobMaxDepth;
  } else if (shape == CacheLife::Tree) {
    options.skip_hidden = false;
    options.skip_backups = true;
  } else {
    return std::nullopt;
  }
  if (!stat_file(root)) return std::nullopt;
  // Order-dependent: a listing in another order is taken for a change, which costs only a search.
  std::uint64_t digest = 0xcbf29ce484222325ull;
  std::string bytes;
  walk(root, options, [&](const WalkEntry& entry) {
    bytes.assign(entry.path.native());
    bytes.push_back('\xFF');
    bytes.push_back(static_cast<char>(entry.type));
    if (entry.type == EntryType::File) {
      const std::optional<FileStamp> stamp = stat_file(entry.path);
      const std::array<std::uint64_t, 4> fields{stamp ? stamp->mtime_secs : 0, stamp ? stamp->mtime_nsec : 0,
                                                stamp ? stamp->size : 0, stamp ? stamp->inode : 0};
      bytes.append(reinterpret_cast<const char*>(fields.data()), sizeof(fields));
    }
    digest = (digest ^ siphash13(bytes)) * 0x100000001b3ull;
    return true;
  });
  return digest;
}

namespace {
fs::path search_root(const FileToolServices& services, const Json& args, std::string& refusal) {
  const std::string path = string_arg(args, "path").value_or(".");
  auto resolved = PathResolver(services).resolve(path, PathAccess::Read, LinkMode::Keep);
  if (!resolved) {
    refusal = resolved.error();
    return {};
  }
  // The walk reports paths in the caller's spelling of the root.
  return resolved->resolved;
}
}  // namespace

ToolOutcome glob_tool(const FileToolServices& services, const Json& args) {
  std::vector<std::string> patterns;
  if (auto it = args.find("patterns"); args.is_object() && it != args.end() && it->is_array()) {
    for (const Json& item : *it) {
      if (item.is_string()) patterns.push_back(item.get<std::string>());
    }
  }
  if (patterns.empty()) return ToolResult::failure("No patterns provided");
  std::string refusal;
  const fs::path root = search_root(services, args, refusal);
  if (!refusal.empty()) return ToolResult::failure(refusal);
  auto found = glob_tree(root, patterns);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return tools::success_result("No files found.");
  std::string out;
  for (const std::string& p : *found) {
    out += p;
    out += '\n';
  }
  out += "(" + std::to_string(found->size()) + " file" + (found->size() == 1 ? "" : "s") + ")";
  return tools::success_result(std::move(out));
}

std::string grep_summary(const GrepResult& found, const GrepOptions& options) {
  const std::size_t shown = found.matches.size();
  if (!found.cut()) return "(" + std::to_string(shown) + " match" + (shown == 1 ? "" : "es") + ")";
  const std::string bound = found.counted_all ? "" : "at least ";
  std::string out = "(showing " + std::to_string(shown) + " of " + bound + std::to_string(found.matching_lines) +
                    " matching lines in " + bound + std::to_string(found.matching_files) +
                    (found.matching_files == 1 ? " file" : " files") + "; the result is cut";
  if (shown >= options.head_limit) out += " at head_limit=" + std::to_string(options.head_limit);
  out += ", at most " + std::to_string(options.per_file) + " lines per file are shown";
  if (!found.counted_all) out += "; counting stopped early, so the totals are lower bounds";
  out += ". Raise head_limit or narrow the pattern or path to see more)";
  return out;
}

ToolOutcome grep_tool(const FileToolServices& services, const Json& args) {
  const std::string pattern = text_arg(args, "pattern");
  GrepOptions options;
  options.ignore_case = flag_arg(args, "-i");
  options.head_limit = count_arg(args, "head_limit").value_or(kGrepDefaultHeadLimit);
  std::string refusal;
  const fs::path root = search_root(services, args, refusal);
  if (!refusal.empty()) return ToolResult::failure(refusal);
  options.kept_out = kept_from_search(root, services.guarded_places ? services.guarded_places() : guarded::Places::from_environment());
  auto found = grep_tree(root, pattern, options);
  if (!found) return std::unexpected(found.error());
  if (found->matches.empty()) return tools::success_result("No matches found.");
  std::string out;
  for (const GrepMatch& m : found->matches) {
    out += m.path + ":" + std::to_string(m.line) + ": " + m.text + "\n";
  }
  out += grep_summary(*found, options);
  return tools::success_result(std::move(out));
}

}  // namespace velkor::file_tools
