/*
 * Runs one workflow step as a tool call on a pooled MCP server. The step's variables are resolved
 * into the arguments, the call is made, and the response is turned into text, which is both
 * captured into the run's variables and returned. A failure that shows the request was never
 * written leads to one more try on a client fetched anew; other failures are explained and
 * returned. Pictures in the response are saved to the media folder, and the text names where they
 * went.
 */
#include "wfengine/mcp_step.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/texts.hpp"
#include "mcp/pool.hpp"
#include "mcp/tools.hpp"
#include "session/media.hpp"
#include "utils/log.hpp"
#include "workflow/capture.hpp"
#include "workflow/dispatch.hpp"
#include "workflow/executor.hpp"
#include "workflow/template.hpp"

namespace velkor::wfengine {
namespace {

using Kind = mcp::McpError::Kind;

// Only the kinds that leave the server's side in doubt get a longer text, which warns against
// blindly running the step again; the others pass their message on unchanged. The timeout is used
// for the Timeout text alone.
std::string call_failure(const mcp::McpError& why, const workflow::McpDef& def, std::chrono::milliseconds timeout) {
  switch (why.kind) {
    case Kind::Timeout:
      return fmt::format("MCP call '{}::{}' timed out after {}ms. The server may have acted on it, so it was not sent "
                         "again; check its effect before running the step again",
                         def.server, def.tool, timeout.count());
    case Kind::Transport:
    case Kind::Protocol:
      return fmt::format("{}. The call may have reached the server, so it was not sent again; the server is restarted "
                         "on its next use. Check its effect before running the step again",
                         why.message);
    default: return why.message;
  }
}

bool tool_reported_error(const Json& response) {
  if (!response.is_object()) return false;
  const auto result = response.find("result");
  if (result == response.end() || !result->is_object()) return false;
  // The flag is read inside result; a missing one, or one that is not a boolean, counts as no
  // error.
  const auto flag = result->find("isError");
  return flag != result->end() && flag->is_boolean() && flag->get<bool>();
}

}  // namespace

// Builds one line per text or picture in the order of the content, and succeeds when at least one
// text was found or one picture saved. A text "ok" beside a picture that could not be saved gives
// two lines; that picture alone gives an error carrying its reason.
Result<std::string> extract_mcp_content(const Json& response, session::MediaFolder* media) {
  const auto result = response.is_object() ? response.find("result") : response.end();
  if (result == response.end() || !result->is_object()) return fail(VelkorError::agent("MCP 响应不含 content 数组"));
  const auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return fail(VelkorError::agent("MCP 响应不含 content 数组"));
  std::vector<std::string> lines;
  bool usable = false;  // a text, or a picture saved
  std::size_t pictures = 0;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const auto type = item.find("type");
    const auto text = item.find("text");
    if (type != item.end() && *type == "text" && text != item.end() && text->is_string()) {
      lines.push_back(text->get<std::string>());
      usable = true;
      continue;
    }
    auto picture = mcp::media_part(item, pictures);
    // Audio and items that are no media add no line, so a response made only of these ends as one
    // without text.
    if (!picture || picture->audio) continue;
    std::string why = picture->left_out;
    if (why.empty()) {
      // Counted before the save, so a picture whose save fails still raises the number passed for
      // the next item, while one left out by media_part does not.
      ++pictures;
      auto saved = media != nullptr ? media->save_png(picture->url)
                                    : std::expected<std::filesystem::path, std::string>(std::unexpected(render(TextCode::McpStepNoMediaFolder)));
      if (saved) {
        lines.push_back(render(TextCode::McpStepPictureSaved, {picture->mime, saved->string()}));
        usable = true;
        continue;
      }
      why = saved.error();
    }
    lines.push_back(render(TextCode::McpStepPictureUnsaved, {picture->mime, why}));
  }
  if (!usable) {
    if (lines.empty()) return fail(VelkorError::agent("MCP 响应无文本内容"));
    return fail(VelkorError::agent(render(TextCode::McpStepNoTextPicturesUnsaved, {fmt::format("{}", fmt::join(lines, " "))})));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::chrono::milliseconds mcp_step_timeout(const workflow::Step& step) {
  if (!step.timeout_secs) return kMcpStepDefaultTimeout;
  // The cap of 365 days is applied before the multiplication, so a huge value cannot overflow: at
  // most 31,536,000 s become 31,536,000,000 ms. A value of 2 gives 2000 ms, and 0 stays 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*step.timeout_secs, 365ULL * 24 * 3600) * 1000));
}

Result<std::string> run_mcp_step(mcp::McpPool& pool, session::MediaFolder* media, workflow::RunContext& run,
                                 const workflow::Step& step, const workflow::McpDef& def) {
  const Json vars(run.step_variables());
  workflow::RunSecretSink secrets(run);
  const Json arguments = workflow::resolve_vars(def.with, {vars, &secrets});
  const auto timeout = mcp_step_timeout(step);
  auto step_failure = [&](std::string_view why) {
    return fail(VelkorError::agent(fmt::format("MCP step '{}' ({}::{}): {}", step.name, def.server, def.tool, why)));
  };

  // A pooled server that died since its last use is replaced here, before anything is sent.
  auto client = pool.get_or_create(def.server);
  if (!client) return step_failure(client.error());
  Json params = Json::object();
  params["name"] = def.tool;
  // A step without `with` gives no arguments: the member is left out, as a server may refuse a null.
  if (!arguments.is_null()) params["arguments"] = arguments;
  // Keeps the client that made the latest call, since the failure text below asks that same one
  // for its limit.
  std::shared_ptr<mcp::McpClient> used = *client;
  auto response = used->call("tools/call", params, timeout, run.stop_token());
  // A call that never reached the server (its pipe had broken, or it was shut down meanwhile) is made once
  // on a new one; one that may have reached it is never sent again.
  if (!response && !response.error().request_written &&
      (response.error().kind == Kind::Transport || response.error().kind == Kind::Stopped)) {
    VLOG_WARN("[mcp] Call '{}::{}' failed: {}. Attempting reconnect...", def.server, def.tool, response.error().message);
    auto again = pool.get_or_create(def.server);
    if (!again) return step_failure(again.error());
    used = *again;
    // The second response replaces the first and is final, so params can be moved here; a failure
    // of this call is not retried, whatever its kind.
    response = used->call("tools/call", std::move(params), timeout, run.stop_token());
  }

  // Recorded before any failure returns, so failed calls are traced too. A reconnect does not add
  // an entry: the trace holds the last response, as attempt 1.
  if (auto* trace = run.trace()) {
    trace->attempt(1, arguments, response.has_value(),
                   run.redact(response ? dump_compact(*response) : response.error().message));
  }
  if (!response) {
    if (response.error().kind == Kind::Cancelled) {
      // When the run itself was cancelled, its own cancel error is returned, so this does not look
      // like a failed step. If the run reports no cancel, the ordinary failure path goes on.
      if (auto cancelled = run.check_cancel(); !cancelled) return fail(std::move(cancelled.error()));
    }
    // A step without a bound of its own (timeout_secs 0) waited the client's: the text names that one.
    std::string why = call_failure(response.error(), def, used->call_limit(timeout));
    VLOG_WARN("[mcp] Call '{}::{}' failed: {}", def.server, def.tool, why);
    return step_failure(why);
  }

  // Extracted before the error flag is looked at, because a tool's error message usually lies in
  // the same content; without usable text the raw result is quoted. Pictures are therefore saved
  // for a reported error as well.
  auto text = extract_mcp_content(*response, media);
  if (tool_reported_error(*response)) {
    return step_failure(fmt::format("the tool reported an error: {}", text ? *text : dump_compact((*response)["result"])));
  }
  if (!text) return fail(std::move(text.error()));

  // Capture works on a copy of the variables that then replaces them whole. Every failure has
  // returned by now, so a failed step leaves the run's variables as they were.
  Json captured(run.step_variables());
  workflow::capture_output(step.capture, *text, captured, &secrets);
  run.step_variables() = captured.get<std::map<std::string, Json>>();
  return text;
}

}  // namespace velkor::wfengine
