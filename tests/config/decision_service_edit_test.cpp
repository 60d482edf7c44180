// The settings page's edits of [dravik] and [sovel] over a real configuration file: every validation
// text, the defaults a sovel save writes, confidence_floor removal, the address rule and the key kept
// out of every status view.

#include "config/decision_service_edit.hpp"

#include <gtest/gtest.h>

#include "config/decision_service_file.hpp"
#include "config/model_registry.hpp"
#include "support/temp_env.hpp"

namespace velkor::config {
namespace {

namespace fs = std::filesystem;
using velkor::testing::read_file;

// The members depend on their order: file is built from dir, so dir has to be declared first. The
// vault key is placed in the same temporary folder, which keeps sealing away from the real one.
// The file itself doesn't exist until a test writes or saves it.
struct EditFixture {
  velkor::testing::TempDir dir;
  fs::path file = dir / "providers.toml";
  ConfigLocation where;
  EditFixture() { where.vault_key = dir / "vault.key"; }
  // A save that is accepted as it stands. The slash after the address and the blanks around the
  // model are there to be trimmed, and a key of nullopt asks to keep the stored one.
  DravikSave dravik(std::string base = "https://d.example/", std::optional<std::string> key = "k-1") {
    return {.api_key = std::move(key), .base_url = std::move(base), .model = " m ", .timeout_ms = 5000,
            .max_retries = 3, .fallback_to_primary_model = false};
  }
};

TEST(DecisionSettings, DefaultsWithoutAFile) {
  EditFixture f;
  // A missing file gives the defaults and no error. Comparing the dumped text fixes the order of
  // the members as well, and shows that the status tells whether a key exists but has no member
  // for the key itself.
  EXPECT_EQ(Json(load_dravik(f.file, f.where.vault_key)->status()).dump(),
            R"({"enabled":false,"has_key":false,"base_url":"https://api.dravik.ai","model":"dravik-latest","timeout_ms":10000,"max_retries":2,"fallback_to_primary_model":true})");
  EXPECT_EQ(load_sovel(f.file, f.where.vault_key)->status().base_url, "http://127.0.0.1:8000");
  EXPECT_EQ(load_sovel(f.file, f.where.vault_key)->status().model, "");
}

TEST(DecisionSettings, DravikValidationTable) {
  EditFixture f;
  struct Case {
    const char* name;
    DravikSave save;
    std::string expected;  // error text, or "ok"
  };
  // Starts from the valid save, so the expected text in a row belongs to the one setting it
  // changes.
  auto with = [&](auto change) {
    DravikSave s = f.dravik();
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"not a url", with([](DravikSave& s) { s.base_url = "not a url"; }), "增强判断模型接口地址格式无效"},
      {"blank url", with([](DravikSave& s) { s.base_url = "  / "; }), "增强判断模型接口地址格式无效"},
      {"http off loopback", with([](DravikSave& s) { s.base_url = "http://192.168.1.5:80"; }),
       "增强判断模型接口地址必须使用 HTTPS（本机 localhost 调试除外）"},
      {"ftp", with([](DravikSave& s) { s.base_url = "ftp://d.example"; }),
       "增强判断模型接口地址必须使用 HTTPS（本机 localhost 调试除外）"},
      {"host and port without a scheme", with([](DravikSave& s) { s.base_url = "localhost:8000"; }),
       "增强判断模型接口地址必须使用 HTTPS（本机 localhost 调试除外）"},
      {"mailto", with([](DravikSave& s) { s.base_url = "mailto:ops@d.example"; }),
       "增强判断模型接口地址必须使用 HTTPS（本机 localhost 调试除外）"},
      {"https without its slashes", with([](DravikSave& s) { s.base_url = "https:d.example"; }), "增强判断模型接口地址格式无效"},
      {"port without a host", with([](DravikSave& s) { s.base_url = "127.0.0.1:8000"; }), "增强判断模型接口地址格式无效"},
      {"blank model", with([](DravikSave& s) { s.model = "   "; }), "增强判断模型名称不能为空且不得超过 128 个字符"},
      {"129 characters", with([](DravikSave& s) { s.model = std::string(129, 'm'); }),
       "增强判断模型名称不能为空且不得超过 128 个字符"},
      {"timeout 99", with([](DravikSave& s) { s.timeout_ms = 99; }), "增强判断模型请求超时必须在 100 到 120000 毫秒之间"},
      {"timeout 120001", with([](DravikSave& s) { s.timeout_ms = 120001; }),
       "增强判断模型请求超时必须在 100 到 120000 毫秒之间"},
      {"11 retries", with([](DravikSave& s) { s.max_retries = 11; }), "增强判断模型最大重试次数不得超过 10"},
      {"blank key, none stored", with([](DravikSave& s) { s.api_key = "  "; }), "请先配置增强判断模型 API Key"},
      {"localhost http, 128 characters, bounds", with([](DravikSave& s) {
         s.base_url = "http://localhost:9/";
         s.model.clear();
         for (int i = 0; i < 128; ++i) s.model += "模";
         s.timeout_ms = 120000;
         s.max_retries = 10;
       }), "ok"},
  };
  for (const Case& c : cases) {
    // A key left by an earlier save would satisfy the row with the blank key, and a left-over file
    // would defeat the check that a refusal writes nothing.
    fs::remove(f.file);
    auto got = save_dravik(f.where, f.file, c.save);
    EXPECT_EQ(got ? "ok" : got.error(), c.expected) << c.name;
    if (!got) {
      EXPECT_FALSE(fs::exists(f.file)) << c.name;
    }
  }
  for (const char* loopback : {"http://127.0.0.1:1", "http://[::1]:2/"}) {
    EXPECT_TRUE(save_dravik(f.where, f.file, f.dravik(loopback))) << loopback;
  }
}

TEST(DecisionSettings, DravikSaveAndClearKeepTheRestAndNeverShowTheKey) {
  EditFixture f;
  f.dir.write("providers.toml",
              "# a comment\n[dravik]\nconfidence_floor = 0.4\nextra = 1\n\n[[providers]]\nname = \"p\"\nprovider_type = \"openai\"\napi_key = \"pk\"\n");
  // Blanks and both closing slashes are removed, as the status below shows.
  auto saved = save_dravik(f.where, f.file, f.dravik("  https://d.example//  "));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(Json(*saved).dump(),
            R"({"enabled":true,"has_key":true,"base_url":"https://d.example","model":"m","timeout_ms":5000,"max_retries":3,"fallback_to_primary_model":false})");
  std::string text = read_file(f.file);
  // A save drops confidence_floor on purpose but keeps extra, which it doesn't know either way,
  // and the provider segment. The comment line is lost because the file is written again from its
  // values.
  EXPECT_EQ(text.find("confidence_floor"), std::string::npos);
  EXPECT_EQ(text.find("k-1"), std::string::npos) << "the key rests sealed";
  EXPECT_NE(text.find("extra = 1"), std::string::npos);
  EXPECT_NE(text.find("name = \"p\""), std::string::npos);
  EXPECT_EQ(text.find("# a comment"), std::string::npos);
  EXPECT_EQ(load_dravik(f.file, f.where.vault_key)->api_key.empty(), false);

  // A save without a key keeps the stored one.
  ASSERT_TRUE(save_dravik(f.where, f.file, f.dravik("https://d.example", std::nullopt)));
  ASSERT_TRUE(clear_decision_key(DecisionTable::Dravik, f.where, f.file));
  const auto cleared = load_dravik(f.file, f.where.vault_key)->status();
  EXPECT_FALSE(cleared.has_key);
  // Here enabled follows the key: without one the service is off. The sovel table has a flag of
  // its own, and clearing its key leaves that as it was.
  EXPECT_FALSE(cleared.enabled);

  f.dir.write("providers.toml", "dravik = \"oops\"\n");
  EXPECT_EQ(clear_decision_key(DecisionTable::Dravik, f.where, f.file).error(), "[dravik] 配置不是 table");
  // The clear call must not replace a value of the wrong type with a table, so the text has to be
  // the same afterwards.
  EXPECT_EQ(read_file(f.file), "dravik = \"oops\"\n");
  EXPECT_TRUE(load_dravik(f.file, f.where.vault_key).error().starts_with(kDravikReadFailedPrefix));
}

TEST(DecisionSettings, SovelDefaultsOverwriteAndTheKeyIsSealed) {
  EditFixture f;
  // A file with nothing but white space counts as an empty configuration.
  f.dir.write("providers.toml", "  \n");
  SovelSave save{.base_url = "http://127.0.0.1:8000/", .model = "raw model ", .enabled = true,
                 .timeout_ms = 700, .max_retries = 5, .fallback_to_primary_model = false, .api_key = " sk "};
  auto first = save_sovel(f.where, f.file, save);
  ASSERT_TRUE(first) << first.error();
  // The model is stored exactly as sent, with its closing blank, whereas the dravik save trims it.
  EXPECT_EQ(first->model, "raw model ");
  EXPECT_TRUE(first->has_key);
  // The quotes are part of the search, since the two letters alone could turn up by chance inside
  // the sealed text.
  EXPECT_EQ(read_file(f.file).find("\"sk\""), std::string::npos) << "the key is sealed";
  EXPECT_EQ(load_sovel(f.file, f.where.vault_key)->api_key, "sk");

  // Without time-out and retries the defaults are written; model and fallback stay.
  auto second = save_sovel(f.where, f.file, {.base_url = "https://s.example", .enabled = false});
  ASSERT_TRUE(second) << second.error();
  // The first save stored 700 and 5, so an absent number means the default and not the stored
  // value. For the model, the fallback flag and the key, absent means keep.
  EXPECT_EQ(second->timeout_ms, 10000u);
  EXPECT_EQ(second->max_retries, 2u);
  EXPECT_EQ(second->model, "raw model ");
  EXPECT_FALSE(second->fallback_to_primary_model);
  EXPECT_TRUE(second->has_key);

  ASSERT_TRUE(save_sovel(f.where, f.file, {.base_url = "https://s.example", .enabled = true}));
  ASSERT_TRUE(clear_decision_key(DecisionTable::Sovel, f.where, f.file));
  const auto cleared = load_sovel(f.file, f.where.vault_key)->status();
  EXPECT_FALSE(cleared.has_key);
  EXPECT_TRUE(cleared.enabled);

  // An address that is empty after trimming has a text of its own here, while the dravik save
  // calls the same input malformed.
  const std::vector<std::pair<SovelSave, std::string>> refusals = {
      {{.base_url = " / "}, "请输入 Sovel 服务地址"},
      {{.base_url = "::nonsense"}, "Sovel 服务地址格式无效"},
      {{.base_url = "http://10.0.0.2:8000"}, "Sovel 服务地址必须使用 HTTPS；仅本机 localhost 允许 HTTP（自托管默认场景）"},
      {{.base_url = "https://s.example", .timeout_ms = 99}, "Sovel 请求超时必须在 100 到 120000 毫秒之间"},
      {{.base_url = "https://s.example", .max_retries = 11}, "Sovel 最大重试次数不得超过 10"},
  };
  for (const auto& [args, text] : refusals) {
    auto got = save_sovel(f.where, f.file, args);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), text);
  }
}

}  // namespace
}  // namespace velkor::config
