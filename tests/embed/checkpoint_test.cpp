/*
 * Checks the torch checkpoint reader at two levels. The first tests hand it pickle streams put
 * together byte by byte, with storages served from a map, so that one number or opcode can be bent
 * at a time; the later ones hand it whole archives, as bytes or as a file. Besides shapes and
 * values they look at the text of each expected refusal where the reason matters, and at in_file,
 * which tells a tensor left in the mapped file from one that was converted.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <map>

#include "embed/checkpoint.hpp"
#include "support/temp_env.hpp"

namespace velkor::embed {
namespace {

// Serves storages by key from memory. A read returns a copy and leaves the entries alone, so one
// instance lasts through a whole table of cases; an absent key is an error, not an empty storage.
class MapStorage final : public StorageSource {
 public:
  // std::less<> lets find() take the string_view key without building a std::string first.
  std::map<std::string, std::string, std::less<>> entries;
  Result<std::string> storage_bytes(std::string_view key) override {
    auto it = entries.find(key);
    if (it == entries.end()) return fail(VelkorError::io("no storage " + std::string(key)));
    return it->second;
  }
};

std::vector<float> values(const FloatTensor& t) { return {t.values().begin(), t.values().end()}; }

// After the opcode come the length in four bytes, lowest first, and the text itself: "cpu" becomes
// X 03 00 00 00 c p u. The length counts bytes, not characters.
std::string text(std::string_view s) {  // BINUNICODE
  std::string out = "X";
  const auto n = static_cast<std::uint32_t>(s.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + std::string(s);
}
// BININT1 carries one unsigned byte, so v must lie in 0..255; 300 would arrive as 44.
std::string small(int v) { return std::string("K") + static_cast<char>(v); }

// A state dict {"w": tensor} as torch.save writes it (protocol 2).
std::string state_dict(int offset, int size, int numel, std::string_view storage_type = "FloatStorage") {
  // The literal is split after \x02 because a hex escape takes in every hex digit that follows,
  // and the opcode 'c' is one. The closing '(' marks where the key and value begin; the final 'u'
  // stores everything above that mark in the dictionary.
  std::string p = "\x80\x02" "ccollections\nOrderedDict\n)R(";
  p += text("w");
  p += "ctorch._utils\n_rebuild_tensor_v2\n(";
  // 't' gathers the storage's description into a tuple and 'Q' turns it into a persistent id. The
  // text "0" in it is the key under which the tests put the bytes in MapStorage.
  p += "(" + text("storage") + "ctorch\n" + std::string(storage_type) + "\n" + text("0") + text("cpu") + small(numel) + "tQ";
  // The rest of the rebuild arguments: offset, shape (size,), stride (1,), a false flag and an
  // empty OrderedDict. Offset and size count elements, not bytes. Then 't' closes the tuple and
  // 'R' makes the call.
  p += small(offset) + small(size) + "\x85" + small(1) + "\x85" + "\x89" + "ccollections\nOrderedDict\n)R" + "tR";
  p += "u.";
  return p;
}

std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float f : values) {
    // Shifting the bit pattern gives little-endian bytes whatever the host's order: 1.5f is
    // 0x3FC00000 and comes out as 00 00 C0 3F.
    const auto u = std::bit_cast<std::uint32_t>(f);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((u >> (8 * i)) & 0xFF);
  }
  return out;
}

TEST(Checkpoint, ReadsATensorAndRefusesWhatAStateDictNeverHolds) {
  MapStorage storage;
  storage.entries["0"] = floats({1.5f, -2.0f, 3.0f});
  // Offset 1 and size 2 over three stored floats: 1.5 is skipped, -2 and 3 are read.
  auto ok = read_state_dict_pickle(state_dict(1, 2, 3), storage);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->at("w").shape, std::vector<std::int64_t>{2});
  EXPECT_EQ(values(ok->at("w")), (std::vector<float>{-2.0f, 3.0f}));
  // A tensor that is its whole storage is read in place.
  auto whole = read_state_dict_pickle(state_dict(0, 3, 3), storage);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(values(whole->at("w")), (std::vector<float>{1.5f, -2.0f, 3.0f}));

  // Each pickle is paired with a piece of its message, so that a refusal for another reason does
  // not pass. Storage "0" holds 12 bytes, three floats. Offset 2 with size 2 reaches element 3,
  // where the last is element 2; a declared count of 9 is refused even though the two elements
  // asked for are present.
  struct Case {
    const char* what;
    std::string pickle;
    std::string error_part;
  } cases[] = {
      {"code-running global", "\x80\x02" "cos\nsystem\n" + text("id") + "\x85R.", "refused global os.system"},
      {"builtins eval", "\x80\x02" "cbuiltins\neval\n" + text("1") + "\x85R.", "refused global"},
      {"tensor past its storage", state_dict(2, 2, 3), "past its storage"},
      {"storage shorter than declared", state_dict(0, 2, 9), "short"},
      {"whole-storage tensor on a short storage", state_dict(0, 4, 4), "storage 0 is short"},
      {"unknown storage type", state_dict(0, 2, 3, "ByteStorage"), "refused global torch.ByteStorage"},
      {"cut short", state_dict(0, 2, 3).substr(0, 40), "ends early"},
      {"unsupported opcode", "\x80\x02" "i", "unsupported pickle opcode"},
      {"not a dict", "\x80\x02" + small(3) + ".", "not a state dict"},
      {"memo read before write", "\x80\x02h\x05.", "unset memo"},
  };
  for (const auto& c : cases) {
    auto r = read_state_dict_pickle(c.pickle, storage);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_NE(r.error().to_string().find(c.error_part), std::string::npos) << c.what << ": " << r.error().to_string();
  }
}

TEST(Checkpoint, ASelfReferencingDictionaryNeitherHangsNorLeaks) {
  MapStorage storage;
  // d = {}; d[d] = d through the memo.
  const std::string p = std::string("\x80\x02}q\x00h\x00h\x00s.", 10);
  EXPECT_FALSE(read_state_dict_pickle(p, storage).has_value());
}

TEST(Checkpoint, NotAZipArchive) {
  auto r = read_checkpoint_bytes("PK not really");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(read_checkpoint_bytes("").has_value());
}

}  // namespace
}  // namespace velkor::embed

namespace velkor::embed {
namespace {

// A state dict torch saved with a transposed view, a half-precision tensor and a zero-stride integer buffer.
TEST(Checkpoint, ReadsStridesHalvesAndSkipsIntegerBuffers) {
  const std::filesystem::path source = velkor::testing::source_dir();
  auto r = read_checkpoint(source / "fuzz/corpus/embed_checkpoint/state_dict.bin");
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // The integer buffer is left out of the result; it does not make the whole checkpoint fail.
  EXPECT_EQ(r->count("ids"), 0u);
  EXPECT_EQ(values(r->at("w")), (std::vector<float>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(r->at("t").shape, (std::vector<std::int64_t>{3, 2}));
  // Values come out in row order of the tensor's own shape: 0 to 5 laid out as two rows of three,
  // transposed, reads (0,3), (1,4), (2,5).
  EXPECT_EQ(values(r->at("t")), (std::vector<float>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(values(r->at("h")), (std::vector<float>{1, 1, 1}));
  // The tensor stored whole stays in the mapped file; the transposed view and the halves are converted.
  EXPECT_NE(r->at("w").in_file.data(), nullptr);
  EXPECT_EQ(r->at("t").in_file.data(), nullptr);
  EXPECT_EQ(r->at("h").in_file.data(), nullptr);
}

// A directory that declares an entry of 4 GB in an archive of 1.4 kB is refused before anything is allocated.
TEST(Checkpoint, AnEntryLargerThanItsArchiveIsRefused) {
  const std::filesystem::path source = velkor::testing::source_dir();
  std::ifstream in(source / "fuzz/corpus/embed_checkpoint/entry_size_beyond_archive.bin", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened also reads as an empty string; stop here rather than test
  // that.
  ASSERT_FALSE(bytes.empty());
  auto r = read_checkpoint_bytes(bytes);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find("larger than the archive can hold"), std::string::npos) << r.error().to_string();
}

// An archive whose local headers disagree with its directory is read through the archive library, whole.
TEST(Checkpoint, AFileWhoseHeadersDisagreeIsReadTheSlowWay) {
  const std::filesystem::path source = velkor::testing::source_dir();
  const auto original = source / "fuzz/corpus/embed_checkpoint/state_dict.bin";
  std::ifstream in(original, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure byte 8, changed below, exists. The change is made to the copy in memory, never to
  // the corpus file other tests read.
  ASSERT_GT(bytes.size(), 30u);
  const auto dir = std::filesystem::temp_directory_path() / ("velkor-ckpt-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Removes the directory on each way out of the test, including the early return of a failed
  // ASSERT.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  // The first local header's compression method claims deflate; the central directory still says stored.
  bytes[8] = 8;
  const auto file = dir / "model.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // read_checkpoint opens the file.
  std::ofstream(file, std::ios::binary) << bytes;
  auto r = read_checkpoint(file);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  // Null here, where the unaltered archive gives a pointer for the same tensor: this is what shows
  // that the other way of reading was taken.
  EXPECT_EQ(r->at("w").in_file.data(), nullptr);
  EXPECT_EQ(values(r->at("w")), (std::vector<float>{0, 1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace velkor::embed
