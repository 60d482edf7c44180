// Two sets of services in one process share no per-application state: each keeps its media folder (and
// its pruning schedule), its OpenCode Go session, its task logs and its vault key in its own data folder.

#include <gtest/gtest.h>

#include <chrono>

#include "agent/prompts_services.hpp"
#include "app/services.hpp"
#include "app/settings_service.hpp"
#include "llm/providers/opencode_session.hpp"
#include "session/media.hpp"
#include "support/temp_env.hpp"
#include "tools/background_ledger.hpp"
#include "tools/tool_services.hpp"
#include "utils/data_folder.hpp"

namespace velkor::app {
namespace {

TEST(ApplicationServices, TwoSetsKeepTheirOwnFoldersSessionAndPruneTime) {
  velkor::testing::TempHome home;
  const Services a = Services::create({}, DataFolder::under(home.root() / "a"));
  const Services b = Services::create({}, DataFolder::under(home.root() / "b"));

  ASSERT_TRUE(a.prompts->media && b.prompts->media);
  EXPECT_EQ(a.prompts->media->dir(), a.folder->data() / "media-temp");
  EXPECT_EQ(b.prompts->media->dir(), b.folder->data() / "media-temp");
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(a.prompts->media->claim_prune(now));
  EXPECT_TRUE(b.prompts->media->claim_prune(now)) << "one set's pruning does not put off the other's";
  EXPECT_FALSE(a.prompts->media->claim_prune(now + std::chrono::minutes(1)));

  ASSERT_TRUE(a.opencode && b.opencode);
  EXPECT_EQ(a.opencode->file(), a.folder->data() / "opencode-session.txt");
  const std::string id = a.opencode->id();
  EXPECT_NE(b.opencode->id(), id);
  EXPECT_EQ(velkor::testing::read_file(a.opencode->file()), id);
  EXPECT_EQ(a.opencode->id(), id);

  EXPECT_EQ(a.tools->ledger->log_dir(), a.folder->data() / "background_tasks");
  EXPECT_EQ(b.tools->ledger->log_dir(), b.folder->data() / "background_tasks");
  EXPECT_EQ(a.folder->memory(), home.root() / "a" / "memory");
  EXPECT_EQ(a.config.vault_key, a.folder->config() / "vault.key");
  EXPECT_EQ(b.config.vault_key, b.folder->config() / "vault.key");

  // The preferences the settings read, the dictionaries and the model folders: each set's own.
  EXPECT_EQ(a.settings->files().preferences, home.root() / "a" / "config" / "preferences.json");
  EXPECT_EQ(b.settings->files().preferences, home.root() / "b" / "config" / "preferences.json");
  EXPECT_EQ(a.folder->dicts(), home.root() / "a" / "share" / "velkor" / "dicts");
  EXPECT_EQ(a.folder->models(), home.root() / "a" / "share" / "velkor" / "models" / "vision");
  EXPECT_EQ(a.folder->embed_model(), home.root() / "a" / "share" / "velkor" / "models" / "bge-small-zh");
  EXPECT_EQ(b.folder->models(), home.root() / "b" / "share" / "velkor" / "models" / "vision");
}

}  // namespace
}  // namespace velkor::app
