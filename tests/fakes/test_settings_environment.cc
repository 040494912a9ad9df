// Deployment settings are loaded once per process and cached, so the whole
// test binary shares one settings file with the keys of fakes/test_keys.h.
// It is written, and GATEHOP_SETTINGS pointed at it, before any test runs.

#include <gtest/gtest.h>

#include <memory>

#include "fakes/temp_dir.h"
#include "fakes/test_keys.h"

namespace gatehop::fakes {
namespace {

class TestSettingsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<TempDir>();
    auto path = dir_->write("gatehop.conf", test_settings_text());
    setenv("GATEHOP_SETTINGS", path.c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<TempDir> dir_;
};

[[maybe_unused]] const auto* const kSettingsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestSettingsEnvironment);

}  // namespace
}  // namespace gatehop::fakes
