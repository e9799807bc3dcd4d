/*
 * Drives the configuration handler through its requests and file events, with an in-memory file
 * pair, a counting reboot and a recording send function in its place on a sandbox device. Input
 * goes in as messages or as events fired on the store; the results are read back from the
 * collected replies, the store's contents and call log, the activation record and counts of log
 * lines. Replies to requests are there when the call returns, while change reports come from
 * another thread, so those tests wait for them. Log counts add up over the whole run, so a test
 * that needs an exact number takes the count before it acts.
 */
#include "cfg/config_handler.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/agent_info.hpp"
#include "cfg/verify_cloud_connect.hpp"
#include "common/thread_testing.hpp"
#include "logging/log_capture_testing.hpp"
#include "sys/test_device_root.hpp"
#include "version/version.hpp"

namespace cfg {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;
using msg::MessageState;
using msg::MessageType;
using nlohmann::json;
namespace fs = std::filesystem;

// The initialiser registers the log capture before main runs the tests. GoogleTest owns the
// environment from then on and deletes it, so the pointer must not be deleted here.
[[maybe_unused]] ::testing::Environment* const capture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("cfg_handler_test"));

// The file pair in memory; records what the handler did to it.
class FakeStore final : public ConfigFile {
public:
  void AddEventHandler(FileEventCallback callback) override {
    const std::lock_guard lock(mu);
    callbacks.push_back(std::move(callback));
  }
  bool IsCloudConnectEnabled() const override { return cloudConnect; }
  // A non-empty readError makes each read fail with that text. The handler puts its own prefix
  // before it, so "boom" is expected as "Failed to read config boom" after Start.
  common::Result<Configuration> Read() override {
    const std::lock_guard lock(mu);
    if (!readError.empty()) {
      return common::Error(readError);
    }
    return config;
  }
  void SetCloudConnectStatus(bool enabled) override { cloudConnect = enabled; }
  void StartWatch() override { record("start"); }
  void StopWatch() override { record("stop"); }
  // The call is recorded before the failure is looked at, so a failed write shows up in the log
  // too. record() locks mu itself and the mutex is not recursive, so it has to run before the lock
  // below is taken.
  common::Error Write(const Configuration& next) override {
    record("write");
    const std::lock_guard lock(mu);
    if (!writeError.empty()) {
      return common::Error(writeError);
    }
    // Reached on success only, so a failed write leaves the stored configuration as it was.
    config = next;
    return {};
  }

  // Calls the callbacks on the caller's thread, from a copy and with mu released. A callback that
  // came back into Read() or Write() while mu was held would lock up.
  void fire(FileEventType type) {
    std::vector<FileEventCallback> copy;
    {
      const std::lock_guard lock(mu);
      copy = callbacks;
    }
    for (auto& cb : copy) {
      cb(type);
    }
  }
  // Changes the contents without an event. A test that wants the change noticed has to call fire()
  // or sendConfigUpdate() afterwards.
  void set(Configuration next) {
    const std::lock_guard lock(mu);
    config = std::move(next);
  }
  Configuration stored() {
    const std::lock_guard lock(mu);
    return config;
  }
  std::vector<std::string> watchLog() {
    const std::lock_guard lock(mu);
    return calls;
  }

  // Empty means success. Tests assign both texts without taking mu, so this must happen while no
  // report thread can be using the store.
  std::string readError;
  std::string writeError;
  // Atomic because it is read and switched without mu, also while the handler's report thread is
  // running.
  std::atomic<bool> cloudConnect{false};

private:
  void record(const std::string& what) {
    const std::lock_guard lock(mu);
    calls.push_back(what);
  }

  std::mutex mu;
  Configuration config;
  std::vector<FileEventCallback> callbacks;
  // Holds "start", "stop" and "write" in call order. Reads are not logged, so the expected
  // sequences show just the watch being halted around a write.
  std::vector<std::string> calls;
};

