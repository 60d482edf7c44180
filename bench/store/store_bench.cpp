// Memory store at scale: 100,000 entries of mixed Chinese and English text with 384-dimension
// embeddings. Prints insert, update and delete rates, the start-up migration of a file written by an older
// release, full-text, filtered and recent-entry latencies, semantic top-10 through the HNSW index against
// exact brute force on the same vectors (recall@10 and speed ratio), and semantic searches that follow
// fresh stores; then restarts: a new process opening the populated store, with its first semantic and
// full-text searches while the indexes are read back or rebuilt (which index answered them, and whether the
// ready index answers the same), and the filtered search once the word index is read back.
//
//   velkor_bench_store [entries] [queries] [inserts timed]      (defaults 100000, 1000 and 1000)
//   velkor_bench_store --restarts DIR [queries] [modes]
//
// The second form runs only the restarts, on a store a first run kept (VELKOR_BENCH_KEEP=1 prints its
// folder), so a change to the start-up paths is measured without populating the store again. `modes` is a
// comma-separated choice of fts, semantic, filtered, their -cold forms (the same starts once the store's
// files were dropped from the page cache), fts-unsaved and semantic-unsaved (default all).
//
//   velkor_bench_store --growth [sizes] [queries]      (default sizes 10000,100000,1000000)
//
// The third form runs the whole benchmark once per size, each in a process of its own on a store of its
// own, and prints the figures side by side with how each p99 grew against the entries.
//
//   velkor_bench_store --vectors [sizes] [queries] [rounds]      (default sizes 100000,1000000, 200 queries, 3 rounds)
//
// The fourth form measures the vector index alone, in memory, at each size, each build in a process of its
// own and the sizes taking turns for `rounds` rounds (medians reported, and each round's pair): vectors
// drawn as the store's (the same clusters and spread, seeded by their number), the build on every thread it
// takes, and searches as the store makes them (20 candidates for a top 10) against brute force over the same
// vectors; then how the build time grew against the points. No store is written, so a million points need
// no disk. Latencies come with the processor time the searching thread itself spent, which a shared machine
// leaves far steadier; VELKOR_BENCH_SLOWEST=1 also lists the slowest full-text searches of a restart and
// times the ready index's matching alone.
//
//   velkor_bench_store --writes DIR [count]      (default 200)
//
// The fifth form times single writes on a store a first run kept, with both indexes ready: the mark toggle
// and an edit of stored entries, and new entries stored and deleted again, each with its rate, p50 and p99;
// and the toggle, an edit of the summary and a semantic search while the vector index is saved over and over.
//
//   velkor_bench_store --populate DIR [entries]      (default 100000)
//
// The sixth form makes a store for the second form alone, the main run's entries loaded a slice at a time
// and its last 1,000 stored one by one as the main run stores them, then both indexes built and saved, one
// at a time: a million entries take some 6 GB of disk, and the vector index's build, which holds every
// vector twice, most of the memory (built beside the word index, the process peaked at 4.1 GB).

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "store/db.hpp"
#include "store/embedding_index.hpp"
#include "store/embedding_saved_form.hpp"
#include "store/fts_words.hpp"
#include "store/memory.hpp"
#include "store/fts_index.hpp"
#include "store/memory_search.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/session.hpp"
#include "store/sqlite.hpp"
#include "store/vector_distance.hpp"
#include "utils/hash.hpp"

namespace {

using namespace velkor;
using namespace velkor::store;
using memory::AgentType;
using memory::MemoryEntry;
using memory::MemoryKind;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kDim = 384;
constexpr std::size_t kClusters = 400;
constexpr float kSpread = 0.6f;  // noise norm relative to the cluster centre: cosine to it about 0.86
constexpr int kSessions = 2000;
constexpr int kInsertSample = 1000;

// Chinese vocabulary: the most frequent words of the segmenter's own dictionary (Debian's python3-jieba),
// drawn by their corpus frequency, so word frequencies follow real text. A short built-in list stands in
// when the dictionary is missing.
const char* const kJiebaDict = "/usr/lib/python3/dist-packages/jieba/dict.txt";
constexpr std::size_t kChineseVocabulary = 30'000;

const std::vector<std::string> kChineseFallback = {
    "数据库", "迁移", "配置", "文件", "目录", "权限", "错误", "日志", "服务器", "客户端", "网络", "代理", "浏览器",
    "截图", "窗口", "按钮", "点击", "输入", "输出", "脚本", "命令", "终端", "进程", "线程", "内存", "缓存"};

const std::vector<std::string> kEnglish = {
    "sqlite", "python", "rust", "docker", "kubernetes", "nginx", "redis", "postgres", "chrome", "firefox",
    "linux", "ubuntu", "debian", "git", "github", "cmake", "ninja", "gcc", "clang", "webkit", "gtk", "json",
    "yaml", "toml", "http", "websocket", "oauth", "token", "api", "endpoint", "request", "response", "header",
    "cookie", "session", "cache", "index", "query", "schema", "migration", "backup", "restore", "deploy",
    "build", "test", "debug", "release", "config", "install", "update", "upgrade", "timeout", "retry", "error",
    "warning", "crash", "panic", "thread", "process", "memory", "disk", "network", "proxy", "socket", "port",
    "server", "client", "browser", "screenshot", "window", "button", "click", "keyboard", "mouse", "script",
    "shell", "terminal", "command", "output", "input", "file", "folder", "permission", "user", "project",
    "workflow", "schedule", "cron", "plugin", "skill", "agent", "model", "prompt", "embedding", "vector",
    "search", "ranking", "report", "summary", "translate", "analyze", "excel", "pdf", "markdown", "image"};

const std::vector<std::string> kTags = {"数据库", "python", "rust", "浏览器", "桌面", "文件", "网络", "部署",
                                        "测试", "编译", "workflow", "schedule", "翻译", "总结", "分析", "监控",
                                        "git", "docker", "配置", "错误", "性能", "安全", "文档", "图片"};

struct Vocabulary {
  std::vector<std::string> chinese;
  mutable std::discrete_distribution<std::size_t> chinese_pick;
  mutable std::discrete_distribution<std::size_t> english_pick;

  Vocabulary() {
    std::vector<std::pair<double, std::string>> words;
    if (std::FILE* f = std::fopen(kJiebaDict, "r")) {
      char line[512];
      while (std::fgets(line, sizeof line, f)) {
        char word[256];
        double freq = 0;
        if (std::sscanf(line, "%255s %lf", word, &freq) == 2 && static_cast<unsigned char>(word[0]) >= 0x80) {
          words.emplace_back(freq, word);
        }
      }
      std::fclose(f);
    }
    std::sort(words.begin(), words.end(), std::greater<>());
    if (words.size() > kChineseVocabulary) words.resize(kChineseVocabulary);
    std::vector<double> weights;
    for (auto& [freq, word] : words) {
      chinese.push_back(std::move(word));
      weights.push_back(freq);
    }
    if (chinese.empty()) {
      chinese = kChineseFallback;
      weights.assign(chinese.size(), 1.0);
    }
    chinese_pick = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    std::vector<double> en;
    for (std::size_t i = 0; i < kEnglish.size(); ++i) en.push_back(1.0 / std::pow(double(i + 1), 0.9));
    english_pick = std::discrete_distribution<std::size_t>(en.begin(), en.end());
  }
};

struct TextMaker {
  const Vocabulary& vocab;
  std::mt19937_64 rng{42};

  std::string chinese_word(std::mt19937_64& r) { return vocab.chinese[vocab.chinese_pick(r)]; }
  // English words with the long tail of real notes: identifiers, versions and numbered names.
  std::string english_word(std::mt19937_64& r) {
    std::string w = kEnglish[vocab.english_pick(r)];
    switch (r() % 10) {
      case 0: return w + "_" + kEnglish[vocab.english_pick(r)];
      case 1: return w + std::to_string(r() % 1000);
      case 2: return fmt::format("v{}.{}", r() % 10, r() % 30);
      default: return w;
    }
  }
  std::string sentence(int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
      if (rng() % 100 < 65) {
        out += chinese_word(rng);
      } else {
        if (!out.empty()) out += ' ';
        out += english_word(rng);
        out += ' ';
      }
    }
    return out;
  }
};

std::vector<float> normalized(std::vector<float> v) {
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  norm = std::sqrt(norm);
  for (float& x : v) x = static_cast<float>(x / norm);
  return v;
}

// Vectors with cluster structure, as sentence embeddings of related texts have.
struct VectorMaker {
  std::vector<std::vector<float>> centres;
  VectorMaker() {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> g(0, 1);
    for (std::size_t c = 0; c < kClusters; ++c) {
      std::vector<float> v(kDim);
      for (auto& x : v) x = g(rng);
      centres.push_back(normalized(std::move(v)));
    }
  }
  std::vector<float> make(std::uint64_t seed) const {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> g(0, kSpread / std::sqrt(float(kDim)));
    std::vector<float> v = centres[seed % kClusters];
    for (auto& x : v) x += g(rng);
    return normalized(std::move(v));
  }
};

// Passages and queries alike: a vector derived from the text's hash.
class HashEmbedder final : public SentenceEmbedder {
 public:
  explicit HashEmbedder(const VectorMaker& vm) : vm_(vm) {}
  std::expected<std::vector<float>, std::string> embed_inner(std::string_view text, bool) override {
    return vm_.make(fnv1a64(text));
  }

 private:
  const VectorMaker& vm_;
};

// The store's hooks as the application gives them: the embedder, and the project the entries are stored in.
StoreHooks bench_hooks(const std::shared_ptr<HashEmbedder>& embedder) {
  StoreHooks hooks;
  hooks.embedder = [embedder] { return embedder; };
  hooks.active_project = [] { return std::optional<ActiveProject>(ActiveProject{"proj-main", "/work/main"}); };
  return hooks;
}

