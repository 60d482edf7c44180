#pragma once
// The page's TypeScript types of the records the plugin, phone server, chat-agent, MCP and model settings
// commands answer, written from the same descriptions their writers follow. The plugin area sits above the
// areas these records come from, so its registry gathers them. Each has its `X` interface as written and no
// `XInput`; where a page sends one it is any object, checked on the native side. Header-only, for the
// build-time type generator; nothing in the program includes it.

#include "app/model_settings/model_answer_fields.hpp"
#include "app/model_settings/model_refresh_fields.hpp"
#include "core/record_fields.hpp"
#include "llm/providers/model_brief_fields.hpp"
#include "mcp/server_list_fields.hpp"
#include "mobile/status_fields.hpp"
#include "plugins/plugin_fields.hpp"
#include "wfengine/chat_agent_fields.hpp"

namespace velkor::plugins {

// The generator asks it whether a name is one of these records (has) and writes their interfaces (text).
using TsAnswerRecords =
    ::velkor::records::TsInterfaces<shell::llm_config::model_answer_fields::kCurrentConfigRec,
                                    shell::llm_config::model_answer_fields::kVisionTestRec,
                                    wfengine::chat_agent_fields::kProfileRec, mobile::status_fields::kStatusRec,
                                    plugin_fields::kManifestRec, plugin_fields::kSummaryRec,
                                    plugin_fields::kWorkflowSummaryRec, plugin_fields::kRunOutcomeRec,
                                    mcp::server_list_fields::kEntryRec, mcp::server_list_fields::kListRec,
                                    llm::model_brief_fields::kBriefRec,
                                    shell::llm_config::model_refresh_fields::kSyncReportRec,
                                    shell::llm_config::model_refresh_fields::kRefreshRec>;

}  // namespace velkor::plugins
