// The nearest-neighbour index saved beside the database: read back at start-up when current, brought up to
// date through the embedding log, rebuilt in the background when missing or stale, and never waited on.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <cstring>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "store/embedding_index.hpp"
#include "store/embedding_saved_form.hpp"
#include "store/embedding_sync.hpp"
#include "store/mapped_embedding_index.hpp"
#include "store/search_gate.hpp"
#include "store/memory.hpp"
#include "store/memory_search.hpp"
#include "utils/fs.hpp"
#include "store_fixture.hpp"
#include "map_advice.hpp"

namespace velkor::store::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::size_t kDim = 8;
constexpr int kPoints = 600;  // below the parallel-build threshold: a build from the same rows is the same graph

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  float norm = 0;
  for (auto& x : v) {
    x = d(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

class SavedIndexTest : public StoreTest {
 protected:
  // Stores vectors straight into the table (the triggers log them as any store does): vector_of(i), or
  // `vector(i)` when given.
  void store_vectors(int from, int to, const std::function<std::vector<float>(int)>& vector = {}) {
    auto guard = db->acquire_writer();
    ASSERT_TRUE(guard.has_value());
    auto tx = Transaction::begin(**guard);
    ASSERT_TRUE(tx.has_value());
    auto stmt = (*guard)->prepare("INSERT OR REPLACE INTO memory_embeddings(id, embedding) VALUES (?1, ?2)");
    ASSERT_TRUE(stmt.has_value());
    for (int i = from; i < to; ++i) {
      stmt->reset();
      ASSERT_TRUE(stmt->bind(1, fmt::format("{}{}", prefix, i)).has_value());
      ASSERT_TRUE(stmt->bind_blob(2, encode_embedding(vector ? vector(i) : vector_of(i))).has_value());
      ASSERT_TRUE(stmt->run().has_value());
    }
    ASSERT_TRUE(tx->commit().has_value());
  }
  std::vector<float> vector_of(int i) {
    std::mt19937 rng(static_cast<unsigned>(i) * 7919u + generation);
    return random_unit(rng);
  }

  std::shared_ptr<EmbeddingIndex> ready() {
    db->start_embedding_index();
    EXPECT_TRUE(db->wait_embedding_index_ready(std::chrono::seconds(60)));
    return *db->embedding_cache().slot.read();
  }

  // The graph files beside the database: a load keeps them, a build and its save replace them.
  std::set<std::string> graph_files() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(db_path().parent_path())) {
      const auto name = e.path().filename().string();
      if (name.starts_with("velkor.db.hnsw.graph-")) out.insert(name);
    }
    return out;
  }

  // What `index` answers for a fixed set of queries: ids and distances.
  std::vector<std::pair<std::string, float>> answers(const EmbeddingIndex& index, std::size_t k = 10) {
    std::mt19937 rng(4242);
    std::vector<std::pair<std::string, float>> out;
    for (int q = 0; q < 40; ++q) {
      for (const auto& h : index.search(random_unit(rng), k)) out.emplace_back(h.id, h.distance_sq);
    }
    return out;
  }
  std::vector<std::pair<std::string, float>> answers(const MappedEmbeddingIndex& index, std::size_t k = 10) {
    std::mt19937 rng(4242);
    std::vector<std::pair<std::string, float>> out;
    for (int q = 0; q < 40; ++q) {
      auto hits = index.search(random_unit(rng), k);
      EXPECT_TRUE(hits.has_value()) << hits.error().to_string();
      if (!hits) break;
      for (const auto& h : *hits) out.emplace_back(h.id, h.distance_sq);
    }
    return out;
  }

  // The saved index, as a new process finds it, searched in its file: the worker's copy is taken out of
  // the slot (no rebuild asked for) and the mapped file put where a search looks while the copy is read.
  std::shared_ptr<const MappedEmbeddingIndex> search_the_file_only() {
    EXPECT_NE(ready(), nullptr);
    db->stop_embedding_index();  // saves what the copy followed
    auto mapped = MappedEmbeddingIndex::open(db->embedding_index_file());
    EXPECT_TRUE(mapped.has_value()) << mapped.error().to_string();
    if (!mapped) return nullptr;
    std::shared_ptr<const MappedEmbeddingIndex> shared(std::move(*mapped));
    EmbeddingCache& cache = db->embedding_cache();
    cache.slot.lock()->reset();
    std::lock_guard lock(cache.mutex);
    cache.saved = shared;
    cache.worker = std::thread([] {});  // a worker that has done its reading: searches start none
    return shared;
  }

  // Entries p0, p1, ... whose texts embed as vector_of of their number.
  void put_entries(int n) {
    for (int i = 0; i < n; ++i) {
      MemoryEntry e = entry(fmt::format("p{}", i));
      e.intent = fmt::format("text {}", i);
      set_vector(e.intent + "  ", vector_of(i));
      put(e);
    }
  }
  // The id of the entry a semantic search finds nearest to vector_of(i).
  std::string nearest_entry(int i) {
    set_vector("query", vector_of(i));
    auto r = search_entries_semantic(*db, "query", 3, std::nullopt, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r && !r->empty() ? r->front().entry.id : std::string();
  }

  // The graph file beside the index file.
  fs::path graph_path() const { return db_path().parent_path() / *graph_files().begin(); }

  // Changes every stored vector's value: store_vectors then moves the points it writes.
  unsigned generation = 0;
  std::string prefix = "p";  // of the ids store_vectors writes
};

TEST_F(SavedIndexTest, AnIndexReadFromDiskAnswersAsTheOneSavedAndAsARebuild) {
  store_vectors(0, kPoints);
  const auto built = ready();
  ASSERT_NE(built, nullptr);
  ASSERT_TRUE(fs::exists(db->embedding_index_file()));  // saved after the build
  const auto saved_graph = graph_files();
  ASSERT_EQ(saved_graph.size(), 1u);
  const auto before = answers(*built);

  reopen();  // a new process on the same file
  const auto loaded = ready();
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(graph_files(), saved_graph);  // read back, not rebuilt
  EXPECT_EQ(loaded->size(), static_cast<std::size_t>(kPoints));
  EXPECT_EQ(answers(*loaded), before);

  // A build from the same rows answers the same.
  std::vector<EmbeddingIndex::Point> points;
  for (int i = 0; i < kPoints; ++i) points.push_back({fmt::format("p{}", i), vector_of(i)});
  auto rebuilt = EmbeddingIndex::build(std::move(points));
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(answers(**rebuilt), before);
}

TEST_F(SavedIndexTest, ChangesMadeAfterTheSaveAreFollowedThroughTheLog) {
  store_vectors(0, kPoints);
  ASSERT_NE(ready(), nullptr);
  // The file as it was after the build, as a crash would leave it once more changes were made.
  const fs::path keep = dir.path() / "kept";
  fs::create_directories(keep);
  const auto graph = *graph_files().begin();
  fs::copy_file(db->embedding_index_file(), keep / "velkor.db.hnsw");
  fs::copy_file(db_path().parent_path() / graph, keep / graph);

  generation = 1;  // stored again: moved points
  store_vectors(0, 20);
  store_vectors(kPoints, kPoints + 30);  // new points
  exec("DELETE FROM memory_embeddings WHERE id IN ('p100', 'p101')");
  db.reset();  // saves what it followed; put the old file back
  for (const auto& g : graph_files()) fs::remove(db_path().parent_path() / g);
  fs::copy_file(keep / "velkor.db.hnsw", db_path().parent_path() / "velkor.db.hnsw", fs::copy_options::overwrite_existing);
  fs::copy_file(keep / graph, db_path().parent_path() / graph);

  reopen();
  const auto index = ready();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(graph_files(), std::set<std::string>{graph});  // the old file, brought up to date
  EXPECT_EQ(index->size(), static_cast<std::size_t>(kPoints + 30 - 2));
  for (int i : {0, 7, 19, kPoints, kPoints + 29}) {
    auto hits = index->search(vector_of(i), 1);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].id, fmt::format("p{}", i));
    EXPECT_NEAR(hits[0].distance_sq, 0.0f, 1e-6);
  }
  generation = 0;
  for (int i : {100, 101}) {
    for (const auto& h : index->search(vector_of(i), 5)) EXPECT_NE(h.id, fmt::format("p{}", i));
  }
}

