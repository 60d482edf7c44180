#pragma once
// Stable, non-cryptographic hashes whose values are stored in files and tags, so they must never change
// between builds or platforms (std::hash gives no such promise).

#include <cstdint>
#include <string_view>

namespace velkor {

// SipHash-1-3 (one compression round, three finalisation rounds), 64-bit output.
std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// 64-bit FNV-1a with the standard offset basis and prime.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace velkor