class FakeSystem final : public sys::System {
public:
  // The tests expect this serial as the DeviceId of the notifications, which answer no request and
  // so cannot copy the id from one.
  std::string GetSerialNumber() const override { return "ZRM58-SN1"; }
  sys::SystemInfo GetSystemInfo() const override { return {}; }
  sys::SystemInfoMap GetSystemInfoAsMap() const override { return {}; }
  std::shared_ptr<common::Channel<bool>> InterfaceState() override { return nullptr; }
  // Counts the attempt before deciding the outcome, so a refused reboot is counted as well.
  common::Error Reboot() override {
    ++reboots;
    return rebootError.empty() ? common::Error() : common::Error(rebootError);
  }

  std::atomic<int> reboots{0};
  std::string rebootError;
};

class FakeIni final : public inifile::IniFile {
public:
  explicit FakeIni(std::string limit) : limit_(std::move(limit)) {}
  // Gives the limit for the one setting it knows. For other settings, and when limit_ is empty,
  // the caller's default comes back, just as if the key were absent.
  std::string ReadKey(const std::string& section, const std::string& key,
                      const std::string& defaultVal) override {
    return section == "RemoteCommands" && key == "TimeLimit" && !limit_.empty() ? limit_
                                                                                : defaultVal;
  }
  void Register(std::function<void()> /*callback*/) override {}

private:
  std::string limit_;
};

// What the handler put on the connection.
struct Sent {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<msg::Message> messages;

  // std::get throws if the record holds something other than a message, so a handler that sends
  // another kind of record fails the test here.
  void add(msg::Record r) {
    const std::lock_guard lock(mu);
    messages.push_back(std::get<msg::Message>(std::move(r)));
    cv.notify_all();
  }
  // Returns what has arrived when the limit ends, even if that is fewer than n, so callers must
  // check the size. With a short limit it also serves to show that nothing came.
  std::vector<msg::Message> waitFor(std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return messages.size() >= n; });
    return messages;
  }
  std::vector<msg::Message> all() {
    const std::lock_guard lock(mu);
    return messages;
  }
};

std::string base64(const std::string& plain) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Takes three bytes at a time into 24 bits and writes them as four 6-bit indices. "pw" has n =
  // 2, so v is 0x707700 with the missing byte as zero; the indices 28, 7, 28 give "cHc" and the
  // fourth place becomes "=", since j = 3 is above n.
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, plain.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      v = (v << 8) | (j < n ? static_cast<unsigned char>(plain[i + j]) : 0U);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // n bytes fill n + 1 characters, hence j <= n and not j < n.
      out.push_back(j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=');
    }
  }
  return out;
}

// The starting contents for the tests. A refused request must leave the store equal to this, and
// the accepted ones are compared with a copy that has just the expected edits.
const Configuration kStored = {
    {"agent", {{"cloudmanaged", "true"}}},
    {"net", {{"mtu", "1500"}, {"dhcp", "on"}}},
    {"web", {{"pass", "FAKEENC:b2xk"}, {"uname", "admin"}}},
};

// A handler over fakes, in a sandbox device with the stand-in device programs.
class ConfigHandlerTest : public sys::testing::DeviceRootTest {
protected:
  // Prepares the device before the handler exists: the base class first, as the tools are copied
  // under its root_, then the API files and the stored configuration. The handler is not started
  // here, so a test that needs the loaded configuration or the watch calls Start() itself.
  void SetUp() override {
    DeviceRootTest::SetUp();
    for (const char* tool : {"velm/scripts/cryptoPassword.sh", "velm/bin/cfgModify"}) {
      fs::create_directories((root_ / tool).parent_path());
      fs::copy_file(fs::path(ZRM_SIM_DEVICE) / tool, root_ / tool);
    }
    // An Error is true when it holds a failure, so ASSERT_FALSE demands success. A fatal failure
    // here keeps the test body from running.
    ASSERT_FALSE(api::ApiInit());
    store->set(kStored);
    // The send function holds its own reference to the recorder, so a report sent late still has
    // somewhere to go. The null INI file leaves the settings at their defaults.
    handler = NewConfig(
        store, system, [s = sent](msg::Record r) { s->add(std::move(r)); }, nullptr);
  }
  void TearDown() override {
    // Tests install reactions that refer to their local variables. These are gone when the body
    // ends, so the shared hook must be emptied before another test can trigger it.
    VerifyCloudConnect::Set(nullptr);
    DeviceRootTest::TearDown();
  }

