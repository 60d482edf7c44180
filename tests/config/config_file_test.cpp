// Finding the configuration file in use, the single-value readers, and the rewrite cycle every writer of
// the file goes through: real files in a temporary home, the real vault key file.

#include "config/config_file.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../support/file_mode.hpp"
#include "../support/temp_env.hpp"
#include "../support/config_home.hpp"
#include "config/config_fields.hpp"
#include "config/config_rewrite.hpp"
#include "config/model_registry.hpp"
#include "utils/fs.hpp"
#include "vault/vault.hpp"

namespace cfgfile_test {
namespace {

namespace fs = std::filesystem;
using namespace velkor::config;

using ConfigFileTest = velkor::config::testing::ConfigHomeTest;

// Absence is an ordinary answer, not an error: nothing is written first, so the temporary home
// holds no candidate, and the optional readers give nullopt while the last two calls give false
// and an empty list.
TEST_F(ConfigFileTest, NoFileAnywhereReadsAsAbsent) {
  EXPECT_EQ(get_config_path(where_), std::nullopt);
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_base_url_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_display_name(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_timeout_secs_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_reasoning_effort_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_model_context_window(file(), "kimi", "m"), std::nullopt);
  EXPECT_EQ(read_model_field(file(), "kimi", "m", "id"), std::nullopt);
  EXPECT_FALSE(provider_segment_exists(where_, "kimi"));
  EXPECT_TRUE(list_configured_providers(where_).empty());
}

TEST_F(ConfigFileTest, TheFirstExistingCandidateIsTheFileInUse) {
  // The candidate of lower rank is written first and checked alone. When the other one appears
  // later it still wins, so rank decides, not which file is older.
  home_.dir().write("home/.velkor/config.toml", "[[providers]]\nname = \"late\"\n");
  EXPECT_EQ(get_config_path(where_), home_.home() / ".velkor/config.toml");
  EXPECT_TRUE(provider_segment_exists(where_, "late"));
  // The first file is still on disk at this point. That "late" is no longer found shows that
  // candidates are not merged: one file is in use and the other is ignored whole.
  write("[[providers]]\nname = \"early\"\n");
  EXPECT_EQ(get_config_path(where_), file());
  EXPECT_TRUE(provider_segment_exists(where_, "early"));
  EXPECT_FALSE(provider_segment_exists(where_, "late"));
}

TEST_F(ConfigFileTest, ABrokenLinkIsNoCandidate) {
  fs::create_directories(file().parent_path());
  // The target is never created, so the directory entry exists but leads nowhere. The parent
  // directories have to be made first, because creating a link does not create them.
  fs::create_symlink(home_.root() / "nowhere.toml", file());
  EXPECT_EQ(get_config_path(where_), std::nullopt);
}

TEST_F(ConfigFileTest, SameNamedSegmentsAndNamelessOnesAreWalkedPerReader) {
  write(R"([[providers]]
name = "kimi"
[[providers]]
name = "kimi"
base_url = "  https://second.example/v1  "
api_key = "sk-second"
display_name = " Second "
)");
  EXPECT_EQ(read_provider_base_url_from_config_toml(where_, "kimi"), "https://second.example/v1");
  EXPECT_EQ(read_provider_display_name(where_, "kimi"), "Second");
  // The key reader stops at the first segment of the name.
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "kimi"), std::nullopt);

  // Now a segment without a name comes first. The readers of key, timeout, effort and context
  // window end their search at it, so they find nothing although the "kimi" segment behind it has
  // all four values. The other readers step over it. A change that unifies the walk will alter one
  // of these two groups.
  write(R"([[providers]]
provider_type = "openai"
[[providers]]
name = "kimi"
api_key = "sk-k"
base_url = "https://k.example"
display_name = "Kimi"
timeout_secs = 30
reasoning_effort = "high"
models = [{ id = "m", context_window = 128000, supports_vision_source = "user" }]
)");
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_timeout_secs_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_provider_reasoning_effort_from_config_toml(where_, "kimi"), std::nullopt);
  EXPECT_EQ(read_model_context_window(file(), "kimi", "m"), std::nullopt);
  EXPECT_EQ(read_provider_base_url_from_config_toml(where_, "kimi"), "https://k.example");
  EXPECT_EQ(read_provider_display_name(where_, "kimi"), "Kimi");
  // This is the same entry for which the context window reader above gave nothing; the general
  // field reader reaches it and returns the number as JSON.
  EXPECT_EQ(read_model_field(file(), "kimi", "m", "context_window"), velkor::Json(128000));
  EXPECT_TRUE(model_has_user_vision_override(file(), "kimi", "m"));
  EXPECT_TRUE(provider_segment_exists(where_, "kimi"));
}

