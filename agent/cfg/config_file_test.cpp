#include "cfg/config_file.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/temp_dir_testing.hpp"
#include "logging/log_capture_testing.hpp"

namespace cfg {
namespace {

namespace fs = std::filesystem;
using common::testing::TempDir;
using logging::testing::LogCapture;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("cfg_file_test"));

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Content as other programs on the device leave it: order, blank lines and CRLF of their own,
// which a backup must keep exactly.
const char* const kMainText = "net/ip=10.0.0.1\r\n\nagent/cloudmanaged=true\nweb/port=80\n";
const char* const kPrivateText = "web/pass=enc0\nweb/uname=admin\n";

class StoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    writeFile(main_, kMainText);
    writeFile(private_, kPrivateText);
  }

  std::shared_ptr<ConfigFile> open(std::shared_ptr<FileOps> ops = SystemFileOps()) {
    auto store = NewConfigFile(main_, std::move(ops));
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? *store : nullptr;
  }

  TempDir dir_;
  const std::string main_ = dir_.file("db.cfg");
  const std::string private_ = dir_.file("private.cfg");
};

TEST_F(StoreTest, NeedsBothFilesReadable) {
  ASSERT_TRUE(fs::remove(private_));
  auto store = NewConfigFile(main_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "Failed to read file " + private_);
  EXPECT_EQ(LogCapture::Count("Unable to stat file " + private_ + ": stat " + private_ +
                              ": No such file or directory"),
            1u);

  ASSERT_TRUE(fs::remove(main_));
  store = NewConfigFile(main_);
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().text(), "Failed to read file " + main_);
}

TEST_F(StoreTest, ReadsThePairAnewEachTime) {
  auto store = open();
  ASSERT_TRUE(store);
  auto config = store->Read();
  ASSERT_TRUE(config.ok()) << config.error();
  const Configuration want{{"net", {{"ip", "10.0.0.1"}}},
                           {"agent", {{"cloudmanaged", "true"}}},
                           {"web", {{"port", "80"}, {"pass", "enc0"}, {"uname", "admin"}}}};
  EXPECT_EQ(*config, want);

  writeFile(private_, "web/pass=enc1\nbroken\n");
  config = store->Read();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(), "Expected '/': failed to parse line 2: broken");

  ASSERT_TRUE(fs::remove(private_));
  config = store->Read();
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().text(), "open " + private_ + ": No such file or directory");
}

TEST_F(StoreTest, WriteKeepsThePreviousFilesAsBackups) {
  ::chmod(private_.c_str(), 0600);
  auto store = open();
  ASSERT_TRUE(store);
  Configuration config = *store->Read();
  config["agent"]["cloudmanaged"] = "false";
  config["web"]["pass"] = "enc2";
  ASSERT_FALSE(store->Write(config));

  EXPECT_EQ(readAll(main_ + ".bak"), kMainText);
  EXPECT_EQ(readAll(private_ + ".bak"), kPrivateText);
  auto got = store->Read();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, config);
  EXPECT_EQ(readAll(private_), "web/pass=enc2\nweb/uname=admin\n");
  EXPECT_EQ(readAll(main_).find("web/pass"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(private_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "the private file keeps its permissions";

  // The next write moves the backups on by one; no temporary file stays behind.
  const std::string firstMain = readAll(main_);
  config["net"]["ip"] = "10.0.0.2";
  ASSERT_FALSE(store->Write(config));
  EXPECT_EQ(readAll(main_ + ".bak"), firstMain);
  EXPECT_EQ(readAll(private_ + ".bak"), "web/pass=enc2\nweb/uname=admin\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

TEST_F(StoreTest, RefusedConfigurationWritesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  Configuration config = *store->Read();
  config["net"]["ip"] = "10.0.0.9\nagent/cloudmanaged=false";
  EXPECT_TRUE(store->Write(config));
  EXPECT_EQ(readAll(main_), kMainText);
  EXPECT_EQ(readAll(private_), kPrivateText);
  EXPECT_FALSE(fs::exists(main_ + ".bak"));
}

// Fails the replacement of one chosen file; everything else goes to the file system.
class FailingOps : public FileOps {
public:
  explicit FailingOps(std::string failPath) : failPath_(std::move(failPath)) {}
  common::Error Replace(const std::string& path, std::string_view text) override {
    if (path == failPath_) {
      return common::Error("write " + path + ": No space left on device");
    }
    return real_->Replace(path, text);
  }
  common::Error Restore(const std::string& path) override {
    restored.push_back(path);
    return real_->Restore(path);
  }
  std::vector<std::string> restored;

private:
  std::string failPath_;
  std::shared_ptr<FileOps> real_ = SystemFileOps();
};

TEST_F(StoreTest, FailedWriteLeavesThePairAsItWas) {
  struct Case {
    std::string failPath;
    std::vector<std::string> wantRestored;
    const char* wantMainBackup;
  };
  const Case cases[] = {
      {main_, {}, "older main\n"},
      // The main file was already replaced: it goes back, and its backup holds what it had.
      {private_, {main_}, kMainText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failPath);
    SetUp();
    writeFile(main_ + ".bak", "older main\n");
    writeFile(private_ + ".bak", "older private\n");
    auto ops = std::make_shared<FailingOps>(c.failPath);
    auto store = open(ops);
    ASSERT_TRUE(store);
    Configuration config = *store->Read();
    config["net"]["ip"] = "10.9.9.9";

    const auto err = store->Write(config);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "write " + c.failPath + ": No space left on device");
    EXPECT_EQ(ops->restored, c.wantRestored);
    EXPECT_EQ(readAll(main_), kMainText);
    EXPECT_EQ(readAll(private_), kPrivateText);
    EXPECT_EQ(readAll(main_ + ".bak"), c.wantMainBackup);
    EXPECT_EQ(readAll(private_ + ".bak"), "older private\n");
  }
  EXPECT_EQ(LogCapture::Count("Restored " + main_ + " from its backup"), 1u);
}

// Without the seam: the file system refuses to put the private file in place of a directory.
TEST_F(StoreTest, PrivateFileRefusedByTheFileSystemRestoresTheMainFile) {
  auto store = open();
  ASSERT_TRUE(store);
  Configuration config = *store->Read();
  config["net"]["ip"] = "10.9.9.9";
  ASSERT_TRUE(fs::remove(private_));
  ASSERT_TRUE(fs::create_directory(private_));
  writeFile(private_ + "/keep", "x");

  const auto err = store->Write(config);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(private_), std::string::npos) << err;
  EXPECT_EQ(readAll(main_), kMainText);
  EXPECT_EQ(readAll(main_ + ".bak"), kMainText);
  // No temporary file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);
}

}  // namespace
}  // namespace cfg
