// Every answer the workflow and trace commands declare as a record is one the page's types describe, so no
// page reads it as a record of unknown fields.

#include <gtest/gtest.h>

#include "core/command_surface.hpp"
#include "wfengine/record_types.hpp"
#include "wfengine/scoped_edit_fields.hpp"
#include "workflow/record_types.hpp"

namespace velkor::wfengine {
namespace {

TEST(AnswerDeclarations, EveryRecordAnswerOfTheWorkflowCommandsIsDescribed) {
  std::size_t records = 0;
  for (const auto& c : command_surface()) {
    if (c.owner != 31 && c.owner != 33) continue;
    std::string_view type = c.answer;
    if (type.starts_with("list of ")) type.remove_prefix(8);
    if (type.empty() || type.front() < 'A' || type.front() > 'Z') continue;
    ++records;
    EXPECT_TRUE(workflow::is_described_record(type) || scoped_edit::fields::is_described_record(type) ||
                TsAnswerRecords::has(type))
        << c.name << " answers " << c.answer;
  }
  EXPECT_GE(records, 11u);
}

TEST(AnswerDeclarations, TheProposalIsWrittenFromItsDescription) {
  scoped_edit::ScopedEditProposal p{"rev", "two steps", {{"a", Json{{"tool", "t"}}}}};
  EXPECT_EQ(dump_compact(scoped_edit::to_value(p)),
            R"({"base_revision":"rev","summary":"two steps","updates":[{"step_id":"a","step":{"tool":"t"}}]})");
  EXPECT_NE(scoped_edit::fields::record_types_ts().find(
                "export interface WfScopedEditProposal { base_revision: string; summary: string; updates: "
                "Array<WfScopedUpdate> }\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor::wfengine
