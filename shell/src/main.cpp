// Program entry: the headless `task` sub-command, or the desktop application (preferences, panic log,
// logging, then the window shell and its event loop).

#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/preferences.hpp"
#include "handoff/task_cli.hpp"
#include "src/window/app.hpp"
#include "src/window/asset_table.hpp"
#include "src/window/entry.hpp"
#include "src/window/panic_log.hpp"
#include "src/window/render_policy.hpp"
#if VELKOR_TEST_HOOKS
#include "config/model_registry.hpp"
#include "test_hooks/scripted_semantic.hpp"
#endif
#include "utils/allocator_policy.hpp"
#include "utils/descriptor_limit.hpp"
#include "utils/fs.hpp"
#include "utils/log.hpp"
#include "utils/log_setup.hpp"
#include "utils/data_folder.hpp"
#include "utils/single_copy.hpp"

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
// A restarted copy's old one stops its components before it ends; they are bounded well below this.
constexpr std::chrono::milliseconds kRestartLockWait{60'000};
// A copy that has begun to exit flushes what it keeps and stops its components, each bounded.
constexpr std::chrono::milliseconds kExitingCopyWait{30'000};

velkor::shell::DesktopOptions parse_options(const std::vector<std::string>& args) {
  velkor::shell::DesktopOptions options;
  options.argv = args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--config" && i + 1 < args.size()) {
      options.config = args[++i];
    } else if (arg.starts_with("--config=") && arg.size() > 9) {
      options.config = std::filesystem::path(arg.substr(9));
    } else if (arg == "--automation") {
      options.automation = true;
    } else {
      // Only `task` as the first argument leaves the desktop program (a launcher may add arguments of its
      // own): anything else unknown is said and left aside.
      std::fprintf(stderr, "velkor: argument '%.*s' not known, left aside\nusage: velkor [--config <file.toml>] | velkor task ...\n",
                   static_cast<int>(arg.size()), arg.data());
    }
  }
  return options;
}

