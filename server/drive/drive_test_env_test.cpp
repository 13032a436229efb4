// The whole test run keeps its event log in a temporary folder of its own, so
// a drive that records an event outside a test's own event log never reaches
// the machine's real paths.
#include <gtest/gtest.h>

#include "server/drive/drive_test_util.h"

namespace {
class DriveTestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { drive_test::EventLogScope::set_default_paths(dir_.path); }
  void TearDown() override { KovexEventDB::release_instance(); }

 private:
  drive_test::TempDir dir_;
};
[[maybe_unused]] auto* const env = ::testing::AddGlobalTestEnvironment(new DriveTestEnvironment);
}  // namespace
