// The device list on disk: what the operator's commands write (no token in the clear, the folder and file
// for the owner alone), the strict reading, a caller token rotated by the device token alone, and the
// service seeing the operator's change without a restart.
#include "relay_server/registry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/temp_env.hpp"
#include "support/wait_until.hpp"
#include "utils/fs.hpp"

namespace velkor::relay_server {
namespace {

using namespace std::chrono_literals;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DeviceRegistry, AddListRemoveKeepOnlyDigestsInAPrivateFile) {
  velkor::testing::TempDir dir;
  const auto folder = dir.path() / "relay-data";
  DeviceRegistry registry(folder);
  auto laptop = registry.add("laptop");
  ASSERT_TRUE(laptop) << laptop.error();
  EXPECT_TRUE(laptop->record.id.starts_with("dev-")) << laptop->record.id;
  EXPECT_EQ(laptop->token.size(), 32u);
  EXPECT_EQ(laptop->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto desk = registry.add("书房的电脑", std::string("desktop-0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(desk) << desk.error();
  EXPECT_EQ(desk->record.id, "desktop-0123456789abcdef0123456789abcdef");
  EXPECT_NE(desk->token, laptop->token);

  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(registry.file()), 0600u);
  const auto text = *read_file_bytes(registry.file());
  EXPECT_EQ(text.find(laptop->token), std::string::npos);
  EXPECT_EQ(text.find(desk->token), std::string::npos);
  EXPECT_NE(text.find(token_hash(laptop->token)), std::string::npos);

  struct Refused {
    const char* name;
    std::string device_name;
    std::optional<std::string> id;
    TextCode code;
  };
  const Refused refused[] = {
      {"a name taken", "laptop", std::nullopt, TextCode::RelayServerDeviceNameTaken},
      {"an id taken", "other", laptop->record.id, TextCode::RelayServerDeviceIdTaken},
      {"an id with a slash", "other", std::string("a/b"), TextCode::RelayServerDeviceIdInvalid},
      {"an id too long", "other", std::string(65, 'a'), TextCode::RelayServerDeviceIdInvalid},
      {"an empty name", "", std::nullopt, TextCode::RelayServerDeviceNameInvalid},
      {"a name with a line break", "a\nb", std::nullopt, TextCode::RelayServerDeviceNameInvalid},
  };
  for (const auto& r : refused) {
    auto added = registry.add(r.device_name, r.id);
    ASSERT_FALSE(added) << r.name;
    EXPECT_EQ(added.error().code, r.code) << r.name;
  }

  auto listed = registry.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].name, "书房的电脑");
  // By id or by name.
  EXPECT_TRUE(registry.remove(laptop->record.id));
  EXPECT_TRUE(registry.remove("书房的电脑"));
  auto gone = registry.remove("laptop");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, TextCode::RelayServerDeviceUnknown);
  EXPECT_TRUE(registry.list()->empty());
}

TEST(DeviceRegistry, TheFileIsReadStrictly) {
  const std::string hash(64, 'a');
  const auto entry = [&](const std::string& id, const std::string& name, const std::string& token_hash = std::string(64, 'a'),
                         const std::string& caller = "") {
    return R"({"id":")" + id + R"(","name":")" + name + R"(","token_sha256":")" + token_hash + R"(","caller_sha256":")" +
           caller + R"(","added":"2025-01-01T00:00:00Z"})";
  };
  EXPECT_TRUE(parse_devices(R"({"devices":[]})"));
  EXPECT_TRUE(parse_devices(R"({"devices":[)" + entry("a", "x") + "," + entry("b", "y", hash, hash) + "]}"));
  struct Case {
    const char* name;
    std::string text;
  };
  const Case broken[] = {
      {"not JSON", "devices"},
      {"no list", "{}"},
      {"a member missing", R"({"devices":[{"id":"a","name":"x"}]})"},
      {"an id twice", R"({"devices":[)" + entry("a", "x") + "," + entry("a", "y") + "]}"},
      {"a name twice", R"({"devices":[)" + entry("a", "x") + "," + entry("b", "x") + "]}"},
      {"a token digest that is no digest", R"({"devices":[)" + entry("a", "x", "secret") + "]}"},
      {"a caller digest that is no digest", R"({"devices":[)" + entry("a", "x", hash, "zz") + "]}"},
      {"an id outside the alphabet", R"({"devices":[)" + entry("a b", "x") + "]}"},
  };
  for (const auto& c : broken) EXPECT_FALSE(parse_devices(c.text)) << c.name;
}

TEST(DeviceRegistry, RotationNeedsTheDeviceTokenAndTheServiceSeesTheOperatorsChanges) {
  velkor::testing::TempDir dir;
  DeviceRegistry operator_side(dir.path());
  DeviceRegistry service(dir.path());
  service.recheck = 0ms;
  ASSERT_TRUE(service.load());
  EXPECT_FALSE(service.find("dev-x"));

  auto added = operator_side.add("laptop");
  ASSERT_TRUE(added);
  const auto seen = service.find(added->record.id);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->caller_hash.empty());
  EXPECT_EQ(service.by_token(added->token), seen);
  EXPECT_FALSE(service.by_token("0123"));

  auto refused = service.rotate_caller("not-a-device-token");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, TextCode::RelayServerDeviceTokenUnknown);
  auto first = service.rotate_caller(added->token);
  ASSERT_TRUE(first) << first.error();
  auto second = service.rotate_caller(added->token);
  ASSERT_TRUE(second);
  EXPECT_NE(first->second, second->second);
  // Only the newest caller token is good, in the service and on disk.
  const auto now = service.find(added->record.id);
  EXPECT_TRUE(token_matches(second->second, now->caller_hash));
  EXPECT_FALSE(token_matches(first->second, now->caller_hash));
  EXPECT_EQ(operator_side.list()->at(0).caller_hash, now->caller_hash);

  // Removed by the operator: gone for the service; a broken file keeps what was read last.
  ASSERT_TRUE(operator_side.add("second"));
  ASSERT_TRUE(service.find(operator_side.list()->at(1).id));
  ASSERT_TRUE(operator_side.remove("laptop"));
  EXPECT_FALSE(service.find(added->record.id));
  ASSERT_EQ(service.devices().size(), 1u);
  const std::string kept = service.devices()[0].id;
  ASSERT_TRUE(write_file_atomic(service.file(), "{broken"));
  EXPECT_TRUE(service.find(kept));
  EXPECT_FALSE(service.load());
}

}  // namespace
}  // namespace velkor::relay_server
