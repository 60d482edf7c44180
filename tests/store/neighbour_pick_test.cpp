#include "store/neighbour_pick.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using velkor::store::neighbour_pick::Neighbour;
using velkor::store::neighbour_pick::pick;
using velkor::store::neighbour_pick::repick;
using velkor::store::neighbour_pick::RepickBuffers;

// A list that takes link after link as the graph's build gives them: appended while there is room, re-picked
// by repick() once full, which must keep exactly what picking among all its links and the new one keeps. In
// few dimensions the heuristic drops most links (lists re-picked often, from short picked runs); in many it
// keeps most (long picked runs, few links added between two pickings).
TEST(NeighbourPick, AFullListRepicksAsPickingAllItsLinksAgain) {
  struct Case {
    std::size_t dim, cap;
  };
  const Case cases[] = {{2, 8}, {4, 16}, {16, 32}, {64, 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} dimensions, lists of {}", c.dim, c.cap));
    constexpr std::size_t kPoints = 1200;
    std::mt19937 rng(static_cast<unsigned>(c.dim * 131 + c.cap));
    std::normal_distribution<float> g(0, 1);
    // Point 0 owns the list; coordinates rounded to a grid, so that equal distances (ties) occur too.
    std::vector<std::vector<float>> points(kPoints, std::vector<float>(c.dim));
    for (auto& p : points) {
      for (auto& x : p) x = std::round(g(rng) * 4) / 4;
    }
    const auto distance = [&](std::uint32_t a, std::uint32_t b) {
      float sum = 0;
      for (std::size_t d = 0; d < c.dim; ++d) sum += (points[a][d] - points[b][d]) * (points[a][d] - points[b][d]);
      return sum;
    };

    std::vector<std::uint32_t> ids;
    std::vector<float> dist;
    std::size_t picked = 0;
    // The list starts as the picks among a pool larger than it, as a new point's own list does.
    std::vector<Neighbour> pool, out, expected, fresh;
    for (std::uint32_t id = 1; id <= 3 * c.cap; ++id) pool.push_back({distance(0, id), id});
    std::sort(pool.begin(), pool.end());
    pick(pool, c.cap, distance, out, fresh);
    for (const auto& n : out) {
      ids.push_back(n.id);
      dist.push_back(n.dist);
    }
    picked = out.size();

    RepickBuffers buffers;
    std::size_t repicks = 0, runs_checked = 0;
    for (std::uint32_t id = static_cast<std::uint32_t>(3 * c.cap + 1); id < kPoints; ++id) {
      const Neighbour extra{distance(0, id), id};
      if (ids.size() < c.cap) {
        ids.push_back(id);
        dist.push_back(extra.dist);
        continue;
      }
      std::vector<Neighbour> all{extra};
      for (std::size_t j = 0; j < ids.size(); ++j) all.push_back({dist[j], ids[j]});
      std::sort(all.begin(), all.end());
      pick(all, c.cap, distance, expected, fresh);

      repick(ids.data(), dist.data(), ids.size(), picked, extra, c.cap, distance, buffers, out);
      ++repicks;
      runs_checked += picked > 0;
      ASSERT_EQ(out.size(), expected.size()) << "repick " << repicks;
      for (std::size_t j = 0; j < out.size(); ++j) {
        ASSERT_EQ(out[j].id, expected[j].id) << "repick " << repicks << ", link " << j;
        ASSERT_EQ(out[j].dist, expected[j].dist);
      }
      ids.clear();
      dist.clear();
      for (const auto& n : out) {
        ids.push_back(n.id);
        dist.push_back(n.dist);
      }
      picked = out.size();
    }
    // The list was full and re-picked many times, most of them from a picked run.
    EXPECT_GE(repicks, 20u);
    EXPECT_GE(runs_checked * 2, repicks);
  }
}

}  // namespace
