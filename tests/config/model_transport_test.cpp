/*
 * These tests edit a provider configuration through set_model_transport and judge the result from
 * the file on disk, either reloaded as a registry or read as raw text. One shared configuration
 * text supplies segments with duplicate names, an older OAuth key and a table unrelated to
 * providers. A success must change one model's transport and leave the other settings in place,
 * while a failure must leave the file byte for byte as it was. The last tests cover keys that need
 * quotes, trees that cannot be encoded, and parallel edits of one file.
 */
#include "config/model_transport.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../support/temp_env.hpp"
#include "config/config_tree.hpp"
#include "config/model_registry.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;
using velkor::testing::TempDir;

// Reloaded, this gives providers[0] and providers[1] both named "dup", and providers[2] with the
// older OAuth key. Only model "a" starts with a transport, so one text serves for setting,
// clearing and clearing what is absent. The leading comment is there to be lost, which shows that
// a save really re-encoded the file.
const std::string kConfig =
    "# comment that an edit drops\n"
    "model = \"a\"\n"
    "[[providers]]\nname = \"dup\"\nprovider_type = \"openai\"\napi_key = \"k1\"\n"
    "[[providers.models]]\nid = \"a\"\ntransport = \"anthropic\"\n"
    "[[providers.models]]\nid = \"b\"\n"
    "[[providers]]\nname = \"dup\"\nprovider_type = \"openai\"\napi_key = \"k2\"\n"
    "[[providers.models]]\nid = \"only-second\"\n"
    "[[providers]]\nname = \"legacy\"\nprovider_type = \"custom\"\napi_key = \"\"\n"
    "[providers.oauth]\nchatgpt_account = \"oaiapp_1\"\n"
    "[[providers.models]]\nid = \"g\"\n"
    "[agent_models]\nworkflow = \"b\"\n";

// ASSERT macros need a function returning void, so a parse error is recorded with ADD_FAILURE and
// an empty registry is returned instead.
ModelRegistry load(const fs::path& p) {
  auto r = ModelRegistry::from_toml(p.string());
  if (!r) ADD_FAILURE() << r.error().to_string();
  return r.value_or(ModelRegistry{});
}

TEST(ModelTransport, SetAndClearRewriteTheWholeTree) {
  const ConfigLocation where;
  TempDir dir;
  const fs::path file = dir.write("providers.toml", kConfig);

  // Model "b" has no transport key yet, so this edit has to insert one. Its neighbour "a" is
  // checked too, since it must keep the value it came with.
  ASSERT_TRUE(set_model_transport(where, file, "dup", "b", TransportKind::Responses));
  ModelRegistry r = load(file);
  EXPECT_EQ(r.providers[0].models[1].transport, TransportKind::Responses);
  EXPECT_EQ(r.providers[0].models[0].transport, TransportKind::Anthropic);

  // A null kind removes the key instead of writing a default, and the reload must show no
  // transport at all. The edit starts from the file the previous one saved.
  ASSERT_TRUE(set_model_transport(where, file, "dup", "a", std::nullopt));
  r = load(file);
  EXPECT_EQ(r.providers[0].models[0].transport, std::nullopt);

  // Reloading cannot show what was dropped or carried along unread, so the raw text is searched as
  // well.
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("# comment"), std::string::npos) << "comments are not kept";
  EXPECT_NE(text.find("[agent_models]"), std::string::npos) << "keys no record reads survive";
  EXPECT_NE(text.find("workflow = \"b\""), std::string::npos);
  // The legacy segment was saved in its migrated form.
  EXPECT_EQ(text.find("chatgpt_account"), std::string::npos);
  // The edits named only "dup", yet the "legacy" segment changed from chatgpt_account to
  // account_ref, because a save writes the whole tree and not just the edited segment.
  EXPECT_NE(text.find("account_ref = \"oaiapp_1\""), std::string::npos);
  EXPECT_EQ(r.providers[2].oauth->account_ref, "oaiapp_1");
}

TEST(ModelTransport, ClearingAnAbsentKeyStillRewritesThePrivateFile) {
  const ConfigLocation where;
  TempDir dir;
  const fs::path file = dir.write("providers.toml", kConfig);
  // The file starts as 0604, readable by others, so the 0600 found at the end must come from the
  // save.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  // Model "b" has no transport, so this edit changes no setting. The file is still written, which
  // shows in the lost comment and the tightened mode.
  ASSERT_TRUE(set_model_transport(where, file, "dup", "b", std::nullopt));
  EXPECT_NE(read_file(file), kConfig);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ModelTransport, Failures) {
  const ConfigLocation where;
  TempDir dir;
  const fs::path file = dir.write("providers.toml", kConfig);
  struct Case {
    std::string name;
    fs::path path;
    std::string provider;
    std::string model;
    std::string error;
  };
  // Each row compares the complete message. "only-second" sits in the second "dup" segment, so
  // finding it would mean the search went past the first match. "A" differs from the stored id
  // only in case. The last row has a number where the model list belongs and must end as not
  // found.
  const std::vector<Case> cases = {
      {"missing file", dir / "none.toml", "dup", "a", "Could not read provider configuration"},
      {"broken file", dir.write("broken.toml", "[[providers]\n"), "dup", "a", "Invalid provider configuration"},
      {"only the first segment of a name", file, "dup", "only-second", "Provider/model not found"},
      {"unknown segment", file, "nope", "a", "Provider/model not found"},
      {"aliases do not count", file, "dup", "A", "Provider/model not found"},
      {"no providers", dir.write("empty.toml", "model = \"a\"\n"), "dup", "a", "Provider/model not found"},
      {"models not an array", dir.write("odd.toml", "[[providers]]\nname = \"dup\"\nmodels = 1\n"), "dup", "a",
       "Provider/model not found"},
  };
  for (const auto& c : cases) {
    // The rows use different files, so the text to compare with is taken anew for each one.
    const std::string before = read_file(c.path);
    auto got = set_model_transport(where, c.path, c.provider, c.model, TransportKind::Responses);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(read_file(c.path), before) << c.name << ": nothing is written on failure";
  }
  // A save that fails leaves the file as it was.
  fs::create_directories(dir / "ro");
  const fs::path locked = dir.write("ro/providers.toml", kConfig);
  // The folder loses its write bit while the file keeps its own, so it is creating or replacing an
  // entry in the folder that is blocked.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes into read-only folders anyway
    auto got = set_model_transport(where, locked, "dup", "a", TransportKind::Responses);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Could not save model transport");
    EXPECT_EQ(read_file(locked), kConfig);
  }
}