// The file searched where it lies answers as the index read into memory from it, removed points included,
// for every k it takes; a larger k is left to the index in memory.
TEST_F(SavedIndexTest, TheSavedFileSearchedInPlaceAnswersAsTheIndexReadFromIt) {
  store_vectors(0, kPoints);
  ASSERT_NE(ready(), nullptr);
  exec("DELETE FROM memory_embeddings WHERE id IN ('p3', 'p50', 'p51', 'p400')");
  refresh_embedding_index(*db);  // removed from the graph (marked), and saved so at the stop
  db->stop_embedding_index();
  auto mapped = MappedEmbeddingIndex::open(db->embedding_index_file());
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  auto loaded = EmbeddingIndex::load(db->embedding_index_file());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ((*mapped)->log_seq(), (*loaded)->log_seq());
  EXPECT_EQ((*mapped)->log_id(), (*loaded)->log_id());
  for (std::size_t k : {1u, 10u, 20u, 64u}) {
    SCOPED_TRACE(k);
    const auto in_memory = answers(**loaded, k);
    ASSERT_FALSE(in_memory.empty());
    EXPECT_EQ(answers(**mapped, k), in_memory);
    for (const auto& [id, d] : in_memory) EXPECT_TRUE(id != "p3" && id != "p50" && id != "p51" && id != "p400") << id;
  }
  EXPECT_FALSE((*mapped)->search(vector_of(1), MappedEmbeddingIndex::max_k() + 1).has_value());
  EXPECT_TRUE((*mapped)->search(std::vector<float>(kDim + 1, 0.5f), 5)->empty());  // another dimension
}