struct Percentiles {
  double p50, p99, mean;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * double(ms.size())))]; };
  return {at(0.50), at(0.99), std::accumulate(ms.begin(), ms.end(), 0.0) / double(ms.size())};
}

template <typename F>
Percentiles time_each(int n, F&& f) {
  std::vector<double> ms;
  ms.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Steady::now();
    f(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return percentiles(std::move(ms));
}

// Resident set size of this process.
double resident_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The most this process has held resident so far.
double peak_resident_mib() {
  double kib = 0;
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %lf kB", &kib) == 1) break;
    }
    std::fclose(f);
  }
  return kib / 1024.0;
}

// Processor time of the calling thread: on a shared machine, what a search itself cost, apart from the time
// other processes held the cores.
double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Figures a run hands to the growth table (--growth): each process of a run appends `key value` lines to the
// file VELKOR_BENCH_FIGURES names, when it names one.
void record(std::string_view key, double value) {
  const char* file = std::getenv("VELKOR_BENCH_FIGURES");
  if (file == nullptr) return;
  if (std::FILE* f = std::fopen(file, "a")) {
    fmt::print(f, "{} {}\n", key, value);
    std::fclose(f);
  }
}

// Bytes of the file resident in the page cache, through mincore on a mapping of it.
std::uint64_t resident_bytes(int fd, std::uint64_t size) {
  if (size == 0) return 0;
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 0;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((size + page - 1) / page);
  std::uint64_t resident = 0;
  if (::mincore(map, size, in.data()) == 0) {
    for (unsigned char c : in) resident += (c & 1) ? page : 0;
  }
  ::munmap(map, size);
  return std::min<std::uint64_t>(resident, size);
}

// The stretches of `file` resident in the page cache, in pages of the system (first page, page count).
std::vector<std::pair<std::uint64_t, std::uint64_t>> resident_stretches(const std::filesystem::path& file) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    if (void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0); map != MAP_FAILED) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::vector<unsigned char> in((size + page - 1) / page);
      if (::mincore(map, size, in.data()) == 0) {
        for (std::uint64_t i = 0; i < in.size(); ++i) {
          if ((in[i] & 1) == 0) continue;
          if (!out.empty() && out.back().first + out.back().second == i) {
            ++out.back().second;
          } else {
            out.emplace_back(i, 1);
          }
        }
      }
      ::munmap(map, size);
    }
  }
  ::close(fd);
  return out;
}