  // The fixed id "req-1" lets a test tell replies, which carry it back, from notifications, which
  // do not.
  static msg::Message request(MessageType type, msg::Payload data) {
    msg::Message m;
    m.RequestId = "req-1";
    m.DeviceId = "ZRM58-SN1";
    m.Type = type;
    m.Data = std::move(data);
    return m;
  }

  // A file that cannot be opened reads as empty text, so a comparison with the expected contents
  // fails instead of throwing.
  std::string readDevice(std::string_view path) const {
    std::ifstream in(Path(path));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // A handler whose reports go to `outgoing` (no room: a report waits until it is taken), with
  // one change of the files (`next`: mtu 1400) detected and its report on its way.
  void startReportingAChange(const std::shared_ptr<common::Channel<msg::Record>>& outgoing,
                             Configuration& next) {
    // Replaces the fixture's handler by one that sends into the channel. With no room there,
    // send() blocks the report's thread until the test receives.
    handler = NewConfig(
        store, system, [outgoing](msg::Record r) { outgoing->send(std::move(r)); }, nullptr);
    ASSERT_FALSE(handler->Start());
    store->cloudConnect = true;
    // Taken before the event, since earlier tests may have logged the same line.
    const auto detected = LogCapture::Count("1 configuration changes detected");
    next["net"]["mtu"] = "1400";
    store->set(next);
    store->fire(FileEventType::Modified);
    // Polls for up to 250 times 20 ms, which is 5 s. Once the line is logged, this report's
    // contents are settled and later edits cannot get into it. Running out of time is not a
    // failure here; the checks in the calling test catch it.
    for (int i = 0; i < 250 && LogCapture::Count("1 configuration changes detected") == detected;
         ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  static api::TextMap activation() {
    api::AgentFileInfo info;
    (void)info.GetActivationStatus();
    // Without a recorded activation the result is an empty map, which differs from a record with
    // an empty key.
    return info.Activation.value_or(api::TextMap{});
  }

  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
  std::shared_ptr<Sent> sent = std::make_shared<Sent>();
  // Declared last and so destroyed first: its destructor waits for a running report while the
  // store, the system and the recorder still exist.
  std::shared_ptr<ConfigHandler> handler;
};

// Adds the version section that each configuration payload carries. Comparing whole payloads this
// way also catches a section too many.
msg::Payload withVersion(msg::Payload sections) {
  const auto v = version::GetVersion();
  sections["agentVersion"] = json{{"Version", v.Version},
                                  {"BuildId", v.BuildId},
                                  {"VcsId", v.VcsId},
                                  {"BuildTime", v.BuildTime}};
  return sections;
}

TEST_F(ConfigHandlerTest, GetAnswersTheLoadedConfigurationWithTheVersion) {
  ASSERT_FALSE(handler->Start());
  EXPECT_EQ(store->watchLog(), std::vector<std::string>{"start"});
  // Answered from memory: a later change of the files is not seen.
  store->set({});
  handler->Get(request(MessageType::GetConfiguration, {}));
  const auto replies = sent->all();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Type, MessageType::GetConfigurationResponse);
  EXPECT_EQ(replies[0].State, MessageState::Completed);
  EXPECT_EQ(replies[0].RequestId, "req-1");
  EXPECT_EQ(replies[0].Data,
            withVersion({{"agent", json{{"cloudmanaged", "true"}}},
                         {"net", json{{"dhcp", "on"}, {"mtu", "1500"}}},
                         {"web", json{{"pass", "FAKEENC:b2xk"}, {"uname", "admin"}}}}));
}

// A failed load leaves the watch off and memory empty, yet requests are still answered, with
// "agentVersion" alone.
TEST_F(ConfigHandlerTest, FailedStartLeavesOnlyTheVersion) {
  store->readError = "boom";
  EXPECT_EQ(handler->Start().text(), "Failed to read config boom");
  EXPECT_TRUE(store->watchLog().empty());
  handler->Get(request(MessageType::GetConfiguration, {}));
  EXPECT_EQ(sent->all().at(0).Data, withVersion({}));
}

TEST_F(ConfigHandlerTest, SetRefusesBadRequestsAndSavesNothing) {
  struct Case {
    std::string name;
    msg::Payload data;
    std::string message;
    std::string readError;
    std::string writeError;
  };
  // The separators of a setting are refused where they would shift its parts: "/" in a section,
  // "=" in a key and line breaks in all three. The value "1400\nagent/cloudmanaged=false" has the
  // shape of a second setting after the break. The raw strings contain a backslash and a letter,
  // so the message must show the break escaped.
  const std::vector<Case> cases = {
      {"load failure",
       {{"net", json{{"mtu", "1400"}}}},
       "Failed to load config disk gone",
       "disk gone",
       ""},
      {"number", {{"net", json{{"mtu", 1400}}}}, "Invalid data: mtu is not a string", "", ""},
      {"not an object", {{"net", "mtu=1400"}}, "Invalid data: net is not an object", "", ""},
      {"no data", {}, "Invalid data: no configuration given", "", ""},
      {"line end in section",
       {{"net\nagent", json{{"k", "v"}}}},
       R"(Invalid data: section "net\nagent" contains a line break)",
       "",
       ""},
      {"slash in section",
       {{"agent/x", json{{"k", "v"}}}},
       R"(Invalid data: section "agent/x" contains "/")",
       "",
       ""},
      {"equals in key",
       {{"net", json{{"mtu=1", "v"}}}},
       R"(Invalid data: key "net/mtu=1" contains "=")",
       "",
       ""},
      {"line end in key",
       {{"net", json{{"mtu\r", "v"}}}},
       R"(Invalid data: key "net/mtu\r" contains a line break)",
       "",
       ""},
      {"line end in value",
       {{"net", json{{"mtu", "1400\nagent/cloudmanaged=false"}}}},
       R"(Invalid data: value of "net/mtu" contains a line break)",
       "",
       ""},
      {"bad Base64",
       {{"web", json{{"pass", "not base64!"}}}},
       "Encryption error: failed to encrypt pasword",
       "",
       ""},
      {"write failure", {{"net", json{{"mtu", "1400"}}}}, "no space left", "", "no space left"},
  };
  ASSERT_FALSE(handler->Start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set after Start() has succeeded, so the read failure hits the load that Set() makes for
    // itself. Both texts are assigned for each case, which clears what the case before left.
    store->readError = c.readError;
    store->writeError = c.writeError;
    sent->messages.clear();
    handler->Set(request(MessageType::SetConfiguration, c.data));
    const auto replies = sent->all();
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].Type, MessageType::SetConfigurationResponse);
    EXPECT_EQ(replies[0].State, MessageState::Failed);
    EXPECT_EQ(replies[0].RequestId, "req-1");
    EXPECT_EQ(replies[0].Data, (msg::Payload{{"message", c.message}}));
    EXPECT_EQ(store->stored(), kStored);
  }
  // Only the failed write touched the files, and the watch runs again after it.
  EXPECT_EQ(store->watchLog(), (std::vector<std::string>{"start", "stop", "write", "start"}));
  EXPECT_EQ(system->reboots, 0);
  store->readError.clear();
  sent->messages.clear();
  handler->Get(request(MessageType::GetConfiguration, {}));
  // Memory still answers the old values, so neither a refused request nor a failed write may
  // update it.
  EXPECT_EQ(sent->all().at(0).Data.at("net"), json(kStored.at("net")));
}