// On a cold disk a walk of the file asks for the records of the candidates ahead of the one at hand; it
// answers as the index in memory all the same. A graph of some megabytes, most of whose pages the opening
// of the file leaves unread, dropped from the page cache before each walk (where the system lets them go).
TEST(MappedEmbeddingIndexCold, AWalkOnAColdFileAnswersAsTheIndexInMemory) {
  const auto dir = temp_dir_on_disk();
  constexpr std::size_t kColdDim = 96;
  constexpr std::size_t kColdPoints = 6000;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> vectors(kColdPoints * kColdDim);
  for (auto& x : vectors) x = noise(rng);
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < kColdPoints; ++i) ids.push_back(fmt::format("c{}", i));
  auto built = EmbeddingIndex::build(ids, kColdDim, [&](std::size_t i) { return vectors.data() + i * kColdDim; });
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto file = dir->path() / "cold.hnsw";
  ASSERT_TRUE((*built)->save(file).has_value());
  auto mapped = MappedEmbeddingIndex::open(file);
  ASSERT_TRUE(mapped.has_value()) << mapped.error().to_string();
  // A walk reads scattered records: each missing page of the map alone, not the device's read-around.
  const auto flags = map_flags_of((*mapped)->graph_file());
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_TRUE(read_by_page(flags.front()));
  const auto drop = [&] {
    const int fd = ::open((*mapped)->graph_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  };
  for (int q = 0; q < 12; ++q) {
    std::vector<float> query(kColdDim);
    for (auto& x : query) x = noise(rng);
    drop();
    auto on_file = (*mapped)->search(query, 20);
    ASSERT_TRUE(on_file.has_value()) << on_file.error().to_string();
    const auto in_memory = (*built)->search(query, 20);
    ASSERT_EQ(on_file->size(), in_memory.size());
    for (std::size_t i = 0; i < in_memory.size(); ++i) {
      EXPECT_EQ((*on_file)[i].id, in_memory[i].id) << q << " " << i;
      EXPECT_EQ((*on_file)[i].distance_sq, in_memory[i].distance_sq) << q << " " << i;
    }
  }
}