// Drops every file of the store's folder from the page cache, as after a reboot or a long while of other
// work: written back first (dirty pages stay cached), then posix_fadvise(DONTNEED). Returns the MiB still
// resident afterwards beside the total, so a drop the kernel refused shows in the output.
std::pair<double, double> drop_page_cache(const std::filesystem::path& root) {
  std::uint64_t total = 0, left = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      (void)::fdatasync(fd);
      (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      total += static_cast<std::uint64_t>(st.st_size);
      left += resident_bytes(fd, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  return {double(left) / kMiB, double(total) / kMiB};
}

// How far the disk under `root` reads ahead of a read, in KiB (what a page fault on a file mapped without
// advice reads around it): cold figures depend on it. 0 when the system does not say.
std::uint64_t read_ahead_kib(const std::filesystem::path& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return 0;
  const auto dev = fmt::format("/sys/dev/block/{}:{}", major(st.st_dev), minor(st.st_dev));
  // A partition's queue is its disk's.
  for (const char* queue : {"/queue/read_ahead_kb", "/../queue/read_ahead_kb"}) {
    if (std::FILE* f = std::fopen((dev + queue).c_str(), "r")) {
      unsigned long long kib = 0;
      const bool read = std::fscanf(f, "%llu", &kib) == 1;
      std::fclose(f);
      if (read) return kib;
    }
  }
  return 0;
}

double seconds_since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

MemoryEntry make_entry(int i, TextMaker& tm) {
  static const MemoryKind kinds[] = {MemoryKind::Conversation, MemoryKind::Conversation, MemoryKind::TaskTrace,
                                     MemoryKind::Conversation, MemoryKind::TaskTrace,    MemoryKind::Distill,
                                     MemoryKind::Conversation, MemoryKind::TaskTrace,    MemoryKind::Pattern,
                                     MemoryKind::Snapshot};
  MemoryEntry e;
  e.id = fmt::format("entry-{:06}", i);
  e.session_id = fmt::format("session-{:04}", i % kSessions);
  e.turn_id = fmt::format("t{}", i / kSessions);
  e.created_at = "2025-01-01T00:00:00.000000+00:00";
  e.wall_clock_ms = 1'735'689'600'000ull + static_cast<std::uint64_t>(i) * 60'000;
  e.kind = kinds[i % 10];
  e.agent_type = e.kind == MemoryKind::TaskTrace ? AgentType::Exec : AgentType::Leader;
  e.is_marked = e.kind == MemoryKind::TaskTrace;  // marked traces are never pruned, so the store can grow
  e.success = i % 7 != 0;
  e.intent = tm.sentence(8);
  e.summary = tm.sentence(24);
  e.user_message = tm.sentence(12);
  e.assistant_message = tm.sentence(30);
  e.tags = {kTags[i % kTags.size()], kTags[(i * 7 + 3) % kTags.size()]};
  e.tools_used = {"file_read", "system_shell"};
  if (i % 3 == 0) e.output = tm.sentence(10);
  return e;
}

std::string passage_text(const MemoryEntry& e) { return e.intent + " " + e.summary + " " + e.output.value_or(""); }

// Loads entries straight into the tables, in the store's own row format, for the bulk of the data set. As
// an older release left them (`as_older_release`), the next start moves every full-text row to its entry's
// rowid; else they are left where FTS5 put them, which into an empty table is already there.
void bulk_load(Database& db, const std::vector<MemoryEntry>& entries, const VectorMaker& vm,
               bool as_older_release = true) {
  auto guard = db.acquire();
  if (!guard) throw std::runtime_error(guard.error().to_string());
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  };
  constexpr std::size_t kBatch = 2000;
  for (std::size_t begin = 0; begin < entries.size(); begin += kBatch) {
    auto tx = Transaction::begin(**guard);
    auto row = (*guard)->prepare(fmt::format("INSERT INTO memory_entries ({}) VALUES ({})", entry_column_list(),
                                             numbered_placeholders(26)));
    auto fts = (*guard)->prepare(
        "INSERT INTO memory_fts_v4 (id, kind, intent, summary, tags, pattern, output) VALUES (?1,?2,?3,?4,?5,?6,?7)");
    auto vec = (*guard)->prepare("INSERT INTO memory_embeddings (id, embedding) VALUES (?1, ?2)");
    for (std::size_t i = begin; i < std::min(entries.size(), begin + kBatch); ++i) {
      const auto& e = entries[i];
      row->reset();
      (void)row->bind(1, e.id);
      (void)row->bind(2, e.session_id);
      (void)row->bind(3, e.turn_id);
      (void)row->bind(4, std::int64_t{0});
      (void)row->bind(5, e.created_at);
      (void)row->bind(6, static_cast<std::int64_t>(e.wall_clock_ms));
      (void)row->bind(7, memory::to_text(e.agent_type));
      (void)row->bind(8, memory::to_text(e.kind));
      (void)row->bind_null(9);
      (void)row->bind_null(10);
      (void)row->bind_null(11);
      (void)row->bind(12, join(e.tags));
      (void)row->bind(13, e.intent);
      (void)row->bind(14, e.summary);
      (void)row->bind(15, e.user_message);
      (void)row->bind(16, e.assistant_message);
      (void)row->bind(17, join(e.tools_used));
      (void)row->bind(18, std::int64_t{e.success});
      (void)row->bind(19, e.output);
      (void)row->bind(20, std::string());
      (void)row->bind(21, std::int64_t{e.is_marked});
      (void)row->bind(22, std::string("[]"));
      (void)row->bind_null(23);
      (void)row->bind(24, std::string());
      (void)row->bind_null(25);
      (void)row->bind_null(26);
      if (auto st = row->run(); !st) throw std::runtime_error(st.error().to_string());
      fts->reset();
      (void)fts->bind(1, e.id);
      (void)fts->bind(2, memory::to_text(e.kind));
      (void)fts->bind(3, fts_text(e.intent));
      (void)fts->bind(4, fts_text(e.summary));
      (void)fts->bind(5, fts_text(join(e.tags)));
      (void)fts->bind(6, std::string());
      (void)fts->bind(7, fts_text(e.output.value_or("")));
      if (auto st = fts->run(); !st) throw std::runtime_error(st.error().to_string());
      vec->reset();
      (void)vec->bind(1, e.id);
      (void)vec->bind_blob(2, encode_embedding(vm.make(fnv1a64(passage_text(e)))));
      if (auto st = vec->run(); !st) throw std::runtime_error(st.error().to_string());
    }
    if (auto st = tx->commit(); !st) throw std::runtime_error(st.error().to_string());
  }
  // Full-text rows at whatever rowid FTS5 chose, as a release before the id-derived rowids left them: the
  // next start moves them.
  if (!as_older_release) return;
  if (auto st = (*guard)->execute("PRAGMA user_version = 0"); !st) throw std::runtime_error(st.error().to_string());
}

// The sessions the entries belong to, 80% of them in the active project.
void store_sessions(Database& db) {
  auto guard = db.acquire();
  if (!guard) throw std::runtime_error(guard.error().to_string());
  auto tx = Transaction::begin(**guard);
  auto stmt = (*guard)->prepare("INSERT INTO session_meta VALUES (?1, ?2, ?3, '2025-01-01T00:00:00+00:00')");
  for (int s = 0; s < kSessions; ++s) {
    stmt->reset();
    (void)stmt->bind(1, fmt::format("session-{:04}", s));
    (void)stmt->bind(2, std::string(s % 5 == 0 ? "proj-other" : "proj-main"));
    (void)stmt->bind(3, std::string(s % 5 == 0 ? "/work/other" : "/work/main"));
    (void)stmt->run();
  }
  (void)tx->commit();
}

// Inserts `entries` through insert_entry and returns entries per second.
double insert_rate(Database& db, const std::vector<MemoryEntry>& entries) {
  auto t0 = Steady::now();
  for (const auto& e : entries) {
    if (auto st = insert_entry(db, e); !st) throw std::runtime_error(st.error().to_string());
  }
  return double(entries.size()) / seconds_since(t0);
}

std::vector<std::string> exact_top(const std::vector<float>& all, std::size_t n, const std::vector<float>& q,
                                   const std::vector<std::string>& ids, std::size_t k) {
  std::vector<std::pair<float, std::size_t>> d(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float* v = &all[i * kDim];
    float s = 0;
    for (std::size_t j = 0; j < kDim; ++j) {
      float diff = v[j] - q[j];
      s += diff * diff;
    }
    d[i] = {s, i};
  }
  std::partial_sort(d.begin(), d.begin() + static_cast<long>(k), d.end());
  std::vector<std::string> out;
  for (std::size_t i = 0; i < k; ++i) out.push_back(ids[d[i].second]);
  return out;
}

// Full-text queries drawn like the stored text: one or two Chinese words and an English word.
std::vector<std::string> make_fts_queries(const Vocabulary& vocab, TextMaker& tm, int n, std::uint64_t seed) {
  std::vector<std::string> out;
  std::mt19937_64 qrng(seed);
  for (int i = 0; i < n; ++i) {
    std::string q = tm.chinese_word(qrng);
    if (i % 2 == 0) q += tm.chinese_word(qrng);
    q += " " + kEnglish[vocab.english_pick(qrng)];
    out.push_back(q);
  }
  return out;
}

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

// A new process on a populated store, as the application starts: both index threads start at open, and
// searches begin at once, full-text ones (`mode` "fts") or semantic ones ("semantic"). Prints the first
// searches and those made while the index was still being read back or rebuilt.
int restart_run(const std::filesystem::path& root, int queries, const std::string& mode, const char* label) {
  (void)fts_words("预热分词器 warm up");
  VectorMaker vm;
  auto embedder = std::make_shared<HashEmbedder>(vm);
  const StoreHooks hooks = bench_hooks(embedder);
  const Vocabulary vocab;
  TextMaker tm{vocab, std::mt19937_64{7}};
  const auto fts_queries = make_fts_queries(vocab, tm, queries, 1234);

  // Figures of this restart for the growth table, keyed by the restart's label.
  const auto key = [label](std::string_view figure) {
    std::string k = fmt::format("restart.{}.{}", label, figure);
    std::replace_if(k.begin(), k.end(), [](char c) { return c == ' ' || c == ','; }, '_');
    return k;
  };
  const auto opened = Steady::now();
  Database db({.path = root / "velkor.db", .hooks = hooks});
  if (mode == "build") {
    // The build of the word index alone, on the calling thread and then with the threads it takes by
    // default, with neither index loading beside it: processor time of the calling thread and time passed.
    auto guard = db.acquire();
    if (!guard) throw std::runtime_error(guard.error().to_string());
    auto tx = Transaction::begin(**guard);
    auto log = fts_log_span(**guard);
    if (!log) throw std::runtime_error(log.error().to_string());
    for (const std::size_t workers : {std::size_t{0}, FtsIndex::default_build_workers()}) {
      const double cpu0 = thread_cpu_ms();
      const auto t = Steady::now();
      auto built = FtsIndex::build(**guard, *log, {}, workers);
      if (!built) throw std::runtime_error(built.error().to_string());
      fmt::print("word index build, {} threads besides the reader: {:.0f} ms ({:.0f} ms processor time of the reader), "
                 "{} rows\n", workers, ms_since(t), thread_cpu_ms() - cpu0, (*built)->rows());
    }
    return 0;
  }
  if (std::getenv("VELKOR_BENCH_STEPS") != nullptr) {  // what opening the file costs apart from the searches
    const auto t = Steady::now();
    if (auto guard = db.acquire(); !guard) throw std::runtime_error(guard.error().to_string());
    fmt::print("restart, {}: first acquire (pool and schema check) {:.1f} ms\n", label, ms_since(t));
    // What it read of the database, in pages of the system: on a cold start, each stretch a read.
    const auto stretches = resident_stretches(root / "velkor.db");
    std::uint64_t pages = 0;
    std::string list;
    for (const auto& [first, count] : stretches) {
      pages += count;
      list += count == 1 ? fmt::format(" {}", first) : fmt::format(" {}+{}", first, count);
    }
    fmt::print("restart, {}: the database's resident pages after it: {} in {} stretches:{}\n", label, pages,
               stretches.size(), list);
    if (mode == "fts") {  // FTS5 alone on the first query, before anything else reads the disk
      auto guard = db.acquire();
      auto stmt = (*guard)->prepare("SELECT rowid, bm25(memory_fts_v4) AS s FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1 ORDER BY s LIMIT 64");
      const auto t2 = Steady::now();
      (void)stmt->bind(1, build_fts_query(fts_queries[0]));
      (void)stmt->run();
      fmt::print("restart, {}: FTS5 match and bm25 of the first query alone {:.1f} ms\n", label, ms_since(t2));
    }
  }
  db.start_fts_index_build();
  db.start_embedding_index();

  // Result ids of each search, to compare with what the same searches answer once the index is in memory.
  auto ids_of = [](const std::vector<ScoredEntry>& found) {
    std::vector<std::string> out;
    for (const auto& s : found) out.push_back(s.entry.id);
    return out;
  };
  if (mode == "filtered") {
    // The filtered search of the main run, in a process of its own once the word index is read back: three
    // passes over the same queries, for a figure less at the mercy of a shared machine.
    if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not ready");
    const auto filtered_queries = make_fts_queries(vocab, tm, queries, 99);
    std::string passes;
    double last_p99 = 0;
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<double> cpu;
      const auto p = time_each(queries, [&](int i) {
        EntryFilter f{.query = filtered_queries[i],
                      .kind = MemoryKind::Conversation,
                      .tags = std::vector<std::string>{kTags[i % kTags.size()]},
                      .limit = 20};
        const double cpu0 = thread_cpu_ms();
        if (auto r = search_entries_filtered(db, f); !r) throw std::runtime_error(r.error().to_string());
        cpu.push_back(thread_cpu_ms() - cpu0);
      });
      passes += fmt::format("{}p50 {:.2f} ms, p99 {:.2f} ms (processor p99 {:.2f} ms)", pass ? "; " : "", p.p50, p.p99,
                            percentiles(cpu).p99);
      last_p99 = p.p99;
      if (pass == 2 && std::getenv("VELKOR_BENCH_SLOWEST") != nullptr) {  // which queries make the tail
        std::vector<int> by_time(static_cast<std::size_t>(queries));
        std::iota(by_time.begin(), by_time.end(), 0);
        std::sort(by_time.begin(), by_time.end(), [&](int a, int b) { return cpu[a] > cpu[b]; });
        auto read = db.fts_index_cache().slot.read();
        for (int j = 0; j < std::min(queries, 15); ++j) {
          const int q = by_time[static_cast<std::size_t>(j)];
          fmt::print("  #{} {:.2f} ms processor, {} matches, tag {}: {}\n", q, cpu[q],
                     (*read)->match(fts_words(filtered_queries[q])).size(), kTags[q % kTags.size()], filtered_queries[q]);
        }
      }
    }
    fmt::print("restart, {}: filtered search (query + kind + tag, top 20), three passes: {}\n", label, passes);
    record(key("filtered_p99"), last_p99);
    return 0;
  }
  if (mode == "fts") {
    // Full-text searches from the first one on, while the word index is read or rebuilt and after.
    std::vector<double> while_building, all_fts, all_cpu;
    std::vector<std::vector<std::string>> answers;
    std::optional<double> ready_after;  // seconds from open to the first search that found the word index
    int from_file = 0;                   // searches answered by the saved file before the index was ready
    for (int i = 0; i < queries; ++i) {
      const bool ready = db.wait_fts_index_ready(std::chrono::milliseconds(0));
      if (ready && !ready_after) ready_after = seconds_since(opened);
      const double cpu0 = thread_cpu_ms();
      auto t = Steady::now();
      auto r = search_entries_scored(db, fts_queries[i], 10, std::nullopt, false, false);
      if (!r) throw std::runtime_error(r.error().to_string());
      const double ms = ms_since(t);
      all_fts.push_back(ms);
      all_cpu.push_back(thread_cpu_ms() - cpu0);
      answers.push_back(ids_of(*r));
      if (!ready) {
        while_building.push_back(ms);
        std::lock_guard lock(db.fts_index_cache().build_mutex);
        from_file += db.fts_index_cache().saved != nullptr;
      }
    }
    const auto fts_all = percentiles(all_fts);
    if (std::getenv("VELKOR_BENCH_SLOWEST") != nullptr) {  // which queries make the tail
      std::vector<int> by_time(static_cast<std::size_t>(queries));
      std::iota(by_time.begin(), by_time.end(), 0);
      std::sort(by_time.begin(), by_time.end(), [&](int a, int b) { return all_fts[a] > all_fts[b]; });
      for (int j = 0; j < std::min(queries, 15); ++j) {
        const int q = by_time[static_cast<std::size_t>(j)];
        fmt::print("  #{} {:.2f} ms: {}\n", q, all_fts[q], fts_queries[q]);
      }
    }
    fmt::print("restart, {}: first full-text search {:.2f} ms; first {} full-text searches p50 {:.2f} ms, p99 {:.2f} ms "
               "(processor p99 {:.2f} ms); {} of them before the word index was ready{}, {} with the saved file open\n",
               label, all_fts.front(), queries, fts_all.p50, fts_all.p99, percentiles(all_cpu).p99, while_building.size(),
               while_building.empty() ? std::string()
                                      : fmt::format(" (p99 {:.2f} ms)", percentiles(while_building).p99),
               from_file);
    record(key("fts_first"), all_fts.front());
    record(key("fts_p99"), fts_all.p99);
    if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not ready");
    if (!ready_after) ready_after = seconds_since(opened);
    int differ = 0;
    std::vector<double> ready_ms, ready_cpu_ms;
    for (int i = 0; i < queries; ++i) {
      const double cpu0 = thread_cpu_ms();
      auto t = Steady::now();
      auto r = search_entries_scored(db, fts_queries[i], 10, std::nullopt, false, false);
      if (!r) throw std::runtime_error(r.error().to_string());
      ready_ms.push_back(ms_since(t));
      ready_cpu_ms.push_back(thread_cpu_ms() - cpu0);
      differ += ids_of(*r) != answers[static_cast<std::size_t>(i)];
    }
    if (std::getenv("VELKOR_BENCH_SLOWEST") != nullptr) {
      std::vector<double> match_cpu;
      std::size_t matched = 0;
      {
        auto read = db.fts_index_cache().slot.read();
        for (int i = 0; i < queries; ++i) {
          const auto words = fts_words(fts_queries[i]);
          const double cpu0 = thread_cpu_ms();
          matched += (*read)->match(words).size();
          match_cpu.push_back(thread_cpu_ms() - cpu0);
        }
      }
      const auto m = percentiles(match_cpu);
      fmt::print("  matching alone: processor time p50 {:.2f} ms, p99 {:.2f} ms, mean {:.2f} ms ({:.0f} matches/query)\n",
                 m.p50, m.p99, m.mean, double(matched) / queries);
      // The ranking the search asks for (the best 64, from which it takes its 10), and which queries make
      // its tail.
      std::vector<double> top_cpu;
      std::size_t blocks = 0, scored = 0;
      {
        auto read = db.fts_index_cache().slot.read();
        for (int i = 0; i < queries; ++i) {
          const auto words = fts_words(fts_queries[i]);
          FtsIndex::RankingStats stats;
          const double cpu0 = thread_cpu_ms();
          (void)(*read)->top(words, 64, &stats);
          top_cpu.push_back(thread_cpu_ms() - cpu0);
          blocks += stats.blocks;
          scored += stats.scored;
        }
      }
      const auto r = percentiles(top_cpu);
      fmt::print("  ranking alone (best 64): processor time p50 {:.3f} ms, p99 {:.3f} ms, mean {:.3f} ms; {:.0f} of {:.0f} "
                 "blocks of 64 rows holding a match scored per query\n", r.p50, r.p99, r.mean,
                 double(scored) / queries, double(blocks) / queries);
      record(key("fts_top_p99"), r.p99);
      std::vector<int> by_top(static_cast<std::size_t>(queries));
      std::iota(by_top.begin(), by_top.end(), 0);
      std::sort(by_top.begin(), by_top.end(), [&](int a, int b) { return top_cpu[a] > top_cpu[b]; });
      for (int j = 0; j < std::min(queries, 8); ++j) {
        const int q = by_top[static_cast<std::size_t>(j)];
        fmt::print("    ranking #{} {:.3f} ms: {}\n", q, top_cpu[q], fts_queries[q]);
      }
      const auto p = percentiles(ready_ms);
      const auto c = percentiles(ready_cpu_ms);
      fmt::print("  the same searches on the ready index: p50 {:.2f} ms, p99 {:.2f} ms; processor time p50 {:.2f} ms, "
                 "p99 {:.2f} ms, mean {:.2f} ms\n", p.p50, p.p99, c.p50, c.p99, c.mean);
    }
    fmt::print("restart, {}: word index ready {:.2f} s after open; {} of the {} answers differ from the ready index's\n",
               label, *ready_after, differ, queries);
    return 0;
  }

  // Where a semantic search found its answer: the index in memory, the saved file, the vectors the build
  // read, or every vector of the table.
  auto path = [&] {
    if (db.wait_embedding_index_ready(std::chrono::milliseconds(0))) return 0;
    std::lock_guard lock(db.embedding_cache().mutex);
    return db.embedding_cache().saved ? 1 : db.embedding_cache().snapshot ? 2 : 3;
  };
  const char* const kPaths[] = {"through the index", "through the saved file", "scanned the vectors read for the build",
                                "compared every vector"};
  std::vector<std::vector<std::string>> answers;
  if (std::getenv("VELKOR_BENCH_STEPS") != nullptr) {  // the walk of the mapped graph alone, on another query
    std::shared_ptr<const MappedEmbeddingIndex> saved;
    {
      std::unique_lock lock(db.embedding_cache().mutex);
      db.embedding_cache().changed.wait_for(lock, std::chrono::seconds(5), [&] { return !db.embedding_cache().opening; });
      saved = db.embedding_cache().saved;
    }
    if (saved) {
      const auto t2 = Steady::now();
      (void)saved->search(vm.make(fnv1a64("restart probe")), 20);
      fmt::print("restart, {}: a walk of the mapped graph alone {:.1f} ms\n", label, ms_since(t2));
    }
  }
  auto t = Steady::now();
  auto first = search_entries_semantic(db, "restart query 0", 10, std::nullopt, false);
  if (!first) throw std::runtime_error(first.error().to_string());
  const double first_semantic = ms_since(t);
  answers.push_back(ids_of(*first));
  fmt::print("restart, {}: first semantic search {:.1f} ms ({}, {} results)\n", label, first_semantic,
             kPaths[path()], first->size());
  record(key("semantic_first"), first_semantic);
  std::vector<double> semantic_ms;
  int by_path[4] = {0, 0, 0, 0};
  for (int i = 1; i <= 100; ++i) {
    const int before = path();
    t = Steady::now();
    auto r = search_entries_semantic(db, fmt::format("restart query {}", i), 10, std::nullopt, false);
    if (!r) throw std::runtime_error(r.error().to_string());
    semantic_ms.push_back(ms_since(t));
    answers.push_back(ids_of(*r));
    ++by_path[std::min(before, path())];
  }
  const auto sem = percentiles(semantic_ms);
  fmt::print("restart, {}: next 100 semantic searches p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms ({} through the index, "
             "{} through the saved file, {} scanned the vectors read for the build, {} compared every vector)\n",
             label, sem.p50, sem.p99, *std::max_element(semantic_ms.begin(), semantic_ms.end()), by_path[0], by_path[1],
             by_path[2], by_path[3]);
  const double searched = seconds_since(opened);
  if (!db.wait_embedding_index_ready(std::chrono::minutes(10))) throw std::runtime_error("vector index not ready");
  const double ready = seconds_since(opened);
  int differ = 0;
  std::vector<double> ready_ms;
  for (int i = 0; i <= 100; ++i) {
    t = Steady::now();
    auto r = search_entries_semantic(db, fmt::format("restart query {}", i), 10, std::nullopt, false);
    if (!r) throw std::runtime_error(r.error().to_string());
    ready_ms.push_back(ms_since(t));
    differ += ids_of(*r) != answers[static_cast<std::size_t>(i)];
  }
  const auto on_ready = percentiles(ready_ms);
  fmt::print("restart, {}: vector index ready {}; {} of the 101 answers differ from the ready index's, which answers "
             "them in p50 {:.2f} ms, p99 {:.2f} ms\n", label,
             by_path[0] > 0 ? fmt::format("within {:.2f} s", searched) : fmt::format("{:.2f} s after open", ready),
             differ, on_ready.p50, on_ready.p99);
  return 0;
}