TEST_F(ConfigFileTest, SegmentValuesReadAsTheirRulesSay) {
  struct Case {
    // Raw TOML lines placed right after the name, so they become keys of the one segment "p".
    std::string segment;
    std::optional<std::uint64_t> timeout;
    std::optional<std::string> effort;
    std::optional<std::string> key;
  };
  // The rows run from usable to unusable values. Effort keeps its spaces, unlike the display name,
  // so "  high " is expected as written. A timeout of 0 or -5 counts as not set, as does an empty
  // string or a value of the wrong type; the text "30" is not converted to a number. A key that
  // starts with enc:v1: gives no key instead of its raw text.
  const std::vector<Case> cases = {
      {"timeout_secs = 30\nreasoning_effort = \"  high \"\napi_key = \"sk-1\"", 30, "  high ", "sk-1"},
      {"timeout_secs = 0\nreasoning_effort = \"\"\napi_key = \"\"", std::nullopt, std::nullopt, std::nullopt},
      {"timeout_secs = -5\nreasoning_effort = 3\napi_key = 7", std::nullopt, std::nullopt, std::nullopt},
      {"timeout_secs = \"30\"\napi_key = \"enc:v1:old\"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    write("[[providers]]\nname = \"p\"\n" + c.segment + "\n");
    EXPECT_EQ(read_provider_timeout_secs_from_config_toml(where_, "p"), c.timeout) << c.segment;
    EXPECT_EQ(read_provider_reasoning_effort_from_config_toml(where_, "p"), c.effort) << c.segment;
    EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "p"), c.key) << c.segment;
  }
}

TEST_F(ConfigFileTest, ModelValuesFollowTheFirstMatchingEntry) {
  // Segment "a" appears twice and only the second has entry "m". In "b" an entry without an id
  // stands before the match. The expected window of -3 shows that this reader does not filter
  // negative numbers, unlike the timeout reader.
  write(R"([[providers]]
name = "a"
models = [{ id = "x" }]
[[providers]]
name = "a"
models = [{ id = "m", context_window = -3, when = 1979-05-27T07:32:00Z }]
[[providers]]
name = "b"
models = [{ note = "no id" }, { id = "m", context_window = 9 }]
)");
  // The window reader passes a same-named segment without the entry on; the field reader does not.
  EXPECT_EQ(read_model_context_window(file(), "a", "m"), -3);
  EXPECT_EQ(read_model_field(file(), "a", "m", "context_window"), std::nullopt);
  // An idless entry before the match ends the window search but is skipped by the field reader.
  EXPECT_EQ(read_model_context_window(file(), "b", "m"), std::nullopt);
  EXPECT_EQ(read_model_field(file(), "b", "m", "context_window"), velkor::Json(9));
  // JSON has no date type, so a TOML date-time comes back as its text form.
  write("[[providers]]\nname = \"a\"\nmodels = [{ id = \"m\", when = 1979-05-27T07:32:00Z }]\n");
  EXPECT_EQ(read_model_field(file(), "a", "m", "when"), velkor::Json("1979-05-27T07:32:00Z"));
}

TEST_F(ConfigFileTest, ConfiguredProvidersHaveAKeyOrASession) {
  // In TOML a [providers.oauth] table belongs to the last [[providers]] element above it, so the
  // token is part of "signed". That session makes up for its empty key, while "bare" has neither
  // and is left out.
  write(R"([[providers]]
name = "keyed"
provider_type = "openai"
api_key = "sk"
[[providers]]
name = "bare"
provider_type = "openai"
api_key = ""
[[providers]]
name = "signed"
provider_type = "custom"
api_key = ""
[providers.oauth]
authorize_url = "https://a.example/auth"
token_url = "https://a.example/token"
client_id = "c"
access_token = "tok"
)");
  EXPECT_EQ(list_configured_providers(where_), (std::vector<std::string>{"keyed", "signed"}));
  // The header lacks a closing bracket and the file does not parse. The list is then empty, the
  // same answer as for no file at all.
  write("[[providers]\n");
  EXPECT_TRUE(list_configured_providers(where_).empty());
}

