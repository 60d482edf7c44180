// Goal keys, the bounded-goal rule and the candidates a decision service is offered.

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "desktop_automation/record_json.hpp"
#include "semantic_desktop/goal_keys.hpp"
#include "support/temp_env.hpp"
#include "utils/process.hpp"

namespace velkor::semantic_desktop {
namespace {

namespace da = desktop_automation;

// A key is the lower-cased words of the goal joined by single spaces. A goal without a letter or
// number gets a fixed marker instead of an empty key.
TEST(GoalKey, Examples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"  Open the Settings, then click 'Save'! ", "open the settings then click save"},
      {"A-B_C", "a b c"},
      {"x²", "x²"},
      {"Ｖ２", "ｖ２"},
      {"打开设置，保存文件", "打开设置 保存文件"},
      {"", "__nonsemantic_goal__"},
      {"   ", "__nonsemantic_goal__"},
      {"!!!", "__nonsemantic_goal__"},
      {"ΟΔΟΣ", "οδοσ"},  // one character at a time: no final-sigma form
      {"İ", "i"},        // i and a combining dot, which is no letter
      {"Crème brûlée", "crème brûlée"},
      {"tab\there\u3000too", "tab here too"},
      {"\xff" "a\xc3", "a"},  // ill-formed bytes are separators
  };
  for (const auto& [goal, key] : cases) EXPECT_EQ(normalize_goal_key(goal), key) << goal;
}

// Perl's lc and its \p{Alphabetic} and \p{N} classes give the key independently, for texts of characters
// that both Perl's and ICU's Unicode tables know (assigned before Unicode 14).
TEST(GoalKey, AgreesWithPerlOverManyScripts) {
  // Both ends of a range are included. None reaches the surrogates at D800 to DFFF, so every drawn
  // code point has a valid UTF-8 form.
  const std::vector<std::pair<char32_t, char32_t>> pools = {
      {0x20, 0x7E},     {0xA0, 0x24F},    {0x370, 0x3FF},   {0x400, 0x52F},   {0x530, 0x58F},   {0x5D0, 0x6FF},
      {0x900, 0x97F},   {0xE00, 0xE7F},   {0x10A0, 0x10FF}, {0x1E00, 0x1FFF}, {0x2000, 0x2BFF}, {0x3000, 0x30FF},
      {0x4E00, 0x4FFF}, {0xAC00, 0xAD00}, {0xFB00, 0xFB4F}, {0xFF00, 0xFFEF}, {0x10400, 0x1044F},
      {0x1D400, 0x1D7FF}, {0x1F300, 0x1F6FF}, {0x1E900, 0x1E95F}, {0x300, 0x36F},
  };
  // A fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 rng(115);
  // Encodes one code point as UTF-8. U+4E00 takes the three-byte branch: the top bits 4 give E4,
  // the middle six bits 38 give B8 and the low six bits 0 give 80.
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  };
  std::vector<std::string> goals;
  for (int i = 0; i < 4000; ++i) {
    std::string goal;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) {
      const auto& [lo, hi] = pools[rng() % pools.size()];
      // The pool is drawn first, then a character in it, so a small range turns up about as often
      // as a large one. The + 1 makes hi itself reachable.
      goal += utf8(lo + rng() % (hi - lo + 1));
    }
    goals.push_back(std::move(goal));
  }
  std::string lines;
  for (const auto& g : goals) {
    // Written as hex, each goal stays on one line of plain ASCII, whatever characters it holds.
    // The unsigned type keeps bytes from 80 up from being formatted as negative numbers.
    for (unsigned char c : g) lines += fmt::format("{:02x}", c);
    lines += '\n';
  }
  velkor::testing::TempDir dir;
  dir.write("goals.txt", lines);
  // Prints one line per goal in input order, even for a skipped one, because the loop below pairs
  // answers with goals by position alone.
  dir.write("keys.pl", R"(use strict; use warnings; use Encode qw(decode_utf8 encode_utf8);
open(my $in, '<', $ARGV[0]) or die;
while (my $hex = <$in>) {
  chomp $hex;
  my $goal = decode_utf8(pack('H*', $hex));
  if ($goal =~ /[^\p{Present_In: 13.0}]/) { print "skip\n"; next; }
  my @words = (lc($goal) =~ /[\p{Alphabetic}\p{N}]+/g);
  my $key = @words ? join(' ', @words) : '__nonsemantic_goal__';
  print unpack('H*', encode_utf8($key)), "\n";
}
)");
  auto run = run_capture("perl", {(dir / "keys.pl").string(), (dir / "goals.txt").string()}, std::chrono::seconds(60));
  // If perl cannot be started or fails, the test fails rather than passing with nothing compared.
  // The message is perl's error output when it ran and the launch error when it did not.
  ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().to_string());
  std::size_t at = 0, compared = 0;
  for (const auto& goal : goals) {
    const auto end = run->out.find('\n', at);
    // Stops when the answers run out early; otherwise end + 1 would wrap round to 0 and the
    // reading would start again from the top.
    ASSERT_NE(end, std::string::npos);
    const std::string expected = run->out.substr(at, end - at);
    at = end + 1;
    if (expected == "skip") continue;
    std::string ours;
    for (unsigned char c : normalize_goal_key(goal)) ours += fmt::format("{:02x}", c);
    EXPECT_EQ(ours, expected) << goal;
    ++compared;
  }
  // Of 4000 goals more than 2000 have to be compared, so the test cannot pass merely because
  // nearly everything was skipped.
  EXPECT_GT(compared, goals.size() / 2) << "most texts are of old enough characters";
}

