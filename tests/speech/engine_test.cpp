// Where the model files are found, the one recognizer of the process, and the paths handed to the
// library.

#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "speech/engine.hpp"
#include "support/temp_env.hpp"

namespace velkor::speech {
namespace {

namespace fs = std::filesystem;

class ModelLookup : public ::testing::Test {
 protected:
  // Writes one-byte files, which is enough because the lookup accepts them whatever their size.
  // Returns the folder for comparison with the result.
  fs::path place(const std::string& where, std::initializer_list<const char*> files) {
    const fs::path d = dir / where;
    fs::create_directories(d);
    for (const char* f : files) dir.write(fs::path(where) / f, "x");
    return d;
  }
  // Leaving env_dir unset stands for a variable that is not set; the other three roots are given
  // in both cases, whether or not their folders exist.
  SttLookup lookup(bool with_env) {
    SttLookup l;
    if (with_env) l.env_dir = (dir / "env").string();
    l.data_dir = dir / "data";
    l.exe_dir = dir / "exe";
    l.cwd = dir / "cwd";
    return l;
  }
  velkor::testing::TempDir dir;
};

TEST_F(ModelLookup, TheFirstCompleteDirectoryWins) {
  const auto env = place("env", {kModelFile, kTokensFile, kVadFile});
  // Complete as well, so the first result shows that the variable's folder comes before it. The
  // search finds this capitalised folder, while the fallback named when nothing is found is the
  // lower-case data/velkor.
  place("data/Velkor/models/stt", {kModelFile, kTokensFile, kVadFile});
  auto found = resolve_stt_paths(lookup(true));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->dir, env);
  EXPECT_EQ(found->tokens, env / kTokensFile);
  auto without_env = resolve_stt_paths(lookup(false));
  ASSERT_TRUE(without_env);
  EXPECT_EQ(without_env->dir, dir / "data/Velkor/models/stt");
}

// A failed lookup names one folder and one file. With several incomplete folders, the case below
// expects cwd, which lacks just the detector file, and not data. With no files anywhere, the model
// file is named, in the variable's folder if set.
TEST_F(ModelLookup, NamesWhatIsMissingAndWhere) {
  struct Case {
    const char* name;
    std::function<void()> layout;
    bool env;
    fs::path dir;
    const char* missing;
  } cases[] = {
      {"no tokens", [&] { place("exe/models/stt", {kModelFile, kVadFile}); }, false, dir / "exe/models/stt", kTokensFile},
      {"later incomplete named",
       [&] {
         place("data/Velkor/models/stt", {kModelFile});
         place("cwd/models/stt", {kModelFile, kTokensFile});
       },
       false, dir / "cwd/models/stt", kVadFile},
      {"nothing, no variable: the folder a download fills", [] {}, false, dir / "data/velkor/models/stt", kModelFile},
      {"nothing, variable set", [] {}, true, dir / "env", kModelFile},
  };
  for (const Case& c : cases) {
    // The env folder needs no clearing, as none of the cases creates it.
    fs::remove_all(dir / "exe");
    fs::remove_all(dir / "data");
    fs::remove_all(dir / "cwd");
    c.layout();
    auto found = resolve_stt_paths(lookup(c.env));
    ASSERT_FALSE(found) << c.name;
    EXPECT_EQ(found.error().dir, c.dir) << c.name;
    EXPECT_STREQ(found.error().missing, c.missing) << c.name;
    EXPECT_EQ(found.error().to_string(), std::string("model_missing: ") + c.missing + " not found in " + c.dir.string());
  }
}

TEST_F(ModelLookup, LoadsTheRecognizerOnce) {
  const auto models = place("env", {kModelFile, kTokensFile, kVadFile});
  auto script = std::make_shared<testing::Script>();
  // The lookup is passed as a function, so the cache can search again at a later load.
  RecognizerCache cache(std::make_shared<testing::FakeBackend>(script), [this] { return lookup(true); });
  auto first = cache.get_or_load(true);
  ASSERT_TRUE(first) << first.error();
  // With the files gone, the second call can succeed only by returning the recognizer already
  // held.
  fs::remove_all(models);
  auto second = cache.get_or_load(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(script->recognizers_made.load(), 1);
  // A failed load is tried again at the next call.
  RecognizerCache empty(std::make_shared<testing::FakeBackend>(script), [this] { return lookup(true); });
  EXPECT_EQ(empty.get_or_load(true).error(), "model_missing: model.int8.onnx not found in " + models.string());
  place("env", {kModelFile, kTokensFile, kVadFile});
  EXPECT_TRUE(empty.get_or_load(true));
}

TEST(CStringPath, RefusesWhatTheLibraryCannotTake) {
  EXPECT_EQ(cstring_path("/models/stt/tokens.txt"), std::string("/models/stt/tokens.txt"));
  // The byte 0xFF is never valid in UTF-8; the message shows U+FFFD (EF BF BD) in its place, so
  // the error text itself stays valid.
  EXPECT_EQ(cstring_path(fs::path(std::string("/models/\xff/x"))).error(), "non-UTF8 path: /models/\xEF\xBF\xBD/x");
  // Explicit lengths keep the embedded NUL, where a plain literal would end: 19 bytes of message
  // plus the 4 of the path make 23.
  EXPECT_EQ(cstring_path(fs::path(std::string("/a\0b", 4))).error(), std::string("path contains NUL: /a\0b", 23));
}

}  // namespace
}  // namespace velkor::speech
