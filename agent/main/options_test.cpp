#include "main/options.hpp"

#include <map>

#include <gtest/gtest.h>

namespace {

using agent::ParseOptions;

agent::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end() || it->second.empty()) {
      return std::nullopt;
    }
    return it->second;
  };
}

TEST(Options, DefaultsWithoutEnvironmentOrArguments) {
  const auto p = ParseOptions({}, envOf({}));
  ASSERT_FALSE(p.exitStatus);
  const auto& o = p.options;
  EXPECT_EQ(o.api, "unix:///var/run/agent.sock");
  EXPECT_EQ(o.ini, "/opt/velmora/agent/bin/agent_config_test.ini");
  EXPECT_EQ(o.tunnelInterfacePort, "eth0");
  EXPECT_EQ(o.bridgeConfigPort, 443);
  EXPECT_FALSE(o.insecure);
  EXPECT_TRUE(o.apiIsDefault);
  EXPECT_TRUE(o.iniIsDefault);
}

struct EnvCase {
  const char* var;
  const char* value;
  std::function<bool(const agent::Options&)> check;
};

TEST(Options, EnvironmentConversion) {
  const EnvCase cases[] = {
      {"INSECURE", "1", [](auto& o) { return o.insecure; }},
      {"INSECURE", "t", [](auto& o) { return o.insecure; }},
      {"INSECURE", "True", [](auto& o) { return o.insecure; }},
      {"INSECURE", "yes", [](auto& o) { return !o.insecure; }},
      {"INSECURE", "", [](auto& o) { return !o.insecure; }},
      {"LOG_STDOUT", "TRUE", [](auto& o) { return o.logstdout; }},
      {"BRIDGE_CONFIG_PORT", "abc", [](auto& o) { return o.bridgeConfigPort == 0; }},
      {"BRIDGE_CONFIG_PORT", "5555", [](auto& o) { return o.bridgeConfigPort == 5555; }},
      // Empty means unset: the default stays.
      {"BRIDGE_CONFIG_PORT", "", [](auto& o) { return o.bridgeConfigPort == 443; }},
      {"LATITUDE", "48.5", [](auto& o) { return o.latitude == 48.5; }},
      {"LONGITUDE", "east", [](auto& o) { return o.longitude == 0; }},
      {"SERIAL_NUMBER", "SN1", [](auto& o) { return o.sn == "SN1"; }},
      {"API", "", [](auto& o) { return o.apiIsDefault; }},
      {"API", "tcp://127.0.0.1:8080",
       [](auto& o) { return o.api == "tcp://127.0.0.1:8080" && !o.apiIsDefault; }},
      {"INI_FILE", "/tmp/a.ini", [](auto& o) { return o.ini == "/tmp/a.ini" && !o.iniIsDefault; }},
      {"TUNNEL_PORT_FOR_DEVICES", "eth1", [](auto& o) { return o.tunnelInterfacePort == "eth1"; }},
  };
  for (const auto& c : cases) {
    const auto p = ParseOptions({}, envOf({{c.var, c.value}}));
    EXPECT_FALSE(p.exitStatus);
    EXPECT_TRUE(c.check(p.options)) << c.var << "=" << c.value;
  }
}

TEST(Options, CommandLineFormsOverrideEnvironment) {
  const auto p =
      ParseOptions({"--db", "/d.cfg", "--url=wss://h/x", "-cert", "c.pem", "--insecure",
                    "--bridge-config-port=0x10", "--latitude", "-1.5", "--logstdout=false"},
                   envOf({{"AGENT_DB", "/env.cfg"}, {"LOG_STDOUT", "1"}}));
  ASSERT_FALSE(p.exitStatus) << p.message;
  EXPECT_EQ(p.options.db, "/d.cfg");
  EXPECT_EQ(p.options.url, "wss://h/x");
  EXPECT_EQ(p.options.cert, "c.pem");
  EXPECT_TRUE(p.options.insecure);
  EXPECT_EQ(p.options.bridgeConfigPort, 16);
  EXPECT_EQ(p.options.latitude, -1.5);
  EXPECT_FALSE(p.options.logstdout);
}

TEST(Options, CommandLineErrorsExitWithStatus2AndUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--bridge-config-port", "abc"}, "invalid value \"abc\" for flag -bridge-config-port"},
      {{"--latitude=north"}, "invalid value \"north\" for flag -latitude"},
      {{"--insecure=yes"}, "invalid value \"yes\" for flag -insecure"},
      {{"--db"}, "flag needs an argument: -db"},
  };
  for (const auto& [args, error] : cases) {
    const auto p = ParseOptions(args, envOf({}));
    ASSERT_TRUE(p.exitStatus) << args[0];
    EXPECT_EQ(*p.exitStatus, 2);
    EXPECT_EQ(p.message.rfind(error, 0), 0u) << p.message;
    EXPECT_NE(p.message.find("Usage of Tarnwick:"), std::string::npos);
  }
}

TEST(Options, UsageListsEveryOptionWithHelpAndDefault) {
  const std::string usage = agent::Usage();
  for (const char* line : {"  --api string\n        API address (default "
                           "\"unix:///var/run/agent.sock\") [$API]\n",
                           "  --bridge-config-port int\n", "(default 443)", "  --version\n",
                           "Agent Version Information\n", "  --sn string\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line;
  }
}

}  // namespace
