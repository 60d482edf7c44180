// The word index saved beside the database, read back at start-up: whatever the file holds, the reader that
// searches it in place (with its matches, scores and ids) and the loader that checks it whole and makes a
// copy in memory of it answer an index or an error, never a crash or a read outside the file. Both check
// the whole file, so they take the same files, and answer them alike, by rowid and by the rows' ids. The
// reader that searches slice by slice before its whole check (with a slice file made for the input) never
// reads outside either, and once checked takes the same files and answers alike.
//
// Input: the file.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "store/fts_index.hpp"
#include "temp_folder.hpp"

namespace {

// Prefixes of both scripts, one that begins every word, and one no word begins.
const std::vector<std::vector<std::string>> kQueries = {{"a"}, {"data"}, {"数"}, {""}, {"data", "数"}, {"\xff"}};

// `whole`: the file passed the whole check (as every file save() writes does), so the best few are also the
// first of every match; the ranking by blocks reads the rows' postings as ordered and within the rows, which a
// file not checked yet need not hold to (a slice file made for any bytes vouches for them slice by slice).
template <typename Index>
void search(const Index& index, bool whole = true) {
  for (const auto& q : kQueries) {
    const auto matches = index.match(q);
    const auto scores = index.scores(q);
    FUZZ_CHECK(scores.size() == matches.size(), "matches and scores disagree");
    const auto ids = scores.ids();
    FUZZ_CHECK(ids.size() == scores.size(), "ids and scores disagree");
    for (const auto id : ids) (void)scores.of_id(id);
    // The best few are the first of every match by score, then rowid, whenever the scores order at all (a
    // damaged file may make them NaN).
    const auto best = index.top(q, 5);
    FUZZ_CHECK(best.size() == std::min<std::size_t>(5, matches.size()), "the best few are not as many as asked");
    if (whole && std::none_of(matches.begin(), matches.end(), [](const auto& m) { return std::isnan(m.score); })) {
      auto ranked = matches;
      std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.score < b.score || (a.score == b.score && a.rowid < b.rowid);
      });
      for (std::size_t i = 0; i < best.size(); ++i) {
        FUZZ_CHECK(best[i].rowid == ranked[i].rowid && best[i].score == ranked[i].score,
                   "the best few are not the first of every match");
      }
    }
  }
}

std::vector<std::pair<std::int64_t, double>> by_rowid(const std::vector<velkor::store::FtsIndex::Match>& matches) {
  std::vector<std::pair<std::int64_t, double>> out;
  for (const auto& m : matches) out.emplace_back(m.rowid, m.score);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkor;
  const auto file = fuzz::temp_folder() / "velkor.db.words";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(static_cast<bool>(out), "cannot write the input's file");
  }
  auto saved = store::SavedFtsIndex::open(file);
  if (saved) search(**saved);
  auto loaded = store::FtsIndex::load(file);
  FUZZ_CHECK(saved.has_value() == loaded.has_value(), "the two readers take different files");
  {
    // Searched slice by slice before any whole check, as a start does with the slice file its save wrote:
    // any bytes give some answer, and once the whole check passes, the loader's.
    auto mapped = store::SavedFtsIndex::write_block_sums(file)
                      ? store::SavedFtsIndex::map(file)
                      : velkor::Result<std::unique_ptr<store::SavedFtsIndex>>(velkor::fail(velkor::VelkorError::io("short")));
    if (mapped) {
      // A start asks for the words' stretches before its first search: bounded by the header's counts too.
      (*mapped)->ask_for_words();
      search(**mapped, false);
      const bool whole = (*mapped)->check();
      FUZZ_CHECK(whole == loaded.has_value(), "the slice reader's check takes other files");
      FUZZ_CHECK(whole != (*mapped)->damaged(), "a file that failed its check still answers");
      if (whole) {
        search(**mapped);
        for (const auto& q : kQueries) {
          FUZZ_CHECK(by_rowid((*mapped)->match(q)) == by_rowid(loaded->index->match(q)), "the slice reader answers apart");
        }
        auto copy = store::FtsIndex::copy_of(**mapped);
        FUZZ_CHECK(copy.has_value(), "a checked file is not copied");
        for (const auto& q : kQueries) {
          FUZZ_CHECK(by_rowid((*copy)->match(q)) == by_rowid(loaded->index->match(q)), "the copy answers apart");
        }
      }
    }
    std::filesystem::remove(store::SavedFtsIndex::block_sums_file(file));
  }
  if (!loaded) return 0;
  search(*loaded->index);
  FUZZ_CHECK((*saved)->checksum() == loaded->checksum && (*saved)->origin() == loaded->origin &&
                 (*saved)->log_seq() == loaded->index->log_seq() && (*saved)->rows() == loaded->index->rows(),
             "the two readers read another header");
  for (const auto& q : kQueries) {
    FUZZ_CHECK(by_rowid((*saved)->match(q)) == by_rowid(loaded->index->match(q)), "the two readers answer apart");
    // Each row's id leads both to the same score: the newest row the file gives that id, long or short.
    const auto in_place = (*saved)->scores(q);
    const auto copied = loaded->index->scores(q);
    for (const auto id : in_place.ids()) {
      FUZZ_CHECK(in_place.of_id(id) == copied.of_id(id), "the two readers find another row for an id");
    }
  }
  return 0;
}
