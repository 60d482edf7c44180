#include "app/settings_service.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/config_file_tree.hpp"
#include "config/config_source.hpp"
#include "utils/file_watch.hpp"
#include "utils/log.hpp"

namespace velkor::app {

namespace {

using config::stamp_file;

config::UserPreferences read_preferences(const std::filesystem::path& path) {
  return path.empty() ? config::UserPreferences::load() : config::UserPreferences::load_from(path);
}

ToolPermissions read_permissions(const std::filesystem::path& path) {
  return path.empty() ? ToolPermissions{} : load_tool_permissions(path);
}

}  // namespace

struct SettingsService::Impl {
  SettingsFiles files;
  std::shared_ptr<config::ConfigSource> config;
  std::filesystem::path config_file;

  // Serialises readings and publications.
  std::mutex reading;
  config::CandidateStamp preferences_stamp;
  config::CandidateStamp permissions_stamp;

  mutable std::mutex published_mutex;
  mutable std::condition_variable published_changed;
  std::shared_ptr<const SettingsSnapshot> published;

  std::mutex watcher_mutex;
  std::condition_variable watcher_wake;
  bool stopping = false;
  std::optional<std::thread> watcher;
  // The watcher's wait for a change on disk; null when the system gives none (it looks every interval then).
  std::shared_ptr<FileWatch> file_watch;

  // Every file a reading depends on: the configuration's search candidates, the preferences, the permissions.
  std::vector<std::filesystem::path> watched_files() const {
    auto out = config::config_search_paths(config->location());
    out.push_back(files.preferences);
    out.push_back(files.permissions);
    return out;
  }

  // The file the tree is read from: the configuration in use, the override path while there is none. The
  // bindings and the last-used table are written to the file in use, so they are read back from it.
  std::filesystem::path tree_path(const config::ConfigSnapshot& model_config) const {
    return model_config.file_in_use().value_or(config_file);
  }

  // Caller holds `reading`.
  void publish(std::shared_ptr<const config::ConfigSnapshot> model_config) {
    preferences_stamp = stamp_file(files.preferences);
    permissions_stamp = stamp_file(files.permissions);
    auto next = std::make_shared<SettingsSnapshot>();
    next->config_file = std::make_shared<const ConfigFileTree>(ConfigFileTree::read(tree_path(*model_config)));
    next->config = std::move(model_config);
    next->preferences = read_preferences(files.preferences);
    next->permissions = read_permissions(files.permissions);
    {
      std::lock_guard lock(published_mutex);
      next->generation = published ? published->generation + 1 : 1;
      published = std::move(next);
    }
    published_changed.notify_all();
  }

  std::shared_ptr<const SettingsSnapshot> snapshot() const {
    std::lock_guard lock(published_mutex);
    return published;
  }
};

SettingsService::SettingsService(config::ConfigLocation where, SettingsFiles files) : impl_(std::make_unique<Impl>()) {
  impl_->files = std::move(files);
  impl_->config_file = where.override_path.value_or(std::filesystem::path());
  impl_->config = std::make_shared<config::ConfigSource>(std::move(where));
  std::lock_guard lock(impl_->reading);
  impl_->publish(impl_->config->current());
}

SettingsService::~SettingsService() { stop(); }

std::shared_ptr<const SettingsSnapshot> SettingsService::current() const {
  auto seen = impl_->snapshot();
  // An edit through the configuration's location since the last publication: the source reads it on
  // this call, and the settings follow.
  auto model_config = impl_->config->current();
  if (model_config == seen->config) return seen;
  std::lock_guard lock(impl_->reading);
  seen = impl_->snapshot();
  if (model_config->generation > seen->config->generation) {
    auto next = std::make_shared<SettingsSnapshot>(*seen);
    next->config_file = std::make_shared<const ConfigFileTree>(ConfigFileTree::read(impl_->tree_path(*model_config)));
    next->config = std::move(model_config);
    {
      std::lock_guard published(impl_->published_mutex);
      next->generation = impl_->published->generation + 1;
      impl_->published = next;
    }
    impl_->published_changed.notify_all();
    return next;
  }
  return seen;
}

std::shared_ptr<const config::UserPreferences> SettingsService::preferences() const {
  auto snapshot = current();
  return {snapshot, &snapshot->preferences};
}

std::shared_ptr<const config::ConfigSource> SettingsService::config_source() const { return impl_->config; }

const SettingsFiles& SettingsService::files() const { return impl_->files; }

void SettingsService::republish() {
  auto model_config = impl_->config->reload();
  std::lock_guard lock(impl_->reading);
  impl_->publish(std::move(model_config));
}

bool SettingsService::poll_once() {
  const bool model_changed = impl_->config->poll_for_changes();
  std::lock_guard lock(impl_->reading);
  const bool own_changed = stamp_file(impl_->files.preferences) != impl_->preferences_stamp ||
                           stamp_file(impl_->files.permissions) != impl_->permissions_stamp;
  const auto model_config = impl_->config->current();
  if (!model_changed && !own_changed && model_config == impl_->snapshot()->config) return false;
  if (own_changed) VLOG_INFO("[settings] preferences or tool permissions changed on disk; reading them again");
  impl_->publish(model_config);
  return true;
}

bool SettingsService::wait_for_publication_after(std::uint64_t generation, std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->published_mutex);
  return impl_->published_changed.wait_for(lock, bound, [&] { return impl_->published->generation > generation; });
}

void SettingsService::start(std::chrono::milliseconds interval) {
  std::lock_guard lock(impl_->watcher_mutex);
  if (impl_->watcher || impl_->stopping) return;
  if (auto opened = FileWatch::open()) {
    impl_->file_watch = std::move(*opened);
  } else {
    VLOG_WARN("[settings] {}; looking at the files every {} ms instead", opened.error().to_string(), interval.count());
  }
  impl_->watcher.emplace([this, interval, watch = impl_->file_watch] {
    // The files are watched again after each change (a folder made, a file replaced), then looked at: a
    // change made before the watch was in place is seen by that look.
    while (watch) {
      if (auto armed = watch->watch(impl_->watched_files()); !armed) {
        VLOG_WARN("[settings] {}; looking at the files every {} ms instead", armed.error().to_string(), interval.count());
        break;
      }
      poll_once();
      const auto woke = watch->wait();
      if (woke == FileWatch::Wake::Stopped) return;
      if (woke == FileWatch::Wake::Failed) {
        VLOG_WARN("[settings] the wait for file changes failed; looking at the files every {} ms instead", interval.count());
        break;
      }
    }
    std::unique_lock lock(impl_->watcher_mutex);
    while (!impl_->watcher_wake.wait_for(lock, interval, [this] { return impl_->stopping; })) {
      lock.unlock();
      poll_once();
      lock.lock();
    }
  });
}

void SettingsService::stop() {
  std::optional<std::thread> watcher;
  {
    std::lock_guard lock(impl_->watcher_mutex);
    impl_->stopping = true;
    watcher.swap(impl_->watcher);
    if (impl_->file_watch) impl_->file_watch->stop();
  }
  impl_->watcher_wake.notify_all();
  if (watcher && watcher->joinable()) watcher->join();
}

}  // namespace velkor::app