// A script that exits with an error gives the same reply as bad Base64. The handler is not
// started, which works because Set() reads the files itself.
TEST_F(ConfigHandlerTest, SetRefusesWhenThePasswordScriptFails) {
  Write("/velm/scripts/cryptoPassword.sh", "#!/bin/sh\nexit 1\n", fs::perms::owner_all);
  handler->Set(request(MessageType::SetConfiguration, {{"web", json{{"pass", base64("pw")}}}}));
  const auto replies = sent->all();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Data,
            (msg::Payload{{"message", "Encryption error: failed to encrypt pasword"}}));
  EXPECT_EQ(store->stored(), kStored);
}

TEST_F(ConfigHandlerTest, SetSavesRepliesInOrderAndRestarts) {
  ASSERT_FALSE(handler->Start());
  const std::string password = "s3cr3t pass";
  handler->Set(request(MessageType::SetConfiguration, {{"net", json{{"mtu", "1400"}}},
                                                       {"web", json{{"pass", base64(password)}}},
                                                       {"lan", json{{"ip", "10.0.0.1"}}}}));
  const auto replies = sent->all();
  // The order matters: the partial Pending reply says the settings are saved, the reboot notice
  // follows once the reboot was accepted, and the Completed reply ends the request.
  ASSERT_EQ(replies.size(), 3U);
  EXPECT_EQ(replies[0].Type, MessageType::SetConfigurationResponse);
  EXPECT_EQ(replies[0].State, MessageState::Pending);
  EXPECT_TRUE(replies[0].Partial);
  EXPECT_EQ(replies[0].Data, (msg::Payload{{"message", "Configuration saved"}}));
  EXPECT_EQ(replies[1].Type, MessageType::RebootNotify);
  EXPECT_EQ(replies[1].DeviceId, "ZRM58-SN1");
  EXPECT_EQ(replies[1].RequestId, "");
  EXPECT_EQ(replies[1].State, MessageState::Completed);
  EXPECT_EQ(replies[2].Type, MessageType::SetConfigurationResponse);
  EXPECT_EQ(replies[2].State, MessageState::Completed);
  EXPECT_FALSE(replies[2].Partial);
  EXPECT_EQ(replies[2].RequestId, "req-1");
  EXPECT_TRUE(replies[2].Data.empty());
  EXPECT_EQ(system->reboots, 1);

  // The request is merged into the stored configuration: "dhcp", "uname" and "agent" were not
  // named and stay, "mtu" and "pass" are replaced, and "lan" is added.
  Configuration want = kStored;
  want["net"]["mtu"] = "1400";
  want["web"]["pass"] = "FAKEENC:" + base64(password);  // the script's output, unchanged
  want["lan"]["ip"] = "10.0.0.1";
  EXPECT_EQ(store->stored(), want);
  EXPECT_EQ(store->watchLog(), (std::vector<std::string>{"start", "stop", "write", "start"}));
  // The password may appear in the log neither plain nor encoded. The count covers the whole run,
  // so no other test may log this same text.
  EXPECT_EQ(LogCapture::Count(password), 0U);
  EXPECT_EQ(LogCapture::Count(base64(password)), 0U);
  EXPECT_GE(LogCapture::Count("SetConfiguration received update"), 1U);

  // The saved values are what "GetConfiguration" answers from now on.
  handler->Get(request(MessageType::GetConfiguration, {}));
  EXPECT_EQ(sent->all().back().Data.at("lan"), json({{"ip", "10.0.0.1"}}));
}