TEST_F(ConfigFileTest, EnteredKeysAreTrimmedAndSealed) {
  // Input that is blank after trimming stays an empty string and is not sealed, so an empty key
  // remains recognisable as empty.
  EXPECT_EQ(encode_api_key(where_, " \t "), "");
  const std::string stored = encode_api_key(where_, "  sk-secret \n");
  EXPECT_TRUE(stored.starts_with(velkor::vault::kSealedPrefix)) << stored;
  EXPECT_EQ(velkor::vault::decrypt_secret(stored), "sk-secret");
  // A location that names its key seals with that key only.
  ConfigLocation own = where_;
  // Neither the directory nor the key file exists yet; sealing with this location has to create
  // both, which the next check confirms.
  own.vault_key = home_.root() / "own" / "vault.key";
  const std::string sealed_own = encode_api_key(own, "sk-own");
  EXPECT_TRUE(std::filesystem::exists(own.vault_key));
  EXPECT_EQ(velkor::vault::decrypt_secret(sealed_own, own.vault_key), "sk-own");
  // Without a path the vault uses the environment's key. Opening the value with the wrong key
  // gives nullopt, not garbled text.
  EXPECT_EQ(velkor::vault::decrypt_secret(sealed_own), std::nullopt) << "not under the environment's key";
}

// The returned flag tells a caller whether there is anything to write back, so setting an equal
// value must answer false.
TEST(ConfigSetters, AnswerWhetherTheTableChanged) {
  toml::table t{{"s", "same"}, {"n", 1}, {"b", true}};
  EXPECT_FALSE(set_str(t, "s", "same"));
  // Replacing a value of another type counts as a change: the integer 1 becomes the string "text",
  // and further down the string "same" becomes a boolean.
  EXPECT_TRUE(set_str(t, "n", "text"));
  EXPECT_EQ(t["n"].value<std::string>(), "text");
  EXPECT_FALSE(set_bool(t, "b", true));
  EXPECT_TRUE(set_bool(t, "b", false));
  EXPECT_TRUE(set_bool(t, "s", true));
  EXPECT_EQ(t["s"].value<bool>(), true);
}

TEST_F(ConfigFileTest, ARewriteSealsPlainKeysKeepsOldFormsAndDropsComments) {
  // Under umask 022 a file created with the usual 0666 ends up as 0644, so the 0600 expected below
  // cannot be a side effect of the umask.
  velkor::testing::ScopedUmask umask(022);
  write(R"(# my notes
zeta = 1
model = "m"
[[providers]]
name = "plain"
provider_type = "openai"
api_key = "sk-plain"  # typed by hand
models = [{ id = "m" }]
[[providers]]
name = "old"
provider_type = "openai"
api_key = "enc:v1:abc"
[dravik]
api_key = "dk"
)");
  // The edit concerns a single model, but the whole tree is written out again. Everything checked
  // below is therefore an effect of any successful rewrite, not of this particular edit.
  ASSERT_TRUE(update_model_context_window(where_, file(), "plain", "m", 1000));
  const std::string text = read();
  EXPECT_EQ(text.find('#'), std::string::npos) << text;
  EXPECT_EQ(text.find("sk-plain"), std::string::npos) << text;
  // The quotes are part of the search because the two letters alone could turn up by chance inside
  // sealed text.
  EXPECT_EQ(text.find("\"dk\""), std::string::npos) << text;
  EXPECT_NE(text.find("enc:v1:abc"), std::string::npos) << text;
  // The input has zeta before model. The TOML table keeps its keys sorted, so the order of the
  // original lines is lost on writing.
  EXPECT_LT(text.find("model ="), text.find("zeta ="));
  EXPECT_EQ(velkor::testing::file_mode(file()), 0600u);
  // Sealing is invisible to readers: the key comes back in plain form. The old form beside it is
  // kept in the file but still yields no key.
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "plain"), "sk-plain");
  EXPECT_EQ(read_provider_api_key_from_config_toml(where_, "old"), std::nullopt);
  auto registry = ModelRegistry::from_toml(file().string());
  ASSERT_TRUE(registry) << registry.error().to_string();
  EXPECT_EQ(registry->dravik.api_key, "dk");
}

