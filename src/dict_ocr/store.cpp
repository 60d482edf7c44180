/*
 * Keeps a dictionary of glyph templates in memory and moves it to and from a binary file.
 * encode_dict and decode_dict mirror each other field by field, so a change to one needs the same
 * change in the other. DictStore wraps the map with a name and a path: load decodes a file into
 * it, add and remove touch memory only, and save writes the whole map back. lock_dict hands out
 * one mutex per file within this process, which save takes itself. The listing functions find
 * dictionaries by their file extension.
 */
#include "dict_ocr/store.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "utils/fs.hpp"
#include "utils/utf8.hpp"

namespace velkor::dict_ocr {

namespace fs = std::filesystem;

namespace {

// A declared count reserves at most this much ahead: a short file claiming billions of entries fails on
// its missing bytes instead of exhausting memory first.
constexpr std::size_t kMaxReserveBytes = 1 << 20;

// Lowest byte first whatever the machine's own order, so 258 is written as 2, 1 and six zeros.
// Reader::u64 reads it back the same way.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out.append(bytes);
}
std::string_view as_view(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// Cursor over the encoded bytes. pos_ never passes the end, so the size minus pos_ cannot wrap;
// comparing a length with what is left, rather than adding it to pos_, also holds for lengths near
// the 64-bit limit. The views it returns point into the source, which must outlive them, while
// text returns a copy.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::expected<std::uint64_t, std::string> u64(std::string_view what) {
    if (bytes_.size() - pos_ < 8) return fail(what, 8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return v;
  }
  std::expected<std::uint8_t, std::string> u8(std::string_view what) {
    if (bytes_.size() - pos_ < 1) return fail(what, 1);
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::expected<std::string_view, std::string> bytes(std::string_view what) {
    auto n = u64(what);
    if (!n) return std::unexpected(n.error());
    if (bytes_.size() - pos_ < *n) return fail(what, *n);
    auto out = bytes_.substr(pos_, *n);
    pos_ += *n;
    return out;
  }
  std::expected<std::string, std::string> text(std::string_view what) {
    auto b = bytes(what);
    if (!b) return std::unexpected(b.error());
    // pos_ has already moved past the text, so its size is taken off to report where it starts.
    if (!is_valid_utf8(*b)) return std::unexpected(fmt::format("{} at byte {} is not valid UTF-8", what, pos_ - b->size()));
    return std::string(*b);
  }

 private:
  std::unexpected<std::string> fail(std::string_view what, std::uint64_t need) const {
    return std::unexpected(fmt::format("unexpected end of data reading {} at byte {} ({} bytes needed, {} left)", what,
                                       pos_, need, bytes_.size() - pos_));
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// For 64-byte elements the cap is 16384, however large the declared count. It limits only the
// reservation; the container still grows as entries really arrive.
std::size_t reserve_for(std::uint64_t count, std::size_t element) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, kMaxReserveBytes / element));
}

}  // namespace

// The map's iteration order is unspecified, so equal dictionaries may encode to different bytes.
std::string encode_dict(const std::unordered_map<std::string, std::vector<CharTemplate>>& templates) {
  std::size_t size = 8;
  for (const auto& [text, list] : templates) {
    // 16 is the text's length plus the template count. The 26 per template is three 8-byte lengths
    // plus one byte each for width and height.
    size += 16 + text.size();
    for (const auto& t : list) size += 26 + t.character.size() + t.data.size() + t.grayscale.size();
  }
  std::string out;
  out.reserve(size);
  put_u64(out, templates.size());
  for (const auto& [text, list] : templates) {
    put_bytes(out, text);
    put_u64(out, list.size());
    for (const auto& t : list) {
      put_bytes(out, t.character);
      out += static_cast<char>(t.width);
      out += static_cast<char>(t.height);
      put_bytes(out, as_view(t.data));
      put_bytes(out, as_view(t.grayscale));
    }
  }
  return out;
}

// Reads strictly in the order encode_dict writes. The first failure discards what was decoded so
// far, so a caller gets the whole dictionary or an error. Bytes after the last entry are not
// looked at.
std::expected<std::unordered_map<std::string, std::vector<CharTemplate>>, std::string> decode_dict(
    std::string_view bytes) {
  Reader r(bytes);
  std::unordered_map<std::string, std::vector<CharTemplate>> out;
  auto entries = r.u64("the entry count");
  if (!entries) return std::unexpected(entries.error());
  out.reserve(reserve_for(*entries, 64));
  for (std::uint64_t e = 0; e < *entries; ++e) {
    auto text = r.text("an entry's text");
    if (!text) return std::unexpected(text.error());
    auto count = r.u64("a template count");
    if (!count) return std::unexpected(count.error());
    std::vector<CharTemplate> list;
    list.reserve(reserve_for(*count, sizeof(CharTemplate)));
    for (std::uint64_t k = 0; k < *count; ++k) {
      CharTemplate t;
      auto ch = r.text("a template's text");
      if (!ch) return std::unexpected(ch.error());
      t.character = std::move(*ch);
      auto w = r.u8("a template's width");
      if (!w) return std::unexpected(w.error());
      auto h = r.u8("a template's height");
      if (!h) return std::unexpected(h.error());
      t.width = *w;
      t.height = *h;
      auto data = r.bytes("a template's bitmap");
      if (!data) return std::unexpected(data.error());
      t.data.assign(data->begin(), data->end());
      auto gray = r.bytes("a template's grayscale data");
      if (!gray) return std::unexpected(gray.error());
      t.grayscale.assign(gray->begin(), gray->end());
      list.push_back(std::move(t));
    }
    // If a text occurs twice, the later list replaces the earlier one.
    out.insert_or_assign(std::move(*text), std::move(list));
  }
  return out;
}