// Right after a start, before the copy in memory is ready, a search answers from the file while the table
// is as saved, and from the table once it changed; a file whose links turn out to lead outside the graph
// is dropped and the search answers from the table.
TEST_F(SavedIndexTest, ASearchBeforeTheIndexIsReadAnswersFromTheFileOrTheTable) {
  put_entries(200);
  auto top = [&](int i) { return nearest_entry(i); };
  ASSERT_EQ(top(7), "p7");  // starts the worker
  auto mapped = search_the_file_only();
  ASSERT_NE(mapped, nullptr);
  for (int i = 0; i < 200; i += 13) EXPECT_EQ(top(i), fmt::format("p{}", i));
  EXPECT_EQ(db->embedding_cache().saved, mapped);

  // A new entry the file does not hold: the search sees the log moved past it and compares every vector.
  MemoryEntry fresh = entry("fresh");
  fresh.intent = "fresh text";
  set_vector(fresh.intent + "  ", vector_of(5000));
  put(fresh);
  EXPECT_EQ(top(5000), "fresh");
  reopen();

  // Every level-0 list's first link made to point past the graph: the walk meets one at once.
  mapped = search_the_file_only();
  ASSERT_NE(mapped, nullptr);
  const auto graph = graph_path();
  auto bytes = read_file_bytes(graph);
  ASSERT_TRUE(bytes.has_value());
  auto header = saved_embedding::read_graph_header(*bytes, bytes->size(), graph, kDim, 201);
  ASSERT_TRUE(header.has_value()) << header.error().to_string();
  db->embedding_cache().saved.reset();
  mapped.reset();
  for (std::size_t p = 0; p < header->count; ++p) {
    const std::uint32_t outside = 0xFFFFFF00u;
    std::memcpy(bytes->data() + saved_embedding::kGraphHeaderBytes + p * header->size_per_element + 4, &outside, 4);
  }
  ASSERT_TRUE(write_file_atomic(graph, *bytes).has_value());
  auto damaged = MappedEmbeddingIndex::open(db->embedding_index_file());
  ASSERT_TRUE(damaged.has_value()) << damaged.error().to_string();  // links are checked as they are walked
  EXPECT_FALSE((*damaged)->search(vector_of(1), 3).has_value());
  db->embedding_cache().saved = std::move(*damaged);
  EXPECT_EQ(top(11), "p11");
  EXPECT_EQ(db->embedding_cache().saved, nullptr);  // not asked again
}

// The graph cut short by another process while it is mapped (reads of its lost pages would raise SIGBUS):
// the search that finds pages gone fails instead of ending the process, the file is not asked again, and
// the table answers.
TEST_F(SavedIndexTest, AGraphCutShortWhileMappedIsNotSearched) {
  put_entries(200);
  ASSERT_EQ(nearest_entry(7), "p7");  // starts the worker
  const auto mapped = search_the_file_only();
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(nearest_entry(9), "p9");
  EXPECT_EQ(db->embedding_cache().saved, mapped);  // the file answered
  fs::resize_file(graph_path(), 0);  // in place: the mapping's own file loses its pages
  EXPECT_FALSE(mapped->search(vector_of(1), 3).has_value());
  EXPECT_EQ(nearest_entry(11), "p11");
  EXPECT_EQ(db->embedding_cache().saved, nullptr);
}

