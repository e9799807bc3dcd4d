/*
 * Checks the store of the configuration pair against real files in a temporary directory: opening,
 * reading, writing with backups, going back after a failed write, and the file watch. The store
 * cases start from two known files that the fixture writes. Failed writes are brought about by a
 * FileOps that refuses one chosen path, or by a file system that cannot do the replacement. Watch
 * cases register a callback that passes event types from the watch thread to a recorder, and the
 * test waits there until enough have come and a further quiet period has passed. Counts of
 * captured log lines cover what callbacks do not show.
 */
#include "cfg/config_file.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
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

// GoogleTest takes ownership of the environment and sets it up before the first test runs.
[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("cfg_file_test"));

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and rewrites an existing file in place. The temporary stream is closed at the end of
// the statement, so the content has been written before the caller goes on.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Content as other programs on the device leave it: order, blank lines and CRLF of their own,
// which a backup must keep exactly.
const char* const kMainText = "net/ip=10.0.0.1\r\n\nagent/cloudmanaged=true\nweb/port=80\n";
const char* const kPrivateText = "web/pass=enc0\nweb/uname=admin\n";

class StoreTest : public ::testing::Test {
protected:
  // Also called by hand at the start of each round of a table test, to put back files that the
  // round before changed, removed or renamed.
  void SetUp() override {
    writeFile(main_, kMainText);
    writeFile(private_, kPrivateText);
  }

  std::shared_ptr<ConfigFile> open(std::shared_ptr<FileOps> ops = SystemFileOps()) {
    auto store = NewConfigFile(main_, std::move(ops));
    EXPECT_TRUE(store.ok()) << store.error();
    return store.ok() ? *store : nullptr;
  }

public:  // for the cases' actions
  // Declared before the two paths, whose initialisers use it: members are initialised in the order
  // of declaration.
  TempDir dir_;
  const std::string main_ = dir_.file("db.cfg");
  const std::string private_ = dir_.file("private.cfg");
};

TEST_F(StoreTest, NeedsBothFilesReadable) {
  // With the main file in place the error names the private one. Once both are gone, further down,
  // the main file is named, so it is checked first.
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
  // The "web" section joins port from the main file with pass and uname from the private one. The
  // CR that ends the ip line is not part of the value, and the blank line gives no setting.
  const Configuration want{{"net", {{"ip", "10.0.0.1"}}},
                           {"agent", {{"cloudmanaged", "true"}}},
                           {"web", {{"port", "80"}, {"pass", "enc0"}, {"uname", "admin"}}}};
  EXPECT_EQ(*config, want);

  // The line number in the error counts within the private file: its first line is good, its
  // second has no "/".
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
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the write went
  // well.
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
  // Two files and two backups make four entries; a fifth would be a leftover temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 4);
}

TEST_F(StoreTest, RefusedConfigurationWritesNothing) {
  auto store = open();
  ASSERT_TRUE(store);
  Configuration config = *store->Read();
  // Written out as it stands, this one value would take two lines and set agent/cloudmanaged as
  // well. Write has to refuse it before replacing either file, so no backup appears.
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
    // Fails before the real operation is called, so the chosen file and its backup stay untouched.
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
  // Write replaces the main file first. If that fails there is nothing to undo, and the backup of
  // an earlier write stays.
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
  // From here the private path is a directory with an entry in it, which a file cannot replace.
  // The failure therefore comes after the main file has been replaced.
  ASSERT_TRUE(fs::create_directory(private_));
  writeFile(private_ + "/keep", "x");

  const auto err = store->Write(config);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(private_), std::string::npos) << err;
  EXPECT_EQ(readAll(main_), kMainText);
  // The backup comes from the replacement of the main file and outlives the restore. With the main
  // file and the private directory it makes the three entries counted next.
  EXPECT_EQ(readAll(main_ + ".bak"), kMainText);
  // No temporary file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 3);
}

// The dispatches a store makes, with the time of each.
class Recorder {
public:
  void record(FileEventType type) {
    const std::lock_guard lock(mu_);
    types_.push_back(type);
    times_.push_back(steady_clock::now());
    cv_.notify_all();
  }

  // The dispatches once `n` have come and then nothing more for longer than a quiet period.
  std::vector<FileEventType> settle(std::size_t n) {
    std::unique_lock lock(mu_);
    // Ten seconds is only the limit for a slow machine. If too few dispatches come, the caller
    // gets the short list and its comparison fails.
    cv_.wait_for(lock, 10s, [&] { return types_.size() >= n; });
    // Waits for one dispatch too many: 1.5 s is longer than the quiet second, so a second batch
    // would show up in the result.
    cv_.wait_for(lock, 1500ms, [&] { return types_.size() > n; });
    return types_;
  }