DictStore::DictStore(std::string name, const fs::path& dir) : name_(std::move(name)) {
  path_ = dir / (name_ + ".dict");
}

// Takes no lock itself. A caller that loads, changes and saves must hold lock_dict over all three
// steps, or a save by another thread in between is overwritten.
Result<DictStore> DictStore::load(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto map = decode_dict(*bytes);
  if (!map) return std::unexpected(VelkorError::io("invalid data: " + map.error()));
  DictStore store;
  const std::string stem = path.stem().string();
  // The fallback affects only the name; path_ keeps the real file, so save still writes back to
  // where the data came from.
  store.name_ = stem.empty() || !is_valid_utf8(stem) ? std::string("unknown") : stem;
  store.path_ = path;
  store.templates_ = std::move(*map);
  return store;
}

// The lock is held until the function returns, covering directory creation, encoding and writing.
Status DictStore::save() const {
  const auto lock = lock_dict(path_);
  if (path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(VelkorError::io(fmt::format("{}: {}", path_.parent_path().string(), ec.message())));
  }
  return write_file_atomic(path_, encode_dict(templates_));
}

void DictStore::add(const std::string& text, std::vector<CharTemplate> templates) {
  templates_.insert_or_assign(text, std::move(templates));
}

void DictStore::remove(const std::string& text) { templates_.erase(text); }

// Copies the lists one after another in the map's unspecified order. A scan that stops early, as
// match_template does, can therefore depend on that order.
std::vector<CharTemplate> DictStore::all_templates() const {
  std::vector<CharTemplate> out;
  for (const auto& [text, list] : templates_) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// The mutex is recursive so that a thread already holding the lock can call save, which locks
// again. It orders threads of this process only.
std::unique_lock<std::recursive_mutex> lock_dict(const fs::path& path) {
  static std::mutex table_mutex;
  // Never shrinks: one small mutex per dictionary file the process has changed.
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  std::error_code ec;
  // Resolves links and dot segments so that different spellings of one path share a mutex, and
  // works for a file that does not exist yet.
  fs::path key = fs::weakly_canonical(path, ec);
  if (ec) key = fs::absolute(path, ec).lexically_normal();
  std::recursive_mutex* m = nullptr;
  {
    // Guards the lookup only and is released before the wait on the file's own mutex, so a thread
    // waiting for one dictionary does not hold up the others. The pointer stays valid because
    // entries are never erased.
    std::lock_guard guard(table_mutex);
    auto& slot = table[key.string()];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    m = slot.get();
  }
  return std::unique_lock<std::recursive_mutex>(*m);
}

namespace {

// Calls keep for each entry ending in exactly .dict whose stem is valid UTF-8; others are passed
// over silently. Failing to open the directory is an error in both modes. strict matters only for
// a failure midway: it either becomes an error or ends the walk with what was seen.
template <typename Keep>
std::expected<void, std::error_code> walk_dicts(const fs::path& dir, bool strict, Keep keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      if (strict) return std::unexpected(ec);
      break;
    }
    const fs::path& p = it->path();
    if (p.extension().string() != ".dict") continue;
    const std::string stem = p.stem().string();
    if (!is_valid_utf8(stem)) continue;
    keep(stem, p);
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends through its own
  // condition and the error is picked up here.
  if (ec && strict) return std::unexpected(ec);
  return {};
}

}  // namespace

// A directory that does not exist gives an empty list, not an error; one that exists but cannot be
// read through is an error. Names come in directory order, unsorted.
Result<std::vector<std::string>> list_dicts(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec || !fs::exists(dir, ec)) return std::vector<std::string>{};
  std::vector<std::string> names;
  auto walked = walk_dicts(dir, true, [&](const std::string& stem, const fs::path&) { names.push_back(stem); });
  if (!walked) return std::unexpected(VelkorError::io(fmt::format("{}: {}", dir.string(), walked.error().message())));
  return names;
}

// Drops the walk's error, so an unreadable directory simply gives an empty or shorter list.
std::vector<std::pair<std::string, fs::path>> list_all_dicts(const fs::path& dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  (void)walk_dicts(dir, false, [&](const std::string& stem, const fs::path& p) { out.emplace_back(stem, p); });
  return out;
}

}  // namespace velkor::dict_ocr
