#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/temp_env.hpp"
#include "knowledge/index_engine.hpp"
#include "knowledge/query.hpp"
#include "knowledge/word_index.hpp"
#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::knowledge {
namespace {

FileMeta meta_of(std::string path, std::string title, std::vector<std::string> tags, std::string body, std::uint64_t mtime = 1) {
  return FileMeta{std::move(path), std::move(title), std::move(tags), mtime, 1, std::move(body)};
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Documents whose words meet queries at every kind of edge: inside words, across spaces and punctuation,
// Chinese runs, letters whose lower case is longer or depends on the next letter, counts over the cap.
FileMap corpus() {
  FileMap files;
  for (auto f : {
           meta_of("b.md", "Budget notes", {"budget", "Finance"}, "The budget, the BUDGET and the budgets. x-ray of a.b"),
           meta_of("many.md", "z", {}, repeated("budget ", 25)),
           meta_of("word.md", "Budget", {"docs"}, ""),
           meta_of("zh/知识.md", "知识库指南", {"文档", "知识"}, "知识库里的知识。知识就是力量，知识库。"),
           meta_of("zh/mixed.md", "混合 mixed", {"docs"}, "库存 and 知 识 and café Café CAFÉ caféine"),
           meta_of("greek.md", "ΟΔΟΣ", {"ΣΑΣ"}, "ΟΔΟΣ ΟΔΟΣΣ σας Σας İstanbul İİ"),
           meta_of("punct.md", "a-b", {"#x"}, "--- a.b-c a..b ab ab ab ab ab ab ab ab ab ab ab ab"),
           meta_of("same1.md", "same", {"t"}, "budget"),
           meta_of("same2.md", "same", {"T"}, "budget"),
           meta_of("empty.md", "", {}, ""),
           meta_of("long.md", "banana", {}, "banana bananas ananas " + repeated("an", 30)),
           meta_of("phrase.md", "Phrases", {"two words"}, "Big data, big  data; BIG DATA bigger database mega-big data-set "
                   "big\ndata " + repeated("big data ", 12) + "大数据 数据库 大 数据 大数据大数据"),
           meta_of("phrase2.md", "Nested", {}, "ab ab ab ab abab ab ab. xab aby ab-ab ab  ab"),
           meta_of("phrase3.md", "Ünïcode Big Data", {}, "BİG DATA Big Data ÉTÉ été big data"),
           // A tag borne twice counts twice; letters that stand everywhere, bodies at the cap and below it.
           meta_of("tags.md", "dup", {"dup", "DUP", "dupe"}, "dup " + repeated("e", 40)),
           meta_of("e1.md", "e", {}, repeated("e ", 12)),
           meta_of("e2.md", "", {}, "e e e"),
       }) {
    files.emplace(f.rel_path, std::move(f));
  }
  return files;
}

// The plain pass's answer with equal scores (equal titles for a listing) ordered by path, cut after the limit.
std::vector<KnowledgeHit> reference(const FileMap& files, QueryRequest request) {
  const std::size_t limit = request.max_results;
  request.max_results = files.size();
  auto hits = search_index(files, request);
  const bool listing = trim_white_space(request.query).empty();
  std::stable_sort(hits.begin(), hits.end(), [&](const KnowledgeHit& a, const KnowledgeHit& b) {
    if (listing) return a.title != b.title ? a.title < b.title : a.rel_path < b.rel_path;
    return a.score != b.score ? a.score > b.score : a.rel_path < b.rel_path;
  });
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

std::string shown(const std::vector<KnowledgeHit>& hits) {
  std::string out;
  for (const auto& h : hits) out += h.rel_path + "=" + std::to_string(h.score) + " ";
  return out;
}

const std::vector<QueryRequest> kQueries = {
    {"budget", {}, 10},   {"Budget", {}, 3},      {"udg", {}, 10},         {"budget notes", {}, 10},
    {" budget ", {}, 10}, {"the budget,", {}, 10}, {"budgets.", {}, 10},    {"budget", {"DOCS", "t"}, 10},
    {"知识", {}, 10},     {"知识库", {}, 10},      {"库", {}, 10},          {"知 识", {}, 10},
    {"café", {}, 10},     {"caf", {}, 10},         {"éi", {}, 10},          {"ΟΔΟΣ", {}, 10},
    {"ος", {}, 10},       {"σα", {}, 10},          {"İ", {}, 10},           {"i̇", {}, 10},
    {"a.b", {}, 10},      {"-", {}, 10},           {"---", {}, 10},         {".", {}, 10},
    {"ab", {}, 10},       {"an", {}, 10},          {"ana", {}, 10},         {"nan", {}, 10},
    {"x", {}, 10},        {"zzz", {}, 10},         {"budget", {}, 0},       {"", {}, 10},
    {"  ", {}, 2},        {"", {"docs"}, 10},      {"", {"文档"}, 10},      {"budget", {"finance"}, 1},
    // Several words: the places where the words stand as in the query, then the query itself compared.
    {"big data", {}, 10},  {"Big Data", {}, 2},     {"g da", {}, 10},        {"big  data", {}, 10},
    {"big data ", {}, 10}, {" big data", {}, 10},   {"data, big", {}, 10},   {"big data-set", {}, 10},
    {"ab ab", {}, 10},     {"ab ab ab", {}, 10},    {"b a", {}, 10},         {"ab-ab", {}, 10},
    {"b ab ab a", {}, 10}, {"ab.", {}, 10},         {" ab ", {}, 10},        {"big data", {"two words"}, 10},
    {"大数据", {}, 10},    {"数据", {}, 10},        {"大 数据", {}, 10},     {"据大", {}, 10},
    {"été big", {}, 10},   {"i̇g da", {}, 10},        {"two words", {}, 10},   {"big\ndata", {}, 10},
    // The best few: ties at the limit between titles, tags and bodies, a tag filter, bodies at the cap.
    {"e", {}, 1},          {"e", {}, 3},            {"e", {}, 6},            {"a", {}, 2},
    {"a", {"docs"}, 1},    {"dup", {}, 2},          {"up", {}, 10},          {"same", {}, 1},
    {"budget", {}, 4},     {"big data", {}, 1},     {"ab ab", {}, 2},        {"t", {"t"}, 1},
    {"e e", {}, 2},        {"知识", {}, 1},         {"an", {}, 1},           {"ud", {"finance", "dup"}, 3},
};

// Every way a search may go: bodies counted until the answer is known (or a few, then the postings), and
// the postings alone.
const std::vector<std::pair<const char*, WordIndex::Visits>> kVisits = {
    {"visits", {1000, 0, 0}}, {"three visits", {3, 0, 0}}, {"postings", {0, 0, 0}}, {"as set", {}}};

void expect_as_plain_pass(WordIndex& index, const FileMap& files, const char* when) {
  for (const auto& [how, visits] : kVisits) {
    index.set_visits(visits);
    for (const auto& q : kQueries) {
      const auto want = reference(files, q);
      const auto got = index.search(q);
      EXPECT_EQ(shown(got), shown(want)) << when << ", " << how << ": \"" << q.query << "\" max " << q.max_results;
      for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
        EXPECT_EQ(got[i].score, want[i].score);  // the same float, not a near one
        EXPECT_EQ(Json(got[i]), Json(want[i]));
      }
    }
  }
  index.set_visits({});
}

// Edits the map as a refresh does (b.md's body changed, one document gone, one added), with the map moved
// as the engine moves it, and checks the index that followed it.
void follow_edits(WordIndex& index, FileMap& files, std::string body, const std::string& gone, FileMeta added, const char* when) {
  FileMap next = files;
  next["b.md"].body_text = std::move(body);
  next["b.md"].file_mtime += 1;
  next.erase(gone);
  next.emplace(added.rel_path, std::move(added));
  const FileMap before = std::exchange(files, std::move(next));
  index.follow(files);
  expect_as_plain_pass(index, files, when);
}

TEST(WordIndex, AnswersAsThePlainPassOverAFixedCorpus) {
  FileMap files = corpus();
  WordIndex index;
  index.follow(files);
  expect_as_plain_pass(index, files, "built");
  // Spot answers of the table, so a fault shared by both searches still shows.
  EXPECT_EQ(shown(index.search({"Budget", {}, 3})), "b.md=5.900000 many.md=3.000000 word.md=3.000000 ");
  EXPECT_EQ(shown(index.search({"知识", {}, 2})), "zh/知识.md=6.200000 ");
  EXPECT_EQ(shown(index.search({"", {"t"}, 9})), "same1.md=0.000000 same2.md=0.000000 ");

  follow_edits(index, files, "no longer about money", "many.md", meta_of("new.md", "Budget plan", {"budget"}, "budget budget 知识库"), "followed");

  // Read back from its saved form.
  auto saved = WordIndex::decode(index.encode(42));
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EXPECT_EQ(saved->files, files);
  EXPECT_EQ(saved->indexed_at, 42u);
  auto tagged = saved->tags.at("budget");
  std::sort(tagged.begin(), tagged.end());
  EXPECT_EQ(tagged, (std::vector<std::string>{"b.md", "new.md"}));
  FileMap loaded = std::move(saved->files);
  saved->index.bind(loaded);
  expect_as_plain_pass(saved->index, loaded, "read back");
}

TEST(WordIndex, DroppedDocumentsAreCompactedAway) {
  FileMap files;
  for (int i = 0; i < 40; ++i) files.emplace("d" + std::to_string(i) + ".md", meta_of("d" + std::to_string(i) + ".md", "t", {}, "w" + std::to_string(i % 3)));
  WordIndex index;
  index.follow(files);
  for (int round = 0; round < 5; ++round) {
    FileMap next = files;
    for (auto& [path, meta] : next) {
      meta.body_text += " r" + std::to_string(round);
      meta.file_mtime += 1;
    }
    const FileMap before = std::exchange(files, std::move(next));
    index.follow(files);
    EXPECT_EQ(index.size(), 40u);
    EXPECT_EQ(index.search({"r" + std::to_string(round), {}, 100}).size(), 40u);
    EXPECT_EQ(shown(index.search({"w1", {}, 100})), shown(reference(files, {"w1", {}, 100})));
  }
  // Saved with live documents only.
  auto saved = WordIndex::decode(index.encode(0));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->files.size(), 40u);
}

// A read-back index keeps its postings and bodies in the bytes it read; it outlives the form it came in
// (bound to the map moved out of it, or to a copy), and follows edits, removals and additions (words it read gaining documents) as one built anew does, then
// is saved and read back alike.
TEST(WordIndex, ReadBackIndexFollowsChangesAndOutlivesItsBytes) {
  FileMap built = corpus();
  WordIndex original;
  original.follow(built);
  {
    FileMap copy;
    WordIndex copied;
    {
      auto saved = WordIndex::decode(original.encode(3));
      ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
      copy = saved->files;
      copied = saved->index;
    }
    copied.bind(copy);
    expect_as_plain_pass(copied, copy, "bound to a copy of its map");
  }
  FileMap files;
  WordIndex index;
  {
    auto saved = WordIndex::decode(original.encode(3));
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    files = std::move(saved->files);
    index = std::move(saved->index);
  }
  index.bind(files);
  expect_as_plain_pass(index, files, "read back, its form gone");
  follow_edits(index, files, std::string(files.at("b.md").body_text.view()) + " budget budget 知识 big data", "e1.md",
               meta_of("more.md", "Budget", {"t"}, "ab ab budget big data e e 知识库"), "followed after the read");
  auto again = WordIndex::decode(index.encode(4));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(again->files, files);
  FileMap kept = std::move(again->files);
  again->index.bind(kept);
  expect_as_plain_pass(again->index, kept, "read back again");
}

// Whatever the saved file holds, the reader answers an index or an error: cut anywhere, a byte changed
// anywhere, another version.
TEST(WordIndex, DamagedSavedFormsAreRefused) {
  FileMap files = corpus();
  WordIndex index;
  index.follow(files);
  const std::string good = index.encode(7);
  ASSERT_TRUE(WordIndex::decode(good).has_value());
  for (std::size_t cut = 0; cut < good.size(); cut += 7) {
    EXPECT_FALSE(WordIndex::decode(good.substr(0, cut)).has_value()) << cut;
  }
  EXPECT_FALSE(WordIndex::decode(good + "x").has_value());
  std::string other = good;
  other[8] = static_cast<char>(kSavedIndexVersion - 1);  // an earlier version: rebuilt from the folder
  EXPECT_FALSE(WordIndex::decode(other).has_value());
  for (std::size_t at = 0; at < good.size(); at += 3) {
    std::string bent = good;
    bent[at] = static_cast<char>(bent[at] ^ 0x5A);
    auto read = WordIndex::decode(bent);
    if (!read) continue;
    FileMap kept = std::move(read->files);
    read->index.bind(kept);
    for (const auto& q : kQueries) (void)read->index.search(q);
  }
}

// The bodies are read back only as they were saved: a body changed by a byte, or into bytes that are not
// UTF-8, is refused by the bodies' sum. A file made to match its sum (hostile, not damaged) is read, and a
// body that is not UTF-8 in it is searched and shown within its bounds, however it is marked.
TEST(WordIndex, SavedBodiesAreReadBackOnlyAsSaved) {
  const std::string placeholder = "\xe7\x9f\xa5\xe8\xaf\x86";  // 知识, six bytes
  const std::vector<std::string> cases = {
      placeholder,
      "\xe9\xbf\xbf\xe3\x80\x80",  // U+9FFF, U+3000
      "\xc3\xa9t\xc3\xa9!",          // été!
      "\xed\xa0\x80" "abc",            // a surrogate
      "\xe3\x80" "abcd",              // a character cut short
      "\xc0\xaf" "abcd",              // an overlong form
      "\xf4\x90\x80\x80" "ab",      // past U+10FFFF
      "\xe3\xbf\x80\x80" "ab",      // a stray continuation byte
      "abcdef",
  };
  FileMap files;
  files.emplace("a.md", meta_of("a.md", "title", {}, "ascii words then " + placeholder + " and more ascii words"));
  WordIndex index;
  index.follow(files);
  const std::string good = index.encode(1);
  const auto at = good.rfind(placeholder);
  ASSERT_NE(at, std::string::npos);
  // The header: magic, version, time, where the words and the bodies start, the bodies' sum, how many
  // documents; then the one document: path, title, no tags, two times, the body's size and its mark.
  constexpr std::size_t kBodiesAt = 8 + 4 + 8 + 8;
  constexpr std::size_t kSumAt = kBodiesAt + 8;
  constexpr std::size_t kMarkAt = kSumAt + 8 + 4 + (4 + 4) + (4 + 5) + 4 + 8 + 8 + 4;
  std::uint64_t bodies_at = 0;
  std::memcpy(&bodies_at, good.data() + kBodiesAt, sizeof bodies_at);
  ASSERT_EQ(good[kMarkAt], '\1');  // ASCII and characters with no case only
  for (const auto& bytes : cases) {
    std::string bent = good;
    bent.replace(at, placeholder.size(), bytes);
    EXPECT_EQ(WordIndex::decode(bent).has_value(), bytes == placeholder) << ::testing::PrintToString(bytes);
    const std::uint64_t sum = XXH3_64bits(bent.data() + bodies_at, bent.size() - bodies_at);
    std::memcpy(bent.data() + kSumAt, &sum, sizeof sum);
    for (const char mark : {'\0', '\1'}) {
      bent[kMarkAt] = mark;
      auto read = WordIndex::decode(bent);
      ASSERT_TRUE(read.has_value()) << ::testing::PrintToString(bytes) << read.error().to_string();
      FileMap kept = std::move(read->files);
      read->index.bind(kept);
      for (const auto& q : kQueries) (void)read->index.search(q);
      const auto hits = read->index.search({"ASCII words", {}, 5});
      ASSERT_EQ(hits.size(), 1u) << ::testing::PrintToString(bytes);
      EXPECT_EQ(hits[0].snippet, kept.at("a.md").body_text.view()) << ::testing::PrintToString(bytes);
    }
  }
}

class SavedIndexTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir.path() / "knowledge"; }
  std::filesystem::path index() const { return dir.path() / "index" / "knowledge_index.json"; }
  velkor::testing::TempDir dir;
};