TEST_F(ConfigHandlerTest, SetReportsAFailedReboot) {
  system->rebootError = "exit status 1";
  handler->Set(request(MessageType::SetConfiguration, {{"net", json{{"mtu", "1400"}}}}));
  const auto replies = sent->all();
  // Two records and not three: when the reboot fails, no reboot notice is sent and the request
  // ends as Failed, although the settings are already saved.
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].State, MessageState::Pending);
  EXPECT_EQ(replies[1].State, MessageState::Failed);
  EXPECT_EQ(replies[1].Data, (msg::Payload{{"message", "exit status 1"}}));
}

TEST_F(ConfigHandlerTest, ChangeReportsCarryChangedSectionsWhole) {
  ASSERT_FALSE(handler->Start());
  Configuration next = kStored;
  next["net"]["mtu"] = "1400";
  next["lan"] = {{"ip", "10.0.0.1"}};
  // A removed section is not reported: the expected payload below has "net" and "lan" but no trace
  // of "agent". "net" is sent with its unchanged "dhcp" too.
  next.erase("agent");
  store->set(next);
  handler->sendConfigUpdate();
  auto reports = sent->all();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].Type, MessageType::UpdateConfigurationNotify);
  EXPECT_EQ(reports[0].DeviceId, "ZRM58-SN1");
  EXPECT_EQ(reports[0].Data, withVersion({{"net", json{{"dhcp", "on"}, {"mtu", "1400"}}},
                                          {"lan", json{{"ip", "10.0.0.1"}}}}));

  // Reported once: the report became the new reference.
  const auto before = LogCapture::Count("No changes detected in the configuration");
  handler->sendConfigUpdate();
  EXPECT_EQ(sent->all().size(), 1U);
  EXPECT_EQ(LogCapture::Count("No changes detected in the configuration"), before + 1);

  // When the files cannot be read, the failure is logged and no report is sent.
  store->readError = "gone";
  handler->sendConfigUpdate();
  EXPECT_EQ(sent->all().size(), 1U);
  EXPECT_GE(LogCapture::Count("Failed to read config gone"), 1U);
}

