#pragma once
// Inputs of a few hundred kilobytes that a reader once unfolded into gigabytes, made by a few lines each: a
// PNG whose data inflates far past its pixels, a server list of aliases, a page of one unit repeated. The
// readers' tests refuse or bound them, the hostile bench measures them.

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace velkor::testing {

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A PNG chunk: its length, type, data and CRC.
inline std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  put_be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
  return out;
}

// A PNG of one grey pixel whose data inflates to `inflated` bytes of zeros (about a thousandth of it packed).
inline std::string inflating_png(std::size_t inflated) {
  const std::string zeros(inflated, '\0');
  uLongf packed_size = compressBound(static_cast<uLong>(zeros.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()),
                static_cast<uLong>(zeros.size()), 9) != Z_OK)
    return {};
  packed.resize(packed_size);
  std::string ihdr;
  put_be32(ihdr, 1), put_be32(ihdr, 1);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);
  return "\x89PNG\r\n\x1a\n" + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed) + png_chunk("IEND", "");
}

// An MCP server list of `servers` servers each naming one alias: of a list of `items` arguments, or (with
// `env`) of an environment of `items` keys.
inline std::string aliased_server_list(int servers, int items, bool env) {
  std::string out = env ? "shared: &env {" : "shared: &args [";
  for (int i = 0; i < items; ++i) out += env ? fmt::format("{}K{}: v", i ? ", " : "", i) : fmt::format("{}arg-{}", i ? "," : "", i);
  out += env ? "}\nservers:\n" : "]\nservers:\n";
  for (int i = 0; i < servers; ++i) {
    out += env ? fmt::format("  s{}: {{command: run, env: *env}}\n", i) : fmt::format("  s{}: {{command: run, args: *args}}\n", i);
  }
  return out;
}

// `unit` repeated to `bytes` bytes at most (NUL bytes when the unit is empty).
inline std::string repeated_page(std::string_view unit, std::size_t bytes) {
  if (unit.empty()) return std::string(bytes, '\0');
  std::string out;
  out.reserve(bytes);
  while (out.size() + unit.size() <= bytes) out += unit;
  return out;
}

}  // namespace velkor::testing
