#pragma once
// Squared Euclidean distance of two float vectors, the one measure every search of the stored embeddings
// uses (the graph in memory, the saved graph walked in its file, the scans of every vector), so that they
// all rank alike.

#include <cstddef>
#include <cstdint>

namespace velkor::store {

// The widest vector instructions this processor has (AVX-512, else AVX2 with FMA, else plain code), chosen
// once per process: on 384-dimension embeddings most of a graph build or walk is this sum.
float l2_squared(const float* a, const float* b, std::size_t dimension);

// The squared Euclidean distance of two vectors of byte codes (each component a step count from its
// dimension's lowest value, the steps alike in every dimension), in steps squared: exact, as an integer.
// A graph build compares these, a quarter of the floats' bytes, in place of the vectors themselves.
std::uint32_t l2_squared_codes(const std::uint8_t* a, const std::uint8_t* b, std::size_t dimension);

// The same over 4-bit codes, two to a byte (the low half of each byte one component, the high half the next):
// `bytes` bytes of each, half the byte codes' bytes, for a build's walk through a graph too large for the cache.
std::uint32_t l2_squared_nibbles(const std::uint8_t* a, const std::uint8_t* b, std::size_t bytes);

// The instruction set l2_squared uses here ("avx512", "avx2" or "plain"), for the bench's output.
const char* l2_squared_flavour();

}  // namespace velkor::store
