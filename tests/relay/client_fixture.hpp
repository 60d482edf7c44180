#pragma once
// The fixture of the relay client's tests against a relay: a runtime, a pool, the phone server and the
// relay service with its configuration file, in an environment without proxies.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "phone_server.hpp"
#include "relay/commands.hpp"
#include "relay/service.hpp"
#include "utils/blocking_pool.hpp"
#include "utils/runtime.hpp"

namespace velkor::relay::testing {

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_proxy_environment(env_);
    ASSERT_TRUE(runtime_.start());
  }
  void TearDown() override {
    if (service_) service_->stop();
    if (phone_) phone_->stop();
    runtime_.stop();
    pool_->stop();
  }
  void start_phone(mobile::ConnectionLimits limits = {}) { phone_ = start_phone_server(runtime_, dir_.path(), limits); }
  std::filesystem::path path() const { return dir_ / "velkor/relay_client.json"; }

  velkor::testing::TempDir dir_;
  velkor::testing::ScopedEnv env_;
  Runtime runtime_{2};
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(4, 16);
  std::unique_ptr<mobile::MobileServer> phone_;
  std::shared_ptr<RelayService> service_;
  RelayHost host_;
};

}  // namespace velkor::relay::testing
