// The knowledge base at 100 to 100,000 documents of about 2 KB (mixed English and Chinese words with a few
// tags each): query latency of the word index beside the plain pass over every body (the earlier search) on
// the same documents and queries, taking turns query by query, with a check that both answer alike; then
// the saved form: a refresh with nothing changed, the save of the whole index and of the earlier JSON file,
// and a restart of the engine from each on a real folder (the earlier file is refused past its 64 MiB limit, so there the restart is a full scan).
//
//   velkor_bench_knowledge [sizes] [queries] [scan queries at the largest size]
//                          (defaults 100,1000,10000,100000, 300 and 60)
// VELKOR_BENCH_QUERIES_ONLY=1 measures the searches alone (no folder, no saved forms). The slowest queries
// of each size go to stderr; VELKOR_BENCH_RESTARTS=N restarts N times, the later ones' times to stderr.
// The folder lives under TMPDIR and is removed at the end; the engine's log lines go to stderr.

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "knowledge/index_engine.hpp"
#include "knowledge/query.hpp"
#include "knowledge/word_index.hpp"
#include "utils/fs.hpp"

namespace {

using namespace velkor::knowledge;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Words {
  std::vector<std::string> en;
  std::vector<std::string> zh;
};

Words vocabulary(std::mt19937& rng) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "de", "po", "qu", "ex", "an", "th", "er", "in",
                                    "on", "at", "ba", "ce", "di", "fo", "gu", "ha", "ji", "ko", "le", "ma", "no", "pe", "ri", "st"};
  Words w;
  std::uniform_int_distribution<int> syl(0, 31), len(1, 4);
  for (int i = 0; i < 20000; ++i) {
    std::string word;
    for (int n = len(rng); n > 0; --n) word += syllables[syl(rng)];
    w.en.push_back(word);
  }
  // Common Chinese characters from U+4E00 on, as the words of a run of Chinese text.
  for (char32_t c = 0x4E00; c < 0x4E00 + 3000; ++c) {
    std::string s;
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
    w.zh.push_back(s);
  }
  return w;
}

// Zipf-like ranks: most text is made of the first words.
std::size_t rank(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<double> u(0, 1);
  return std::min(n - 1, static_cast<std::size_t>(std::pow(static_cast<double>(n), u(rng)) - 1));
}

FileMap corpus(std::size_t docs, const Words& w) {
  std::mt19937 rng(static_cast<unsigned>(docs));
  FileMap files;
  for (std::size_t d = 0; d < docs; ++d) {
    FileMeta m;
    m.rel_path = fmt::format("area{}/doc{}.md", d % 97, d);
    m.title = fmt::format("{} {} {}", w.en[rank(rng, 2000)], w.en[rank(rng, 20000)], d);
    for (int t = static_cast<int>(d % 3); t >= 0; --t) m.tags.push_back(fmt::format("tag{}", rank(rng, 50)));
    std::string body;
    while (body.size() < 2000) {
      if (rng() % 4 == 0) {
        for (int c = 0; c < 12; ++c) body += w.zh[rank(rng, w.zh.size())];
        body += "。";
      } else {
        for (int c = 0; c < 10; ++c) {
          std::string word = w.en[rank(rng, w.en.size())];
          if (c == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
          body += word + (c == 9 ? ". " : " ");
        }
      }
    }
    m.body_text = std::move(body);
    m.file_mtime = 1700000000 + d;
    m.file_size = m.body_text.size();
    files.emplace(m.rel_path, std::move(m));
  }
  return files;
}

std::vector<QueryRequest> queries(std::size_t n, const Words& w, const FileMap& files) {
  std::mt19937 rng(7);
  std::vector<const FileMeta*> docs;
  for (const auto& [p, m] : files) docs.push_back(&m);
  std::sort(docs.begin(), docs.end(), [](auto a, auto b) { return a->rel_path < b->rel_path; });
  std::vector<QueryRequest> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    const FileMeta& d = *docs[rng() % docs.size()];
    switch (i % 10) {
      case 0: out.push_back({w.en[rng() % 10], {}, 10}); break;                   // a most common word
      case 1: out.push_back({w.en[100 + rng() % 900], {}, 10}); break;            // a middling word
      case 2: out.push_back({w.en[10000 + rng() % 10000], {}, 10}); break;        // a rare word
      case 3: out.push_back({w.en[100 + rng() % 900].substr(1, 3), {}, 10}); break;  // a piece of a word
      case 4: {                                                                  // two words of a document
        const std::string_view body = d.body_text;
        const auto at = body.find(' ', rng() % 1000);
        const auto end = body.find(' ', body.find(' ', at + 1) + 1);
        std::string phrase(body.substr(at + 1, end - at - 1));
        out.push_back({phrase.find_first_of(".\xe3") == std::string::npos ? phrase : w.en[5], {}, 10});
        break;
      }
      case 5: out.push_back({w.zh[rng() % 20], {}, 10}); break;                   // a common Chinese character
      case 6: out.push_back({w.zh[rng() % 50] + w.zh[rng() % 50], {}, 10}); break;  // two of them
      case 7: out.push_back({"zqxjv", {}, 10}); break;                             // nothing
      case 8: out.push_back({w.en[100 + rng() % 900], {fmt::format("TAG{}", rng() % 5)}, 10}); break;
      case 9: out.push_back({d.title.substr(0, d.title.find(' ')), {}, 5}); break;  // a title's word
    }
  }
  return out;
}