  // With nothing recorded, the zero time point makes the check of the delay fail instead of
  // reading an empty list.
  steady_clock::time_point firstTime() {
    const std::lock_guard lock(mu_);
    return times_.empty() ? steady_clock::time_point{} : times_.front();
  }

private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<FileEventType> types_;
  std::vector<steady_clock::time_point> times_;
};

class WatchTest : public StoreTest {
protected:
  // A store that records every dispatch, watching.
  std::shared_ptr<ConfigFile> watch(Recorder& recorder) {
    auto store = open();
    if (store) {
      store->AddEventHandler([&recorder](FileEventType type) { recorder.record(type); });
      store->StartWatch();
    }
    return store;
  }

  // Counts a log line from here on.
  struct LogCount {
    // `what` is declared before `start`, so it is filled first. The count has to use the member,
    // because the parameter has been moved from.
    explicit LogCount(std::string what)
        : what(std::move(what)), start(LogCapture::Count(this->what)) {}
    std::size_t added() const { return LogCapture::Count(what) - start; }
    std::string what;
    std::size_t start;
  };
};

TEST_F(WatchTest, BurstOfWritesIsDispatchedOnceAfterAQuietSecond) {
  Recorder recorder;
  auto store = open();
  ASSERT_TRUE(store);
  // A callback may read the store; it sees the last write of the burst.
  std::string seen;
  // The raw pointer avoids a cycle: a shared pointer inside a callback that the store keeps would
  // hold the store alive.
  store->AddEventHandler([&, s = store.get()](FileEventType type) {
    auto config = s->Read();
    seen = config.ok() ? (*config)["agent"]["cloudmanaged"] : config.error().text();
    recorder.record(type);
  });
  const LogCount processing("Processing 1 events");
  store->StartWatch();
  EXPECT_EQ(LogCapture::Count("Watching files: " + main_ + ", " + private_), 1u);

  steady_clock::time_point lastWrite;
  // Ten writes 50 ms apart last about half a second, so no quiet second completes between them and
  // the callback reads only the last content, "false".
  for (int i = 0; i < 10; ++i) {
    writeFile(main_, "agent/cloudmanaged=" + std::string(i == 9 ? "false" : "true") + "\n");
    lastWrite = steady_clock::now();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorder.settle(1), std::vector{FileEventType::Modified});
  // lastWrite is taken just after the write, so the event itself may be slightly earlier; 10 ms of
  // slack allow for that.
  EXPECT_GE(recorder.firstTime() - lastWrite, 990ms);
  // `seen` is set before record takes the recorder's lock, and settle has since taken the same
  // lock, so it can be read here without a lock of its own.
  EXPECT_EQ(seen, "false");
  EXPECT_EQ(processing.added(), 1u);
  EXPECT_EQ(LogCapture::Count("Modified file: " + main_ + "\n"), 1u);
  EXPECT_GE(LogCapture::Count("Received file watch event: \"" + main_ + "\": WRITE\n"), 10u);
  EXPECT_GE(LogCapture::Count("1 pending events"), 10u);

  store->StopWatch();
  EXPECT_GE(LogCapture::Count("Stopping file watch"), 1u);
}

TEST_F(WatchTest, EachFileOfABurstIsDispatchedOnce) {
  Recorder recorder;
  auto store = watch(recorder);
  ASSERT_TRUE(store);
  const LogCount processing("Processing 2 events");
  // Six writes to the watched pair, made well within a quiet second, end as two pending events,
  // one per file, handled in one batch.
  for (int i = 0; i < 3; ++i) {
    writeFile(main_, "net/ip=10.0.0." + std::to_string(i) + "\n");
    writeFile(private_, "web/pass=enc" + std::to_string(i) + "\n");
    // Another file of the directory is none of the store's business.
    writeFile(dir_.file("other.cfg"), "x");
  }
  EXPECT_EQ(recorder.settle(2), (std::vector{FileEventType::Modified, FileEventType::Modified}));
  EXPECT_EQ(processing.added(), 1u);
  EXPECT_EQ(LogCapture::Count("Modified file: " + main_ + "\n"), 1u);
  EXPECT_EQ(LogCapture::Count("Modified file: " + private_ + "\n"), 1u);
  EXPECT_EQ(LogCapture::Count("other.cfg"), 0u);
}