TEST_F(ConfigHandlerTest, FileChangesAreReportedOnlyWhileCloudConnected) {
  ASSERT_FALSE(handler->Start());
  Configuration next = kStored;
  next["net"]["mtu"] = "1400";
  store->set(next);

  // The switch is turned back on right after this event, so the handler has to judge it while the
  // callback runs.
  store->cloudConnect = false;
  store->fire(FileEventType::Modified);
  store->cloudConnect = true;
  // The connection is on here, but a Created event does not lead to a report; Modified does.
  store->fire(FileEventType::Created);
  EXPECT_TRUE(sent->waitFor(1, 300ms).empty());
  // Nothing reported, so memory keeps the old values.
  handler->Get(request(MessageType::GetConfiguration, {}));
  EXPECT_EQ(sent->waitFor(1).at(0).Data.at("net").at("mtu"), "1500");

  store->fire(FileEventType::Modified);
  // Waits for two because the reply to Get() already counts as the first.
  const auto got = sent->waitFor(2);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[1].Type, MessageType::UpdateConfigurationNotify);
  EXPECT_EQ(got[1].Data.at("net").at("mtu"), "1400");
}

// The connection is away: the first report waits on it. Edits meanwhile start no thread and
// queue no report each; one more report follows, built from the files when it is made.
TEST_F(ConfigHandlerTest, EditsDuringAnOutageCoalesceIntoOneLaterReport) {
  auto outgoing = std::make_shared<common::Channel<msg::Record>>(0);
  Configuration next = kStored;
  ASSERT_NO_FATAL_FAILURE(startReportingAChange(outgoing, next));

  // Counted while the first report's thread is blocked in send(), so that thread is part of the
  // number and a further one per edit would show.
  const int threads = common::testing::ThreadCount();
  for (int i = 1; i <= 12; ++i) {
    next["lan"] = {{"ip", "10.0.0." + std::to_string(i)}};
    store->set(next);
    store->fire(FileEventType::Modified);
  }
  EXPECT_EQ(common::testing::ThreadCount(), threads);

  std::vector<msg::Payload> reports;
  // The first two reports get up to 5 s each; after them 500 ms of silence ends the loop and shows
  // that no third one follows.
  while (auto r = outgoing->recvFor(reports.size() < 2 ? 5s : 500ms)) {
    reports.push_back(std::get<msg::Message>(*r).Data);
  }
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0], withVersion({{"net", json{{"dhcp", "on"}, {"mtu", "1400"}}}}));
  // Has the last of the twelve addresses, and no "net", because the first report had already made
  // mtu 1400 the reference.
  EXPECT_EQ(reports[1], withVersion({{"lan", json{{"ip", "10.0.0.12"}}}}));
}

// The handler's end waits for the report being sent, and starts no other.
TEST_F(ConfigHandlerTest, DestructionJoinsTheChangeReport) {
  auto outgoing = std::make_shared<common::Channel<msg::Record>>(0);
  Configuration next = kStored;
  ASSERT_NO_FATAL_FAILURE(startReportingAChange(outgoing, next));
  next["lan"] = {{"ip", "10.0.0.1"}};
  store->set(next);
  store->fire(FileEventType::Modified);  // due, but the handler ends first

  std::atomic<bool> ended{false};
  // The handler is ended on a second thread because the destructor blocks until the report is
  // taken, and this thread is the one that takes it.
  std::thread owner([&] {
    handler.reset();
    ended = true;
  });
  std::this_thread::sleep_for(200ms);
  // Still waiting after 200 ms, as the report has no receiver yet. The receive below releases the
  // send, and with it the destructor.
  EXPECT_FALSE(ended);
  EXPECT_TRUE(outgoing->recvFor(5s));
  owner.join();
  EXPECT_FALSE(outgoing->recvFor(300ms));
}

