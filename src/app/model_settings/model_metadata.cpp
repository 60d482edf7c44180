/*
 * Finds out in the background what the configuration does not say about a model: its context
 * window, reasoning efforts, default effort and whether it reads images. `schedule` snapshots the
 * provider's segment, fingerprints the connection and queues a task; `pump` passes tasks to the
 * blocking pool while permits are free. `run` gathers the facts, records them in the model state
 * and lets `commit` write them to the file, then emits an event if anything changed. `Impl` is
 * shared with the pool's jobs, so a running discovery can outlast the service. Its mutex covers
 * the queue bookkeeping and is not held during requests or file work.
 */
#include "app/model_settings/model_metadata.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "app/model_state.hpp"
#include "app/pending_services.hpp"
#include "app/settings_service.hpp"
#include "config/config_fields.hpp"
#include "config/config_file.hpp"
#include "config/config_rewrite.hpp"
#include "config/config_tree.hpp"
#include "config/toml_records.hpp"
#include "config/model_registry.hpp"
#include "llm/providers/registry.hpp"
#include "llm/providers/segment_headers.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/fs.hpp"
#include "utils/locked.hpp"
#include "utils/log.hpp"
#include "vault/vault.hpp"

namespace velkor::app::llm_config {

namespace fs = std::filesystem;

namespace {

using Discovery = MetadataDiscoveryResult;

// Unreadable and unparsable text give the same empty answer, on which `schedule` gives up quietly.
std::optional<toml::table> read_doc(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::nullopt;
  auto tree = config::parse_config_text(*text);
  if (!tree) return std::nullopt;
  return std::move(*tree);
}

// The result points into `root` and lasts no longer than it, which is why `schedule` copies the
// segment out.
const toml::table* segment_in(const toml::table& root, std::string_view name) {
  const auto* providers = root.get_as<toml::array>("providers");
  if (providers == nullptr) return nullptr;
  for (const auto& element : *providers) {
    if (config::segment_named(element, name)) return element.as_table();
  }
  return nullptr;
}

// Serves both the constant snapshot of a task and the table being edited. `Entry` follows the
// constness of `Table`, so that all returns deduce one pointer type.
template <typename Table>
auto* model_entry(Table& segment, std::string_view model) {
  using Entry = std::conditional_t<std::is_const_v<Table>, const toml::table, toml::table>;
  auto* models = segment.template get_as<toml::array>("models");
  Entry* found = nullptr;
  if (models == nullptr) return found;
  for (auto& element : *models) {
    if (config::entry_with_id(element, model)) return static_cast<Entry*>(element.as_table());
  }
  return found;
}

// A value as a one-key table, so that two values of any kind compare.
toml::table boxed(const toml::node* value) {
  // A null pointer gives an empty table, which differs from the box of any present value.
  toml::table t;
  if (value != nullptr) value->visit([&](const auto& v) { t.insert_or_assign("v", v); });
  return t;
}

// The entry's window when it is an integer above 0.
std::optional<std::int64_t> file_window(const toml::table* entry) {
  if (entry == nullptr) return std::nullopt;
  const auto* window = entry->get_as<std::int64_t>(config::toml_records::key<&config::ModelEntry::context_window>());
  if (window == nullptr || window->get() <= 0) return std::nullopt;
  return window->get();
}

// SipHash-1-3 with a zero key, as the fingerprint of what decides how requests reach the provider.
std::optional<std::uint64_t> siphash13(std::string_view bytes) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) return std::nullopt;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::optional<std::uint64_t> out;
  if (ctx != nullptr) {
    unsigned char key[16] = {};
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    // The parameters point at the locals above, which must live until `EVP_MAC_init` has read
    // them. The size asked for is the 8 bytes that `written` is checked against.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                                 OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                                 OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char digest[8] = {};
    std::size_t written = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1 &&
        EVP_MAC_final(ctx, digest, &written, sizeof digest) == 1 && written == sizeof digest) {
      std::uint64_t v = 0;
      // Puts the bytes together with the lowest first, whatever the host's byte order: a digest
      // starting 01 02 with zeros after it gives 0x0201, which is 513.
      for (int i = 7; i >= 0; --i) v = (v << 8) | digest[i];
      out = v;
    }
    EVP_MAC_CTX_free(ctx);
  }
  EVP_MAC_free(mac);
  return out;
}

