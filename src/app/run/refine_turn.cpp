// The agent side of the session refine: the kept agent runs one turn on the refine instruction while the
// command waits with a bound.
//
// No tool runs during a refine: the instruction forbids tool calls, and the turn runs with an empty tool
// registry so that a call the model makes anyway is answered as an unknown tool instead of running.
// Whatever the turn ends with, the agent goes back to its slot, and unless it produced a usable summary
// its conversation goes back to exactly what it was, so a failed refine loses nothing the user wrote.

#include <fmt/format.h>

#include <condition_variable>
#include <functional>
#include <mutex>

#include "agent/events.hpp"
#include "runtime/runtime.hpp"
#include "runtime/workflow_agent.hpp"
#include "session/session.hpp"
#include "app/model_connection.hpp"
#include "app/run/live_agents.hpp"
#include "app/interaction/refine.hpp"
#include "app/run/run_service.hpp"
#include "app/shelf/agent_slots.hpp"
#include "tools/registry.hpp"
#include "utils/log.hpp"
#include "utils/utf8.hpp"

namespace velkor::app::run {

namespace {

// What the turn's thread and the waiting command share.
struct RefineJob {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool timed_out = false;
  std::expected<interaction::RefineReply, CodedError> reply = std::unexpected(coded(TextCode::RefineDidNotRun));
};

// Runs its body when the scope ends, also by an exception: the agent gets its tools and events back.
class Finally {
 public:
  explicit Finally(std::function<void()> body) : body_(std::move(body)) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;
  ~Finally() { body_(); }

