// The candidate and region pages: cursor walks, the character budget (counted in characters), control
// candidates on every page, key orders and the token's remaining life.

#include <gtest/gtest.h>

#include "fake_adapter.hpp"
#include "semantic_desktop/pages.hpp"
#include "support/fake_clock.hpp"
#include "utils/utf8.hpp"

namespace velkor::semantic_desktop {
namespace {

using namespace std::chrono_literals;
using testing::numbered_candidates;
using testing::tree;
namespace da = desktop_automation;

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> ids_of(const Json& summaries) {
  std::vector<std::string> ids;
  for (const Json& s : summaries) ids.push_back(s.at("id").get<std::string>());
  return ids;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

Observation nodes_read(std::size_t count, bool incomplete = false) {
  Observation o = tree(R"({"app": {"id": "fake.app", "display_name": "Fake"}, "window": {"id": "w1", "title": "Main"},
                           "revision": 3, "captured_at_ms": 1700000000123})");
  o.incomplete = incomplete;
  for (std::size_t i = 0; i < count; ++i) {
    o.nodes.push_back(UiNode{.id = "n" + std::to_string(i), .accessible_name = "node " + std::to_string(i),
                             .role = da::UiRole::Button});
  }
  return o;
}

class Pages : public ::testing::Test {
 protected:
  ActionSpace space_with(std::vector<ActionCandidate> candidates, Observation observation = nodes_read(3)) {
    return ActionSpace{.token = "obs:0123456789abcdef0123456789abcdef",
                       .observation = std::move(observation),
                       .candidates = std::move(candidates),
                       .locators = {},
                       .goal_key = std::nullopt,
                       .owner = std::nullopt,
                       .scope = ObservationScope{},
                       .launch_ref = std::nullopt,
                       .created_at = clock_.now()};
  }
  ActionSpace numbered(std::size_t count) { return space_with(numbered_candidates(nodes_read(3), count)); }