TEST_F(ConfigFileTest, AFailingEditLeavesTheFileAndNoTemporaryBehind) {
  const std::string original = "# keep me\n[[providers]]\nname = \"p\"\n";
  write(original);
  // The edit's own error text must reach the caller unchanged, with no prefix added.
  auto failed = rewrite_config(where_, file(), RewritePolicy{}, [](toml::table&) -> std::expected<bool, std::string> {
    return std::unexpected("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
  // A tree that cannot be written as TOML (a key that is not UTF-8) fails the serialisation.
  auto bad = rewrite_config(where_, file(), RewritePolicy{}, [](toml::table& root) -> std::expected<bool, std::string> {
    root.insert("bad\xff", 1);
    return true;
  });
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("serialize config.toml failed: ")) << bad.error();
  // The comment line is the telling part: a rewrite that went through would have dropped it.
  EXPECT_EQ(read(), original);
  // Beside the file only its lock file, which stays for the next writer; no temporary.
  std::size_t entries = 0;
  // The comparison adds 0 for a lock file and 1 for anything else, so the expected total of 1 is
  // the configuration file itself.
  for (const auto& e : fs::directory_iterator(file().parent_path())) entries += e.path().extension() != ".lock";
  EXPECT_EQ(entries, 1u);
}

TEST_F(ConfigFileTest, ReadAndParseFailuresFollowThePolicy) {
  // The edit always claims a change, so an Unchanged result can only come from the policy skipping
  // the file.
  const auto run = [&](const RewritePolicy& policy) {
    return rewrite_config(where_, file(), policy, [](toml::table&) -> std::expected<bool, std::string> { return true; });
  };
  auto missing = run(RewritePolicy{});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read config.toml failed: ")) << missing.error();
  EXPECT_EQ(run(RewritePolicy{.skip_unreadable = true}), Rewrite::Unchanged);
  // Skipping an unreadable file must not create one in its place.
  EXPECT_FALSE(fs::exists(file()));

  write("[[providers]\n");
  // The name from the policy stands in the message where config.toml stood before, and the check
  // below makes sure that no second parse prefix is nested inside.
  auto broken = run(RewritePolicy{.read_name = "x.toml"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("parse x.toml failed: ")) << broken.error();
  EXPECT_EQ(broken.error().find("parse config failed"), std::string::npos);
  EXPECT_EQ(run(RewritePolicy{.skip_unparsable = true}), Rewrite::Unchanged);
  EXPECT_EQ(read(), "[[providers]\n");
}

TEST_F(ConfigFileTest, ConcurrentWritersDoNotLoseEachOthersEdits) {
  // Four threads with six models each make 24 entries, and no two threads touch the same one:
  // thread 1 takes m6 to m11. Every update still reads and replaces the whole file, so without a
  // common lock a writer could put back an older copy and wipe out another thread's value.
  constexpr int kThreads = 4;
  constexpr int kModelsEach = 6;
  std::string text = "[[providers]]\nname = \"p\"\nmodels = [\n";
  for (int i = 0; i < kThreads * kModelsEach; ++i) text += "  { id = \"m" + std::to_string(i) + "\" },\n";
  write(text + "]\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      // Copies of the location share its lock, as the program's services do.
      const ConfigLocation copy = where_;
      for (int i = t * kModelsEach; i < (t + 1) * kModelsEach; ++i) {
        EXPECT_TRUE(update_model_context_window(copy, file(), "p", "m" + std::to_string(i), 1000 + i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each model has a value of its own, so a lost or misplaced edit shows up with its index.
  for (int i = 0; i < kThreads * kModelsEach; ++i) {
    EXPECT_EQ(read_model_context_window(file(), "p", "m" + std::to_string(i)), 1000 + i) << i;
  }
}

TEST_F(ConfigFileTest, ReadersSeeTheOldOrTheNewFileNeverAPart) {
  std::string text = "[[providers]]\nname = \"p\"\nmodels = [\n";
  // The padding makes the file well over 12,800 bytes, and the model read below is the last entry,
  // so a file cut short anywhere would lose it or fail to parse.
  for (int i = 0; i < 200; ++i) text += "  { id = \"m" + std::to_string(i) + "\", note = \"" + std::string(64, 'x') + "\" },\n";
  write(text + "]\n");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(update_model_context_window(where_, file(), "p", "m199", 1000 + i));
    done = true;
  });
  int reads = 0;
  // Bounded by the writer: it ends after its twenty rewrites.
  bool whole = true;
  while (!done && whole) {
    whole = read_model_field(file(), "p", "m199", "id") == velkor::Json("m199");
    ++reads;
  }
  // This must not be an ASSERT: a fatal failure would return before the join, and destroying a
  // thread that is still joinable ends the program.
  EXPECT_TRUE(whole) << "a torn file after " << reads << " reads";
  writer.join();
  // Read after the join, so the last of the twenty rewrites is in place: 1000 + 19.
  EXPECT_EQ(read_model_context_window(file(), "p", "m199"), 1019);
}

}  // namespace
}  // namespace cfgfile_test

namespace cfgfile_test {
namespace {

// Sealing the keys of a parsed configuration, row by row: only a non-empty plain text api_key of a segment
// or of the dravik table is replaced, by a stored form that reads back; nothing else changes.
TEST(SealProviderKeys, OnlyPlainNonEmptyKeysOfSegmentsAndDravikAreSealed) {
  // The key file lies in a directory of its own, so the test does not depend on the environment's
  // vault key.
  velkor::testing::TempDir dir;
  const fs::path key = dir.path() / "vault.key";
  toml::table root = toml::parse(R"(
[[providers]]
name = "plain"
api_key = "sk-plain-key"
[[providers]]
name = "short"
api_key = "abc"
[[providers]]
name = "empty"
api_key = ""
[[providers]]
name = "number"
api_key = 42
[[providers]]
name = "old-form"
api_key = "enc:v1:AAAA"
[[providers]]
name = "legacy"
api_key = "enc:deadbeef"
[dravik]
api_key = "dravik-key"
model = "m"
[sovel]
api_key = "sovel-key"
)");
  // The tree is changed in place, and the same key path is needed again below to open what was
  // sealed.
  encrypt_plaintext_provider_keys(root, key);

  struct Case {
    const char* segment;
    std::optional<std::string> plain;  // none: left exactly as it was
    std::string as_was;
  };
  // The segment "number" has no row because the loop deals with it before the lookup.
  const std::vector<Case> cases{{"plain", "sk-plain-key", ""},     {"short", "abc", ""},
                                {"empty", std::nullopt, ""},       {"old-form", std::nullopt, "enc:v1:AAAA"},
                                {"legacy", std::nullopt, "enc:deadbeef"}};
  const auto& providers = *root["providers"].as_array();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& table = *providers[i].as_table();
    const std::string name = table["name"].value_or(std::string());
    if (name == "number") {
      EXPECT_EQ(table["api_key"].value<std::int64_t>(), 42) << "a key that is not text is left alone";
      continue;
    }
    const auto it = std::ranges::find_if(cases, [&](const Case& c) { return name == c.segment; });
    ASSERT_NE(it, cases.end()) << name;
    // The fallback "?" matches no row, so a key that was removed cannot pass for the empty one.
    const std::string stored = table["api_key"].value_or(std::string("?"));
    // A sealed value is checked by opening it, not by comparing text; the rows without a plain
    // value must match their old text exactly.
    if (it->plain) {
      EXPECT_TRUE(stored.starts_with("enc:")) << name;
      EXPECT_EQ(stored.find(*it->plain), std::string::npos) << name << ": the plain key is still there";
      EXPECT_EQ(velkor::vault::decrypt_secret(stored, key), it->plain) << name;
    } else {
      EXPECT_EQ(stored, it->as_was) << name;
    }
  }
  const std::string dravik = root["dravik"]["api_key"].value_or(std::string());
  EXPECT_EQ(velkor::vault::decrypt_secret(dravik, key), "dravik-key");
  EXPECT_EQ(root["dravik"]["model"].value_or(std::string()), "m");
  // This table has an api_key as well, which shows that sealing goes by the table's place and not
  // by the key's name alone.
  EXPECT_EQ(root["sovel"]["api_key"].value_or(std::string()), "sovel-key") << "only segments and dravik are sealed";
}

}  // namespace
}  // namespace cfgfile_test