// Two texts agree in one of two ways. If one contains the other, four times the shorter length
// must reach three times the longer: 13 and 17 characters give 52 against 51. Failing that, the
// edit distance must stay within a limit, three in the short rows and five for 50 characters.
TEST(SameBoundedGoal, Examples) {
  const std::string fifty(50, 'a');
  auto changed = [&](int n) {
    std::string s = fifty;
    // Replaces n characters eight apart without changing the length, so the distance from fifty is
    // n. The highest index used is 40, for n = 6.
    for (int i = 0; i < n; ++i) s[static_cast<std::size_t>(i * 8)] = 'b';
    return s;
  };
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"open settings", "open settings", true},
      {"open settings", "open settings now", true},          // containment, 52 >= 51
      {"open settings", "open settings and save", false},    // 52 < 66; difference 9 > limit 3
      {"open notepad", "open notpad", true},                 // one deletion
      {"open notepad", "opxx notxpad", true},                // distance 3
      {"open notepad", "close notepad", false},              // distance 4
      {fifty, changed(5), true},                             // limit 50 / 10 = 5
      {fifty, changed(6), false},
      {"打开设置", "打开设置吧", true},                        // characters, not bytes: 16 >= 15
      {"打开设置", "打开设置保存", true},                      // 16 < 18, then distance 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_bounded_goal(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(same_bounded_goal(c.b, c.a), c.same) << "symmetric: " << c.a << " | " << c.b;
  }
}

ActionCandidate offered(std::string id, std::optional<std::string> target, da::CandidateKind kind = da::kind::Invoke{}) {
  return ActionCandidate{.id = std::move(id), .observation_revision = 9, .target = std::move(target),
                         .kind = std::move(kind), .public_description = "d", .local_risk = da::RiskClass::Reversible,
                         .preconditions = {}, .expected_effects = {}};
}