// Fingerprints the segment together with the address and key in use. `models` is left out because
// `commit` itself writes there, and `display_name` because renaming does not change the
// connection. The key is decrypted first, so the result follows the key itself and not the form in
// which the file stores it.
std::optional<std::uint64_t> connection(const toml::table& segment, const LlamaConfig& settings, const fs::path& vault_key) {
  toml::table copy = segment;
  copy.erase("models");
  copy.erase("display_name");
  if (auto* key = copy.get_as<std::string>("api_key")) *key = vault::decrypt_secret(key->get(), vault_key).value_or("");
  std::ostringstream text;
  text << copy;
  std::string bytes = text.str();
  for (const std::string* part : {&settings.base_url, &settings.api_key}) {
    // 0xff never occurs in valid UTF-8, so it marks where a part begins. Without it the parts
    // "ab", "c" and "a", "bc" would give the same bytes.
    bytes += '\xff';
    bytes += *part;
  }
  bytes += '\xff';
  return siphash13(bytes);
}

// The segment's kind for these lookups: its `provider_type` when a string, else its name.
std::string kind_of(const toml::table& segment, std::string_view provider) {
  const auto* type = segment.get_as<std::string>("provider_type");
  return type != nullptr ? type->get() : std::string(provider);
}

// `stored`: the segment as the loader reads it (credentials decrypted), whose own credential header and
// extra headers go with the requests as with its conversations'; null when it did not load.
ProviderEndpoint endpoint_for(const toml::table& segment, const config::ProviderConfig* stored,
                              const LlamaConfig& settings, const llm::OpencodeSession* session) {
  // Bearer authorization is the fallback for a kind the registry does not know; a known kind
  // replaces the header, prefix, extra headers and list address. An empty `models_url` means
  // <base>/models.
  ProviderEndpoint e{.base_url = settings.base_url, .model = settings.model, .api_key = settings.api_key,
                     .auth_header = "authorization", .auth_prefix = "Bearer ", .extra_headers = {}, .models_url = {}};
  if (auto provider = llm::ProviderRegistry::builtin().get(kind_of(segment, settings.provider))) {
    auto headers = llm::segment_headers(*provider, stored, session);
    e.auth_header = std::move(headers.auth_header);
    e.auth_prefix = std::move(headers.auth_prefix);
    e.extra_headers = std::move(headers.extra);
    e.models_url = llm::model_list_url(*provider, settings.base_url);
  }
  return e;
}

// Compares exact ids only, unlike `builtin_capability`, whose lookup also takes aliases.
const llm::ModelSpec* builtin_record(std::string_view provider_id, std::string_view model) {
  auto provider = llm::ProviderRegistry::builtin().get(provider_id);
  if (!provider) return nullptr;
  for (const auto& spec : provider->models()) {
    if (spec.id == model) return &spec;
  }
  return nullptr;
}

}  // namespace

// Held by shared pointer, and captured as `self` by each job, so its members stay alive until the
// last job has ended.
struct MetadataService::Impl {
  // One scheduled discovery: its key, the settings it runs for, the segment as it was at scheduling (as
  // written and as loaded), the configuration file and what an earlier discovery of the key found.
  struct Task {
    MetadataJobKey key;
    LlamaConfig settings;
    toml::table segment;
    std::optional<config::ProviderConfig> stored;
    fs::path file;
    Discovery start;
  };

  ProviderEndpoint endpoint(const Task& t) const {
    return endpoint_for(t.segment, t.stored ? &*t.stored : nullptr, t.settings, deps.opencode.get());
  }

  ModelSettingsDeps deps;
  // Not owned: a task that ends after its service must not be the one that stops the pool it runs on.
  std::weak_ptr<BlockingPool> pool;
  // May be empty; `run` tests it before calling.
  WindowEvent emit;
  MetadataSources sources;

  // Guards `waiting`, `running` and `stopped`.
  mutable std::mutex mutex;
  // Notified when the queue or the number of running jobs may have shrunk; `stop` and `wait_idle`
  // wait on it.
  mutable std::condition_variable changed;
  std::deque<Task> waiting;
  // Jobs handed to the pool and not yet finished, including those the pool has not begun.
  std::size_t running = 0;
  // Set by `stop` and never cleared: from then on `pump` starts nothing and `schedule` drops its
  // task.
  bool stopped = false;

  Impl(ModelSettingsDeps d, std::shared_ptr<BlockingPool> p, WindowEvent e, MetadataSources s)
      : deps(std::move(d)), pool(std::move(p)), emit(std::move(e)), sources(std::move(s)) {}

  fs::path config_file() const { return deps.file_to_write(); }