 private:
  std::function<void()> body_;
};

bool usable(const runtime::AgentOutput& out) { return out.success && !trim_white_space(out.text).empty(); }

}  // namespace

// One agent as a refine turn handles it; every member runs on the turn's thread except `give_back`.
struct RefineSide {
  // The turn on the instruction, with the agent's tools and events swapped for the refine and back.
  std::function<Result<runtime::AgentOutput>()> turn;
  // Puts the conversation back as it was before the turn.
  std::function<void()> undo;
  std::function<std::string(std::string)> conceal;
  // Back into its slot.
  std::function<void()> give_back;
};

std::expected<interaction::RefineReply, CodedError> RunService::refine_turn(shelf::AgentKind agent,
                                                                             std::string_view instruction,
                                                                             std::shared_ptr<agent::EventEmitter> sink,
                                                                             std::chrono::seconds limit) {
  const std::string text(instruction);
  std::optional<RefineSide> side;
  {
    auto ctx = deps_.agents->held().lock_checked();
    if (!ctx) return std::unexpected(coded(TextCode::PoisonedLock));
    if (agent == shelf::AgentKind::Workflow) {
      if ((*ctx)->workflow_agent && (*ctx)->workflow_agent->agent) side = workflow_side(std::move(*(*ctx)->workflow_agent), text, sink);
      (*ctx)->workflow_agent.reset();
    } else {
      if ((*ctx)->leader_runtime && (*ctx)->leader_runtime->runtime) side = leader_side(std::move(*(*ctx)->leader_runtime), text, sink);
      (*ctx)->leader_runtime.reset();
    }
  }
  if (!side) return std::unexpected(coded(agent == shelf::AgentKind::Workflow ? TextCode::NoWorkflowAgent : TextCode::NoAgent));

  auto job = std::make_shared<RefineJob>();
  const bool started = spawn([job, side] {
    Result<runtime::AgentOutput> out = std::unexpected(VelkorError::agent("the refine turn failed"));
    // Whatever the turn does, the agent goes back to its slot below.
    try {
      out = side->turn();
    } catch (const std::exception& e) {
      out = std::unexpected(VelkorError::agent(fmt::format("the refine turn failed: {}", e.what())));
    }
    std::lock_guard lock(job->m);
    if (!(out && usable(*out) && !job->timed_out)) side->undo();
    if (out) {
      job->reply = interaction::RefineReply{side->conceal(std::move(out->text)), out->success};
    } else {
      job->reply = std::unexpected(coded(TextCode::Detail, out.error().to_string()));
    }
    side->give_back();
    job->done = true;
    job->cv.notify_all();
  });
  if (!started) {
    side->undo();
    side->give_back();
    return std::unexpected(coded(TextCode::AppStopping));
  }

  std::unique_lock lock(job->m);
  if (!job->cv.wait_for(lock, limit, [&] { return job->done; })) {
    job->timed_out = true;
    deps_.cancel.cancel();
    VLOG_WARN("[REFINE] refine turn exceeded {}s; cancelled", limit.count());
    if (!job->cv.wait_for(lock, kRefineHandBack, [&] { return job->done; })) {
      VLOG_ERROR("[REFINE] the cancelled refine turn has not handed its agent back within {}s", kRefineHandBack.count());
    }
    return std::unexpected(coded(TextCode::RefineTimedOut, std::to_string(limit.count())));
  }
  return std::move(job->reply);
}

RefineSide RunService::leader_side(LeaderRuntime held, const std::string& text, std::shared_ptr<agent::EventEmitter> sink) {
  auto rt = held.runtime;
  auto before = std::make_shared<session::Session>(rt->session());
  RefineSide side;
  side.turn = [this, rt, text, sink] {
    rt->agent().session.push_user_internal(text);
    std::shared_ptr<agent::EventEmitter> own_events = rt->emitter();
    rt->restore_emitter(sink);
    tools::ToolRegistry own_tools = std::exchange(rt->agent().tools, tools::ToolRegistry());
    // The reports of external agents are for the leader's next working turn: the refine's turn would bury
    // them in its summary, or lose them with a turn that fails.
    auto doorbell = rt->hold_doorbell();
    const Finally restore([&] {
      rt->agent().tools = std::move(own_tools);
      rt->restore_emitter(std::move(own_events));
      rt->restore_doorbell(std::move(doorbell));
    });
    return rt->resume(text, deps_.cancel.begin_run());
  };
  side.undo = [rt, before] { rt->set_session(*before); };
  side.conceal = [rt](std::string t) { return rt->conceal_sensitive(std::move(t)); };
  side.give_back = [this, held] {
    auto ctx = deps_.agents->held().lock();
    if (ctx->leader_runtime && ctx->leader_runtime->runtime) VLOG_WARN("[REFINE] a runtime was placed in the slot during the refine; it is replaced");
    ctx->leader_runtime = held;
  };
  return side;
}

RefineSide RunService::workflow_side(WorkflowAgent held, const std::string& text, std::shared_ptr<agent::EventEmitter> sink) {
  auto wa = held.agent;
  auto before = std::make_shared<session::Session>(wa->session());
  RefineSide side;
  side.turn = [this, wa, text, sink] {
    wa->session().push_user_internal(text);
    std::shared_ptr<agent::EventEmitter> own_events = wa->emitter();
    wa->set_emitter(sink);
    // No workflow runs either: the workflow tools reach the engine, not the registry.
    std::shared_ptr<runtime::WorkflowEngine> engine = options_.workflow_engine ? options_.workflow_engine() : nullptr;
    wa->set_workflow_engine(nullptr);
    tools::ToolRegistry own_tools = wa->exchange_tools(tools::ToolRegistry());
    wa->set_skip_user_message(true);
    const Finally restore([&] {
      wa->set_skip_user_message(false);
      (void)wa->exchange_tools(std::move(own_tools));
      wa->set_workflow_engine(std::move(engine));
      wa->set_emitter(std::move(own_events));
    });
    return wa->run(text, std::nullopt, deps_.cancel.begin_run());
  };
  side.undo = [wa, before] {
    wa->session() = *before;
    wa->drop_prompt_prefix_cache();
  };
  side.conceal = [wa](std::string t) { return wa->conceal_sensitive(std::move(t)); };
  side.give_back = [this, held] {
    auto ctx = deps_.agents->held().lock();
    if (ctx->workflow_agent && ctx->workflow_agent->agent) VLOG_WARN("[REFINE] an agent was placed in the slot during the refine; it is replaced");
    ctx->workflow_agent = held;
  };
  return side;
}

}  // namespace velkor::app::run