// A knowledge_index.json of an earlier version is read once, searched, and replaced by the new file.
TEST_F(SavedIndexTest, EarlierJsonFileIsReadThenReplaced) {
  dir.write("knowledge/a.md", "alpha");
  PersistentIndex earlier;
  earlier.files["a.md"] = meta_of("a.md", "From the earlier file", {"old"}, "alpha words");
  earlier.tags["old"] = {"a.md"};
  std::filesystem::create_directories(index().parent_path());
  ASSERT_TRUE(write_file_atomic(index(), encode_index(earlier)));
  {
    IndexEngine engine({root(), index()});
    const auto hits = engine.search({"words", {}, 9});
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].title, "From the earlier file");
    EXPECT_EQ(engine.all_tags(), std::vector<std::string>{"old"});
  }
  EXPECT_FALSE(std::filesystem::exists(index()));
  ASSERT_TRUE(std::filesystem::exists(saved_index_path(index())));
  IndexEngine again({root(), index()});
  EXPECT_EQ(again.search({"words", {}, 9}).size(), 1u);

  // A damaged new file: a full scan, and the file written whole again.
  ASSERT_TRUE(write_file_atomic(saved_index_path(index()), "VKBINDEX\x02"));
  IndexEngine scanned({root(), index()});
  EXPECT_EQ(scanned.search({"", {}, 9})[0].title, "a");
  EXPECT_TRUE(WordIndex::decode(read_file_bytes(saved_index_path(index())).value()).has_value());
}

}  // namespace
}  // namespace velkor::knowledge