TEST_F(WatchTest, TheLatestEventOfAFileGivesItsType) {
  struct Case {
    const char* name;
    std::function<void(WatchTest&)> before;  // before the watch starts
    std::function<void(WatchTest&)> change;
    FileEventType want;
    std::string wantLog;    // after the file's path
    std::string wantEvent;  // operations of the last event received
  };
  const auto nothing = [](WatchTest&) {};
  const Case cases[] = {
      {"written, then removed", nothing,
       [](WatchTest& t) {
         // The removal comes while the write is still pending and takes its place, so one Deleted
         // is dispatched and no Modified.
         writeFile(t.main_, "a/b=c\n");
         fs::remove(t.main_);
       },
       FileEventType::Deleted, "Deleted file: ", "REMOVE"},
      {"attributes changed", nothing, [](WatchTest& t) { ::chmod(t.main_.c_str(), 0640); },
       FileEventType::Modified, "Modified file: ", "ATTRIB"},
      {"renamed away", nothing, [](WatchTest& t) { fs::rename(t.main_, t.main_ + ".old"); },
       FileEventType::Renamed, "Renamed file:  ", "RENAME"},
      {"created empty", [](WatchTest& t) { fs::remove(t.main_); },
       [](WatchTest& t) { std::ofstream{t.main_}; }, FileEventType::Created, "Created file ",
       "CREATE"},
      // As atomic writers and editors do: the name now carries new content.
      {"replaced by rename", nothing,
       [](WatchTest& t) {
         // The watched name gets its new content in one step. That is logged as CREATE|WRITE and
         // dispatched as Modified, whereas the empty file of the case above counts as Created.
         writeFile(t.main_ + ".new", "net/ip=10.1.1.1\n");
         fs::rename(t.main_ + ".new", t.main_);
       },
       FileEventType::Modified, "Modified file: ", "CREATE|WRITE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Recorder recorder;
    const LogCount typeLine(c.wantLog + main_ + "\n");
    const LogCount eventLine("Received file watch event: \"" + main_ + "\": " + c.wantEvent + "\n");
    auto store = open();
    ASSERT_TRUE(store);
    // Runs after the store is open, because opening needs both files readable and one case removes
    // the main file here.
    c.before(*this);
    store->AddEventHandler([&recorder](FileEventType type) { recorder.record(type); });
    store->StartWatch();
    c.change(*this);
    EXPECT_EQ(recorder.settle(1), std::vector{c.want});
    EXPECT_EQ(typeLine.added(), 1u);
    EXPECT_GE(eventLine.added(), 1u);
  }
}

TEST_F(WatchTest, FileReplacedByRenameStaysWatched) {
  Recorder recorder;
  auto store = watch(recorder);
  ASSERT_TRUE(store);
  writeFile(main_ + ".new", "net/ip=10.1.1.1\n");
  fs::rename(main_ + ".new", main_);
  ASSERT_EQ(recorder.settle(1).size(), 1u);
  // Written in place, to the new file behind the name. A watch tied to the file that was replaced
  // would miss this.
  writeFile(main_, "net/ip=10.2.2.2\n");
  EXPECT_EQ(recorder.settle(2), (std::vector{FileEventType::Modified, FileEventType::Modified}));
}

// The request handlers stop the watch around their own writes; a callback may stop it too.
TEST_F(WatchTest, StoppedWatchReportsNothingUntilStartedAgain) {
  Recorder recorder;
  auto store = open();
  ASSERT_TRUE(store);
  store->AddEventHandler([&, s = store.get()](FileEventType type) {
    recorder.record(type);
    // Runs on the watch thread itself, so StopWatch does not wait for that thread here.
    s->StopWatch();
  });
  const LogCount stopping("Stopping file watch");
  store->StartWatch();
  writeFile(main_, "a/b=1\n");
  ASSERT_EQ(recorder.settle(1).size(), 1u);
  EXPECT_EQ(stopping.added(), 1u);

  writeFile(main_, "a/b=2\n");
  ASSERT_FALSE(store->Write({{"a", {{"b", "3"}}}}));
  store->StartWatch();
  EXPECT_EQ(recorder.settle(1).size(), 1u) << "changes made while stopped are not reported";

  // A change made after StartWatch is reported again, and it is the second dispatch in all.
  writeFile(private_, "web/pass=x\n");
  EXPECT_EQ(recorder.settle(2).size(), 2u);
}

TEST(CloudConnectFlagTest, StartsOffAndKeepsWhatIsSet) {
  TempDir dir;
  writeFile(dir.file("db.cfg"), "");
  writeFile(dir.file("private.cfg"), "");
  auto store = NewConfigFile(dir.file("db.cfg"));
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_FALSE((*store)->IsCloudConnectEnabled());
  (*store)->SetCloudConnectStatus(true);
  EXPECT_TRUE((*store)->IsCloudConnectEnabled());
}

}  // namespace
}  // namespace cfg