  // Starts waiting tasks while permits are free, first come first served. Called with `mutex` held.
  void pump(const std::shared_ptr<Impl>& self) {
    while (!stopped && running < kMetadataPermits && !waiting.empty()) {
      auto task = std::make_shared<Task>(std::move(waiting.front()));
      waiting.pop_front();
      auto workers = pool.lock();
      // With the pool gone no queued task can ever run, so the queue is emptied; otherwise
      // `wait_idle` would wait for it in vain.
      if (!workers) {
        waiting.clear();
        break;
      }
      ++running;
      auto queued = workers->submit([self, task] {
        // Runs without the mutex, which is taken afterwards to give the permit back. The job then
        // calls `pump` itself, so a waiting task starts without another `schedule`.
        self->run(*task);
        std::lock_guard lock(self->mutex);
        --self->running;
        self->pump(self);
        self->changed.notify_all();
      });
      // A refused task is dropped after its permit is returned, and the loop goes on with the next
      // one.
      if (!queued) {
        --running;
        VLOG_WARN("[model-metadata] discovery not started: {}", queued.error().to_string());
      }
    }
    changed.notify_all();
  }

  void run(const Task& t) {
    // Asked again here because the task may have waited in the queue while the settings moved on.
    if (!deps.model.discovery_wanted(t.key, t.settings)) return;
    // Starting from the earlier findings limits the search to what is still unknown.
    Discovery found = t.start;
    discover_capabilities(t, found);
    if (deps.model.vision_check_wanted(t.key, t.settings)) discover_vision(t, found);
    const auto finished = deps.model.finish_discovery(t.key, found);
    // The answer has two layers, and either being empty ends the run before the file is touched. A
    // present one carries the generation that `commit` passes on.
    if (!finished || !*finished) return;
    auto changed_anything = commit(t, (*finished)->generation, found);
    if (!changed_anything) {
      VLOG_WARN("[model-metadata] could not persist discovery: {}", changed_anything.error());
    } else if (*changed_anything && emit) {
      Json payload = Json::object();
      payload["provider"] = t.settings.provider;
      payload["model"] = t.settings.model;
      emit(kModelMetadataUpdatedEvent, payload);
    }
  }

  // Asks the provider's API first, then the built-in table, then the catalogue; a later source
  // fills only what the earlier ones left open.
  void discover_capabilities(const Task& t, Discovery& d) const {
    if (t.settings.provider == "local") return;
    const std::string kind = kind_of(t.segment, t.settings.provider);
    const toml::table* entry = model_entry(t.segment, t.settings.model);
    const bool window_needed = !file_window(entry) && !d.context_window;
    const auto* file_efforts = entry != nullptr ? entry->get_as<toml::array>(config::toml_records::key<&config::ModelEntry::reasoning_efforts>()) : nullptr;
    const bool has_file_efforts = file_efforts != nullptr && !file_efforts->empty();
    // A window of 128000 and a non-empty effort list in the file end the search without a request.
    // A missing window leads to the request even when the efforts are known.
    if (!window_needed && (has_file_efforts || !d.reasoning_efforts.empty())) return;

    if (auto api = query_model_metadata_from_api(endpoint(t), sources.limits)) {
      // A window of 0 counts as no answer and leaves the field open for the catalogue.
      if (!d.context_window && api->context_window && *api->context_window != 0) d.context_window = api->context_window;
      // Efforts and default effort are taken together, so the default belongs to the list it came
      // with.
      if (d.reasoning_efforts.empty()) {
        d.reasoning_efforts = api->reasoning_efforts;
        d.default_effort = api->default_effort;
      }
    }
    if (d.reasoning_efforts.empty()) {
      // Looked up by kind, so a segment with its own name still finds the row of its
      // `provider_type`.
      if (const llm::ModelSpec* spec = builtin_record(kind, t.settings.model); spec != nullptr && !spec->reasoning_efforts.empty()) {
        d.reasoning_efforts.assign(spec->reasoning_efforts.begin(), spec->reasoning_efforts.end());
        d.default_effort = spec->default_effort ? std::optional<std::string>(*spec->default_effort) : std::nullopt;
      }
    }
    // The catalogue's window is used only for a provider that maps to a catalogue vendor. Efforts
    // are also looked for without one, since `lookup_generic` needs just the model's name.
    const bool catalogue_window = !d.context_window && llm::vendor_for(t.settings.provider).has_value();
    // The cache lies beside the configuration file, so a path without a parent directory skips the
    // catalogue.
    if ((catalogue_window || d.reasoning_efforts.empty()) && t.file.has_parent_path()) {
      const auto entries = llm::ensure_cache(t.file.parent_path() / llm::kCatalogueCacheFile, sources.catalogue);
      const llm::OpenRouterEntry* exact = llm::lookup(entries, t.settings.provider, t.settings.model);
      if (catalogue_window && exact != nullptr && exact->context_length && *exact->context_length != 0) {
        d.context_window = exact->context_length;
      }
      if (d.reasoning_efforts.empty()) {
        // An exact entry is preferred even when it lists no efforts; the generic lookup is for
        // models without one.
        const llm::OpenRouterEntry* any = exact != nullptr ? exact : llm::lookup_generic(entries, t.settings.model);
        if (any != nullptr) {
          d.reasoning_efforts = any->supported_efforts;
          if (!d.default_effort) d.default_effort = any->default_effort;
        }
      }
    }
  }