// The embedded frontend is checked on a thread with a large stack before any window exists: a program
// whose pages are missing or damaged must not open empty windows.
bool check_frontend_on_context_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  static bool ok = false;
  const int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        const auto& table = velkor::shell::window::frontend_assets();
        auto index = table.find("/index.html");
        ok = index && velkor::shell::window::decompress(*index).has_value();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) velkor::shell::panic(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (velkor::shell::is_task_command(args)) {
    // An external agent's report to the doorbell: no window, no logging, no preferences.
    const char* token = std::getenv("VELKOR_HANDOFF_TOKEN");
    const auto ran = velkor::handoff::run_task_cli(std::vector<std::string>(args.begin() + 1, args.end()),
                                                   token ? std::optional<std::string>(token) : std::nullopt);
    std::fputs(ran.out.c_str(), stdout);
    std::fputs(ran.err.c_str(), stderr);
    return ran.exit_code;
  }
  auto options = parse_options(args);
  // First, while the process has a single thread: it changes the environment.
  options.rendering = velkor::shell::window::rendering_for_process();
  velkor::shell::window::prepare_rendering_environment(options.rendering);

  // The folders are fixed here, once, with the environment as the entry leaves it (the browser's variables
  // below name no folder).
  options.folder = velkor::DataFolder::from_environment();
  // One copy per home: a second start brings the running copy's window forward and ends here, before it
  // has run schedules, a phone server or a doorbell of its own. A restart waits for its old copy to end.
  // A data folder nothing can be written to (a read-only mount, another user's folder) would lose every
  // conversation, schedule and setting of the run, and hides a copy already running from this one: the
  // program does not start there.
  if (auto writable = velkor::check_writable_folder(options.folder->data()); !writable) {
    std::fprintf(stderr,
                 "velkor: the data folder %s cannot be written to (%s): nothing of this run could be kept and "
                 "another copy running there could not be told apart, so Velkor does not start. Make the folder "
                 "writable, or name another one with VELKOR_DATA_DIR.\n",
                 options.folder->data().c_str(), writable.error().to_string().c_str());
    return 1;
  }
  const bool restarted = std::getenv(velkor::shell::kRestartEnv) != nullptr;
  ::unsetenv(velkor::shell::kRestartEnv);
  if (auto copy = velkor::SingleCopy::claim(options.folder->data(), restarted ? kRestartLockWait : std::chrono::milliseconds{0});
      !copy) {
    std::fprintf(stderr, "velkor: %s; starting without the check for another copy\n", copy.error().to_string().c_str());
  } else {
    if (!copy->first()) {
      auto raised = copy->ask_first_to_raise();
      if (raised) {
        std::fprintf(stderr, "velkor: already running in this home (%s); its window was brought forward\n",
                     options.folder->data().c_str());
        return 0;
      }
      // The copy holding the lock does not answer: it is exiting (a restart from a launcher, say). This one
      // runs once that one has let go.
      copy = velkor::SingleCopy::claim(options.folder->data(), kExitingCopyWait);
      if (copy && !copy->first()) {
        std::fprintf(stderr, "velkor: another copy runs in this home (%s) and neither answers nor ends: %s\n",
                     options.folder->data().c_str(), raised.error().to_string().c_str());
        return 1;
      }
    }
    if (copy) options.single_copy = std::make_shared<velkor::SingleCopy>(std::move(*copy));
  }
  const auto moved_prefs = velkor::config::UserPreferences::migrate_legacy(options.folder->legacy_preferences_file(),
                                                                             options.folder->preferences_file());
  velkor::shell::export_browser_environment(velkor::config::UserPreferences::load_from(options.folder->preferences_file()));
  velkor::shell::install_panic_handlers(velkor::shell::panic_log_path_from_env());
  // Writes to a pipe whose reader died must fail with EPIPE, not kill the program.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto logging = velkor::log::init_logging(velkor::log::log_dir_in(options.folder->data())); !logging) {
    std::fprintf(stderr, "logging could not start: %s\n", logging.error().to_string().c_str());
  }
  VLOG_INFO("[STARTUP] Velkor {} starting", "1.0.0");
  if (!velkor::fix_allocator_thresholds()) VLOG_WARN("[STARTUP] the allocator's thresholds are left to move");
  if (auto limit = velkor::raise_descriptor_limit(); !limit) {
    VLOG_WARN("[STARTUP] descriptor limit left as it is: {}", limit.error());
  } else if (limit->now != limit->before) {
    VLOG_INFO("[STARTUP] descriptor limit raised from {} to {} (hard {})", limit->before, limit->now, limit->hard);
  }
  if (!moved_prefs) VLOG_WARN("[STARTUP] {}; the old file stays for the next start", moved_prefs.error());

  // Temporary files of writes that a crash interrupted. The sweep walks the whole data folder, which grows
  // with use, and nothing at start-up waits for it: it runs beside the start-up, and the program's end
  // waits for it (a write of this process is never taken for a stale one).
  std::jthread stale_sweep([folder = options.folder] {
    ::pthread_setname_np(::pthread_self(), "stale-sweep");
    if (const auto removed = velkor::sweep_interrupted_writes(*folder); removed > 0) {
      VLOG_INFO("[STARTUP] removed {} stale temporary files of interrupted writes", removed);
    }
  });

  if (!check_frontend_on_context_thread()) {
    std::fprintf(stderr, "velkor: the generated application context panicked during creation\n");
    return 101;
  }
  if (const char* crash = std::getenv("VELKOR_TEST_CRASH"); crash != nullptr && VELKOR_TEST_HOOKS) {
    if (std::string_view(crash) == "signal") std::raise(SIGSEGV);
    velkor::shell::panic("test crash requested through VELKOR_TEST_CRASH");
  }
#if VELKOR_TEST_HOOKS
  if (auto backend = velkor::shell::test_hooks::scripted_semantic_backend_from_environment()) {
    options.semantic_desktop = velkor::shell::DesktopOptions::SemanticDesktop{.backend = std::move(*backend)};
  }
  // The acceptance test makes the next screen grabs fail by writing their error into this file.
  if (const char* fault = std::getenv("VELKOR_TEST_CAPTURE_FAULT"); fault != nullptr && *fault != '\0') {
    options.capture_fault = [file = std::filesystem::path(fault)]() -> std::optional<std::string> {
      std::ifstream in(file);
      if (!in) return std::nullopt;
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
  }
#endif
  int app_argc = 1;
  char* app_argv_storage[] = {argv[0], nullptr};
  char** app_argv = app_argv_storage;
  return velkor::shell::run_desktop_app(app_argc, app_argv, options);
}