// Runs this program again as a new process with `args`, its figures going to `figures` when given; throws
// when it fails.
void run_self(std::vector<std::string> args, const std::filesystem::path& figures = {}) {
  std::fflush(stdout);
  args.insert(args.begin(), "velkor_bench_store");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!figures.empty()) {
      ::setenv("VELKOR_BENCH_FIGURES", figures.c_str(), 1);
      ::unsetenv("VELKOR_BENCH_KEEP");
    }
    ::execv("/proc/self/exe", argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(args[1] + " run failed");
}

// Runs this program again as a new process for restart_run.
void run_restart_process(const std::filesystem::path& root, int queries, const char* mode, const char* label) {
  run_self({"--restart", root.string(), std::to_string(queries), mode, label});
}

// Each kind of search first in a process of its own, so neither waits behind the other; `modes` as the
// header says, empty for all.
void run_restarts(const std::filesystem::path& root, int queries, std::string_view modes) {
  auto wanted = [&](std::string_view mode) {
    if (modes.empty()) return true;
    std::string list = "," + std::string(modes) + ",";
    return list.find("," + std::string(mode) + ",") != std::string::npos;
  };
  for (const char* mode : {"fts", "semantic", "filtered"}) {
    if (wanted(mode)) run_restart_process(root, queries, mode, "indexes saved");
  }
  // The same starts with none of the store's files in the page cache.
  for (const char* mode : {"fts", "semantic", "filtered"}) {
    if (!wanted(std::string(mode) + "-cold")) continue;
    const auto [left, total] = drop_page_cache(root);
    fmt::print("page cache dropped for the store's files: {:.1f} of {:.1f} MiB still resident (the disk reads ahead "
               "{} KiB)\n", left, total, read_ahead_kib(root));
    run_restart_process(root, queries, mode, "indexes saved, cold page cache");
  }
  for (const char* mode : {"fts", "semantic"}) {
    if (!wanted(std::string(mode) + "-unsaved")) continue;
    std::filesystem::remove(root / "velkor.db.hnsw");
    std::filesystem::remove(root / "velkor.db.words");
    run_restart_process(root, queries, mode, "no index saved");
  }
}