// Equal scores (titles) by path, as the word index orders them.
std::vector<std::string> answer(std::vector<KnowledgeHit> hits, bool listing) {
  std::stable_sort(hits.begin(), hits.end(), [&](const KnowledgeHit& a, const KnowledgeHit& b) {
    if (listing) return a.title != b.title ? a.title < b.title : a.rel_path < b.rel_path;
    return a.score != b.score ? a.score > b.score : a.rel_path < b.rel_path;
  });
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(fmt::format("{}={}", h.rel_path, h.score));
  return out;
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void write_folder(const fs::path& root, const FileMap& files) {
  for (const auto& [path, m] : files) {
    std::string text = "---\ntitle: " + m.title + "\ntags: [";
    for (std::size_t i = 0; i < m.tags.size(); ++i) text += (i ? ", " : "") + m.tags[i];
    text += "]\n---\n";
    text += m.body_text.view();
    text += "\n";
    fs::create_directories((root / path).parent_path());
    (void)velkor::write_file_replacing(root / path, text);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes = {100, 1000, 10000, 100000};
  if (argc > 1) {
    sizes.clear();
    for (std::string s = argv[1]; !s.empty();) {
      const auto comma = s.find(',');
      sizes.push_back(std::stoul(s.substr(0, comma)));
      s = comma == std::string::npos ? "" : s.substr(comma + 1);
    }
  }
  const std::size_t n_queries = argc > 2 ? std::stoul(argv[2]) : 300;
  const std::size_t n_scan_largest = argc > 3 ? std::stoul(argv[3]) : 60;
  const bool queries_only = std::getenv("VELKOR_BENCH_QUERIES_ONLY") != nullptr;
  const char* restarts_env = std::getenv("VELKOR_BENCH_RESTARTS");
  const long restarts = restarts_env ? std::max(1L, std::atol(restarts_env)) : 1;
  std::mt19937 rng(1);
  const Words w = vocabulary(rng);
  const fs::path base = fs::temp_directory_path() / fmt::format("velkor-bench-knowledge-{}", getpid());

  fmt::print("| documents | index p50 / p99 | scan p50 / p99 (earlier) | queries (scan) | answers differ | index build | refresh, nothing changed | save: index / earlier JSON | restart: index / earlier JSON or full scan |\n");
  fmt::print("|---|---|---|---|---|---|---|---|---|\n");
  for (const std::size_t size : sizes) {
    const FileMap files = corpus(size, w);
    auto t = Clock::now();
    WordIndex index;
    index.follow(files);
    const double build_ms = ms_since(t);
    const auto qs = queries(n_queries, w, files);
    const std::size_t scan_every = size >= 100000 ? std::max<std::size_t>(1, n_queries / n_scan_largest) : 1;
    std::vector<double> idx_ms, scan_ms;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < qs.size(); ++i) {
      t = Clock::now();
      const auto got = index.search(qs[i]);
      idx_ms.push_back(ms_since(t));
      if (i % scan_every != 0) continue;
      t = Clock::now();
      auto want = search_index(files, qs[i]);
      scan_ms.push_back(ms_since(t));
      // Ties cut at the limit may differ in the scan's map order: compare the full answers.
      QueryRequest all = qs[i];
      all.max_results = files.size();
      if (answer(index.search(all), false) != answer(search_index(files, all), false)) ++differ;
    }

    // The slowest queries, to stderr: where the tail comes from.
    {
      std::vector<std::size_t> order(qs.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return idx_ms[a] > idx_ms[b]; });
      for (std::size_t i = 0; i < std::min<std::size_t>(6, order.size()); ++i) {
        const auto& q = qs[order[i]];
        fmt::print(stderr, "{} documents: {:.3f} ms for \"{}\"{} (query {})\n", size, idx_ms[order[i]], q.query, q.tags.empty() ? "" : " under " + q.tags[0], order[i]);
      }
    }

    if (queries_only) {
      fmt::print("| {} | {:.3f} / {:.3f} ms | {:.3f} / {:.3f} ms | {} ({}) | {} | {:.0f} ms | | | |\n", size, pct(idx_ms, 0.5),
                 pct(idx_ms, 0.99), pct(scan_ms, 0.5), pct(scan_ms, 0.99), idx_ms.size(), scan_ms.size(), differ, build_ms);
      std::fflush(stdout);
      continue;
    }

    // The saved forms, on a real folder.
    const fs::path root = base / "knowledge";
    const fs::path index_path = base / "index" / "knowledge_index.json";
    fs::remove_all(base);
    write_folder(root, files);
    double full_scan_ms = 0, restart_ms = 0, save_ms = 0, refresh_ms = 0;
    {
      t = Clock::now();
      IndexEngine engine({root, index_path});  // no file: a full scan, then the save
      full_scan_ms = ms_since(t);
      t = Clock::now();
      engine.rescan_modified();  // walk, compare, save (the time of the save only)
      refresh_ms = ms_since(t);
    }
    t = Clock::now();
    (void)velkor::write_file_atomic(base / "whole.bin", index.encode(0));  // the save of a changed index
    save_ms = ms_since(t);
    fs::remove(base / "whole.bin");
    t = Clock::now();
    {
      IndexEngine engine({root, index_path});
      (void)engine.search(qs[1]);
      restart_ms = ms_since(t);
    }
    // More restarts, each timed: the spread.
    for (long r = restarts - 1; r > 0; --r) {
      const auto again = Clock::now();
      IndexEngine engine({root, index_path});
      (void)engine.search(qs[1]);
      fmt::print(stderr, "{} documents: restart {:.0f} ms\n", size, ms_since(again));
    }
    std::string json_save = "refused past 64 MiB", json_restart = fmt::format("full scan {:.0f} ms", full_scan_ms);
    if (size <= 10000) {
      PersistentIndex earlier;
      earlier.files = files;
      for (const auto& [p, m] : files)
        for (const auto& tag : m.tags) earlier.tags[tag].push_back(p);
      t = Clock::now();
      const std::string text = encode_index(earlier);
      (void)velkor::write_file_atomic(index_path, text);
      json_save = fmt::format("{:.0f} ms", ms_since(t));
      t = Clock::now();
      const auto back = decode_index(velkor::read_text_file(index_path).value());
      json_restart = fmt::format("{:.0f} ms{}", ms_since(t), back ? "" : " (refused)");
      fs::remove(index_path);
    }
    fmt::print("| {} | {:.3f} / {:.3f} ms | {:.3f} / {:.3f} ms | {} ({}) | {} | {:.0f} ms | {:.0f} ms | {:.0f} ms / {} | {:.0f} ms / {} |\n",
               size, pct(idx_ms, 0.5), pct(idx_ms, 0.99), pct(scan_ms, 0.5), pct(scan_ms, 0.99), idx_ms.size(), scan_ms.size(), differ,
               build_ms, refresh_ms, save_ms, json_save, restart_ms, json_restart);
    std::fflush(stdout);
  }
  fs::remove_all(base);
  return 0;
}
