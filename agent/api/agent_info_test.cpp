/*
 * Checks how the agent information record is encoded, decoded, repaired at start-up and merged
 * into its file. The file tests share one path on disk, so their fixture clears it first and each
 * test then builds its own starting state through ApiInit, an update or raw text. Results are read
 * back by decoding the file and comparing whole records, which also shows up maps that should not
 * have changed. The encode and decode tests work on strings alone and need no fixture.
 */
#include "api/agent_info.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/test_support.hpp"

namespace api {

// Failures show the record as the status API would.
void PrintTo(const AgentFileInfo& info, std::ostream* os) {
  *os << EncodeCompact(info);
}

namespace {

using testing::DeviceRoot;
using ::testing::HasSubstr;
using testing::LogText;
using testing::ReadFile;
using testing::WriteFile;

class AgentInfoTest : public ::testing::Test {
protected:
  // Runs before each test of the fixture, so a test starts with no file whatever the one before it
  // left. remove_all also copes with the directory that one test puts in the file's place.
  void SetUp() override {
    DeviceRoot();
    std::filesystem::remove_all(AgentInfoPath());
  }

  // Decodes the file's text directly instead of calling GetActivationStatus, so a result does not
  // rest on the read path under test. A decoding error fails the test but still returns what was
  // read.
  static AgentFileInfo readBack() {
    AgentFileInfo info;
    EXPECT_FALSE(DecodeAgentInfo(ReadFile(AgentInfoPath()), info));
    return info;
  }
};

TEST_F(AgentInfoTest, ApiInitWritesDefaultsWhenFileIsMissing) {
  // Fixes the permission result whatever mask the test runs under: 0666 with the bits of 027
  // cleared is 0640, the mode checked below. The old mask is put back before the first ASSERT,
  // which would otherwise leave the test with the changed mask in force for the whole process.
  const mode_t oldMask = ::umask(027);
  const common::Error err = ApiInit();
  ::umask(oldMask);
  ASSERT_FALSE(err) << err;

  // Members come in file order, but the keys inside a map are sorted, so connectionName comes
  // first although the defaults list it last. The text ends at the brace, with no line feed.
  EXPECT_EQ(ReadFile(AgentInfoPath()), R"({
  "Connection": {
    "state": "disabled"
  },
  "Activation": {
    "key": "",
    "status": "NOT_ACTIVATED"
  },
  "RemoteCommands": {
    "roCommandsEnabled": "false",
    "rwCommandsEnabled": "false"
  },
  "TunnelState": {
    "connectionName": "",
    "tunnelAdminState": "enabled",
    "tunnelOpState": "down"
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(AgentInfoPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The replacement went through a temporary file that must not be left behind.
  const auto dir = std::filesystem::path(AgentInfoPath()).parent_path();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(AgentInfoTest, ApiInitRepairsExistingFile) {
  const TextMap defaultSwitches{{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}};
  const TextMap defaultTunnel{
      {"tunnelAdminState", "enabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}};
  // What the file holds before ApiInit and the record it must hold afterwards. Connection and
  // Activation get no defaults here: once a file exists, only the switches and the tunnel state
  // are repaired.
  struct Case {
    std::string file;
    AgentFileInfo expected;
  };
  const Case cases[] = {
      {R"({"Connection":{"state":"connected","extra":"x"},"Activation":{"key":"K1","status":"ACTIVATED"},
          "TunnelState":{"tunnelAdminState":"disabled","tunnelOpState":"up","connectionName":"c1"}})",
       {TextMap{{"state", "connected"}, {"extra", "x"}},
        TextMap{{"key", "K1"}, {"status", "ACTIVATED"}}, defaultSwitches,
        TextMap{
            {"tunnelAdminState", "disabled"}, {"tunnelOpState", "down"}, {"connectionName", ""}}}},
      // Switches already set stay as they are; an empty tunnel state is no state.
      {R"({"Connection":null,"RemoteCommands":{"roCommandsEnabled":"true"},"TunnelState":{}})",
       {std::nullopt, std::nullopt, TextMap{{"roCommandsEnabled", "true"}}, defaultTunnel}},
      {R"({"RemoteCommands":{}})", {std::nullopt, std::nullopt, defaultSwitches, defaultTunnel}},
      // Not JSON: nothing is kept, but the agent starts and the file is usable again.
      {R"({"Connection":{"state":"connected"})",
       {std::nullopt, std::nullopt, defaultSwitches, defaultTunnel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    WriteFile(AgentInfoPath(), c.file);
    ASSERT_FALSE(ApiInit());
    EXPECT_EQ(readBack(), c.expected);
  }
}

TEST(AgentInfoEncode, WritesFileAndCompactForms) {
  AgentFileInfo info;
  info.Connection = TextMap{{"state", "<a & \"b\">"}, {"B", "upper first"}, {"\xC3\xA9", "\xFF"}};
  info.Activation = TextMap{};
  info.TunnelState = TextMap{{"k", "v"}};

  EXPECT_EQ(EncodeIndented(info), R"({
  "Connection": {
    "B": "upper first",
    "state": "\u003ca \u0026 \"b\"\u003e",
    "é": "\ufffd"
  },
  "Activation": {},
  "RemoteCommands": null,
  "TunnelState": {
    "k": "v"
  }
})");
  EXPECT_EQ(
      EncodeCompact(info),
      R"({"Connection":{"B":"upper first","state":"\u003ca \u0026 \"b\"\u003e","é":"\ufffd"},)"
      R"("Activation":{},"RemoteCommands":null,"TunnelState":{"k":"v"}})");
}

TEST(AgentInfoDecode, ReadsWhatItCanAndReportsTheRest) {
  // Every case starts from a record that already holds a tunnel state.
  const AgentFileInfo start{std::nullopt, std::nullopt, std::nullopt, TextMap{{"kept", "yes"}}};
  const TextMap kept{{"kept", "yes"}};
  struct Case {
    std::string text;
    AgentFileInfo expected;
    // Independent of `expected`: a type mismatch reports an error yet keeps the rest of the
    // record, while a syntax error reports one and changes nothing.
    bool fails;
  };
  // The first two cases spell the last letter of RemoteCommands as a long s, once as a JSON escape
  // and once as raw bytes; both fold to "s". The two deep cases show that nesting is only counted:
  // 100000 brackets under an unknown member bring the skip depth up to 100000 and back to 0
  // without an error, while the unclosed ones end as a syntax error.
  const Case cases[] = {
      {R"({"connection":{"state":"up"},"ACTIVATION":{"key":"k"},"remoteCommand\u017f":{"x":"1"},
          "Unknown":{"a":[1,{"b":2}]},"other":7})",
       {TextMap{{"state", "up"}}, TextMap{{"key", "k"}}, TextMap{{"x", "1"}}, kept},
       false},
      {"{\"RemoteCommand\xC5\xBF\":{\"x\":\"1\"},\"TunnelState\":null}",
       {std::nullopt, std::nullopt, TextMap{{"x", "1"}}, std::nullopt},
       false},
      // Maps merge, over duplicate members and into what the record held.
      {R"({"Connection":{"a":"1","b":"1"},"connection":{"b":"2"},"TunnelState":{"t":"u"}})",
       {TextMap{{"a", "1"}, {"b", "2"}}, std::nullopt, std::nullopt,
        TextMap{{"kept", "yes"}, {"t", "u"}}},
       false},
      // A member of the wrong type is skipped; a wrong entry stays with an empty text.
      {R"({"Connection":"up","Activation":{"key":"k","n":5,"o":{"p":"q"},"z":null},"TunnelState":[1]})",
       {std::nullopt, TextMap{{"key", "k"}, {"n", ""}, {"o", ""}, {"z", ""}}, std::nullopt, kept},
       true},
      {"{\"Connection\":{\"state\":\"\xFF\"}}",
       {TextMap{{"state", "\xEF\xBF\xBD"}}, std::nullopt, std::nullopt, kept},
       false},
      {"null", start, false},
      {"[]", start, true},
      {"", start, true},
      {R"({"Connection":{"state":"up"})", start, true},
      {R"({"Connection":{"state":"up"}} x)", start, true},
      {R"({"Connection":{"state":"up",}})", start, true},
      {"{\"Unknown\":" + std::string(100000, '[') + std::string(100000, ']') + "}", start, false},
      {std::string(100000, '['), start, true},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters because the deep cases are over 100000 long.
    SCOPED_TRACE(c.text.substr(0, 80));
    AgentFileInfo info = start;
    const common::Error err = DecodeAgentInfo(c.text, info);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << err;
    EXPECT_EQ(info, c.expected);
  }
}

TEST_F(AgentInfoTest, UpdatesMergeIntoTheirOwnMap) {
  // No file yet: the update writes what it merges and nothing else.
  ASSERT_FALSE(UpdateTunnelInfo({{"tunnelOpState", "up"}, {"connectionName", "c1"}}));
  EXPECT_EQ(readBack(),
            (AgentFileInfo{std::nullopt, std::nullopt, std::nullopt,
                           TextMap{{"tunnelOpState", "up"}, {"connectionName", "c1"}}}));

  // The file now exists, so this repairs it: "up" becomes "down", "c1" becomes empty and the
  // switches get their defaults. The tunnel map is not empty, so tunnelAdminState is not added,
  // which is why the final record lacks it.
  ASSERT_FALSE(ApiInit());
  ASSERT_FALSE(UpdateConnectionInfo({{"state", "connected"}}));
  ASSERT_FALSE(UpdateActivationInfo({{"status", "ACTIVATED"}, {"key", "K"}}));
  // The markup characters are escaped in the file and must come back unchanged.
  ASSERT_FALSE(UpdateTunnelInfo({{"tunnelOpState", "up"}, {"extra", "<&>"}}));

  AgentFileInfo info;
  ASSERT_FALSE(info.GetActivationStatus());
  EXPECT_EQ(info,
            (AgentFileInfo{
                TextMap{{"state", "connected"}}, TextMap{{"key", "K"}, {"status", "ACTIVATED"}},
                TextMap{{"roCommandsEnabled", "false"}, {"rwCommandsEnabled", "false"}},
                TextMap{{"tunnelOpState", "up"}, {"connectionName", ""}, {"extra", "<&>"}}}));
}

TEST_F(AgentInfoTest, UnreadableOrUnwritableFileIsReportedNotFatal) {
  AgentFileInfo info;
  const common::Error missing = info.GetActivationStatus();
  EXPECT_THAT(missing.text(), HasSubstr("No such file or directory"));
  EXPECT_EQ(info, AgentFileInfo{});

  // A directory in the file's place makes both reading and replacing fail. The stat in ApiInit
  // still succeeds, so it takes the repair path rather than writing defaults.
  std::filesystem::create_directory(AgentInfoPath());
  EXPECT_THAT(info.GetActivationStatus().text(), HasSubstr("Is a directory"));
  // The failed read is only logged by the update; the error returned here comes from storing the
  // record.
  EXPECT_TRUE(UpdateConnectionInfo({{"state", "connected"}}));
  EXPECT_TRUE(ApiInit());
  EXPECT_TRUE(std::filesystem::is_directory(AgentInfoPath()));

  const auto dir = std::filesystem::path(AgentInfoPath()).parent_path();
  // The one entry is the directory itself, so the failed writes left no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(AgentInfoTest, LogsWhatItDoes) {
  ASSERT_FALSE(ApiInit());
  ASSERT_FALSE(UpdateTunnelInfo({{"b", "2"}, {"a", "1"}}));
  // An object that is never closed, to provoke the decoding failure looked for in the log.
  WriteFile(AgentInfoPath(), "{");
  AgentFileInfo info;
  EXPECT_TRUE(info.GetActivationStatus());

  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr("File:" + AgentInfoPath() +
                             " doesn't exist creating file by adding default values\n"));
  EXPECT_THAT(log, HasSubstr("Saving activation info to yaml file {\n  \"Connection\": {\n"));
  EXPECT_THAT(log, HasSubstr("\nSaved activation info into the file\n"));
  // The values were passed with "b" first; the map sorts them before they are logged.
  EXPECT_THAT(log, HasSubstr("\nUpdating Tunnel Info map[a:1 b:2]\n"));
  EXPECT_THAT(log, HasSubstr("\nFailed to unmarshal from file "));
}

TEST_F(AgentInfoTest, ConcurrentUpdatesLoseNoKey) {
  ASSERT_FALSE(ApiInit());
  constexpr int kThreads = 4;
  constexpr int kUpdates = 20;
  using Update = common::Error (*)(const TextMap&);
  // Threads 0 and 3 both write to Connection while the others use maps of their own, so the test
  // covers keys lost within one map as well as between maps of the same file.
  const Update updates[kThreads] = {UpdateConnectionInfo, UpdateActivationInfo, UpdateTunnelInfo,
                                    UpdateConnectionInfo};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it; `updates` can be a reference since it
    // outlives the joins below.
    threads.emplace_back([t, &updates] {
      for (int i = 0; i < kUpdates; ++i) {
        // Unique to thread and round, such as "t3-19", so no update overwrites another's key and a
        // missing one means a lost write.
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_FALSE(updates[t]({{key, std::to_string(i)}}));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }

  const AgentFileInfo info = readBack();
  // Same order as `updates`, so index t finds the map that thread t wrote to.
  const std::optional<TextMap>* maps[kThreads] = {&info.Connection, &info.Activation,
                                                  &info.TunnelState, &info.Connection};
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_TRUE(maps[t]->has_value());
    for (int i = 0; i < kUpdates; ++i) {
      const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
      const auto found = (*maps[t])->find(key);
      ASSERT_NE(found, (*maps[t])->end()) << key;
      EXPECT_EQ(found->second, std::to_string(i));
    }
  }
  // No thread touches this map, so the two default switches must have survived all 80 rewrites of
  // the file.
  EXPECT_EQ(info.RemoteCommands->size(), 2u);
}

}  // namespace
}  // namespace api
