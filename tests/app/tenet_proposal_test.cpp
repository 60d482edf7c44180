// A principle the model proposes with tenet_add, granted by the user, is the principle stored: the proposal
// the tool files is read by the grant field by field (content, priority, the project it binds).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "agent/pending_approvals.hpp"
#include "agent/tool_routing.hpp"
#include "agent_tools/interaction_tools.hpp"
#include "app/approvals/approvals.hpp"
#include "memory/tenets.hpp"
#include "support/temp_env.hpp"

namespace velkor::app {
namespace {

// The id as the loops read it from the tool's answer.
std::string action_id_of(const tools::ToolOutcome& outcome) {
  if (!outcome || !outcome->success || !outcome->output) return {};
  return agent::extract_action_id(*outcome->output).value_or("");
}

TEST(TenetProposals, AGrantedProposalIsStoredAsTheToolFiledIt) {
  const struct {
    const char* label;
    std::string project_dir;  // the preference
    Json arguments;
    memory::TenetPriority priority;
    std::optional<std::string> project_path;
  } cases[] = {
      {"critical, in the project", "/home/u/proj/",
       {{"title", "简短"}, {"content", "回答先给结论"}, {"priority", "critical"}}, memory::TenetPriority::Critical,
       "/home/u/proj"},
      {"high", "/home/u/proj", {{"title", "t"}, {"content", "c"}, {"priority", "high"}}, memory::TenetPriority::High,
       "/home/u/proj"},
      {"low, global", "/home/u/proj", {{"title", "t"}, {"content", "c"}, {"priority", "low"}, {"scope", "global"}},
       memory::TenetPriority::Low, std::nullopt},
      {"no priority", "/home/u/proj", {{"title", "t"}, {"content", "c"}}, memory::TenetPriority::Medium, "/home/u/proj"},
      {"an unknown priority", "/home/u/proj", {{"title", "t"}, {"content", "c"}, {"priority", "urgent"}},
       memory::TenetPriority::Medium, "/home/u/proj"},
      {"no project chosen", "", {{"title", "t"}, {"content", "c"}, {"priority", "high"}}, memory::TenetPriority::High,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    velkor::testing::TempDir dir;
    SharedSignals signals;
    const Approvals approvals(signals, dir.path() / "memory");
    agent_tools::InteractionServices services;
    services.project_dir = [&] { return c.project_dir; };
    const tools::ToolCtx ctx{.signals = signals};

    const std::string id = action_id_of(agent_tools::tenet_add(services, c.arguments, ctx));
    ASSERT_FALSE(id.empty());
    const auto filed = approvals.filed(id);
    ASSERT_TRUE(filed);
    EXPECT_EQ(filed->kind, "tenet");
    EXPECT_EQ(filed->title, c.arguments["title"].get<std::string>());

    const auto granted = approvals.answer_filed(id, true);
    ASSERT_TRUE(granted) << granted.error().text;
    EXPECT_FALSE(approvals.filed(id)) << "a granted proposal is no longer pending";
    const auto stored = memory::TenetStore::load(dir.path() / "memory" / "tenets.json");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    const memory::Tenet& tenet = stored->front();
    EXPECT_EQ(tenet.content, c.arguments["content"].get<std::string>());
    EXPECT_EQ(tenet.priority, c.priority);
    EXPECT_EQ(tenet.project_path, c.project_path);
    EXPECT_TRUE(tenet.active);
    EXPECT_EQ(tenet.source, memory::TenetSource::UserManual);
  }
}

// One proposal the tool filed with a title and a content alone, over a memory folder of its own.
class FiledProposal : public ::testing::Test {
 protected:
  std::filesystem::path tenets_file() const { return dir.path() / "memory" / "tenets.json"; }

  velkor::testing::TempDir dir;
  SharedSignals signals;
  const Approvals approvals{signals, dir.path() / "memory"};
  const std::string id = action_id_of(
      agent_tools::tenet_add(agent_tools::InteractionServices{}, {{"title", "t"}, {"content", "c"}}, tools::ToolCtx{.signals = signals}));
};

TEST_F(FiledProposal, ARefusedProposalStoresNothing) {
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(approvals.answer_filed(id, false));
  EXPECT_FALSE(approvals.filed(id));
  EXPECT_FALSE(std::filesystem::exists(tenets_file()));
}

// Whatever a security answer under a proposal's id says, the proposal stays pending and nothing is stored:
// the answer is recorded under the id as a security answer, and no tool is approved for a conversation.
TEST_F(FiledProposal, ASecurityAnswerUnderItsIdLeavesItPending) {
  ASSERT_FALSE(id.empty());
  for (const SecurityChoice choice : {SecurityChoice::ApproveOnce, SecurityChoice::ApproveForConversation, SecurityChoice::Reject}) {
    const bool approved = choice != SecurityChoice::Reject;
    const auto answered = approvals.answer(id, choice, "tenet_add");
    ASSERT_TRUE(answered) << answered.error().text;
    EXPECT_EQ(*answered, (PromptAnswered{PromptKind::FiledUntouched,
                                         approved ? SecurityAnswered::Approved : SecurityAnswered::Rejected}));
    EXPECT_EQ(agent::check_security_result(signals, id),
              approved ? agent::SecurityAnswer::Approved : agent::SecurityAnswer::Denied);
    EXPECT_TRUE(approvals.filed(id)) << "still pending";
    EXPECT_FALSE(std::filesystem::exists(tenets_file()));
    EXPECT_FALSE(agent::is_session_approved(signals, "", "tenet_add"));
  }
}

}  // namespace
}  // namespace velkor::app