TEST_F(ConfigHandlerTest, ActivationSignalsStatisticsOnceAndRecords) {
  handler->HandleKeyMessage(request(
      MessageType::SetActivation, {{"activationKey", "K-123"}, {"activationState", "ACTIVATED"}}));
  const auto channel = handler->GetActivationInfo();
  // The signal is fetched after the request was handled, so the channel has to keep it without a
  // receiver. The second receive shows that one activation gives one signal.
  EXPECT_EQ(channel->recvFor(1s), std::optional<bool>(true));
  EXPECT_EQ(channel->recvFor(50ms), std::nullopt);
  EXPECT_EQ(activation(), (api::TextMap{{"key", "K-123"}, {"status", "ACTIVATED"}}));
  const auto replies = sent->all();
  ASSERT_EQ(replies.size(), 1U);
  EXPECT_EQ(replies[0].Type, MessageType::SetActivationResponse);
  EXPECT_EQ(replies[0].State, MessageState::Completed);
  EXPECT_EQ(replies[0].RequestId, "req-1");
  EXPECT_EQ(store->stored(), kStored);
}

TEST_F(ConfigHandlerTest, DeactivationSwitchesTheCloudConnectionOff) {
  int reactions = 0;
  VerifyCloudConnect::Set([&] {
    ++reactions;
    return common::Error();
  });
  // The second pass has no "agent" section, so the handler must create it to store "cloudmanaged".
  for (const bool withAgentSection : {true, false}) {
    SCOPED_TRACE(withAgentSection);
    Configuration initial = kStored;
    if (!withAgentSection) {
      initial.erase("agent");
    }
    store->set(initial);
    // Removed so that the exact comparison below sees the calls of this pass alone.
    fs::remove(Path("/velm/logs/cfgModify.calls"));
    handler->HandleKeyMessage(request(
        MessageType::SetActivation, {{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}}));
    Configuration want = initial;
    want["agent"]["cloudmanaged"] = "false";
    EXPECT_EQ(store->stored(), want);
    EXPECT_EQ(readDevice("/velm/logs/cfgModify.calls"), "set agent/cloudmanaged false\n");
    EXPECT_EQ(activation(), (api::TextMap{{"key", ""}, {"status", "NOT_ACTIVATED"}}));
    EXPECT_EQ(sent->all().back().State, MessageState::Completed);
  }
  EXPECT_EQ(reactions, 2);
  // Each pass stops the watch, writes and starts it again, even though Start() was not called in
  // this test.
  EXPECT_EQ(store->watchLog(),
            (std::vector<std::string>{"stop", "write", "start", "stop", "write", "start"}));
}

