#include "main/state_recorder.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/agent_info.hpp"
#include "sys/test_device_root.hpp"

namespace agent {
namespace {

class StateRecorderTest : public sys::testing::DeviceRootTest {};

TEST_F(StateRecorderTest, RepeatedStateWritesNothing) {
  std::filesystem::create_directories(std::filesystem::path(api::AgentInfoPath()).parent_path());
  StateRecorder record;
  record({"failed"});
  struct stat first {};
  ASSERT_EQ(::stat(api::AgentInfoPath().c_str(), &first), 0);
  record({"failed"});  // the file is replaced on every write, so a write would change the inode
  struct stat second {};
  ASSERT_EQ(::stat(api::AgentInfoPath().c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  record({"connected", "activated"});
  api::AgentFileInfo info;
  ASSERT_FALSE(info.GetActivationStatus());
  EXPECT_EQ(info.Connection, (api::TextMap{{"state", "connected"}}));
  EXPECT_EQ(info.Activation, (api::TextMap{{"key", ""}, {"status", "activated"}}));
}

}  // namespace
}  // namespace agent
