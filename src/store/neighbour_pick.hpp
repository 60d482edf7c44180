#pragma once
// Which links a point of the vector graph keeps (embedding_index.cpp's build): the nearest candidates that no
// nearer kept one stands closer to than the point does (hnswlib's heuristic), and the same choice for a full
// list taking one more link, checking again only what changed since the list was last picked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::store::neighbour_pick {

struct Neighbour {
  float dist;  // to the point whose list this is
  std::uint32_t id;
  bool operator<(const Neighbour& o) const { return dist < o.dist || (dist == o.dist && id < o.id); }
};

// Picks, nearest first, up to `keep` of `candidates` (sorted) into `out`; distance(a, b) measures two
// candidates' ids. All of no more than `keep` candidates are taken unchecked. With `known`, a flag for each
// candidate: the flagged ones were picked together before (each passed every nearer flagged one), so a flagged
// candidate is checked only against the unflagged picks, and the picks are the same as without the flags.
// `fresh_picks` is the caller's buffer.
template <typename Distance>
void pick(const std::vector<Neighbour>& candidates, std::size_t keep, const Distance& distance,
          std::vector<Neighbour>& out, std::vector<Neighbour>& fresh_picks, const std::uint8_t* known = nullptr) {
  out.clear();
  if (candidates.size() <= keep) {
    out = candidates;
    return;
  }
  fresh_picks.clear();
  for (std::size_t i = 0; i < candidates.size() && out.size() < keep; ++i) {
    const Neighbour& c = candidates[i];
    const bool was_picked = known != nullptr && known[i] != 0;
    bool kept = true;
    for (const Neighbour& s : was_picked ? fresh_picks : out) {
      if (distance(s.id, c.id) < c.dist) {
        kept = false;
        break;
      }
    }
    if (!kept) continue;
    out.push_back(c);
    if (!was_picked) fresh_picks.push_back(c);
  }
}

// Buffers of repick(), kept between calls.
struct RepickBuffers {
  std::vector<Neighbour> added, around, fresh_picks;
  std::vector<std::uint8_t> known;
};

// A full list of `size` links (`ids`, and `dist` their distances to its point) whose first `picked` were picked
// together last time (nearest first), taking `extra` as well: the picks among them all into `out`, the same as
// pick() over all of them sorted; the whole of `out` is then one picking (its `picked` for the next time).
template <typename Distance>
void repick(const std::uint32_t* ids, const float* dist, std::size_t size, std::size_t picked, Neighbour extra,
            std::size_t keep, const Distance& distance, RepickBuffers& b, std::vector<Neighbour>& out) {
  picked = std::min(picked, size);
  b.added.clear();
  for (std::size_t j = picked; j < size; ++j) b.added.push_back({dist[j], ids[j]});
  b.added.push_back(extra);
  std::sort(b.added.begin(), b.added.end());
  b.around.clear();
  b.known.clear();
  for (std::size_t i = 0, j = 0; i < picked || j < b.added.size();) {
    const bool from_picked = j == b.added.size() || (i < picked && Neighbour{dist[i], ids[i]} < b.added[j]);
    b.around.push_back(from_picked ? Neighbour{dist[i], ids[i]} : b.added[j]);
    b.known.push_back(from_picked ? 1 : 0);
    from_picked ? ++i : ++j;
  }
  pick(b.around, keep, distance, out, b.fresh_picks, b.known.data());
}

}  // namespace velkor::store::neighbour_pick