TEST_F(ConfigHandlerTest, FailedOrIgnoredActivationsChangeNothing) {
  struct Case {
    std::string name;
    msg::Payload data;
    std::string log;
    std::string writeError;
    std::string cfgModify;  // the runtime tool's script; empty for the stand-in
    api::TextMap recorded;
  };
  const api::TextMap initial{{"key", ""}, {"status", "NOT_ACTIVATED"}};
  // The first four cases fail and must leave the activation record untouched. The last one is
  // valid: with a key present, "NOT_ACTIVATED" is recorded but does not switch the cloud
  // connection off.
  const std::vector<Case> cases = {
      {"numeric state",
       {{"activationKey", "K"}, {"activationState", 1}},
       "Failed to retreive key and activation status",
       "",
       "",
       initial},
      {"no key",
       {{"activationState", "ACTIVATED"}},
       "Failed to retreive key and activation status",
       "",
       "",
       initial},
      {"write failure",
       {{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}},
       "Failed to write to the config file",
       "read-only",
       "",
       initial},
      {"runtime tool refuses",
       {{"activationKey", ""}, {"activationState", "NOT_ACTIVATED"}},
       "Failed to update Cloud mamanaged output: 0",
       "",
       "#!/bin/sh\nprintf 0\n",
       initial},
      {"key kept",
       {{"activationKey", "K-9"}, {"activationState", "NOT_ACTIVATED"}},
       "",
       "",
       "",
       {{"key", "K-9"}, {"status", "NOT_ACTIVATED"}}},
  };
  int reactions = 0;
  VerifyCloudConnect::Set([&] {
    ++reactions;
    return common::Error();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the record, so that each case is judged against the same beginning.
    ASSERT_FALSE(api::UpdateActivationInfo(initial));
    store->writeError = c.writeError;
    if (!c.cfgModify.empty()) {
      // The replaced tool stays for the cases that follow, so the place in the table matters. The
      // one case after it expects no switch-off.
      Write("/velm/bin/cfgModify", c.cfgModify, fs::perms::owner_all);
    }
    const auto logged = c.log.empty() ? 0 : LogCapture::Count(c.log);
    sent->messages.clear();
    handler->HandleKeyMessage(request(MessageType::SetActivation, c.data));
    if (!c.log.empty()) {
      EXPECT_EQ(LogCapture::Count(c.log), logged + 1);
    }
    EXPECT_EQ(activation(), c.recorded);
    ASSERT_EQ(sent->all().size(), 1U);
    // The reply is Completed even when the work failed; the failure shows in the log and in the
    // unchanged record.
    EXPECT_EQ(sent->all()[0].State, MessageState::Completed);
    EXPECT_EQ(handler->GetActivationInfo()->tryRecv(), std::nullopt);
    // Whatever failed, the watch runs again.
    const auto log = store->watchLog();
    // The log adds up over the cases, as the store is kept. It is empty until the first case that
    // gets as far as a write.
    EXPECT_TRUE(log.empty() || log.back() == "start");
  }
  EXPECT_EQ(reactions, 0);
}

TEST_F(ConfigHandlerTest, CommandRequestsAreAnswered) {
  handler->HandleExecuteCommand(
      request(MessageType::ExecuteRemoteCommand, {{"cmd", json::array({"ls"})}}));
  handler->HandleGetLogs(request(MessageType::GetLogs, {}));
  handler->HandleFirmwareUpgradeRequest(request(MessageType::UpdateFirmware, {}));
  const auto replies = sent->all();
  ASSERT_EQ(replies.size(), 2U);
  EXPECT_EQ(replies[0].Type, MessageType::ExecuteRemoteCommandResponse);
  EXPECT_EQ(replies[0].State, MessageState::Failed);
  EXPECT_EQ(replies[1].Type, MessageType::GetLogsResponse);
  // A firmware request without its address is dropped without a reply.
  EXPECT_GE(LogCapture::Count("Failed to retreive url"), 1U);
}

TEST(RemoteCommandLimit, ReadsPositiveSecondsFromTheIniFile) {
  // The whole text must be a positive number, so "10s" falls back to 300 s like "0" and "-5". The
  // empty text makes FakeIni return the default and so covers an absent key.
  const std::vector<std::pair<std::string, std::chrono::seconds>> cases = {
      {"", 300s}, {"45", 45s}, {"0", 300s}, {"-5", 300s}, {"abc", 300s}, {"10s", 300s},
  };
  for (const auto& [text, want] : cases) {
    FakeIni ini(text);
    EXPECT_EQ(remoteCommandLimit(&ini), want) << text;
  }
  EXPECT_EQ(remoteCommandLimit(nullptr), 300s);
  EXPECT_GE(LogCapture::Count("Invalid RemoteCommands TimeLimit \"10s\""), 1U);
}

TEST(DecodeBase64, StandardAlphabetWithPadding) {
  // "cHc=" carries 28, 7, 28, which is 18 bits: the first 16 are the bytes of "pw" and the last
  // two are unused zeros.
  EXPECT_EQ(decodeBase64("cHc="), std::optional<std::string>("pw"));
  EXPECT_EQ(decodeBase64("cGFzcw=="), std::optional<std::string>("pass"));
  EXPECT_EQ(decodeBase64("YWJj"), std::optional<std::string>("abc"));
  EXPECT_EQ(decodeBase64(""), std::optional<std::string>(""));
  // "cHc" is not a multiple of four long, "cH=c" has padding before data, "c===" has 6 bits and so
  // less than a byte, and "-" is outside the standard alphabet.
  for (const char* bad : {"cHc", "cH=c", "c===", "cHc-", "AA==AA==", "AAA="}) {
    EXPECT_EQ(decodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace cfg