// A kept store whose indexes a restart without them rebuilt and removed again: opened until both are
// built, so that closing saves them for the restarts with saved indexes.
void save_indexes(const std::filesystem::path& root) {
  VectorMaker vm;
  auto embedder = std::make_shared<HashEmbedder>(vm);
  StoreHooks hooks;
  hooks.embedder = [embedder] { return embedder; };
  Database db({.path = root / "velkor.db", .hooks = hooks});
  db.start_fts_index_build();
  db.start_embedding_index();
  if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not built");
  if (auto first = search_entries_semantic(db, "warm-up", 10, std::nullopt, true); !first) {
    throw std::runtime_error(first.error().to_string());
  }
  if (!db.wait_embedding_index_ready(std::chrono::minutes(30))) throw std::runtime_error("vector index not built");
  db.stop_embedding_index();
  db.stop_fts_index_build();
}

// A store of `total` entries made for the restarts alone (--populate), in pieces: the entries the main run
// would make, drawn in the same order, loaded a slice at a time so that neither they nor the exact vectors
// the main run keeps beside them are ever all in memory; then opened until both indexes are built and
// saved.
int run_populate(const std::filesystem::path& root, int total) {
  if (std::filesystem::exists(root / "velkor.db")) throw std::runtime_error("a store is already in " + root.string());
  std::filesystem::create_directories(root);
  (void)fts_words("预热分词器 warm up");
  VectorMaker vm;
  auto embedder = std::make_shared<HashEmbedder>(vm);
  const Vocabulary vocab;
  TextMaker tm{vocab};
  auto t0 = Steady::now();
  {
    Database loader({.path = root / "velkor.db", .hooks = bench_hooks(embedder)});
    store_sessions(loader);
    // The last ones stored as the application stores them, through the change log: the indexes saved
    // below are then at a position of the log, as an application's are.
    const int stored = std::min(kInsertSample, total / 10);
    constexpr int kSlice = 50'000;
    for (int begin = 0; begin < total - stored; begin += kSlice) {
      std::vector<MemoryEntry> slice;
      for (int i = begin; i < std::min(total - stored, begin + kSlice); ++i) slice.push_back(make_entry(i, tm));
      bulk_load(loader, slice, vm, false);
      fmt::print("loaded {} of {} entries ({:.0f} s, resident {:.0f} MiB)\n", begin + int(slice.size()), total,
                 seconds_since(t0), resident_mib());
    }
    std::vector<MemoryEntry> tail;
    for (int i = total - stored; i < total; ++i) tail.push_back(make_entry(i, tm));
    fmt::print("insert_entry, last {}: {:.0f} entries/s\n", stored, insert_rate(loader, tail));
  }
  // One index at a time, each saved as its store closes, so that the word index is not held beside the
  // vectors and the graph the vector index's build holds.
  {
    Database db({.path = root / "velkor.db", .hooks = bench_hooks(embedder)});
    db.start_fts_index_build();
    if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not built");
  }
  fmt::print("word index built and saved ({:.0f} s)\n", seconds_since(t0));
  {
    Database db({.path = root / "velkor.db", .hooks = bench_hooks(embedder)});
    db.start_embedding_index();
    if (auto first = search_entries_semantic(db, "warm-up", 10, std::nullopt, true); !first) {
      throw std::runtime_error(first.error().to_string());
    }
    if (!db.wait_embedding_index_ready(std::chrono::minutes(30))) throw std::runtime_error("vector index not built");
  }
  fmt::print("store of {} entries in {}: {:.0f} s, resident at most {:.0f} MiB\n", total, root.string(),
             seconds_since(t0), peak_resident_mib());
  return 0;
}

