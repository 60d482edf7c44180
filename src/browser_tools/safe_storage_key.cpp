#include "browser_tools/safe_storage_key.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace velkor::browser_tools {
namespace {

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
struct ObjectUnref {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};

// The browsers store their password under the attribute "application" alone; the schema's name differs
// between their versions (and secret-tool stores under a generic one), so only the attribute is matched.
SecretSchema browser_schema() {
  SecretSchema schema{};
  schema.name = "chrome_libsecret_os_crypt_password_v2";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}

std::expected<std::string, SafeStorageMiss> lookup(GCancellable* cancel) {
  const SecretSchema schema = browser_schema();
  for (const char* application : {"chromium", "chrome"}) {
    GError* raw_error = nullptr;
    std::unique_ptr<gchar, PasswordFree> password(
        secret_password_lookup_sync(&schema, cancel, &raw_error, "application", application, nullptr));
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error) {
      return std::unexpected(SafeStorageMiss{SafeStorageMiss::Kind::NoService,
                                             fmt::format("the Secret Service did not answer ({})", error->message)});
    }
    if (password) return std::string(password.get());
  }
  return std::unexpected(SafeStorageMiss{
      SafeStorageMiss::Kind::NotStored,
      "the Secret Service keeps no \"Chromium Safe Storage\" or \"Chrome Safe Storage\" password"});
}

}  // namespace

std::expected<std::string, SafeStorageMiss> safe_storage_password(std::chrono::milliseconds bound) {
  // The lookup runs its own main loop and may wait on a service that never answers: it runs on a thread of
  // its own, and a lookup past the bound is cancelled, which ends it promptly.
  std::unique_ptr<GCancellable, ObjectUnref> cancel(g_cancellable_new());
  std::mutex mutex;
  std::condition_variable done;
  std::optional<std::expected<std::string, SafeStorageMiss>> outcome;
  std::thread worker([&] {
    auto found = lookup(cancel.get());
    std::lock_guard lock(mutex);
    outcome.emplace(std::move(found));
    done.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = done.wait_for(lock, bound, [&] { return outcome.has_value(); });
  }
  if (!in_time) g_cancellable_cancel(cancel.get());
  worker.join();
  if (!in_time) {
    return std::unexpected(SafeStorageMiss{
        SafeStorageMiss::Kind::NoService,
        fmt::format("the Secret Service did not answer within {} s", std::chrono::duration<double>(bound).count())});
  }
  return std::move(*outcome);
}

}  // namespace velkor::browser_tools