// Keys outside [A-Za-z0-9_-] (quoted in the file the user wrote) must come back quoted, or the edit turns
// a file that loads into one that does not.
TEST(ModelTransport, KeysThatNeedQuotesSurviveAnEdit) {
  // These raw strings hold TOML source, quotes included. The two characters \t in the "tab" row
  // reach the TOML parser as an escape and become a tab only there.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"apostrophe", R"("it's")"},         {"tab", R"("a\tb")"},          {"space", R"("two words")"},
      {"dot", R"("a.b")"},                {"quote", R"("say \"hi\"")"},  {"backslash", R"("c:\\x")"},
      {"letter outside ASCII", R"("café")"}, {"line break", R"("a\nb")"}, {"empty", R"("")"},
      {"control", R"("\u0001")"},         {"delete", R"("a\u007Fb")"},   {"stand-in look-alike", R"("velkorkey0Z")"},
  };
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    TempDir dir;
    // The key goes into a provider's header table and into a table below a model, so quoting is
    // tested at two depths. Every row also carries velkorkey0Z as a plain value, which must come
    // back unaltered.
    const std::string text = "[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"\"\n"
                             "[providers.extra_headers]\n" + key + " = \"v\"\n"
                             "[[providers.models]]\nid = \"m\"\n[providers.models.meta]\n" + key + " = 1\n"
                             "velkorkey = \"velkorkey0Z\"\n";
    const fs::path file = dir.write("providers.toml", text);
    // Trees are compared instead of text, because an edit may change layout and quoting style
    // without changing a setting.
    auto before = parse_config_text(text);
    ASSERT_TRUE(before) << before.error().to_string();
    ASSERT_TRUE(set_model_transport(ConfigLocation{}, file, "p", "m", TransportKind::Responses));
    auto after = parse_config_text(read_file(file));
    ASSERT_TRUE(after) << after.error().to_string() << "\n" << read_file(file);
    EXPECT_EQ((*after)["providers"][0]["models"][0]["transport"].value<std::string>(), "responses");
    (*after)["providers"][0]["models"][0].as_table()->erase("transport");
    // With the added transport erased again, the trees must be equal, so a key that was lost,
    // renamed or split at its dot shows up here.
    EXPECT_EQ(*after, *before) << read_file(file);
  }
}

// A tree whose text would not read back is refused before the file is touched.
TEST(ModelTransport, EncodingThatDoesNotReadBackIsAnError) {
  toml::table root;
  root.insert("bad\xff", 1);  // not UTF-8: no TOML text can hold this key
  auto encoded = encode_config_tree_checked(root);
  ASSERT_FALSE(encoded);
  EXPECT_NE(encoded.error().to_string().find("encode config failed"), std::string::npos);

  toml::table fine;
  fine.insert("a'b", 1);
  ASSERT_TRUE(encode_config_tree_checked(fine));
  // A key with an apostrophe comes out in double quotes, where the apostrophe needs no escape.
  EXPECT_EQ(*encode_config_tree_checked(fine), "\"a'b\" = 1\n");
}

// Each edit reads the whole file and writes it back. If two threads read the same text, the later
// save would drop the earlier change, so all twelve edits survive only when reading and saving
// happen as one step.
TEST(ModelTransport, ConcurrentEditsOfDifferentModelsAreAllKept) {
  const ConfigLocation where;
  TempDir dir;
  std::string text;
  constexpr int kModels = 12;
  text += "[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"\"\n";
  for (int i = 0; i < kModels; ++i) text += "[[providers.models]]\nid = \"m" + std::to_string(i) + "\"\n";
  const fs::path file = dir.write("providers.toml", text);

  std::vector<std::thread> threads;
  // The threads write to separate int elements, which is free of data races. A vector<bool> packs
  // its flags into shared words and would not be.
  std::vector<int> failures(kModels, 0);
  for (int i = 0; i < kModels; ++i) {
    // The index is captured by value because the loop variable changes while earlier threads are
    // still running.
    threads.emplace_back([&, i] {
      if (!set_model_transport(where, file, "p", "m" + std::to_string(i), TransportKind::Anthropic)) failures[i] = 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 0);
  const ModelRegistry r = load(file);
  for (const auto& m : r.providers[0].models) EXPECT_EQ(m.transport, TransportKind::Anthropic) << m.id;
}

}  // namespace
}  // namespace velkor::config