  void discover_vision(const Task& t, Discovery& d) const {
    if (t.settings.provider == "local") return;
    bool user_set = false;
    {
      // The lock ends with this block, so other users of the configuration do not wait for the
      // image request below.
      auto guard = config::lock_provider_config(deps.where);
      user_set = config::model_has_user_vision_override(t.file, t.settings.provider, t.settings.model);
    }
    if (user_set || d.supports_vision) return;
    // A row in the built-in table settles the question, for yes or no, without a request.
    if (const llm::ModelSpec* spec = builtin_record(t.settings.provider, t.settings.model)) {
      d.supports_vision = spec->supports_vision;
      return;
    }
    // The probe posts to <base>/chat/completions, so this kind is left without an answer.
    if (kind_of(t.segment, t.settings.provider) == "anthropic") return;
    // A false answer means unknown, so the fact stays absent and `commit` leaves the entry's value
    // alone.
    if (probe_vision(endpoint(t), sources.limits)) d.supports_vision = true;
  }

  // Writes the findings into the model's entry (never over what the user set or changed meanwhile) and
  // moves the running context limit while this connection is still the active one.
  std::expected<bool, std::string> commit(const Task& t, std::uint64_t generation, const Discovery& d) const {
    // `stale` and `candidate` are set inside the callback and read once the rewrite is over.
    bool stale = false;
    std::optional<std::int64_t> candidate;
    const toml::table* snapshot_entry = model_entry(t.segment, t.settings.model);
    auto edit = [&](toml::table& root) -> std::expected<bool, std::string> {
      toml::table* segment = config::first_segment(root, t.settings.provider);
      // The fingerprint is taken again from the segment as it is now. If its address, key or
      // another connection setting changed since scheduling, the findings may belong to a
      // different endpoint and are dropped.
      if (segment == nullptr || connection(*segment, t.settings, deps.where.vault_key) != t.key.connection) {
        stale = true;
        return false;
      }
      toml::table* entry = model_entry(*segment, t.settings.model);
      if (entry == nullptr) {
        // An entry the user removed meanwhile stays removed; one that never was is not created.
        stale = snapshot_entry != nullptr;
        // Without an entry nothing is written to the file, but the window found can still become
        // the running limit.
        if (d.context_window) candidate = static_cast<std::int64_t>(*d.context_window);
        return false;
      }
      // Taken before the first write, since `entry` changes below: it shows what the user had
      // there and whether anything changed in the end.
      const toml::table before = *entry;
      // Read before the window is written, so the file's own value wins: with 32000 in the file
      // and 128000 found, the entry keeps 32000 and that becomes the candidate.
      const auto own_window = file_window(entry);
      using config::ModelEntry;
      using config::toml_records::key;
      using config::toml_records::set;
      if (!own_window && d.context_window) set<&ModelEntry::context_window>(*entry, d.context_window);
      const auto* source = entry->get_as<std::string>("supports_vision_source");
      if (!(source != nullptr && source->get() == config::kUserSource) && d.supports_vision) {
        set<&ModelEntry::supports_vision>(*entry, *d.supports_vision);
      }
      // A key the user changed while discovery ran keeps the user's value.
      auto unchanged_since_snapshot = [&](std::string_view key) {
        const toml::node* now = before.get(key);
        const toml::node* then = snapshot_entry != nullptr ? snapshot_entry->get(key) : nullptr;
        // A model without an entry at scheduling gets only keys that are still absent.
        if (snapshot_entry == nullptr) return now == nullptr;
        // Two null pointers mean absent both times, which is unchanged; a key present on one side
        // only was added or removed meanwhile. Efforts absent at scheduling and ["low"] now are
        // therefore kept.
        if (now == nullptr || then == nullptr) return now == then;
        return boxed(now) == boxed(then);
      };
      if (!d.reasoning_efforts.empty() && unchanged_since_snapshot(key<&ModelEntry::reasoning_efforts>())) {
        set<&ModelEntry::reasoning_efforts>(*entry, d.reasoning_efforts);
      }
      if (d.default_effort && unchanged_since_snapshot(key<&ModelEntry::default_effort>())) {
        set<&ModelEntry::default_effort>(*entry, d.default_effort);
      }
      if (own_window) {
        candidate = *own_window;
      } else if (d.context_window) {
        candidate = static_cast<std::int64_t>(*d.context_window);
      }
      return *entry != before;
    };
    constexpr config::RewritePolicy kPolicy{.skip_unreadable = true, .skip_unparsable = true};
    auto written = config::rewrite_config(deps.where, t.file, kPolicy, edit);
    if (!written) return std::unexpected(written.error());
    // Stale findings move no running limit and lead to no event.
    if (stale) return false;
    const auto limit_changed = deps.model.take_discovered_limit(t.settings, generation, candidate);
    if (!limit_changed) return std::unexpected(std::string(kPoisonedLockText));
    // Either change is enough for the event: the limit can move although the file stayed as it
    // was.
    return *written == config::Rewrite::Written || *limit_changed;
  }
};