// The writes the memory page and the agent make, one at a time, on a kept store with both indexes ready (as
// in the application once started): the mark toggle and an edit of stored entries spread over the table, and
// new entries stored and then deleted. Entries toggled are toggled back, so a store kept for it can be measured
// again; a task trace unmarked on a store above the cap is pruned, as it would be in the application.
int run_writes(const std::filesystem::path& root, int count) {
  (void)fts_words("预热分词器 warm up");
  VectorMaker vm;
  auto embedder = std::make_shared<HashEmbedder>(vm);
  const StoreHooks hooks = bench_hooks(embedder);
  const Vocabulary vocab;
  TextMaker tm{vocab, std::mt19937_64{31}};
  Database db({.path = root / "velkor.db", .hooks = hooks});
  db.start_fts_index_build();
  db.start_embedding_index();
  if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not ready");
  if (auto first = search_entries_semantic(db, "warm-up", 10, std::nullopt, true); !first) {
    throw std::runtime_error(first.error().to_string());
  }
  if (!db.wait_embedding_index_ready(std::chrono::minutes(30))) throw std::runtime_error("vector index not ready");

  std::vector<std::string> ids;
  {
    auto guard = db.acquire();
    if (!guard) throw std::runtime_error(guard.error().to_string());
    auto stmt = (*guard)->prepare("SELECT id FROM memory_entries ORDER BY rowid");
    if (!stmt) throw std::runtime_error(stmt.error().to_string());
    while (auto row = stmt->step()) {
      if (!*row) break;
      if (auto id = stmt->text(0)) ids.push_back(std::move(*id));
    }
  }
  if (ids.empty()) throw std::runtime_error("no entries in " + root.string());
  fmt::print("writes on a store of {} entries, both indexes ready, {} of each\n", ids.size(), count);
  std::fflush(stdout);
  const auto pick = [&](int i) { return ids[(static_cast<std::size_t>(i) * 7919) % ids.size()]; };
  // With SQLite's instructions per write on this thread, which do not depend on the machine's load.
  std::int64_t steps = statement_steps_on_this_thread();
  const auto print = [&](const char* what, const Percentiles& p) {
    const std::int64_t now = statement_steps_on_this_thread();
    fmt::print("{}: {:.0f} entries/s, p50 {:.2f} ms, p99 {:.2f} ms, {} SQLite instructions each\n", what,
               1000.0 / p.mean, p.p50, p.p99, (now - steps) / count);
    steps = now;
  };
  const auto toggle = [&](int i) {
    auto r = update_entry(db, pick(i), [](MemoryEntry& e) { e.is_marked = !e.is_marked; });
    if (!r) throw std::runtime_error(r.error().to_string());
  };
  const auto marks = time_each(count, toggle);
  print("update_entry, mark toggle", marks);
  (void)time_each(count, toggle);  // back as they were (those pruned meanwhile are gone)
  // Writes and searches while the vector index is saved (as the worker does every few thousand vector changes
  // and at the stop): a save is asked for before each, so that one is being written during most of them.
  // Saves that finished are told by the graph file each leaves, a new one every time. The toggle leaves the
  // vector as it was (the index is not touched unless an entry is pruned); the edit embeds the new summary
  // and moves the point, and the semantic search walks the graph, both under the index's lock.
  const auto graph_file = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("velkor.db.hnsw.graph-")) return name;
    }
    return std::string();
  };
  const auto while_saving = [&](const char* what, int n, const std::function<void(int)>& op) {
    std::string graph = graph_file();
    int saves = 0;
    std::vector<double> ms;
    double slowest = 0;
    for (int i = 0; i < n; ++i) {
      db.embedding_cache().request(false);
      const auto t0 = Steady::now();
      op(i);
      ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      slowest = std::max(slowest, ms.back());
      if (auto now = graph_file(); now != graph) {
        ++saves;
        graph = std::move(now);
      }
    }
    const auto p = percentiles(std::move(ms));
    fmt::print("{} while the vector index is saved ({} of them, {} saves finished): p50 {:.2f} ms, p99 {:.2f} ms, "
               "max {:.1f} ms\n",
               what, n, saves, p.p50, p.p99, slowest);
    std::fflush(stdout);
  };
  constexpr int kRounds = 5;  // each entry toggled back by the next round, and by the last below
  while_saving("update_entry, mark toggle", kRounds * count, [&](int i) { toggle(i % count); });
  (void)time_each(count, toggle);
  while_saving("update_entry, edit of the summary", count, [&](int i) {
    auto r = update_entry(db, pick(i + 2 * count), [&](MemoryEntry& e) { e.summary = tm.sentence(24); });
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  std::vector<std::string> queries;
  for (int i = 0; i < count; ++i) queries.push_back(tm.sentence(8));
  while_saving("search_entries_semantic (top 10)", kRounds * 2 * count, [&](int i) {
    if (auto r = search_entries_semantic(db, queries[i % count], 10, std::nullopt, true); !r) {
      throw std::runtime_error(r.error().to_string());
    }
  });
  steps = statement_steps_on_this_thread();
  steps = statement_steps_on_this_thread();
  const auto edits = time_each(count, [&](int i) {
    auto r = update_entry(db, pick(i + count), [&](MemoryEntry& e) {
      apply_entry_edit(e, EntryEdit{.summary = tm.sentence(24), .tags = std::vector<std::string>{kTags[i % kTags.size()]}});
    });
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  print("update_entry, edit of the summary and the tags", edits);
  std::vector<MemoryEntry> fresh;
  for (int i = 0; i < count; ++i) {
    MemoryEntry e = make_entry(static_cast<int>(ids.size()) + i, tm);
    e.id = fmt::format("writes-{}-{}", ::getpid(), i);
    e.kind = MemoryKind::Conversation;  // kept whatever the cap, so the deletes below find them all
    fresh.push_back(std::move(e));
  }
  const auto inserts = time_each(count, [&](int i) {
    if (auto st = insert_entry(db, fresh[i]); !st) throw std::runtime_error(st.error().to_string());
  });
  print("insert_entry of a new entry", inserts);
  const auto deletes = time_each(count, [&](int i) {
    if (auto st = delete_entry(db, fresh[i].id); !st) throw std::runtime_error(st.error().to_string());
  });
  print("delete_entry", deletes);
  return 0;
}

// One row of the growth table: a figure at each size, and for latencies how the last size's grew against
// the first's beside how the entries grew (a ratio at or under 1 is growth no worse than linear).
struct GrowthRow {
  const char* key;
  const char* label;
  bool latency;
};

// Processor time of the whole process (every thread of a build), in seconds.
double process_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One size of --vectors, in a process of its own: its line, and its figures for the parent.
int run_vector_size(int size, int queries) {
  const VectorMaker vm;
  const auto n = static_cast<std::size_t>(size);
  std::vector<std::string> ids;
  std::vector<float> all;
  ids.reserve(n);
  all.reserve(n * kDim);
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(fmt::format("entry-{:07}", i));
    const auto v = vm.make(i);
    all.insert(all.end(), v.begin(), v.end());
  }
  const auto t0 = Steady::now();
  const double cpu0 = process_cpu_s();
  auto built = EmbeddingIndex::build(ids, kDim, [&](std::size_t i) { return all.data() + i * kDim; });
  if (!built) throw std::runtime_error(built.error().to_string());
  const double build_s = seconds_since(t0);
  const double build_cpu_s = process_cpu_s() - cpu0;
  const EmbeddingIndex& index = **built;
  std::vector<std::vector<float>> qvec;
  for (int i = 0; i < queries; ++i) qvec.push_back(vm.make(fnv1a64(fmt::format("semantic query {}", i))));
  std::vector<std::vector<std::string>> approx(static_cast<std::size_t>(queries));
  const auto ann = time_each(queries, [&](int i) {
    const auto found = index.search(qvec[i], 20);
    for (std::size_t j = 0; j < 10 && j < found.size(); ++j) approx[i].push_back(found[j].id);
  });
  std::size_t agree = 0;
  const auto brute = time_each(queries, [&](int i) {
    const auto exact = exact_top(all, n, qvec[i], ids, 10);
    const std::unordered_set<std::string> truth(exact.begin(), exact.end());
    for (const auto& id : approx[i]) agree += truth.count(id);
  });
  const double recall = double(agree) / (10.0 * queries);
  fmt::print("vector index alone, {} points: build {:.1f} s ({:.1f} s of processor time, {:.0f} MiB resident); search breadth {}, {} distance: "
             "p50 {:.3f} ms, p99 {:.3f} ms; brute force p50 {:.1f} ms; recall@10 {:.4f} over {} queries\n",
             size, build_s, build_cpu_s, resident_mib(), saved_embedding::search_ef(n), l2_squared_flavour(), ann.p50, ann.p99,
             brute.p50, recall, queries);
  record("build_s", build_s);
  record("build_cpu_s", build_cpu_s);
  record("p99", ann.p99);
  record("recall10", recall);
  return 0;
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Every size in a fresh process, `rounds` times, the sizes taking turns: a process's own start (how much of
// its memory the system hands it as huge pages, how much of that it has to clear) moves one build by a
// quarter either way, which a single pair of builds would take for the index's own growth.
int run_vectors(const std::vector<int>& sizes, int queries, int rounds) {
  using Round = std::map<std::string, double>;  // a run's figures by key
  std::vector<std::vector<Round>> by_size(sizes.size());
  const auto file = std::filesystem::temp_directory_path() / fmt::format("velkor-store-vectors-{}", ::getpid());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t at = 0; at < sizes.size(); ++at) {
      std::filesystem::remove(file);
      run_self({"--vector-size", std::to_string(sizes[at]), std::to_string(queries)}, file);
      Round r;
      if (std::FILE* f = std::fopen(file.c_str(), "r")) {
        char k[64];
        double v = 0;
        while (std::fscanf(f, "%63s %lf", k, &v) == 2) r[k] = v;
        std::fclose(f);
      }
      if (!r.contains("build_s")) throw std::runtime_error(fmt::format("no figures from the run of {} points", sizes[at]));
      by_size[at].push_back(std::move(r));
    }
  }
  std::filesystem::remove(file);
  const auto figures = [&](std::size_t at, const char* key) {
    std::vector<double> out;
    for (const Round& r : by_size[at]) out.push_back(r.at(key));
    return out;
  };
  for (std::size_t at = 0; at < sizes.size(); ++at) {
    const auto recall = figures(at, "recall10");
    const auto p99 = figures(at, "p99");
    fmt::print("{} points over {} rounds: build median {:.2f} s ({:.2f} s of processor time), search p99 median {:.3f} ms "
               "(worst {:.3f}), recall@10 median {:.4f} (lowest {:.4f})\n",
               sizes[at], rounds, median_of(figures(at, "build_s")), median_of(figures(at, "build_cpu_s")), median_of(p99),
               *std::max_element(p99.begin(), p99.end()), median_of(recall), *std::min_element(recall.begin(), recall.end()));
  }
  if (sizes.size() > 1) {
    const std::size_t last = sizes.size() - 1;
    const double time = median_of(figures(last, "build_s")) / median_of(figures(0, "build_s"));
    const double cpu = median_of(figures(last, "build_cpu_s")) / median_of(figures(0, "build_cpu_s"));
    // Each round's own pair, for the spread.
    std::vector<double> pairs;
    for (int round = 0; round < rounds; ++round) {
      pairs.push_back(by_size[last][round].at("build_s") / by_size[0][round].at("build_s"));
    }
    std::string each;
    for (const double p : pairs) each += fmt::format("{}x{:.1f}", each.empty() ? "" : ", ", p);
    fmt::print("vector index build, {} points against {}: x{:.1f} the time (x{:.1f} the processor time) for x{:.0f} "
               "the points, medians of {} rounds (each round's pair: {})\n",
               sizes[last], sizes[0], time, cpu, double(sizes[last]) / sizes[0], rounds, each);
  }
  return 0;
}

int run_growth(const std::vector<int>& sizes, int queries) {
  const GrowthRow rows[] = {
      {"fts_p50", "full-text p50 (ready index), ms", true},
      {"fts_p99", "full-text p99 (ready index), ms", true},
      {"filtered_p99", "filtered (query + kind + tag) p99, ms", true},
      {"restart.indexes_saved.filtered_p99", "filtered p99 after a restart, ms", true},
      {"semantic_index_p99", "semantic p99 (index alone), ms", true},
      {"semantic_p99", "semantic p99 (entries loaded), ms", true},
      {"recall10", "semantic recall@10", false},
      {"vector_build_s", "vector index build, s", false},
      {"restart.indexes_saved.semantic_first", "restart: first semantic search, ms", true},
      {"restart.indexes_saved__cold_page_cache.semantic_first", "cold restart: first semantic search, ms", true},
      {"restart.indexes_saved.fts_first", "restart: first full-text search, ms", true},
      {"restart.indexes_saved__cold_page_cache.fts_first", "cold restart: first full-text search, ms", true},
      {"restart.indexes_saved.fts_p99", "restart: full-text p99 of the first queries, ms", true},
      {"restart.indexes_saved__cold_page_cache.fts_p99", "cold restart: full-text p99 of the first queries, ms", true},
      {"restart.indexes_saved__cold_page_cache.filtered_p99", "cold restart: filtered p99, ms", true},
  };
  std::vector<std::map<std::string, double>> figures;
  for (const int size : sizes) {
    const auto file = std::filesystem::temp_directory_path() / fmt::format("velkor-store-growth-{}-{}", ::getpid(), size);
    std::filesystem::remove(file);
    run_self({std::to_string(size), std::to_string(queries)}, file);
    std::map<std::string, double> got;
    if (std::FILE* f = std::fopen(file.c_str(), "r")) {
      char k[256];
      double v = 0;
      while (std::fscanf(f, "%255s %lf", k, &v) == 2) got[k] = v;  // a key twice: the last run's
      std::fclose(f);
    }
    std::filesystem::remove(file);
    figures.push_back(std::move(got));
  }
  std::string head = fmt::format("| {:<52} |", "growth table");
  for (const int size : sizes) head += fmt::format(" {:>10} |", size);
  head += " p99 growth / entries growth |";
  fmt::print("\n{}\n", head);
  for (const auto& row : rows) {
    std::string line = fmt::format("| {:<52} |", row.label);
    for (const auto& f : figures) {
      const auto at = f.find(row.key);
      line += at == f.end() ? fmt::format(" {:>10} |", "-") : fmt::format(" {:>10.3f} |", at->second);
    }
    const auto first = figures.front().find(row.key), last = figures.back().find(row.key);
    if (row.latency && sizes.size() > 1 && first != figures.front().end() && last != figures.back().end() &&
        first->second > 0) {
      line += fmt::format(" {:>27.3f} |", (last->second / first->second) / (double(sizes.back()) / sizes.front()));
    } else {
      line += fmt::format(" {:>27} |", "");
    }
    fmt::print("{}\n", line);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--restart") {
    try {
      return restart_run(argv[2], std::atoi(argv[3]), argv[4], argv[5]);
    } catch (const std::exception& e) {
      fmt::print(stderr, "restart run: {}\n", e.what());
      return 1;
    }
  }
  const auto sizes_of = [](const std::string& list) {
    std::vector<int> sizes;
    for (std::size_t at = 0; at < list.size();) {
      const auto comma = std::min(list.find(',', at), list.size());
      sizes.push_back(std::atoi(list.substr(at, comma - at).c_str()));
      at = comma + 1;
    }
    return sizes;
  };
  // The forms that take a list of sizes and a query count.
  const struct {
    std::string_view flag;
    int (*run)(const std::vector<int>&, int);
    const char* sizes;
    int queries;
  } by_size[] = {{"--growth", run_growth, "10000,100000,1000000", 1000}};
  for (const auto& form : by_size) {
    if (argc < 2 || std::string_view(argv[1]) != form.flag) continue;
    try {
      return form.run(sizes_of(argc > 2 ? argv[2] : form.sizes), argc > 3 ? std::atoi(argv[3]) : form.queries);
    } catch (const std::exception& e) {
      fmt::print(stderr, "{}: {}\n", form.flag.substr(2), e.what());
      return 1;
    }
  }
  if (argc == 4 && std::string_view(argv[1]) == "--vector-size") {
    try {
      return run_vector_size(std::atoi(argv[2]), std::atoi(argv[3]));
    } catch (const std::exception& e) {
      fmt::print(stderr, "vector size: {}\n", e.what());
      return 1;
    }
  }
  if (argc >= 2 && std::string_view(argv[1]) == "--vectors") {
    try {
      return run_vectors(sizes_of(argc > 2 ? argv[2] : "100000,1000000"), argc > 3 ? std::atoi(argv[3]) : 200,
                         argc > 4 ? std::max(1, std::atoi(argv[4])) : 3);
    } catch (const std::exception& e) {
      fmt::print(stderr, "vectors: {}\n", e.what());
      return 1;
    }
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--writes") {
    try {
      return run_writes(argv[2], argc > 3 ? std::atoi(argv[3]) : 200);
    } catch (const std::exception& e) {
      fmt::print(stderr, "writes: {}\n", e.what());
      return 1;
    }
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--populate") {
    try {
      return run_populate(argv[2], argc > 3 ? std::atoi(argv[3]) : 100'000);
    } catch (const std::exception& e) {
      fmt::print(stderr, "populate: {}\n", e.what());
      return 1;
    }
  }
  if (argc >= 3 && std::string_view(argv[1]) == "--restarts") {
    try {
      const std::filesystem::path root = argv[2];
      if (!std::filesystem::exists(root / "velkor.db")) throw std::runtime_error("no store in " + root.string());
      std::error_code ec;
      if (!std::filesystem::exists(root / "velkor.db.words", ec) || !std::filesystem::exists(root / "velkor.db.hnsw", ec)) {
        save_indexes(root);
      }
      run_restarts(root, argc > 3 ? std::atoi(argv[3]) : 1000, argc > 4 ? argv[4] : "");
      return 0;
    } catch (const std::exception& e) {
      fmt::print(stderr, "restarts: {}\n", e.what());
      return 1;
    }
  }
  const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int queries = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int sample = std::min(argc > 3 ? std::atoi(argv[3]) : kInsertSample, total / 10);
  (void)fts_words("预热分词器 warm up");  // the segmenter loads its dictionary on first use

  const auto root = std::filesystem::temp_directory_path() / fmt::format("velkor-store-bench-{}", ::getpid());
  std::filesystem::create_directories(root);

  VectorMaker vm;
  auto embedder = std::make_shared<HashEmbedder>(vm);
  const StoreHooks hooks = bench_hooks(embedder);

  const Vocabulary vocab;
  TextMaker tm{vocab};
  std::vector<MemoryEntry> entries;
  entries.reserve(total);
  for (int i = 0; i < total; ++i) entries.push_back(make_entry(i, tm));

  fmt::print("velkor store benchmark: {} entries, {}-dimension embeddings, {} queries, {} Chinese words\n", total, kDim, queries, vocab.chinese.size());

  // insert_entry on a store that starts empty: the rate when the tables are small.
  {
    Database small({.path = root / "small.db", .hooks = hooks});
    std::vector<MemoryEntry> first(entries.begin(), entries.begin() + sample);
    fmt::print("insert_entry, first {} into an empty store: {:.0f} entries/s\n", sample, insert_rate(small, first));
  }

  auto loader = std::make_unique<Database>(DatabaseOptions{.path = root / "velkor.db", .hooks = hooks});
  store_sessions(*loader);
  const std::vector<MemoryEntry> bulk(entries.begin(), entries.end() - sample);
  const std::vector<MemoryEntry> tail(entries.end() - sample, entries.end());
  auto t0 = Steady::now();
  bulk_load(*loader, bulk, vm);
  fmt::print("bulk load of {} rows (direct SQL, an older release's row format): {:.1f} s\n", bulk.size(),
             seconds_since(t0));
  loader.reset();

  // A new process on that file: the first acquire migrates it. Closed before the restarts, so that its
  // connections map none of the files the cold restarts drop from the page cache.
  auto db_owner = std::make_unique<Database>(DatabaseOptions{.path = root / "velkor.db", .hooks = hooks});
  Database& db = *db_owner;
  t0 = Steady::now();
  if (auto guard = db.acquire(); !guard) {
    fmt::print(stderr, "{}\n", guard.error().to_string());
    return 1;
  }
  fmt::print("first acquire on that file (schema check and migration): {:.1f} s\n", seconds_since(t0));
  fmt::print("insert_entry, last {} into a store of {}: {:.0f} entries/s\n", sample, bulk.size(),
             insert_rate(db, tail));
  fmt::print("database file: {:.1f} MiB\n", double(db.db_size()) / (1024.0 * 1024.0));

  const auto fts_queries = make_fts_queries(vocab, tm, queries, 99);
  std::mt19937_64 qrng(99 + 1);
  // The application starts the in-memory copy of the word index building in the background once the database
  // is open; searches meanwhile go through FTS5. Later searches only follow changes.
  {
    const double rss_before = resident_mib();
    t0 = Steady::now();
    db.start_fts_index_build();
    auto r = search_entries_scored(db, fts_queries[0], 10, std::nullopt, false, false);
    if (!r) throw std::runtime_error(r.error().to_string());
    const double first = seconds_since(t0);
    const bool ready_at_first = db.wait_fts_index_ready(std::chrono::milliseconds(0));
    fmt::print("first full-text search, word index building in the background{}: {:.1f} ms\n",
               ready_at_first ? " (already ready)" : " (not ready yet, FTS5 answered)", first * 1000.0);
    if (!db.wait_fts_index_ready(std::chrono::minutes(10))) throw std::runtime_error("word index not built");
    fmt::print("background build of the in-memory word index: ready {:.2f} s after start, resident memory +{:.0f} MiB\n",
               seconds_since(t0), resident_mib() - rss_before);
  }
  std::size_t hits = 0;
  auto fts = time_each(queries, [&](int i) {
    auto r = search_entries_scored(db, fts_queries[i], 10, std::nullopt, false, false);
    if (!r) throw std::runtime_error(r.error().to_string());
    hits += r->size();
  });
  fmt::print("full-text search (scored, top 10, project-scoped), words drawn by frequency: p50 {:.2f} ms, p99 {:.2f} ms, mean {:.2f} ms "
             "({:.1f} results/query)\n",
             fts.p50, fts.p99, fts.mean, double(hits) / queries);
  record("fts_p50", fts.p50);
  record("fts_p99", fts.p99);

  // What FTS5 itself spends on the same queries: finding the matching rows (each word is a prefix phrase,
  // expanded over every indexed word it begins), and ranking them with bm25, which counts each phrase's
  // matches again for its weights. No entry row is read.
  {
    auto guard = db.acquire();
    if (!guard) throw std::runtime_error(guard.error().to_string());
    auto time_sql = [&](const char* sql) {
      auto stmt = (*guard)->prepare(sql);
      if (!stmt) throw std::runtime_error(stmt.error().to_string());
      return time_each(queries, [&](int i) {
        stmt->reset();
        (void)stmt->bind(1, build_fts_query(fts_queries[i]));
        (void)stmt->run();
      });
    };
    const auto match = time_sql("SELECT rowid FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1");
    const auto ranked = time_sql(
        "SELECT rowid, bm25(memory_fts_v4) AS s FROM memory_fts_v4 WHERE memory_fts_v4 MATCH ?1 ORDER BY s LIMIT 64");
    fmt::print("  FTS5 itself on the same queries (what the search used to run): match p50 {:.2f} ms; match and bm25 "
               "top 64 p50 {:.2f} ms\n",
               match.p50, ranked.p50);
  }

  // Specific words: drawn evenly from the vocabulary rather than by frequency.
  std::vector<std::string> specific;
  for (int i = 0; i < queries; ++i) {
    std::string q = vocab.chinese[qrng() % vocab.chinese.size()];
    if (i % 2 == 0) q += " " + vocab.chinese[qrng() % vocab.chinese.size()];
    else q += " " + kEnglish[qrng() % kEnglish.size()];
    specific.push_back(q);
  }
  hits = 0;
  auto fts_specific = time_each(queries, [&](int i) {
    auto r = search_entries_scored(db, specific[i], 10, std::nullopt, false, false);
    if (!r) throw std::runtime_error(r.error().to_string());
    hits += r->size();
  });
  fmt::print("full-text search, specific words (even over the vocabulary): p50 {:.2f} ms, p99 {:.2f} ms "
             "({:.1f} results/query)\n",
             fts_specific.p50, fts_specific.p99, double(hits) / queries);

  hits = 0;
  std::vector<std::string> common;  // the 20 commonest dictionary words that are search words
  for (const auto& w : vocab.chinese) {
    if (common.size() < 20 && !fts_words(w).empty()) common.push_back(w);
  }
  auto single = time_each(queries, [&](int i) {
    auto r = search_entries_scored(db, common[i % common.size()], 10, std::nullopt, false, true);
    if (!r) throw std::runtime_error(r.error().to_string());
    hits += r->size();
  });
  fmt::print("full-text search, one of the 20 commonest words, all projects: p50 {:.2f} ms, p99 {:.2f} ms\n", single.p50,
             single.p99);

  hits = 0;
  auto filtered_fts = time_each(queries, [&](int i) {
    EntryFilter f{.query = fts_queries[i],
                  .kind = MemoryKind::Conversation,
                  .tags = std::vector<std::string>{kTags[i % kTags.size()]},
                  .limit = 20};
    auto r = search_entries_filtered(db, f);
    if (!r) throw std::runtime_error(r.error().to_string());
    hits += r->size();
  });
  fmt::print("filtered search (query + kind + tag, top 20): p50 {:.2f} ms, p99 {:.2f} ms ({:.1f} results/query)\n",
             filtered_fts.p50, filtered_fts.p99, double(hits) / queries);
  record("filtered_p99", filtered_fts.p99);

  auto filtered_plain = time_each(queries, [&](int i) {
    EntryFilter f{.kind = MemoryKind::TaskTrace,
                  .tags = std::vector<std::string>{kTags[i % kTags.size()]},
                  .success = true,
                  .limit = 20};
    auto r = search_entries_filtered(db, f);
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  fmt::print("filtered search (kind + tag + success, no query, top 20): p50 {:.2f} ms, p99 {:.2f} ms\n",
             filtered_plain.p50, filtered_plain.p99);

  auto filtered_newest = time_each(queries, [&](int) {
    auto r = search_entries_filtered(db, EntryFilter{.limit = 20});
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  fmt::print("filtered search (no filter, no query, top 20): p50 {:.2f} ms, p99 {:.2f} ms\n", filtered_newest.p50,
             filtered_newest.p99);

  auto recent = time_each(queries, [&](int) {
    auto r = recent_entries(db, 20, std::nullopt, {MemoryKind::TaskTrace}, false);
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  fmt::print("recent_entries (top 20, task traces excluded, project-scoped): p50 {:.2f} ms, p99 {:.2f} ms\n",
             recent.p50, recent.p99);

  // Rewriting stored entries (the memory page's mark toggle) replaces their full-text rows.
  {
    const int updates = std::min(sample, 200);
    t0 = Steady::now();
    for (int i = 0; i < updates; ++i) {
      auto r = update_entry(db, bulk[(static_cast<std::size_t>(i) * 37) % bulk.size()].id, [](MemoryEntry& e) { e.is_marked = !e.is_marked; });
      if (!r || !*r) throw std::runtime_error(r ? "entry missing" : r.error().to_string());
    }
    fmt::print("update_entry of stored entries: {:.0f} entries/s\n", updates / seconds_since(t0));
  }
  // New entries stored one at a time and deleted again, so the store the searches below read is unchanged.
  {
    const int writes = std::min(sample, 200);
    TextMaker write_text{vocab, std::mt19937_64{321}};
    std::vector<MemoryEntry> fresh;
    for (int i = 0; i < writes; ++i) {
      MemoryEntry e = make_entry(total + 1000 + i, write_text);
      e.id = fmt::format("written-{:06}", i);
      e.kind = MemoryKind::Conversation;  // never pruned, so every delete finds its entry
      fresh.push_back(std::move(e));
    }
    const auto stores = time_each(writes, [&](int i) {
      if (auto st = insert_entry(db, fresh[i]); !st) throw std::runtime_error(st.error().to_string());
    });
    const auto deletes = time_each(writes, [&](int i) {
      if (auto st = delete_entry(db, fresh[i].id); !st) throw std::runtime_error(st.error().to_string());
    });
    fmt::print("insert_entry of {} new entries: {:.0f} entries/s (p50 {:.2f} ms); delete_entry of them: {:.0f} "
               "entries/s (p50 {:.2f} ms)\n",
               writes, 1000.0 / stores.mean, stores.p50, 1000.0 / deletes.mean, deletes.p50);
  }

  // Semantic: no index is saved yet. The first search starts the index worker and, while it builds, compares
  // the query with every stored vector; the build itself is what the first search used to wait for.
  t0 = Steady::now();
  auto first = search_entries_semantic(db, "warm-up", 10, std::nullopt, true);
  if (!first) throw std::runtime_error(first.error().to_string());
  fmt::print("first semantic search, no saved index (compares every vector while the index builds): {:.1f} ms\n",
             seconds_since(t0) * 1000.0);
  if (!db.wait_embedding_index_ready(std::chrono::minutes(30))) throw std::runtime_error("vector index not built");
  fmt::print("background build of the vector index (load {} vectors + HNSW, then saved beside the database): {:.1f} s\n",
             total, seconds_since(t0));
  record("vector_build_s", seconds_since(t0));

  std::vector<std::string> ids;
  std::vector<float> all;
  for (const auto& e : entries) {
    ids.push_back(e.id);
    auto v = vm.make(fnv1a64(passage_text(e)));
    all.insert(all.end(), v.begin(), v.end());
  }
  std::vector<std::string> qtext;
  std::vector<std::vector<float>> qvec;
  for (int i = 0; i < queries; ++i) {
    qtext.push_back(fmt::format("semantic query {}", i));
    qvec.push_back(vm.make(fnv1a64(qtext.back())));
  }
  std::shared_ptr<const EmbeddingIndex> index = *db.embedding_cache().slot.read();
  std::vector<std::vector<std::string>> approx(queries), exact(queries);
  auto ann = time_each(queries, [&](int i) {
    // The store asks for 2 x limit candidates and keeps the best `limit`.
    auto found = index->search(qvec[i], 20);
    for (std::size_t j = 0; j < 10 && j < found.size(); ++j) approx[i].push_back(found[j].id);
  });
  auto brute = time_each(queries, [&](int i) { exact[i] = exact_top(all, ids.size(), qvec[i], ids, 10); });
  std::size_t agree = 0;
  for (int i = 0; i < queries; ++i) {
    std::unordered_set<std::string> truth(exact[i].begin(), exact[i].end());
    for (const auto& id : approx[i]) agree += truth.count(id);
  }
  fmt::print("semantic top-10, HNSW index (search breadth {} at {} points, {} distance): p50 {:.3f} ms, p99 {:.3f} ms\n",
             saved_embedding::search_ef(index->size()), index->size(), l2_squared_flavour(), ann.p50, ann.p99);
  fmt::print("semantic top-10, brute force: p50 {:.3f} ms, p99 {:.3f} ms\n", brute.p50, brute.p99);
  fmt::print("recall@10 {:.4f}, speed-up x{:.0f} at p50\n", double(agree) / (10.0 * queries), brute.p50 / ann.p50);
  record("semantic_index_p99", ann.p99);
  record("recall10", double(agree) / (10.0 * queries));

  auto end_to_end = time_each(queries, [&](int i) {
    auto r = search_entries_semantic(db, qtext[i], 10, std::nullopt, false);
    if (!r) throw std::runtime_error(r.error().to_string());
  });
  fmt::print("search_entries_semantic (top 10, entries loaded, project-scoped): p50 {:.2f} ms, p99 {:.2f} ms\n",
             end_to_end.p50, end_to_end.p99);
  record("semantic_p99", end_to_end.p99);

  // The agent stores a turn and searches again: each search follows a store that wrote an embedding.
  {
    constexpr int kRounds = 10;
    TextMaker fresh_text{vocab, std::mt19937_64{123}};
    std::vector<double> store_ms, search_ms;
    std::size_t found_fresh = 0;
    for (int r = 0; r < kRounds; ++r) {
      MemoryEntry e = make_entry(total + r, fresh_text);
      auto t = Steady::now();
      if (auto st = insert_entry(db, e); !st) throw std::runtime_error(st.error().to_string());
      store_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
      t = Steady::now();
      // The query is the new entry's own text, so the search must find it.
      auto hits = search_entries_semantic(db, passage_text(e), 10, std::nullopt, true);
      if (!hits) throw std::runtime_error(hits.error().to_string());
      search_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t).count());
      if (!hits->empty() && hits->front().entry.id == e.id) ++found_fresh;
    }
    const auto stores = percentiles(store_ms);
    const auto searches = percentiles(search_ms);
    fmt::print("insert_entry then search_entries_semantic, {} rounds: store p50 {:.2f} ms, search p50 {:.2f} ms, "
               "max {:.2f} ms; new entry ranked first {}/{}\n",
               kRounds, stores.p50, searches.p50, *std::max_element(search_ms.begin(), search_ms.end()), found_fresh,
               kRounds);
  }

  // Restarts: the store is closed (both indexes saved, since they followed stores) and a new process opens it,
  // once with the saved indexes and once without them (the word index is then rebuilt while FTS5 answers, as
  // every start did before the word index was saved; the vector index is rebuilt while searches compare every
  // vector).
  t0 = Steady::now();
  db.stop_embedding_index();
  db.stop_fts_index_build();
  fmt::print("closing the store (indexes saved): {:.2f} s, saved indexes {:.1f} MiB\n", seconds_since(t0), [&] {
    double mib = 0;
    for (const auto& e : std::filesystem::directory_iterator(root)) {
      const auto name = e.path().filename().string();
      if (name.starts_with("velkor.db.hnsw") || name == "velkor.db.words") mib += double(e.file_size()) / (1024.0 * 1024.0);
    }
    return mib;
  }());
  db_owner.reset();
  run_restarts(root, queries, "");

  if (std::getenv("VELKOR_BENCH_KEEP") != nullptr) {
    fmt::print("kept {}\n", root.string());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return 0;
}
