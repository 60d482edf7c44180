// The agent side of the session refine: the kept agent runs one turn on the refine instruction while the
// command waits with a bound.
//
// No tool runs during a refine: the instruction forbids tool calls, and the turn runs with an empty tool
// registry so that a call the model makes anyway is answered as an unknown tool instead of running.
// Whatever the turn ends with, the agent goes back to its slot, and unless it produced a usable summary
// its conversation goes back to exactly what it was, so a failed refine loses nothing the user wrote.

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "agent/events.hpp"
#include "runtime/runtime.hpp"
#include "session/session.hpp"
#include "src/app_state.hpp"
#include "src/interaction/refine.hpp"
#include "src/run/run_service.hpp"
#include "src/shelf/agent_slots.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::shell::run {

namespace {

constexpr std::string_view kNoAgentText = "No active agent";

// What the turn's thread and the waiting command share.
struct RefineJob {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::expected<interaction::RefineReply, std::string> reply = std::unexpected(std::string("refine did not run"));
};

bool usable(const runtime::AgentOutput& out) { return out.success && !trim_white_space(out.text).empty(); }

}  // namespace

std::expected<interaction::RefineReply, std::string> RunService::refine_turn(shelf::AgentKind agent,
                                                                             std::string_view instruction,
                                                                             std::shared_ptr<agent::EventEmitter> sink,
                                                                             std::chrono::seconds limit) {
  if (agent == shelf::AgentKind::Workflow) return refine_workflow_turn(instruction, std::move(sink), limit);
  std::shared_ptr<runtime::Runtime> rt;
  std::uint32_t refine_prompts = 0;
  {
    auto ctx = state_.runtime.lock_checked();
    if (!ctx) return std::unexpected(std::string(kPoisonedText));
    if ((*ctx)->leader_runtime) {
      rt = std::exchange((*ctx)->leader_runtime->runtime, nullptr);
      refine_prompts = (*ctx)->leader_runtime->refine_prompts;
    }
    (*ctx)->leader_runtime.reset();
  }
  if (!rt) return std::unexpected(std::string(kNoAgentText));

  auto job = std::make_shared<RefineJob>();
  const std::optional<std::string> owner = current_execution_owner();
  const bool started = spawn([this, job, rt, refine_prompts, owner, sink = std::move(sink), text = std::string(instruction)]() mutable {
    const session::Session before = rt->session();
    rt->agent().session.push_user_internal(text);
    std::shared_ptr<agent::EventEmitter> own_events = rt->emitter();
    rt->restore_emitter(std::move(sink));
    tools::ToolRegistry own_tools = std::exchange(rt->agent().tools, tools::ToolRegistry());
    const auto turn = [&] { return rt->resume(text, state_.cancel_flag); };
    Result<runtime::AgentOutput> out = owner ? with_execution_owner(*owner, turn) : turn();
    rt->agent().tools = std::move(own_tools);
    rt->restore_emitter(std::move(own_events));

    std::lock_guard lock(job->m);
    const bool keep_turn = out && usable(*out) && !job->timed_out;
    if (!keep_turn) rt->set_session(before);
    if (out) {
      job->reply = interaction::RefineReply{rt->conceal_sensitive(std::move(out->text)), out->success};
    } else {
      job->reply = std::unexpected(out.error().to_string());
    }
    {
      auto ctx = state_.runtime.lock();
      if (ctx->leader_runtime && ctx->leader_runtime->runtime) {
        VLOG_WARN("[REFINE] a runtime was placed in the slot during the refine; it is replaced");
      }
      ctx->leader_runtime = LeaderRuntime{std::move(rt), refine_prompts};
    }
    job->done = true;
    job->cv.notify_all();
  });
  if (!started) {
    state_.runtime.lock()->leader_runtime = LeaderRuntime{std::move(rt), refine_prompts};
    return std::unexpected(std::string("the application is stopping"));
  }

  std::unique_lock lock(job->m);
  if (!job->cv.wait_for(lock, limit, [&] { return job->done; })) {
    job->timed_out = true;
    state_.cancel_flag.cancel();
    VLOG_WARN("[REFINE] refine turn exceeded {}s; cancelled", limit.count());
    if (!job->cv.wait_for(lock, kRefineHandBack, [&] { return job->done; })) {
      VLOG_ERROR("[REFINE] the cancelled refine turn has not handed its agent back within {}s", kRefineHandBack.count());
    }
    return std::unexpected(fmt::format("提炼超时（{}s）", limit.count()));
  }
  return std::move(job->reply);
}

std::expected<interaction::RefineReply, std::string> RunService::refine_workflow_turn(std::string_view /*instruction*/,
                                                                                      std::shared_ptr<agent::EventEmitter> /*sink*/,
                                                                                      std::chrono::seconds /*limit*/) {
  return std::unexpected(std::string("No active workflow agent"));
}

}  // namespace velkor::shell::run