  velkor::testing::FakeClock clock_;
};

TEST_F(Pages, ACursorWalkOver45CandidatesTakesThreePagesAndAnEndPage) {
  auto candidates = numbered_candidates(nodes_read(3), 45);
  candidates[3].kind = da::kind::Done{};
  candidates[30].kind = da::kind::AskUser{};
  candidates[44].kind = da::kind::CannotProceed{};
  const ActionSpace space = space_with(std::move(candidates));
  struct Step {
    std::uint64_t cursor;
    std::size_t shown;
    std::string first;
    Json next_cursor;
    std::uint64_t remaining;
  };
  const std::vector<Step> walk = {
      {0, 20, "c0", 20, 25}, {20, 20, "c20", 40, 5}, {40, 5, "c40", nullptr, 0}, {45, 0, "", nullptr, 0},
      {1000, 0, "", nullptr, 0}};
  for (const auto& step : walk) {
    SCOPED_TRACE(step.cursor);
    const Json page = action_space_page(space, step.cursor, clock_.now());
    ASSERT_EQ(page["candidates"].size(), step.shown);
    if (step.shown > 0) {
      EXPECT_EQ(page["candidates"][0]["id"], step.first);
    }
    EXPECT_EQ(page["cursor"], step.cursor);
    EXPECT_EQ(page["next_cursor"], step.next_cursor);
    EXPECT_EQ(page["remaining_count"], step.remaining);
    EXPECT_EQ(page["candidate_count"], 45);
    EXPECT_EQ(ids_of(page["control_candidates"]), (std::vector<std::string>{"c3", "c30", "c44"}))
        << "every page lists every control candidate";
  }
  EXPECT_EQ(action_space_json(space, clock_.now()), action_space_page(space, 0, clock_.now()));
}

// Descriptions of CJK text: 3 bytes a character, so a byte count would cut the page at a third of what
// the character budget allows. The window title pads the fixed part of the page so that the twelfth
// candidate is the first that passes 7000 characters.
TEST_F(Pages, TheBudgetCountsCharactersAndStopsBeforeTheCandidateThatPassesIt) {
  Observation read = nodes_read(3);
  auto candidates = numbered_candidates(read, 30);
  for (auto& c : candidates) c.public_description = repeat("界", 400);
  ActionSpace space = space_with(std::move(candidates), read);
  const auto measured = [&](std::size_t shown) {
    Json page = action_space_page(space, 0, clock_.now());
    page.erase("remaining_count");
    page["next_cursor"] = nullptr;
    page["candidates"].erase(page["candidates"].begin() + static_cast<std::ptrdiff_t>(shown), page["candidates"].end());
    return char_count(dump_compact(page));
  };
  // Without padding more than 12 fit; a title that makes the 11-candidate text exactly 7000 characters
  // long keeps 11 (the budget is inclusive) and leaves no room for a twelfth.
  ASSERT_GE(action_space_page(space, 0, clock_.now())["candidates"].size(), 12u);
  ASSERT_GT(measured(12), measured(11));
  const std::size_t pad = kPageCharacterBudget - measured(11);
  space.observation.window.title += std::string(pad, 't');
  ASSERT_EQ(measured(11), kPageCharacterBudget);
  const Json page = action_space_page(space, 0, clock_.now());
  ASSERT_EQ(page["candidates"].size(), 11u);
  EXPECT_EQ(page["next_cursor"], 11);
  EXPECT_EQ(page["remaining_count"], 30 - 11);
  EXPECT_GT(dump_compact(page).size(), 2 * kPageCharacterBudget) << "far past the budget in bytes";
  for (const Json& summary : page["candidates"]) {
    const auto description = summary["description"].get<std::string>();
    EXPECT_EQ(char_count(description), 360u);
    EXPECT_TRUE(is_valid_utf8(description));
  }
  const Json second = action_space_page(space, 11, clock_.now());
  EXPECT_EQ(second["candidates"][0]["id"], "c11");
}

TEST_F(Pages, ACandidateThatAlonePassesTheBudgetGetsAPageOfItsOwn) {
  auto candidates = numbered_candidates(nodes_read(3), 5);
  candidates[1].id = "big-" + repeat("é", 7000);
  const ActionSpace space = space_with(std::move(candidates));
  const Json first = action_space_page(space, 0, clock_.now());
  EXPECT_EQ(ids_of(first["candidates"]), (std::vector<std::string>{"c0"}));
  EXPECT_EQ(first["next_cursor"], 1);
  const Json alone = action_space_page(space, 1, clock_.now());
  ASSERT_EQ(alone["candidates"].size(), 1u);
  EXPECT_TRUE(alone["candidates"][0]["id"].get<std::string>().starts_with("big-"));
  EXPECT_EQ(alone["next_cursor"], 2);
  EXPECT_EQ(alone["remaining_count"], 3);
  const Json rest = action_space_page(space, 2, clock_.now());
  EXPECT_EQ(ids_of(rest["candidates"]), (std::vector<std::string>{"c2", "c3", "c4"}));
  EXPECT_EQ(rest["next_cursor"], nullptr);
}

TEST_F(Pages, KeysComeInTheirFixedOrder) {
  auto candidates = numbered_candidates(nodes_read(3), 2);
  candidates[0].target = "n0";
  candidates[1].kind = da::kind::Scroll{.direction = da::ScrollDirection::Up, .amount = da::ScrollAmount::Page};
  const ActionSpace space = space_with(std::move(candidates));
  const Json page = action_space_page(space, 0, clock_.now());
  EXPECT_EQ(keys_of(page), (std::vector<std::string>{"observation_token", "tree_incomplete", "next_tree_cursor",
                                                     "expires_in_ms", "observation", "candidate_count", "cursor",
                                                     "next_cursor", "candidates", "control_candidates", "details_tool",
                                                     "region_count", "regions_query", "remaining_count"}));
  EXPECT_EQ(dump_compact(page["observation"]),
            R"({"revision":3,"app":{"id":"fake.app","display_name":"Fake"},"window":{"id":"w1","title":"Main"},)"
            R"("element_count":3,"captured_at_ms":1700000000123,"truncated":false})");
  EXPECT_EQ(dump_compact(page["regions_query"]),
            R"({"tool":"desktop_semantic_observe","params":{"observation_token":"obs:0123456789abcdef0123456789abcdef",)"
            R"("view":"regions","cursor":0}})");
  EXPECT_EQ(page["details_tool"], "desktop_semantic_candidate");
  EXPECT_EQ(page["region_count"], 3);
  EXPECT_EQ(dump_compact(page["candidates"][0]),
            R"({"id":"c0","kind":{"type":"invoke"},"description":"press 0","risk":"reversible","target":"n0"})");
  EXPECT_EQ(dump_compact(page["candidates"][1]),
            R"({"id":"c1","kind":{"type":"scroll","direction":"up","amount":"page"},"description":"press 1",)"
            R"("risk":"reversible","target":null})");

  const Json regions = region_page(space, 0);
  EXPECT_EQ(keys_of(regions), (std::vector<std::string>{"observation_token", "view", "region_count", "cursor",
                                                        "next_cursor", "regions", "hint"}));
  EXPECT_EQ(dump_compact(regions["regions"][0]), R"({"subtree_id":"n0","role":"button","name":"node 0"})");
  EXPECT_EQ(regions["hint"], kRegionHint);
}

TEST_F(Pages, TheTokensRemainingLifeIsMeasuredWhenThePageIsBuilt) {
  const ActionSpace space = numbered(1);
  const std::vector<std::pair<std::chrono::milliseconds, std::uint64_t>> cases = {
      {0ms, 120'000}, {30'500ms, 89'500}, {120'000ms, 0}, {121'000ms, 0}};
  for (const auto& [age, expected] : cases) {
    SCOPED_TRACE(age.count());
    EXPECT_EQ(action_space_page(space, 0, space.created_at + age)["expires_in_ms"], expected);
  }
  clock_.advance(1'234'567us);
  EXPECT_EQ(action_space_page(space, 0, clock_.now())["expires_in_ms"], 118'765) << "the fraction is dropped";
}

TEST_F(Pages, AnIncompleteReadOf200NodesOrMoreOffersATreeContinuation) {
  struct Case {
    std::size_t nodes;
    bool incomplete;
    std::uint64_t offset;
    std::optional<std::string> suffix;
  };
  const std::vector<Case> cases = {{199, true, 200, std::nullopt},
                                   {200, true, 200, ":tree:400"},
                                   {200, false, 200, std::nullopt},
                                   {250, true, 0, ":tree:250"},
                                   {200, true, std::numeric_limits<std::uint64_t>::max() - 10,
                                    ":tree:" + std::to_string(std::numeric_limits<std::uint64_t>::max())}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    ActionSpace space = space_with(numbered_candidates(nodes_read(c.nodes, c.incomplete), 1), nodes_read(c.nodes, c.incomplete));
    space.scope.scope_offset = c.offset;
    const Json page = action_space_page(space, 0, clock_.now());
    EXPECT_EQ(page["tree_incomplete"], c.incomplete);
    if (c.suffix) {
      EXPECT_EQ(page["next_tree_cursor"], space.token + *c.suffix);
    } else {
      EXPECT_EQ(page["next_tree_cursor"], nullptr);
    }
  }
}

TEST_F(Pages, RegionPagesWalkTheNodesTwentyAtATime) {
  Observation read = nodes_read(45);
  read.nodes[40].accessible_name.reset();
  read.nodes[41].accessible_name = repeat("名", 100);
  const ActionSpace space = space_with(numbered_candidates(read, 1), read);
  struct Case {
    std::uint64_t cursor;
    std::size_t shown;
    Json next_cursor;
  };
  for (const auto& c : std::vector<Case>{{0, 20, 20}, {20, 20, 40}, {25, 20, nullptr}, {40, 5, nullptr}, {45, 0, nullptr},
                                         {std::numeric_limits<std::uint64_t>::max(), 0, nullptr}}) {
    SCOPED_TRACE(c.cursor);
    const Json page = region_page(space, c.cursor);
    EXPECT_EQ(page["regions"].size(), c.shown);
    EXPECT_EQ(page["next_cursor"], c.next_cursor);
    EXPECT_EQ(page["region_count"], 45);
    EXPECT_EQ(page["cursor"], c.cursor);
  }
  const Json last = region_page(space, 40);
  EXPECT_EQ(last["regions"][0]["subtree_id"], "n40");
  EXPECT_EQ(last["regions"][0]["name"], nullptr);
  EXPECT_EQ(last["regions"][1]["name"], repeat("名", 80));
}

TEST(CandidateSummary, CutsTheDescriptionAt360CharactersWithoutAMark) {
  ActionCandidate candidate = numbered_candidates(nodes_read(1), 1)[0];
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(400, 'x'), std::string(360, 'x')},
      {repeat("字", 400), repeat("字", 360)},
      {repeat("😀", 361), repeat("😀", 360)},
      {"short", "short"},
  };
  for (const auto& [description, shown] : cases) {
    candidate.public_description = description;
    EXPECT_EQ(candidate_summary(candidate)["description"], shown);
  }
  candidate.local_risk = da::RiskClass::DestructiveCritical;
  EXPECT_EQ(candidate_summary(candidate)["risk"], "destructive_critical");
}

}  // namespace
}  // namespace velkor::semantic_desktop
