// Every test program keeps its data folder (XDG_DATA_HOME) in a temporary folder of its own, set before its
// first test. The automation lock lives in the data folder and is meant to be machine-wide: programs
// run side by side (ctest -j) that drive the desktop or the browser would otherwise take one another's lock
// in the real home and be told "Automation is busy". Children a test starts (the program run again, the
// desktop or the browser it drives) inherit the folder, so they share the lock with the program that
// started them, as the processes of one user share it.

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_env.hpp"

namespace {

// Set in the environment of the program and of everything it starts: a child keeps the data folder it
// was given (a test may hand it one of the test's own), unless it runs as a user who cannot write there.
constexpr const char* kOwnDataHome = "VELKOR_TEST_OWN_DATA_HOME";

bool given_a_data_home() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (std::getenv(kOwnDataHome) == nullptr || data_home == nullptr) return false;
  // A folder still to be made is the child's to make.
  return ::access(data_home, W_OK | X_OK) == 0 || errno != EACCES;
}

class OwnDataHome final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (given_a_data_home()) return;
    folder_ = std::make_unique<velkor::testing::TempDir>();
    env_.emplace();
    env_->set("XDG_DATA_HOME", folder_->path().string());
    env_->set(kOwnDataHome, folder_->path().string());
  }
  void TearDown() override {
    env_.reset();
    folder_.reset();
  }

 private:
  std::unique_ptr<velkor::testing::TempDir> folder_;
  std::optional<velkor::testing::ScopedEnv> env_;
};

[[maybe_unused]] ::testing::Environment* const kOwnDataHomeSet = ::testing::AddGlobalTestEnvironment(new OwnDataHome);

}  // namespace