// The mapped reader refuses a file it cannot walk safely before any search starts.
TEST_F(SavedIndexTest, TheMappedReaderRefusesADamagedFile) {
  store_vectors(0, kPoints);
  ASSERT_NE(ready(), nullptr);
  db->stop_embedding_index();
  const fs::path index_file = db->embedding_index_file();
  const fs::path graph = graph_path();
  const auto index_bytes = *read_file_bytes(index_file);
  const auto graph_bytes = *read_file_bytes(graph);
  const auto header = *saved_embedding::read_graph_header(graph_bytes, graph_bytes.size(), graph, kDim, kPoints);
  const std::size_t upper_at = saved_embedding::kGraphHeaderBytes + kPoints * header.size_per_element;
  struct Case {
    const char* name;
    std::function<void(std::string& index, std::string& graph)> spoil;
  };
  const std::vector<Case> cases = {
      {"the graph cut short", [](std::string&, std::string& g) { g.resize(g.size() - 5); }},
      {"trailing bytes", [](std::string&, std::string& g) { g += "xyz"; }},
      {"an upper level's size that is no whole number of lists",
       [&](std::string&, std::string& g) {
         const std::uint32_t size = 7;
         std::memcpy(g.data() + upper_at, &size, 4);
       }},
      {"more upper levels than the top level",
       [&](std::string&, std::string& g) {
         const std::uint32_t size = static_cast<std::uint32_t>((header.max_m * 4 + 4) * (header.max_level + 1));
         std::memcpy(g.data() + upper_at, &size, 4);
       }},
      {"a vector offset that does not fit the dimension", [](std::string&, std::string& g) { g[5 * 8] ^= 0x10; }},
      {"an entry point outside the graph",
       [](std::string&, std::string& g) {
         const unsigned outside = kPoints + 3;
         std::memcpy(g.data() + 6 * 8 + 4, &outside, 4);
       }},
      {"the id list cut short", [](std::string& i, std::string&) { i.resize(i.size() - 2); }},
      {"another magic text", [](std::string& i, std::string&) { i[0] = 'x'; }},
      {"a graph name that leaves the folder",
       [](std::string& i, std::string&) {
         const auto at = i.find("velkor.db.hnsw.graph-");
         i.replace(at, 3, "../");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string index = index_bytes, g = graph_bytes;
    c.spoil(index, g);
    ASSERT_TRUE(write_file_atomic(index_file, index).has_value());
    ASSERT_TRUE(write_file_atomic(graph, g).has_value());
    EXPECT_FALSE(MappedEmbeddingIndex::open(index_file).has_value());
    EXPECT_FALSE(EmbeddingIndex::load(index_file).has_value());
  }
}

// A saved file that cannot be trusted is not used: the worker rebuilds from the table and saves anew.
TEST_F(SavedIndexTest, AStaleOrDamagedFileIsNotUsed) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"the log no longer reaches back to the file",
       [this] {
         generation = 1;
         store_vectors(0, 10);
         exec("DELETE FROM memory_embedding_log");  // as after more changes than the log keeps
       }},
      {"the file belongs to another database",
       [this] {
         // Another database with as many changes (so at the same log position) gets this one's file.
         const fs::path data = db_path().parent_path();
         const fs::path keep = dir.path() / "kept";
         fs::remove_all(keep);
         fs::create_directories(keep);
         for (const auto& e : fs::directory_iterator(data)) {
           if (e.path().filename().string().starts_with("velkor.db.hnsw")) fs::copy_file(e.path(), keep / e.path().filename());
         }
         db.reset();
         fs::remove_all(data);
         reopen();
         prefix = "q";
         store_vectors(0, kPoints);
         for (const auto& e : fs::directory_iterator(keep)) fs::copy_file(e.path(), data / e.path().filename());
       }},
      {"the graph file is cut short",
       [this] {
         const auto graph = db_path().parent_path() / *graph_files().begin();
         fs::resize_file(graph, fs::file_size(graph) / 2);
       }},
      {"the id list is damaged",
       [this] {
         const auto file = db_path().parent_path() / "velkor.db.hnsw";
         fs::resize_file(file, fs::file_size(file) - 3);
       }},
  };
  // Each case spoils the same store with its index saved: built once, copied for each.
  const fs::path data = db_path().parent_path();
  const fs::path pristine = dir.path() / "pristine";
  store_vectors(0, kPoints);
  ASSERT_NE(ready(), nullptr);
  db.reset();  // stops the worker, which saves, and closes the file
  fs::copy(data, pristine, fs::copy_options::recursive);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    generation = 0;
    prefix = "p";
    db.reset();
    fs::remove_all(data);
    fs::copy(pristine, data, fs::copy_options::recursive);
    reopen();
    const auto saved_graph = graph_files();
    ASSERT_EQ(saved_graph.size(), 1u);
    c.spoil();
    // The spoiling happened with the worker stopped; a new process meets it.
    db.reset();
    EXPECT_EQ(graph_files(), saved_graph);  // nothing saved since: the worker was stopped before the spoiling
    reopen();
    const auto index = ready();
    ASSERT_NE(index, nullptr);
    EXPECT_NE(graph_files(), saved_graph);  // rebuilt, and saved again
    EXPECT_EQ(graph_files().size(), 1u);    // the old graph file is gone
    const auto rows = static_cast<std::size_t>(count("SELECT count(*) FROM memory_embeddings"));
    EXPECT_EQ(index->size(), rows);
    generation = 0;  // points the spoiling left alone
    for (int i : {10, 300, kPoints - 1}) {
      auto hits = index->search(vector_of(i), 1);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].id, fmt::format("{}{}", prefix, i));
    }
  }
}

// A worker that started on a table without vectors builds the index once a later search finds vectors.
TEST_F(SavedIndexTest, AnIndexIsBuiltOnceVectorsArriveAfterAStartWithNone) {
  set_vector("query", vector_of(2));
  auto none = search_entries_semantic(*db, "query", 1, std::nullopt, true);  // starts the worker: nothing to build
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "Store error: Embedding 索引为空");
  for (int i = 0; i < 3; ++i) {
    MemoryEntry e = entry(fmt::format("p{}", i));
    e.intent = fmt::format("text {}", i);
    set_vector(e.intent + "  ", vector_of(i));
    put(e);
  }
  auto found = search_entries_semantic(*db, "query", 1, std::nullopt, true);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_EQ(ids_of(*found), std::vector<std::string>{"p2"});
  ASSERT_TRUE(db->wait_embedding_index_ready(std::chrono::seconds(60)));
  // The first stored vector asked for the build, which may have read the table before the others were
  // stored: those reach the index through the log at the next search.
  auto again = search_entries_semantic(*db, "query", 1, std::nullopt, true);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(ids_of(*again), std::vector<std::string>{"p2"});
  EXPECT_EQ((*db->embedding_cache().slot.read())->size(), 3u);
}

