/*
 * Runs one WebSocket client as a coroutine on a strand, while the test thread looks on through
 * atomics and mutex-guarded copies. run() connects, publishes the outcome, starts writer() and
 * then passes each message read to take(). take() records the text and queues whatever the script
 * answers; writer() drains that queue into the socket. Calls that send or close are posted to the
 * strand, since the queue and the socket are not locked.
 */
#include "scripted_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>

#include "net/client_websocket.hpp"
#include "relay_wire/frames.hpp"
#include "session/media.hpp"
#include "utils/asio_runtime.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay_server::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Chan = asio::experimental::channel<void(boost::system::error_code, std::string)>;

namespace {
// Errors come back as a value beside the result instead of being thrown, so the coroutines can
// test them and return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Shared by the device, both coroutines and the posted handlers, so it lives until the last of
// them lets go. The atomics are polled from the test thread; the mutex covers the containers below
// it.
struct ScriptedDevice::State {
  State(asio::any_io_executor ex, DeviceScript s) : executor(ex), script(std::move(s)), outgoing(ex, 4096) {}
  asio::any_io_executor executor;
  DeviceScript script;
  Chan outgoing;
  std::unique_ptr<net::ClientWebSocket> ws;
  std::atomic<int> status{0};
  std::atomic<bool> connected_or_refused{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};
  mutable std::mutex mutex;
  std::vector<std::string> received;
  std::map<std::string, std::string> requests;
  std::map<std::string, bool> answered;

  // Call on the strand. try_send does not wait, so take() can queue a long reply without
  // suspending; the channel holds 4096 texts, and a 32 MiB answer needs 2048 data frames.
  void queue(std::string text) { outgoing.try_send(boost::system::error_code(), std::move(text)); }
};

namespace {

asio::awaitable<void> writer(std::shared_ptr<ScriptedDevice::State> s) {
  for (;;) {
    auto [ec, text] = co_await s->outgoing.async_receive(kTuple);
    if (ec || !s->ws) co_return;
    // A true result is a write error and ends the writer. As the one place that writes texts, it
    // also keeps them in queue order, one at a time.
    if (co_await s->ws->write_text(std::move(text))) co_return;
  }
}

void take(ScriptedDevice::State& s, const std::string& text) {
  std::optional<std::string> reply_task;
  std::vector<std::string> replies;
  {
    std::lock_guard lock(s.mutex);
    // Recorded before any parsing, so texts that parse as nothing show up in received() too.
    s.received.push_back(text);
  }
  if (auto task = relay::parse_server_msg(text)) {
    if (s.script.task) {
      if (auto reply = s.script.task(task->task_id, task->content)) s.queue(*reply);
    }
    // A task ends here even without an answer; it is not tried as a tunnel frame.
    return;
  }
  auto frame = relay::parse_tunnel_frame(text);
  if (!frame) return;
  if (frame->type == relay::TunnelFrame::Type::Open && s.script.ready) {
    s.queue(relay::render_tunnel_frame({relay::TunnelFrame::Type::Ready, frame->tunnel_id, {}}));
    return;
  }
  if (frame->type != relay::TunnelFrame::Type::Data) return;
  auto bytes = session::decode_base64(frame->payload);
  if (!bytes) return;
  std::string request;
  {
    std::lock_guard lock(s.mutex);
    auto& got = s.requests[frame->tunnel_id];
    got += *bytes;
    // One answer per request head that has come whole.
    const auto heads = [](const std::string& all) {
      std::size_t n = 0;
      for (auto at = all.find("\r\n\r\n"); at != std::string::npos; at = all.find("\r\n\r\n", at + 4)) ++n;
      return n;
    };
    // The key joins tunnel id and head count. When the second head on t1 completes, "t1#2" is
    // marked; body bytes arriving later leave the count at 2 and bring no second answer.
    if (!s.script.answer || heads(got) == 0 || s.answered[frame->tunnel_id + "#" + std::to_string(heads(got))]) return;
    s.answered[frame->tunnel_id + "#" + std::to_string(heads(got))] = true;
    // The whole tunnel so far, earlier requests included, not just the newest one.
    request = got;
  }
  // Called with the mutex released, so a script may take its time or call received() without a
  // deadlock.
  const std::string reply = s.script.answer(request);
  // A 40000-byte reply goes out as 16384, 16384 and 7232 bytes; an empty one sends no data frame.
  for (std::size_t at = 0; at < reply.size(); at += 16384) {
    s.queue(relay::data_frame(frame->tunnel_id, std::string_view(reply).substr(at, 16384)));
  }
  if (s.script.close_after_answer) s.queue(relay::render_tunnel_frame({relay::TunnelFrame::Type::Close, frame->tunnel_id, {}}));
}

asio::awaitable<void> run(std::shared_ptr<ScriptedDevice::State> s) {
  tcp::socket socket(s->executor);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), s->script.port), kTuple);
  if (cec) {
    // Status stays 0 here, which tells an unreachable port from a refusal.
    s->connected_or_refused = true;
    s->closed = true;
    co_return;
  }
  net::ClientWebSocketOptions options;
  options.host = "127.0.0.1";
  options.host_header = "127.0.0.1:" + std::to_string(s->script.port);
  options.target = s->script.path + "?device_id=" + s->script.id;
  if (!s->script.token.empty()) options.headers.emplace_back("Authorization", "Bearer " + s->script.token);
  options.message_limit = std::size_t{64} << 20;
  auto opened = co_await net::ClientWebSocket::open(std::move(socket), options);
  if (!opened) {
    s->status = opened.error().status;
    s->connected_or_refused = true;
    s->closed = true;
    co_return;
  }
  s->ws = std::move(*opened);
  s->status = 101;
  // Set after ws and status, because the constructor returns on this flag and the test reads
  // status() next.
  s->connected_or_refused = true;
  asio::co_spawn(s->executor, writer(s), asio::detached);
  for (;;) {
    auto got = co_await s->ws->read();
    if (got.kind != net::ReceivedMessage::Kind::Text && got.kind != net::ReceivedMessage::Kind::Binary) break;
    take(*s, got.data);
  }
  s->closed = true;
  // Wakes a writer waiting on an empty queue so that it can finish.
  s->outgoing.close();
}

}  // namespace

ScriptedDevice::ScriptedDevice(Runtime& runtime, DeviceScript script) : runtime_(runtime) {
  auto strand = asio::make_strand(runtime.context());
  state_ = std::make_shared<State>(strand, std::move(script));
  // Runs whether run() returned or threw, so the destructor's wait ends either way.
  asio::co_spawn(strand, run(state_), [s = state_](std::exception_ptr) { s->done = true; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!state_->connected_or_refused && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ScriptedDevice::~ScriptedDevice() {
  // The runtime must still be running: both this close and the end of run() need its thread. ws is
  // null if the connection was not opened.
  asio::post(state_->executor, [s = state_] {
    s->outgoing.close();
    if (s->ws) s->ws->close_now();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!state_->done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int ScriptedDevice::status() const { return state_->status; }

void ScriptedDevice::send(std::string text) {
  // Posted because the channel may not be touched from two threads at once. Texts sent from one
  // thread keep their order.
  asio::post(state_->executor, [s = state_, text = std::move(text)]() mutable { s->queue(std::move(text)); });
}

std::vector<std::string> ScriptedDevice::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::map<std::string, std::string> ScriptedDevice::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

bool ScriptedDevice::closed() const { return state_->closed; }

bool ScriptedDevice::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                              std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate gets a copy and runs unlocked on the caller's thread. It is tested before the
    // deadline, so a limit of zero still checks once.
    if (done(received())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velkor::relay_server::testing
