// velkor-relay: the relay service the desktop's relay client connects to, and its operator's commands.
#define VLOG_TARGET "velkor::relay_server"

#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/texts.hpp"
#include "relay_server/cli.hpp"
#include "relay_server/server.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/runtime.hpp"

namespace {

using namespace velkor;
using namespace velkor::relay_server;

void print_usage(std::ostream& out) {
  out << render(TextCode::RelayServerUsage) << "\n  --limit NAME=VALUE: " << limit_names() << "\n";
}

int serve(const CliCommand& command) {
  // The signals that end the service are taken by sigwait below, in this thread: blocked before any other
  // thread starts, so none of them is handed one.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const auto& options = command.serve;
  if (auto made = create_private_dir(options.data_folder); !made) {
    std::cerr << render(TextCode::RelayServerDevicesNotWritten, {made.error().to_string()}) << "\n";
    return 1;
  }
  if (auto logging = log::init_logging(options.data_folder / "logs"); !logging) {
    std::cerr << logging.error().to_string() << "\n";
  }
  if (auto limit = raise_descriptor_limit(); !limit) VLOG_WARN("[Relay-Server] {}", limit.error());

  // One thread: the service runs on one strand, and a process per core (devices pinned to each by id)
  // is how it grows.
  Runtime runtime(1);
  if (auto started = runtime.start(); !started) {
    std::cerr << started.error().to_string() << "\n";
    return 1;
  }
  auto server = RelayServer::start(runtime, options);
  if (!server) {
    std::cerr << server.error() << "\n";
    runtime.stop();
    return 1;
  }
  VLOG_INFO("[Relay-Server] {}",
            render(TextCode::RelayServerServing,
                   {fmt::format("{} (port {})", options.device_listen, (*server)->device_port()),
                    fmt::format("{} (port {})", options.public_listen, (*server)->public_port()),
                    render(options.cert ? TextCode::RelayServerTls : TextCode::RelayServerPlain)}));
  // One line for whoever started the service (a test, a script) to read the ports from.
  std::cout << fmt::format(R"({{"device_port":{},"public_port":{}}})", (*server)->device_port(),
                           (*server)->public_port())
            << std::endl;
  int signal_number = 0;
  sigwait(&ending, &signal_number);
  VLOG_INFO("[Relay-Server] stopping ({})", signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
  (*server)->stop();
  server->reset();
  runtime.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = parse_cli(args);
  if (!command) {
    std::cerr << command.error() << "\n\n";
    print_usage(std::cerr);
    return 2;
  }
  switch (command->kind) {
    case CliCommand::Kind::Help:
      print_usage(std::cout);
      return 0;
    case CliCommand::Kind::Serve:
      return serve(*command);
    default:
      return run_device_command(*command, std::cout, std::cerr);
  }
}
