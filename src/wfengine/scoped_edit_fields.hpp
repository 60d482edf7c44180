#pragma once
// The description of the scoped edit's proposal (wf_propose_scoped_edit's answer), from which
// scoped_edit.cpp writes it and the page's type of the answer is generated. Included by scoped_edit.cpp and
// the type generator.

#include <string>
#include <string_view>

#include "wfengine/scoped_edit.hpp"
#include "workflow/answer_records.hpp"

namespace velkor::wfengine::scoped_edit::fields {

using namespace workflow::detail;

inline constexpr auto kUpdateRec = record("WfScopedUpdate", "", field<StrC>("step_id", &ScopedUpdate::step_id),
                                          field<RawJsonC>("step", &ScopedUpdate::step));
inline constexpr auto kProposalRec = record(
    "WfScopedEditProposal", "", field<StrC>("base_revision", &ScopedEditProposal::base_revision),
    field<StrC>("summary", &ScopedEditProposal::summary),
    field<ListC<RecC<kUpdateRec>>>("updates", &ScopedEditProposal::updates));

using TsRecords = records::TsInterfaces<kUpdateRec, kProposalRec>;

inline bool is_described_record(std::string_view name) { return TsRecords::has(name); }
inline std::string record_types_ts() { return "/** The scoped edit's proposal. */\n" + TsRecords::text(true); }

}  // namespace velkor::wfengine::scoped_edit::fields
