#pragma once
// Writing and reading the files saved beside their sources (the store's copies of its indexes, the knowledge
// base's word index): plain values in this machine's byte order and length-prefixed texts. The reader checks every length against what is left,
// so a damaged file fails to read instead of reading past its end.

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace velkor {

template <typename T>
  requires std::is_trivially_copyable_v<T>
void put_pod(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

template <typename T>
  requires std::is_trivially_copyable_v<T>
void put_array(std::string& out, const T* values, std::size_t n) {
  if (n > 0) out.append(reinterpret_cast<const char*>(values), n * sizeof(T));
}

// A 32-bit length, then the bytes.
inline void put_text(std::string& out, std::string_view text) {
  put_pod(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

class SavedReader {
 public:
  explicit SavedReader(std::string_view bytes) : rest_(bytes) {}

  template <typename T>
    requires std::is_trivially_copyable_v<T>
  [[nodiscard]] bool pod(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  // `n` values in a row, as put_array wrote them.
  template <typename T>
    requires std::is_trivially_copyable_v<T>
  [[nodiscard]] bool array(T* values, std::size_t n) {
    if (!room(n, sizeof(T))) return false;
    if (n == 0) return true;  // `values` may be null then
    std::memcpy(values, rest_.data(), n * sizeof(T));
    rest_.remove_prefix(n * sizeof(T));
    return true;
  }
  // A text written by put_text; the view points into the bytes given.
  [[nodiscard]] bool text(std::string_view& value) {
    std::uint32_t n = 0;
    if (!pod(n) || rest_.size() < n) return false;
    value = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  [[nodiscard]] bool text(std::string& value) {
    std::string_view view;
    if (!text(view)) return false;
    value.assign(view);
    return true;
  }
  // Whether `n` items of at least `size` bytes each can still follow.
  bool room(std::uint64_t n, std::size_t size) const { return n <= rest_.size() / size; }
  std::size_t left() const { return rest_.size(); }
  // Passes over `n` bytes that room() has vouched for.
  void skip(std::size_t n) { rest_.remove_prefix(std::min(n, rest_.size())); }
  [[nodiscard]] bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace velkor
