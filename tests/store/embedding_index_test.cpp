#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <set>

#include <sys/resource.h>

#include "store/embedding_index.hpp"
#include "store/memory_search.hpp"
#include "store_fixture.hpp"

namespace velkor::store::testing {
namespace {

using Ids = std::vector<std::string>;

std::vector<float> unit(std::vector<float> v) {
  float norm = 0;
  for (float x : v) norm += x * x;
  for (float& x : v) x /= std::sqrt(norm);
  return v;
}

// A point on the unit circle in the first two of `dim` dimensions.
std::vector<float> at_angle(double degrees, std::size_t dim = 2) {
  std::vector<float> v(dim, 0.0f);
  v[0] = static_cast<float>(std::cos(degrees * M_PI / 180.0));
  v[1] = static_cast<float>(std::sin(degrees * M_PI / 180.0));
  return v;
}

std::string nearest(const EmbeddingIndex& index, const std::vector<float>& query) {
  auto hits = index.search(query, 1);
  return hits.empty() ? "" : hits.front().id;
}

TEST(EmbeddingIndexChanges, PointsAreAddedMovedRemovedAndTakenBack) {
  auto built = EmbeddingIndex::build({{"a", at_angle(0)}, {"b", at_angle(90)}});
  ASSERT_TRUE(built.has_value());
  EmbeddingIndex& index = **built;

  EXPECT_TRUE(index.upsert("c", at_angle(45)));
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(nearest(index, at_angle(40)), "c");

  EXPECT_TRUE(index.upsert("a", at_angle(180)));  // moved, not added
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(nearest(index, at_angle(175)), "a");
  EXPECT_EQ(nearest(index, at_angle(5)), "c");

  EXPECT_TRUE(index.remove("c"));
  EXPECT_TRUE(index.remove("never-there"));
  EXPECT_EQ(index.size(), 2u);
  for (const auto& hit : index.search(at_angle(45), 5)) EXPECT_NE(hit.id, "c");

  EXPECT_TRUE(index.upsert("c", at_angle(60)));  // a removed point comes back with its new vector
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(nearest(index, at_angle(62)), "c");

  EXPECT_FALSE(index.upsert("d", at_angle(10, 3)));  // another dimension: only a rebuild can decide
  EXPECT_EQ(index.size(), 3u);
}

TEST(EmbeddingIndexChanges, GrowsPastItsBuildSizeAndAsksForARebuildWhenMostlyRemoved) {
  auto built = EmbeddingIndex::build({{"p0", at_angle(0, 4)}});
  ASSERT_TRUE(built.has_value());
  EmbeddingIndex& index = **built;
  // Far beyond the room left at the build, so the graph grows several times.
  constexpr int kPoints = 400;
  for (int i = 1; i < kPoints; ++i) {
    auto v = unit({static_cast<float>(std::cos(i)), static_cast<float>(std::sin(i)), static_cast<float>(i % 7),
                   static_cast<float>(i % 11)});
    ASSERT_TRUE(index.upsert("p" + std::to_string(i), v)) << i;
  }
  EXPECT_EQ(index.size(), static_cast<std::size_t>(kPoints));
  for (int i = 1; i < kPoints; i += 37) {
    auto v = unit({static_cast<float>(std::cos(i)), static_cast<float>(std::sin(i)), static_cast<float>(i % 7),
                   static_cast<float>(i % 11)});
    auto hits = index.search(v, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_NEAR(hits.front().distance_sq, 0.0f, 1e-5) << i;
  }

  // One point in four may be removed; the next one asks for a rebuild.
  for (int i = 0; i < kPoints / 4; ++i) EXPECT_TRUE(index.remove("p" + std::to_string(i))) << i;
  EXPECT_FALSE(index.remove("p" + std::to_string(kPoints / 4)));
}

// A build asked to stop (the store closing) ends without an index, however many points are left, so closing
// never waits for a whole build.
TEST(EmbeddingIndexChanges, ABuildAskedToStopKeepsNothing) {
  for (std::size_t n : {std::size_t{10}, std::size_t{3000}}) {  // one thread, and several
    std::vector<EmbeddingIndex::Point> points;
    for (std::size_t i = 0; i < n; ++i) points.push_back({"p" + std::to_string(i), at_angle(static_cast<double>(i) * 0.1)});
    std::stop_source stop;
    stop.request_stop();
    auto built = EmbeddingIndex::build(points, stop.get_token());
    ASSERT_FALSE(built.has_value()) << n;
    EXPECT_NE(built.error().to_string().find("cancelled"), std::string::npos);
    EXPECT_TRUE(EmbeddingIndex::build(std::move(points)).has_value()) << n;
  }
}

// Clustered points, as embeddings of related texts lie: `clusters` centres and noise around each, unit length.
struct ClusteredPoints {
  std::size_t dim;
  std::vector<std::vector<float>> centres;
  ClusteredPoints(std::size_t dim, std::size_t clusters) : dim(dim) {
    std::mt19937 rng(11);
    std::normal_distribution<float> g(0, 1);
    for (std::size_t c = 0; c < clusters; ++c) {
      std::vector<float> v(dim);
      for (auto& x : v) x = g(rng);
      centres.push_back(unit(std::move(v)));
    }
  }
  std::vector<float> make(std::uint32_t seed) const {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0, 1.0f / std::sqrt(static_cast<float>(dim)));
    std::vector<float> v = centres[seed % centres.size()];
    for (auto& x : v) x += g(rng);
    return unit(std::move(v));
  }
};

// Through plain pointers: the test build is unoptimised, and this runs for every point against every query
// (a vector's operator[] is a call there, two of them a term).
float squared_distance(const std::vector<float>& a, const std::vector<float>& b) {
  const float* pa = a.data();
  const float* pb = b.data();
  float sum = 0;
  for (std::size_t i = 0, n = a.size(); i < n; ++i) sum += (pa[i] - pb[i]) * (pa[i] - pb[i]);
  return sum;
}

// The share of the true 10 nearest (by comparing every point) that the index's top 10 holds, over queries
// drawn as the points are; nearly every point is found first at its own vector (the graph reaches it); and
// the index saved and read back answers every query as the one built.
TEST(EmbeddingIndexRecall, TheTopTenHoldsTheTrueNearestAndTheSavedIndexAnswersTheSame) {
  using Walk = EmbeddingIndex::BuildWalk;
  struct Case {
    std::size_t points, dim, clusters;
    double min_recall;
    Walk walk = Walk::automatic;
    std::size_t partition_points = 0;
  };
  const Case cases[] = {
      {1'500, 64, 10, 0.98},  // one thread builds
      {6'000, 96, 10, 0.98},  // several threads build
      {6'000, 96, 3, 0.93},   // wide clusters: the nearest ten lie among many at nearly their distance
      // Walks by 4-bit codes, as a large graph's build takes them.
      {1'500, 64, 10, 0.98, Walk::coarse},
      {6'000, 96, 3, 0.93, Walk::coarse},
      // Level 0 linked part by part, as a large graph's build links it: parts smaller than a cluster, parts
      // of several clusters, and with the 4-bit walk as well.
      {6'000, 96, 10, 0.98, Walk::automatic, 300},
      {6'000, 96, 30, 0.98, Walk::automatic, 1'000},
      {6'000, 96, 3, 0.93, Walk::coarse, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} points of {} dimensions{}{}", c.points, c.dim, c.walk == Walk::coarse ? ", coarse walk" : "",
                             c.partition_points > 0 ? fmt::format(", parts of {} points", c.partition_points) : ""));
    const ClusteredPoints maker(c.dim, c.clusters);
    std::vector<EmbeddingIndex::Point> points;
    for (std::size_t i = 0; i < c.points; ++i) points.push_back({fmt::format("p{}", i), maker.make(static_cast<std::uint32_t>(i))});
    const auto all = points;
    auto built = EmbeddingIndex::build(std::move(points), {}, c.walk, c.partition_points);
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    const EmbeddingIndex& index = **built;
    ASSERT_EQ(index.size(), c.points);

    constexpr int kQueries = 100;
    std::size_t agree = 0;
    std::vector<std::vector<EmbeddingIndex::Hit>> answers;
    for (int q = 0; q < kQueries; ++q) {
      const auto query = maker.make(1'000'000u + static_cast<std::uint32_t>(q));
      // Each point's distance and place in `all`, ordered by distance and then by id.
      std::vector<std::pair<float, std::size_t>> exact;
      exact.reserve(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) exact.emplace_back(squared_distance(all[i].vector, query), i);
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(), [&](const auto& x, const auto& y) {
        return x.first != y.first ? x.first < y.first : all[x.second].id < all[y.second].id;
      });
      answers.push_back(index.search(query, 10));
      ASSERT_EQ(answers.back().size(), 10u);
      for (const auto& hit : answers.back()) {
        agree += std::count_if(exact.begin(), exact.begin() + 10, [&](const auto& e) { return all[e.second].id == hit.id; });
      }
    }
    EXPECT_GE(static_cast<double>(agree) / (10.0 * kQueries), c.min_recall);
    // A walk may miss a point whose every link the graph's pruning took (hnswlib's build leaves a few in
    // ten thousand so), never a share that shows a list written wrong.
    std::size_t missed = 0;
    for (std::size_t i = 0; i < c.points; ++i) {
      const auto hits = index.search(all[i].vector, 1);
      missed += hits.empty() || hits.front().id != all[i].id;
    }
    EXPECT_LE(missed, c.points / 500);

    velkor::testing::TempDir dir;
    const auto file = dir.path() / "vectors.index";
    ASSERT_TRUE(index.save(file).has_value());
    auto loaded = EmbeddingIndex::load(file);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
    for (int q = 0; q < kQueries; ++q) {
      const auto hits = (*loaded)->search(maker.make(1'000'000u + static_cast<std::uint32_t>(q)), 10);
      ASSERT_EQ(hits.size(), answers[q].size());
      for (std::size_t j = 0; j < hits.size(); ++j) {
        EXPECT_EQ(hits[j].id, answers[q][j].id);
        EXPECT_EQ(hits[j].distance_sq, answers[q][j].distance_sq);
      }
    }
  }
}

// A save lets go of the index between the slices of the graph it copies: at each of those moments a search
// and a change made on another thread finish while the save waits for them (were the lock still held, they
// would wait for the save and the bounded wait would fail). The file, holding points added, moved and
// removed at any point of its writing, reads back with every link inside its graph; once the changes made
// since its log position are followed again (as the log replays them at a start), it answers as the index
// in memory does.
TEST(EmbeddingIndexSave, SearchesAndChangesGoOnWhileTheGraphIsWrittenAndTheFileFollowsToTheSameAnswers) {
  const ClusteredPoints maker(32, 6);
  constexpr std::size_t kPoints = 800;
  std::vector<EmbeddingIndex::Point> points;
  for (std::size_t i = 0; i < kPoints; ++i) points.push_back({fmt::format("p{}", i), maker.make(static_cast<std::uint32_t>(i))});
  auto built = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EmbeddingIndex& index = **built;
  index.set_log_position(7, "log-origin");

  // Each change made during the save, in order: an id and its vector, or none for a removal.
  std::vector<std::pair<std::string, std::optional<std::vector<float>>>> changes;
  std::vector<std::future<void>> late;  // those that did not finish while the save waited
  int moment = 0;
  EmbeddingIndex::SaveProbe probe;
  probe.points_per_slice = 64;
  probe.between_slices = [&] {
    if (!late.empty()) return;  // one is enough to fail: the rest would only wait as long again
    const int m = moment++;
    auto done = std::async(std::launch::async, [&, m] {
      (void)index.search(maker.make(500'000u + m), 10);
      const std::uint32_t seed = 900'000u + static_cast<std::uint32_t>(m);
      switch (m % 3) {
        case 0: changes.emplace_back(fmt::format("new{}", m), maker.make(seed)); break;  // past the file's points
        case 1: changes.emplace_back(fmt::format("p{}", (m * 37) % kPoints), maker.make(seed)); break;
        default: changes.emplace_back(fmt::format("p{}", (m * 53 + 5) % kPoints), std::nullopt); break;
      }
      const auto& [id, vector] = changes.back();
      if (vector) {
        EXPECT_TRUE(index.upsert(id, *vector));
      } else {
        EXPECT_TRUE(index.remove(id));
      }
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) late.push_back(std::move(done));
  };
  velkor::testing::TempDir dir;
  const auto file = dir.path() / "vectors.index";
  ASSERT_TRUE(index.save(file, probe).has_value());
  for (auto& f : late) f.wait();  // the save is done: they can finish now
  EXPECT_TRUE(late.empty()) << late.size() << " of " << moment << " searches and changes waited for the save";
  ASSERT_GE(moment, 20);  // both the records and the upper lists were written in slices

  auto loaded = EmbeddingIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ((*loaded)->log_seq(), 7);
  EXPECT_EQ((*loaded)->log_id(), "log-origin");
  for (const auto& [id, vector] : changes) {
    if (vector) {
      ASSERT_TRUE((*loaded)->upsert(id, *vector)) << id;
    } else {
      ASSERT_TRUE((*loaded)->remove(id)) << id;
    }
  }
  EXPECT_EQ((*loaded)->size(), index.size());
  std::size_t same = 0, total = 0;
  for (int q = 0; q < 100; ++q) {
    const auto query = maker.make(1'000'000u + static_cast<std::uint32_t>(q));
    const auto mine = index.search(query, 10);
    const auto theirs = (*loaded)->search(query, 10);
    ASSERT_EQ(theirs.size(), mine.size());
    for (const auto& hit : theirs) {
      same += std::count_if(mine.begin(), mine.end(), [&](const auto& h) { return h.id == hit.id; });
    }
    total += mine.size();
  }
  EXPECT_GE(static_cast<double>(same) / static_cast<double>(total), 0.99);
  // Each point changed is where its last change put it.
  std::map<std::string, std::optional<std::vector<float>>> last;
  for (const auto& [id, vector] : changes) last[id] = vector;
  for (const auto& [id, vector] : last) {
    if (!vector) {
      for (const auto& hit : (*loaded)->search(maker.make(0), kPoints)) ASSERT_NE(hit.id, id);
      continue;
    }
    const auto hits = (*loaded)->search(*vector, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits.front().id, id);
  }
}

// A save that cannot be written whole (a full disk, here a file size limit) fails, leaves the index file and
// graph of the last good save as they were, and leaves no graph file of its own behind.
TEST(EmbeddingIndexSave, ASaveCutShortLeavesTheLastGoodFile) {
  const ClusteredPoints maker(32, 6);
  std::vector<EmbeddingIndex::Point> points;
  for (std::uint32_t i = 0; i < 600; ++i) points.push_back({fmt::format("p{}", i), maker.make(i)});
  auto built = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EmbeddingIndex& index = **built;
  velkor::testing::TempDir dir;
  const auto file = dir.path() / "vectors.index";
  ASSERT_TRUE(index.save(file).has_value());
  auto files = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
    return names;
  };
  const auto before = files();
  const auto query = maker.make(777'777u);
  const auto answer = index.search(query, 10);
  ASSERT_TRUE(index.upsert("p1", maker.make(888'888u)));

  {
    // Writes past 64 KiB fail with EFBIG (the signal ignored) while the limit holds: the graph is larger.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old;
    low.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    const auto saved = index.save(file);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().to_string().find("not saved"), std::string::npos) << saved.error().to_string();
  }
  EXPECT_EQ(files(), before);
  auto loaded = EmbeddingIndex::load(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  const auto hits = (*loaded)->search(query, 10);
  ASSERT_EQ(hits.size(), answer.size());
  for (std::size_t j = 0; j < hits.size(); ++j) EXPECT_EQ(hits[j].id, answer[j].id);
  EXPECT_NE((*loaded)->search(maker.make(888'888u), 1).front().id, "p1");  // the move came after the good save
}

// A point of `maker`'s on the far side of the sphere, where no cluster lies, and apart from the others put
// there (the i-th component raised).
std::vector<float> far_side(const ClusteredPoints& maker, std::uint32_t i) {
  auto v = maker.make(i);
  for (auto& x : v) x = -x;
  v[i % v.size()] += 0.5f;
  return unit(std::move(v));
}

// A build lays points out in its own order; changes afterwards still name them by id: a point moved to
// another vector is found there under its id, a removed one is never returned, and the rest stay where
// they were.
TEST(EmbeddingIndexChanges, PointsOfABuildOnSeveralThreadsAreMovedAndRemovedByTheirIds) {
  const ClusteredPoints maker(32, 8);
  std::vector<EmbeddingIndex::Point> points;
  for (std::uint32_t i = 0; i < 4'000; ++i) points.push_back({fmt::format("p{}", i), maker.make(i)});
  const auto all = points;
  auto built = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EmbeddingIndex& index = **built;

  auto moved_to = [&](std::size_t i) { return far_side(maker, static_cast<std::uint32_t>(i)); };
  for (std::size_t i = 0; i < all.size(); i += 97) ASSERT_TRUE(index.upsert(all[i].id, moved_to(i)));
  for (std::size_t i = 5; i < all.size(); i += 89) ASSERT_TRUE(index.remove(all[i].id));

  std::size_t missed = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool removed = i >= 5 && (i - 5) % 89 == 0;
    const bool moved = i % 97 == 0;
    if (removed) {
      for (const auto& hit : index.search(all[i].vector, 10)) EXPECT_NE(hit.id, all[i].id);
    } else if (moved) {
      EXPECT_EQ(nearest(index, moved_to(i)), all[i].id) << i;
    } else {
      missed += nearest(index, all[i].vector) != all[i].id;
    }
  }
  EXPECT_LE(missed, all.size() / 500);
}

// Points moved one after another into a region the build left empty: each move relinks the old neighbours of
// the point it moves, whose lists hold most links to the points moved there before it. Rebuilding those lists
// from the moving point's neighbourhood alone dropped such links, and here left one or two moved points that
// no search found at their own vectors, in every run.
TEST(EmbeddingIndexChanges, EveryPointMovedIntoAnEmptyRegionIsFoundAtItsNewVector) {
  const ClusteredPoints maker(32, 8);
  constexpr std::uint32_t kPoints = 8'000;
  constexpr std::uint32_t kEvery = 7;
  std::vector<EmbeddingIndex::Point> points;
  for (std::uint32_t i = 0; i < kPoints; ++i) points.push_back({fmt::format("p{}", i), maker.make(i)});
  auto built = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EmbeddingIndex& index = **built;
  for (std::uint32_t i = 0; i < kPoints; i += kEvery) {
    ASSERT_TRUE(index.upsert(fmt::format("p{}", i), far_side(maker, i)));
  }

  std::size_t missed = 0;
  for (std::uint32_t i = 0; i < kPoints; ++i) {
    if (i % kEvery == 0) {
      EXPECT_EQ(nearest(index, far_side(maker, i)), fmt::format("p{}", i)) << i;
    } else {
      missed += nearest(index, maker.make(i)) != fmt::format("p{}", i);
    }
  }
  EXPECT_LE(missed, kPoints / 500);
}

class EmbeddingCacheTest : public StoreTest {
 protected:
  // Stores an entry whose passage text embeds to `v`.
  void put_vector(const std::string& id, const std::string& intent, std::vector<float> v,
                  MemoryKind kind = MemoryKind::Conversation, std::uint64_t ms = 1000) {
    set_vector(intent + "  ", std::move(v));
    MemoryEntry e = entry(id, kind, ms);
    e.intent = intent;
    put(e);
  }

  Ids semantic(const std::vector<float>& query, std::size_t limit = 10) {
    set_vector("query", query);
    auto r = search_entries_semantic(*db, "query", limit, std::nullopt, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : Ids{};
  }

  std::shared_ptr<EmbeddingIndex> cached() { return *db->embedding_cache().slot.read(); }

  // The index the worker a search started has made ready.
  std::shared_ptr<EmbeddingIndex> ready() {
    EXPECT_TRUE(db->wait_embedding_index_ready(std::chrono::seconds(60)));
    return cached();
  }
};

TEST_F(EmbeddingCacheTest, StoresAndPrunesAfterABuildUpdateTheSameIndex) {
  put_vector("east", "east", at_angle(0), MemoryKind::TaskTrace, 1);
  put_vector("north", "north", at_angle(90), MemoryKind::TaskTrace, 2);
  EXPECT_EQ(cached(), nullptr);  // nothing builds it before a search
  EXPECT_EQ(semantic(at_angle(10)), (Ids{"east", "north"}));
  const auto built = ready();
  ASSERT_NE(built, nullptr);

  put_vector("west", "west", at_angle(180), MemoryKind::Conversation, 3);
  EXPECT_EQ(cached(), built);
  EXPECT_EQ(built->size(), 3u);
  EXPECT_EQ(semantic(at_angle(170), 1), Ids{"west"});

  // Stored again with another text, the entry's point moves.
  put_vector("east", "south", at_angle(270), MemoryKind::TaskTrace, 1);
  EXPECT_EQ(cached(), built);
  EXPECT_EQ(semantic(at_angle(265), 1), Ids{"east"});
  EXPECT_EQ(semantic(at_angle(5), 1), Ids{"north"});  // east's old place is empty now

  // Pruning (a cap of 2: the oldest unmarked task trace goes) takes the entry out of the index.
  auto pruned = prune_entries(*db, 2);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 1u);
  EXPECT_EQ(cached(), built);
  EXPECT_EQ(built->size(), 2u);
  for (const auto& hit : built->search(at_angle(270), 3)) EXPECT_NE(hit.id, "east");
}

TEST_F(EmbeddingCacheTest, AVectorTheIndexCannotTakeEmptiesItForTheNextSearch) {
  put_vector("flat", "flat", at_angle(0));
  EXPECT_EQ(semantic(at_angle(0)), Ids{"flat"});
  const auto first = ready();
  ASSERT_NE(first, nullptr);

  put_vector("deep", "deep", at_angle(0, 3));
  EXPECT_NE(cached(), first);  // emptied, and rebuilt by the worker
  // Before and after the rebuild, searches keep to the vectors of their own dimension.
  EXPECT_EQ(semantic(at_angle(0)), Ids{"flat"});
  EXPECT_EQ(semantic(at_angle(0, 3)), Ids{"deep"});
  const auto rebuilt = ready();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_NE(rebuilt, first);
  // The rebuild keeps the first stored dimension, as a build from the table always does.
  EXPECT_EQ(rebuilt->dimension(), 2u);
  EXPECT_EQ(semantic(at_angle(0)), Ids{"flat"});
}

// As the word index's: a semantic search's look at whether the vector index is ready never sleeps.
TEST_F(EmbeddingCacheTest, ALookAtWhetherTheIndexIsReadyNeverSleeps) {
  put_vector("east", "east", at_angle(0));
  for (const bool built : {false, true}) {
    SCOPED_TRACE(built ? "index ready" : "no index yet");
    if (built) {
      EXPECT_EQ(semantic(at_angle(10)), Ids{"east"});
      ASSERT_NE(ready(), nullptr);
    }
    EXPECT_EQ(fewest_sleeps([&] {
                for (int i = 0; i < 200; ++i) ASSERT_EQ(db->wait_embedding_index_ready(std::chrono::milliseconds(0)), built);
              }),
              0);
  }
  // Nor while a writer holds the index this moment (the worker installing its build, or a store bringing
  // it up to date, put off the processor on a busy machine): the look answers as the last one did.
  const long slept = sleeps_while_written(db->embedding_cache().slot, [&] {
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(db->wait_embedding_index_ready(std::chrono::milliseconds(0)));
  });
  EXPECT_EQ(slept, 0);
}

TEST_F(EmbeddingCacheTest, ConcurrentStoresLeaveEveryIdAtItsStoredVector) {
  constexpr int kIds = 6;
  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  // Every thread stores every id over and over, each with vectors of its own.
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      for (int i = 0; i < kIds; ++i) {
        set_vector(fmt::format("v{}-{}-{}  ", t, r, i), at_angle(t * 90 + r * 7 + i * 1.1, 3));
      }
    }
  }
  for (int i = 0; i < kIds; ++i) put_vector("id" + std::to_string(i), "seed" + std::to_string(i), at_angle(i, 3));
  EXPECT_FALSE(semantic(at_angle(0, 3)).empty());
  const auto built = ready();  // before the stores start
  ASSERT_NE(built, nullptr);

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kIds; ++i) {
          MemoryEntry e = entry("id" + std::to_string(i));
          e.intent = fmt::format("v{}-{}-{}", t, r, i);
          if (auto st = insert_entry(*db, e); !st) ADD_FAILURE() << st.error().to_string();
        }
      }
    });
  }
  std::thread reader([&] {
    for (int r = 0; r < kRounds * 2; ++r) {
      if (auto r = search_entries_semantic(*db, "query", 3, std::nullopt, true); !r) ADD_FAILURE() << r.error().to_string();
    }
  });
  for (auto& w : writers) w.join();
  reader.join();

  const auto index = cached();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->size(), static_cast<std::size_t>(kIds));
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto stmt = (*guard)->prepare("SELECT id, embedding FROM memory_embeddings");
  ASSERT_TRUE(stmt.has_value());
  int checked = 0;
  while (stmt->step().value_or(false)) {
    const std::string id = *stmt->text(0);
    const auto stored = decode_embedding(*stmt->blob(1));
    auto hits = index->search(stored, kIds);
    ASSERT_FALSE(hits.empty());
    // The id's point is exactly at its stored vector (another id may share the place, never replace it).
    const auto it = std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.id == id; });
    ASSERT_NE(it, hits.end()) << id;
    EXPECT_NEAR(it->distance_sq, 0.0f, 1e-6) << id;
    ++checked;
  }
  EXPECT_EQ(checked, kIds);
}

}  // namespace
}  // namespace velkor::store::testing