MetadataService::MetadataService(ModelSettingsDeps deps, std::shared_ptr<BlockingPool> pool, WindowEvent emit,
                                 MetadataSources sources)
    : impl_(std::make_shared<Impl>(std::move(deps), std::move(pool), std::move(emit), std::move(sources))) {}

// Waits no longer than the default bound of `stop`; a job still running then keeps `Impl` alive
// through its own pointer.
MetadataService::~MetadataService() { stop(); }

void MetadataService::schedule(const LlamaConfig& settings, std::uint64_t generation, bool check_vision) {
  Impl& impl = *impl_;
  const fs::path file = impl.config_file();
  std::optional<toml::table> segment;
  std::optional<config::ProviderConfig> stored;
  {
    // The raw segment and the loaded provider are read under one lock, so that both describe the
    // same state of the file.
    auto guard = config::lock_provider_config(impl.deps.where);
    if (auto doc = read_doc(file)) {
      if (const toml::table* found = segment_in(*doc, settings.provider)) segment = *found;
    }
    // A registry that fails to load only leaves `stored` empty; the discovery goes on with the
    // headers that need no stored segment.
    if (auto registry = config::ModelRegistry::from_toml(file.string(), impl.deps.where.vault_key)) {
      if (const config::ProviderConfig* found = registry->provider_named(settings.provider)) stored = *found;
    }
  }
  // Without a segment there is neither a connection to fingerprint nor an entry to fill.
  if (!segment) return;
  const auto fingerprint = connection(*segment, settings, impl.deps.where.vault_key);
  if (!fingerprint) return;
  MetadataJobKey key{.provider = settings.provider, .model = settings.model, .connection = *fingerprint};
  // The model state decides whether this key needs a discovery, and gives the findings to start
  // from; an empty answer queues nothing.
  auto start = impl.deps.model.file_discovery(key, settings, generation, check_vision);
  if (!start || !*start) return;
  std::lock_guard lock(impl.mutex);
  // `stop` may have run since this call began, and a task queued after it would never be started.
  if (impl.stopped) return;
  impl.waiting.push_back(Impl::Task{std::move(key), settings, std::move(*segment), std::move(stored), file, std::move(**start)});
  impl.pump(impl_);
}

// Waiting tasks are dropped, while running ones are not interrupted, only waited for up to
// `bound`. The wait releases the mutex, which the jobs need to count themselves out.
void MetadataService::stop(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mutex);
  impl_->stopped = true;
  impl_->waiting.clear();
  if (!impl_->changed.wait_for(lock, bound, [&] { return impl_->running == 0; })) {
    VLOG_WARN("[model-metadata] {} discovery still running at stop", impl_->running);
  }
}

bool MetadataService::wait_idle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(impl_->mutex);
  // Both conditions matter: a finished job leaves `running` at zero for a moment before `pump`
  // takes the next task. False means the bound passed first.
  return impl_->changed.wait_for(lock, bound, [&] { return impl_->running == 0 && impl_->waiting.empty(); });
}

}  // namespace velkor::app::llm_config
