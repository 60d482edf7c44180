// What each stored setting can be: a table of values on both sides of every rule, and refusals that stay
// short and printable whatever was sent.

#include "config/value_checks.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velkor::config {
namespace {

// One row of the table. The lambdas capture nothing, because kHuge and kNul are at namespace
// scope, so a row holds the call itself and not its result.
struct Case {
  const char* what;
  // Put off until the loop runs it, so that a failure or a throw inside a check is reported under
  // the row's own trace.
  std::function<Check()> check;
  const char* refusal;  // nullptr: accepted; else a piece of the refusal
};

// 10 * 1024 * 1024 is 10485760 bytes, the figure the "language of 10 MB" row expects in its
// refusal; another size here needs that text changed as well. The bytes are plain letters, so
// length is what the refusals are about.
const std::string kHuge(10 * 1024 * 1024, 'a');
// The length has to be given: built from the literal alone, the string would end at the NUL and
// hold just "zh", and the rows that use it would no longer send a control character.
const std::string kNul("zh\0CN", 5);

TEST(ValueChecks, EachSettingAcceptsWhatItCanBeAndRefusesTheRest) {
  const std::vector<Case> cases = {
      {"language tag", [] { return check_language("zh-CN"); }, nullptr},
      {"language with sub-tags and blanks", [] { return check_language(" en_US "); }, nullptr},
      {"language left empty", [] { return check_language(""); }, nullptr},
      {"language as a path", [] { return check_language("../../etc"); }, "language must be a language tag"},
      {"language with a NUL", [] { return check_language(kNul); }, "control characters"},
      {"language of one letter", [] { return check_language("e"); }, "language must be a language tag"},
      {"language of 10 MB", [] { return check_language(kHuge); }, "language is too long: 10485760 bytes"},
      {"project folder", [] { return check_project_dir("/home/me/项目 a"); }, nullptr},
      {"no project folder", [] { return check_project_dir(""); }, nullptr},
      {"relative project folder", [] { return check_project_dir("work/app"); }, "must be an absolute path"},
      {"project folder with a line break", [] { return check_project_dir("/a\nb"); }, "control characters"},
      {"project folder of 10 MB", [] { return check_project_dir("/" + kHuge); }, "too long"},
      {"project folder not UTF-8", [] { return check_project_dir("/srv/\xff"); }, "not valid UTF-8"},
      {"model id", [] { return check_model_id("accounts/fireworks/models/llama-v3p1-405b-instruct"); }, nullptr},
      {"model id of 10 MB", [] { return check_model_id(kHuge); }, "model id is too long"},
      {"model id with a NUL", [] { return check_model_id(kNul); }, "control characters"},
      {"model choice", [] { return check_model_choice("openai", "gpt-4o", "https://api.openai.com/v1", "sk-1"); }, nullptr},
      {"model choice with a huge address", [] { return check_model_choice("p", "m", kHuge); }, "API address is too long"},
      {"model choice with a huge provider", [] { return check_model_choice(kHuge, "m", std::nullopt); }, "provider name"},
      {"API key of two lines", [] { return check_model_choice("p", "m", std::nullopt, "sk-1\nsk-2"); }, "one line"},
      {"effort", [] { return check_reasoning_effort("xhigh"); }, nullptr},
      {"effort cleared", [] { return check_reasoning_effort(std::nullopt); }, nullptr},
      {"effort empty", [] { return check_reasoning_effort(""); }, nullptr},
      // Each model names its own efforts: whatever its list offers is taken, as one bounded line.
      {"effort of a model's own list", [] { return check_reasoning_effort("thinking-max"); }, nullptr},
      {"effort in capitals", [] { return check_reasoning_effort("HIGH"); }, nullptr},
      {"effort with a line break", [] { return check_reasoning_effort("high\nlow"); }, "control characters"},
      {"effort of 10 MB", [] { return check_reasoning_effort(kHuge); }, "reasoning effort is too long"},
      {"bookmarks", [] { return check_bookmarks(std::vector<ProjectBookmark>{{"A", "/p/a", false}}); }, nullptr},
      {"bookmark of 10 MB", [] { return check_bookmarks(std::vector<ProjectBookmark>{{"A", kHuge, false}}); }, "too long"},
      {"too many bookmarks",
       [] { return check_bookmarks(std::vector<ProjectBookmark>(kMaxBookmarks + 1, {"A", "/p", false})); },
       "too many project bookmarks"},
      {"pinned ids", [] { return check_session_ids(std::vector<std::string>{"s1", "s2"}); }, nullptr},
      {"pinned id of 10 MB", [] { return check_session_ids(std::vector<std::string>{kHuge}); }, "conversation id is too long"},
      {"too many pins",
       [] { return check_session_ids(std::vector<std::string>(kMaxPinnedSessions + 1, "s")); }, "too many pinned"},
  };
  // Rows share no state, so their order does not matter. A wrongly accepted value ends the whole
  // test at the ASSERT below, while a failed EXPECT lets the later rows run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Check got = c.check();
    if (c.refusal == nullptr) {
      // The streamed text is evaluated just on failure. That matters here, since an accepted Check
      // holds no error and error() may not be read from it.
      EXPECT_TRUE(got.has_value()) << got.error();
      continue;
    }
    // This has to be an ASSERT: the lines after it read got.error(), which exists only for a
    // refusal.
    ASSERT_FALSE(got.has_value());
    // A row gives a piece of the message, so the wording around that piece can change without
    // touching the table.
    EXPECT_NE(got.error().find(c.refusal), std::string::npos) << got.error();
    // The refusal reaches the page and the log: short, one line, no NUL, whatever was sent.
    EXPECT_LT(got.error().size(), 400u) << got.error().substr(0, 400);
    // The length 2 keeps the NUL in the set of searched characters; from the bare literal the set
    // would be the line feed alone.
    EXPECT_EQ(got.error().find_first_of(std::string("\n\0", 2)), std::string::npos) << got.error();
  }
}

// The messages of a refusal are shown and logged, so a key that fails the check must not travel in
// them.
TEST(ValueChecks, ARefusedKeyIsNeverQuoted) {
  // The line feed gets the key refused, as in the two-line row of the table above; the part before
  // it looks like a usable key.
  const std::string key = "sk-live-0123456789\nabcdef";
  const Check got = check_api_key(key);
  ASSERT_FALSE(got.has_value());
  // A refusal that quoted the whole key, or its first seven characters or more, would contain this
  // prefix.
  EXPECT_EQ(got.error().find("sk-live"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace velkor::config