std::vector<std::string> ids(const std::vector<ActionCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// s0 to s29 share one target, while o0 to o9 have their own. One candidate per target comes first,
// s0 and the ten others, then 25 more of the shared ones fill the list up to 36. The control
// candidate and the hand-back come on top, which makes 38.
TEST(DecisionCandidates, VariedFirstThenFilledThenControlsThenTheHandBack) {
  ActionSpace space;
  space.observation.revision = 9;
  for (int i = 0; i < 30; ++i) space.candidates.push_back(offered(fmt::format("s{}", i), "shared"));
  for (int i = 0; i < 10; ++i) space.candidates.push_back(offered(fmt::format("o{}", i), fmt::format("node{}", i)));
  space.candidates.push_back(offered("done", std::nullopt, da::kind::Done{}));
  const auto list = decision_candidates(space);
  std::vector<std::string> want = {"s0"};
  for (int i = 0; i < 10; ++i) want.push_back(fmt::format("o{}", i));
  for (int i = 1; i <= 25; ++i) want.push_back(fmt::format("s{}", i));
  want.push_back("done");
  want.push_back(std::string(kPrimaryDecisionId));
  EXPECT_EQ(ids(list), want);
  EXPECT_EQ(da::to_json_value(list[1]), da::to_json_value(space.candidates[30])) << "unchanged copies";

  const ActionCandidate& primary = list.back();
  EXPECT_EQ(primary.observation_revision, 9u);
  EXPECT_EQ(primary.target, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<da::kind::CannotProceed>(primary.kind));
  EXPECT_EQ(primary.local_risk, da::RiskClass::ReadOnly);
  EXPECT_TRUE(primary.preconditions.empty() && primary.expected_effects.empty());
  // The 37 counts the 36 targeted candidates and done, but not the hand-back itself; 41 is 30 + 10
  // + 1.
  EXPECT_EQ(primary.public_description,
            "Hand off to the primary reasoning model: choose when target/intent is ambiguous, more context or another "
            "candidate page is needed, or no clear action is justified. This batch offers 37 of 41 local candidates; "
            "tree incomplete: false. No user approval is requested.");
}

TEST(DecisionCandidates, BoundsAndControlCandidates) {
  ActionSpace many;
  many.observation.incomplete = true;
  for (int i = 0; i < 100; ++i) many.candidates.push_back(offered(fmt::format("a{}", i), fmt::format("t{}", i)));
  many.candidates.push_back(offered("ask", std::nullopt, da::kind::AskUser{}));
  many.candidates.push_back(offered("stuck", std::nullopt, da::kind::CannotProceed{}));
  auto list = decision_candidates(many);
  // These are 36 of the 100 targeted candidates, both controls and the hand-back. The assertion is
  // fatal because the indexes below would run past a shorter list.
  ASSERT_EQ(list.size(), 39u);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)].id, fmt::format("a{}", i));
  EXPECT_EQ(list[36].id, "ask");
  EXPECT_EQ(list[37].id, "stuck");
  EXPECT_NE(list[38].public_description.find("This batch offers 38 of 102 local candidates; tree incomplete: true."),
            std::string::npos);

  ActionSpace untargeted;  // keyed by id: none excludes another
  for (int i = 0; i < 30; ++i) untargeted.candidates.push_back(offered(fmt::format("u{}", i), std::nullopt));
  list = decision_candidates(untargeted);
  ASSERT_EQ(list.size(), 31u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(list[static_cast<std::size_t>(i)].id, fmt::format("u{}", i));

  ActionSpace controls;
  const da::CandidateKind kinds[] = {da::kind::Done{}, da::kind::AskUser{}, da::kind::CannotProceed{}, da::kind::Done{},
                                     da::kind::AskUser{}};
  // k3 and k4 repeat kinds that k0 and k1 already brought, and neither reaches the list.
  for (int i = 0; i < 5; ++i) controls.candidates.push_back(offered(fmt::format("k{}", i), std::nullopt, kinds[i]));
  EXPECT_EQ(ids(decision_candidates(controls)),
            (std::vector<std::string>{"k0", "k1", "k2", std::string(kPrimaryDecisionId)}));

  // Even with nothing to choose from, the list holds the hand-back, so there is still one answer
  // to pick.
  EXPECT_EQ(ids(decision_candidates(ActionSpace{})), std::vector<std::string>{std::string(kPrimaryDecisionId)});
}

}  // namespace
}  // namespace velkor::semantic_desktop
