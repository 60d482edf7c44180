#include "core/command_registry.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>

#include <fmt/format.h>

#include "utils/asio_runtime.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/log.hpp"

namespace velkor {

namespace asio = boost::asio;

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string command_timed_out_text(std::string_view command, std::chrono::milliseconds bound) {
  return fmt::format("command {} did not answer within {} ms", command, bound.count());
}

namespace command_decode {

namespace {

std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", j.get<double>());
    case Json::value_t::string: return fmt::format("string {}", dump_compact(j));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "a value";
  }
}

}  // namespace

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string out_of_range(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string library_message(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace command_decode

bool CommandRegistry::add_payload(std::string name, PayloadHandler handler) {
  if (handlers_.contains(name)) {
    VLOG_ERROR("[Commands] command '{}' registered twice; keeping the first", name);
    return false;
  }
  handlers_.emplace(std::move(name), std::move(handler));
  return true;
}

bool CommandRegistry::add(DeclaredCommand<void, Json> command, CommandHandler handler) {
  // An untyped handler reads its own arguments; a byte body reaches it as null.
  return add_payload(std::string(command.name()), [handler = std::move(handler)](std::string_view, const CommandPayload& payload,
                                                                                std::stop_token) {
    const Json* json = std::get_if<Json>(&payload);
    return handler(json != nullptr ? *json : Json(nullptr));
  });
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [name, _] : handlers_) out.push_back(name);
  return out;
}

CommandResult CommandRegistry::invoke(const std::string& name, const Json& args, std::stop_token stop) const {
  return invoke(std::string_view(name), CommandPayload(args), std::move(stop));
}

CommandResult CommandRegistry::invoke(std::string_view name, const CommandPayload& payload, std::stop_token stop) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::unexpected(fmt::format("unknown command: {}", name));
  try {
    return it->second(name, payload, std::move(stop));
  } catch (const std::exception& e) {
    VLOG_ERROR("[Commands] '{}' failed: {}", name, e.what());
    return std::unexpected(fmt::format("command '{}' failed: {}", name, e.what()));
  } catch (...) {
    VLOG_ERROR("[Commands] '{}' failed with an unknown exception", name);
    return std::unexpected(fmt::format("command '{}' failed", name));
  }
}

namespace {

void post_answer(const UiPoster& post_to_ui, CommandReply reply, CommandResult answer) {
  try {
    post_to_ui([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
  } catch (const std::exception& e) {
    VLOG_ERROR("[Commands] the answer could not be handed to the UI thread: {}", e.what());
  } catch (...) {
    VLOG_ERROR("[Commands] the answer could not be handed to the UI thread");
  }
}

asio::awaitable<void> run_command(std::shared_ptr<const CommandRegistry> registry, BlockingPool& pool,
                                  UiPoster post_to_ui, std::string name, CommandPayload payload, CommandReply reply,
                                  std::chrono::milliseconds bound, std::stop_token closing) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer deadline(co_await asio::this_coro::executor, bound);
  CommandResult answer;
  // Named, not written inside the co_await expression (see run_blocking). The handler's stop: the program
  // closing, or this coroutine giving up on it (the bound passed, the runtime cancelled it).
  auto job = [registry, name, payload = std::move(payload), closing = std::move(closing)](const CancelFlag& given_up) {
    const StopSource stop = StopSource::linked_to(closing);
    const std::stop_callback on_given_up(given_up.token(), [&stop] { stop.request_stop(); });
    return registry->invoke(std::string_view(name), payload, stop.token());
  };
  try {
    auto outcome = co_await (run_blocking(pool, std::move(job)) || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) {
      auto& ran = std::get<0>(outcome);
      answer = ran ? std::move(*ran) : CommandResult(std::unexpected(ran.error().to_string()));
    } else {
      VLOG_WARN("[Commands] '{}' did not answer within {} ms", name, bound.count());
      answer = std::unexpected(command_timed_out_text(name, bound));
    }
  } catch (const std::exception& e) {
    answer = std::unexpected(fmt::format("command '{}' failed: {}", name, e.what()));
  }
  post_answer(post_to_ui, std::move(reply), std::move(answer));
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, Runtime& runtime,
                                     BlockingPool& pool, UiPoster post_to_ui, std::chrono::milliseconds bound,
                                     CancelFlag closing)
    : registry_(std::move(registry)),
      runtime_(runtime),
      pool_(pool),
      post_to_ui_(std::move(post_to_ui)),
      bound_(bound),
      closing_(std::move(closing)) {}

bool CommandDispatcher::invoke_async(std::string name, CommandPayload payload, CommandReply reply) const {
  if (!registry_ || !registry_->contains(name)) return false;
  if (!runtime_.is_running()) {
    post_answer(post_to_ui_, std::move(reply), std::unexpected(fmt::format("command {}: the runtime is not running", name)));
    return true;
  }
  runtime_.spawn(run_command(registry_, pool_, post_to_ui_, std::move(name), std::move(payload), std::move(reply), bound_,
                             closing_.token()));
  return true;
}

bool CommandDispatcher::run_off_ui(std::function<std::function<void()>()> work) const {
  auto submitted = pool_.submit([work = std::move(work), post = post_to_ui_] {
    std::function<void()> then;
    try {
      then = work();
    } catch (const std::exception& e) {
      VLOG_ERROR("[Commands] work before a call failed: {}", e.what());
    }
    if (then) post(std::move(then));
  });
  if (!submitted) VLOG_WARN("[Commands] the blocking pool refused work before a call: {}", submitted.error().to_string());
  return submitted.has_value();
}

}  // namespace velkor