// Vectors another process writes reach the index through the log at the next search, with no rebuild.
TEST_F(SavedIndexTest, ASearchFollowsChangesOtherConnectionsMade) {
  for (int i = 0; i < 3; ++i) {
    MemoryEntry e = entry(fmt::format("p{}", i));
    e.intent = fmt::format("text {}", i);
    set_vector(e.intent + "  ", vector_of(i));
    put(e);
  }
  set_vector("query", vector_of(50));
  ASSERT_TRUE(search_entries_semantic(*db, "query", 1, std::nullopt, true).has_value());
  const auto index = ready();
  ASSERT_NE(index, nullptr);

  // Straight into the tables, as another process's store would: an entry and its vector, and a vector gone.
  MemoryEntry other = entry("p50");
  put(other);  // no vector for its text: the row alone
  store_vectors(50, 51);
  exec("DELETE FROM memory_embeddings WHERE id = 'p1'");
  auto found = search_entries_semantic(*db, "query", 3, std::nullopt, true);
  ASSERT_TRUE(found.has_value()) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ(found->front().entry.id, "p50");
  for (const auto& s : *found) EXPECT_NE(s.entry.id, "p1");
  EXPECT_EQ(*db->embedding_cache().slot.read(), index);  // followed, not rebuilt
  EXPECT_EQ(index->size(), 3u);
}

// The vectors a build read answer as the table does, to the bit of the distances, whatever was stored,
// stored again, removed or stored with another dimension since they were read; once the log no longer
// reaches back to them, or for a query of another dimension, they do not answer.
TEST_F(SavedIndexTest, TheVectorsReadForABuildAnswerAsTheTableAfterLaterChanges) {
  store_vectors(0, kPoints);
  auto read = [&] {
    auto guard = db->acquire();
    EXPECT_TRUE(guard.has_value());
    return guard ? read_embedding_snapshot(**guard) : Result<EmbeddingSnapshot>(fail(guard.error()));
  }();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const EmbeddingSnapshot snapshot = std::move(*read);
  ASSERT_EQ(snapshot.size(), static_cast<std::size_t>(kPoints));

  // Random queries, and queries at the points the changes touch (before and after them).
  std::vector<std::vector<float>> queries;
  std::mt19937 rng(99);
  for (int q = 0; q < 12; ++q) queries.push_back(random_unit(rng));
  for (unsigned g : {0u, 1u}) {
    generation = g;
    for (int i : {0, 7, 19, 100, 101, 200, kPoints + 3, kPoints + 29}) queries.push_back(vector_of(i));
  }
  generation = 0;
  auto snapshot_answers = [&](std::span<const float> query, std::size_t k) {
    auto guard = db->acquire();
    EXPECT_TRUE(guard.has_value());
    return guard ? snapshot_nearest(**guard, snapshot, query, k)
                 : Result<std::optional<std::vector<ExactHit>>>(fail(guard.error()));
  };
  auto same_as_table = [&] {
    for (std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{kPoints + 50}}) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        SCOPED_TRACE(fmt::format("k {}, query {}", k, q));
        auto table = [&] {
          auto guard = db->acquire();
          EXPECT_TRUE(guard.has_value());
          return guard ? exact_nearest(**guard, queries[q], k) : Result<std::vector<ExactHit>>(fail(guard.error()));
        }();
        ASSERT_TRUE(table.has_value()) << table.error().to_string();
        auto found = snapshot_answers(queries[q], k);
        ASSERT_TRUE(found.has_value()) << found.error().to_string();
        ASSERT_TRUE(found->has_value());
        ASSERT_EQ((*found)->size(), table->size());
        for (std::size_t i = 0; i < table->size(); ++i) {
          EXPECT_EQ((**found)[i].id, (*table)[i].id) << i;
          EXPECT_EQ((**found)[i].distance_sq, (*table)[i].distance_sq) << i;
        }
      }
    }
  };
  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {  // each on top of those before
      {"nothing changed", [] {}},
      {"points stored again elsewhere",
       [&] {
         generation = 1;
         store_vectors(0, 20);
         generation = 0;
       }},
      {"points added", [&] { store_vectors(kPoints, kPoints + 30); }},
      {"points removed, one of them moved before", [&] { exec("DELETE FROM memory_embeddings WHERE id IN ('p7', 'p100', 'p101')"); }},
      {"a point stored with another dimension",
       [&] {
         exec("INSERT OR REPLACE INTO memory_embeddings(id, embedding) VALUES ('p200', zeroblob(12))");
       }},
      {"a removed point stored again", [&] { store_vectors(100, 101); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    change.make();
    same_as_table();
  }
  // The table's nearest to a point added since, to one moved since, and never one removed.
  for (auto [query, gen] : {std::pair{kPoints + 3, 0u}, std::pair{19, 1u}}) {
    generation = gen;
    auto found = snapshot_answers(vector_of(query), 1);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((**found)[0].id, fmt::format("p{}", query));
  }
  generation = 0;
  auto near_removed = snapshot_answers(vector_of(101), 3);
  ASSERT_TRUE(near_removed.has_value() && near_removed->has_value());
  for (const auto& h : **near_removed) EXPECT_NE(h.id, "p101");

  auto cannot_tell = [&](std::span<const float> query) {
    auto found = snapshot_answers(query, 5);
    ASSERT_TRUE(found.has_value()) << found.error().to_string();
    EXPECT_FALSE(found->has_value());
  };
  cannot_tell(std::vector<float>(kDim + 1, 0.5f));
  exec(fmt::format("DELETE FROM memory_embedding_log WHERE seq <= {}", snapshot.log_seq + 1));
  cannot_tell(vector_of(3));  // a change after the snapshot was read is no longer logged
  exec("DELETE FROM memory_embedding_log");
  cannot_tell(vector_of(3));  // the log is behind the snapshot
}

// Long vectors fill several blocks of the vectors read: every one of them is found, up to the last one.
TEST_F(SavedIndexTest, TheVectorsReadForABuildAnswerAcrossTheirBlocks) {
  constexpr std::size_t kLong = 4096;
  constexpr int kRows = 1100;
  std::mt19937 rng(5);
  std::normal_distribution<float> d;
  std::vector<std::vector<float>> stored;
  for (int i = 0; i < kRows; ++i) {
    stored.emplace_back(kLong);
    for (auto& x : stored.back()) x = d(rng);
  }
  prefix = "long";
  store_vectors(0, kRows, [&](int i) { return stored[static_cast<std::size_t>(i)]; });
  auto guard = db->acquire();
  ASSERT_TRUE(guard.has_value());
  auto snapshot = read_embedding_snapshot(**guard);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().to_string();
  ASSERT_EQ(snapshot->size(), static_cast<std::size_t>(kRows));
  ASSERT_GT(snapshot->blocks.size(), 1u);
  for (int i : {0, 1, kRows / 2, kRows - 2, kRows - 1}) {
    SCOPED_TRACE(i);
    auto found = snapshot_nearest(**guard, *snapshot, stored[static_cast<std::size_t>(i)], 2);
    ASSERT_TRUE(found.has_value() && found->has_value());
    auto table = exact_nearest(**guard, stored[static_cast<std::size_t>(i)], 2);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ((*found)->size(), 2u);
    EXPECT_EQ((**found)[0].id, fmt::format("long{}", i));
    EXPECT_EQ((**found)[0].distance_sq, 0.0f);
    EXPECT_EQ(ids_of(**found), ids_of(*table));
  }
}

// While the graph is built, searches scan the vectors the build read: they see what was stored, stored again
// and removed since, keep to their own dimension, and once the graph is ready it answers the same.
TEST_F(SavedIndexTest, SearchesWhileTheGraphIsBuiltAnswerFromTheVectorsItReadAsFromTheTable) {
  put_entries(200);
  ASSERT_EQ(nearest_entry(7), "p7");  // starts the worker
  ASSERT_NE(ready(), nullptr);
  db->stop_embedding_index();
  // As in the middle of a build: no index, the vectors read for it in the cache.
  EmbeddingCache& cache = db->embedding_cache();
  {
    auto guard = db->acquire();
    ASSERT_TRUE(guard.has_value());
    auto read = read_embedding_snapshot(**guard);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    cache.slot.lock()->reset();
    std::lock_guard lock(cache.mutex);
    cache.snapshot = std::make_shared<const EmbeddingSnapshot>(std::move(*read));
    cache.worker = std::thread([] {});  // a worker that reads nothing more: searches start none
  }
  for (int i = 0; i < 200; i += 13) EXPECT_EQ(nearest_entry(i), fmt::format("p{}", i));

  MemoryEntry fresh = entry("fresh");
  fresh.intent = "fresh text";
  set_vector(fresh.intent + "  ", vector_of(5000));
  put(fresh);
  MemoryEntry moved = entry("p5");
  moved.intent = "moved text";
  set_vector(moved.intent + "  ", vector_of(6000));
  put(moved);
  exec("DELETE FROM memory_embeddings WHERE id = 'p9'");
  EXPECT_EQ(nearest_entry(5000), "fresh");
  EXPECT_EQ(nearest_entry(6000), "p5");
  EXPECT_NE(nearest_entry(9), "p9");
  set_vector("query", std::vector<float>(kDim + 1, 0.5f));  // no stored vector of that dimension
  auto other = search_entries_semantic(*db, "query", 3, std::nullopt, true);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();
  EXPECT_TRUE(other->empty());
  std::vector<std::string> during;
  for (int i = 0; i < 200; i += 7) during.push_back(nearest_entry(i));
  {
    std::lock_guard lock(cache.mutex);
    EXPECT_NE(cache.snapshot, nullptr);  // nothing took it away meanwhile
  }

  db.reset();
  fs::remove(db_path().parent_path() / "velkor.db.hnsw");
  reopen();  // a new start without the saved index builds it
  ASSERT_NE(ready(), nullptr);
  {
    std::lock_guard lock(db->embedding_cache().mutex);
    EXPECT_EQ(db->embedding_cache().snapshot, nullptr);  // freed once the graph answers
  }
  std::vector<std::string> after;
  for (int i = 0; i < 200; i += 7) after.push_back(nearest_entry(i));
  EXPECT_EQ(after, during);
}

// While the index is missing (rebuilding), a search compares the query with every stored vector: the answers
// are those of the table, whether the rebuild is done or not.
TEST_F(SavedIndexTest, SearchesDuringARebuildAnswerFromTheTable) {
  for (int i = 0; i < 40; ++i) {
    MemoryEntry e = entry(fmt::format("p{}", i));
    e.intent = fmt::format("text {}", i);
    set_vector(e.intent + "  ", vector_of(i));
    put(e);
  }
  auto top = [&](int i) {
    set_vector("query", vector_of(i));
    auto r = search_entries_semantic(*db, "query", 1, std::nullopt, true);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r && !r->empty() ? r->front().entry.id : std::string();
  };
  // The first search starts the worker and does not wait for its build.
  EXPECT_EQ(top(3), "p3");
  ASSERT_NE(ready(), nullptr);

  invalidate_embedding_cache(*db);  // the index is dropped and the worker rebuilds it
  for (int i = 0; i < 40; ++i) EXPECT_EQ(top(i), fmt::format("p{}", i));
  EXPECT_NE(ready(), nullptr);
  for (int i = 0; i < 40; i += 7) EXPECT_EQ(top(i), fmt::format("p{}", i));
}

// The worker opens the saved file once the full-text searches under way at the start end; a semantic search
// right after the start, while one is under way (a pass held through it), does not wait for it and answers
// as the index does, and so do those after it, once the index is read.
TEST_F(SavedIndexTest, ASemanticSearchRightAfterAStartAnswersWhileAFullTextSearchIsUnderWay) {
  put_entries(200);
  ASSERT_EQ(nearest_entry(7), "p7");  // starts the worker, which builds and saves the index
  ASSERT_TRUE(db->wait_embedding_index_ready(std::chrono::seconds(60)));
  for (const bool search_at_once : {true, false}) {
    SCOPED_TRACE(search_at_once);
    reopen();
    std::optional<SearchGate::Pass> full_text(db->search_gate());
    db->start_embedding_index();
    if (search_at_once) {
      for (int i = 0; i < 200; i += 29) EXPECT_EQ(nearest_entry(i), fmt::format("p{}", i));
      std::lock_guard lock(db->embedding_cache().mutex);
      EXPECT_FALSE(db->embedding_cache().opening);  // opened for the search, the pass still held
    } else {
      full_text.reset();  // the full-text search ends: the worker opens the file and reads it
    }
    ASSERT_TRUE(db->wait_embedding_index_ready(std::chrono::seconds(60)));
    for (int i = 3; i < 200; i += 31) EXPECT_EQ(nearest_entry(i), fmt::format("p{}", i));
  }
}

}  // namespace
}  // namespace velkor::store::testing
