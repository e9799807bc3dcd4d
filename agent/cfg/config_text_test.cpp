/*
 * Checks the text format in both directions: what parse() and parseFile() accept and refuse, how
 * generate() splits the settings over two texts, and how overlay() joins them again. Most error
 * texts are compared in full, so rewording a message breaks a test. Logged lines are looked up in
 * one capture registered for the whole test program, and the tests that need files use a temporary
 * directory.
 */
#include "cfg/config_text.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir_testing.hpp"
#include "logging/log_capture_testing.hpp"

namespace cfg {
namespace {

using logging::testing::LogCapture;

// Registered while the globals are initialised, so before the tests run. GoogleTest takes
// ownership of the environment, so it must not be deleted here.
[[maybe_unused]] ::testing::Environment* const logCapture =
    ::testing::AddGlobalTestEnvironment(new LogCapture("cfg_text_test"));

TEST(ParseTest, ReadsSettingsLeniently) {
  struct Case {
    const char* name;
    std::string text;
    Configuration want;
  };
  const Case cases[] = {
      {"value holds equals signs", "a/b=c=d", {{"a", {{"b", "c=d"}}}}},
      {"key holds slashes", "a/b/c=d", {{"a", {{"b/c", "d"}}}}},
      {"blanks before the slash stay in the section",
       "  net / ip = 10.0.0.1  \n",
       {{"net ", {{"ip", "10.0.0.1"}}}}},
      {"no comment syntax", "#x/y=z", {{"#x", {{"y", "z"}}}}},
      {"empty file", "", {}},
      {"blank lines only", "\n  \n\t\n", {}},
      {"empty value", "a/b=", {{"a", {{"b", ""}}}}},
      {"CRLF line ends", "a/b=1\r\na/c=2\r\n", {{"a", {{"b", "1"}, {"c", "2"}}}}},
      {"later line wins, last line without line feed",
       "a/b=1\nz/y=x\na/b=2",
       {{"a", {{"b", "2"}}}, {"z", {{"y", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    // Must stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseTest, FailsOnTheFirstBadLineWithItsNumber) {
  struct Case {
    std::string text;
    const char* want;
  };
  // The message shows the line without its outer blanks, as endLine() trims it before parseLine().
  // In the first text "c/d" is bad too, but parsing has stopped by then.
  const Case cases[] = {
      // Empty lines count.
      {"a/b=1\n\n  ip=10.0.0.1  \nc/d", "Expected '/': failed to parse line 3: ip=10.0.0.1"},
      {"a/b\nc/d=e", "Expected '=': Failed to parse line 1: a/b"},
      {"a/b=1\r\nx\r\n", "Expected '/': failed to parse line 2: x"},
  };
  for (const auto& c : cases) {
    auto got = parse(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(ParseTest, LogsTheNumberOfLinesRead) {
  // Three of the five lines are empty, and the final line feed starts no sixth. No other
  // successful parse in these tests has five lines, so the one message belongs to this text.
  ASSERT_TRUE(parse("q/a=1\n\nq/b=2\n\n\n").ok());
  EXPECT_EQ(LogCapture::Count("Parsed data with 5 lines"), 1u);
}

// The file is read in pieces, so the limit must hold across them.
TEST(ParseTest, AcceptsLinesUpToTheLimit) {
  common::testing::TempDir dir;
  const std::string path = dir.file("db.cfg");
  // "a/b=" takes 4 bytes, so 65532 more fill the limit of 65536. The carriage return written after
  // them makes 65537, which must still pass.
  const std::string longest = "a/b=" + std::string(kMaxLineLength - 4, 'x');
  { std::ofstream(path) << "s/k=v\n" << longest << "\r\n"; }
  auto got = parseFile(path);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ((*got)["a"]["b"].size(), kMaxLineLength - 4);

  { std::ofstream(path) << "s/k=v\n" << longest << "y\nt/k=v\n"; }
  // The "y" takes the place of the carriage return: 65537 bytes get through the check in feed()
  // and are refused in endLine().
  got = parseFile(path);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read " + path + ": line 2 is longer than 65536 bytes");

  // An endless last line fails as well, without a line feed to end it.
  got = parse("s/k=v\n" + std::string(3 * kMaxLineLength, 'x'));
  ASSERT_FALSE(got.ok());
  // parse() knows no file, so the "read" prefix with the path is absent.
  EXPECT_EQ(got.error().text(), "line 2 is longer than 65536 bytes");
}

TEST(ParseFileTest, NamesTheFileThatCannotBeOpened) {
  common::testing::TempDir dir;
  auto got = parseFile(dir.file("none.cfg"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "open " + dir.file("none.cfg") + ": No such file or directory");
}

TEST(PrivateKeysTest, AreExactFullNames) {
  EXPECT_TRUE(isPrivate("web", "pass"));
  EXPECT_TRUE(isPrivate("web", "uname"));
  EXPECT_FALSE(isPrivate("Web", "pass"));
  EXPECT_FALSE(isPrivate("web", "password"));
  // Joined by a slash, this pair and the next are nine bytes long, just like "web/uname", so the
  // size alone doesn't rule them out. Here the slash is in the wrong place; in the next pair the
  // section is no prefix of the name.
  EXPECT_FALSE(isPrivate("we", "b/pass"));
  EXPECT_FALSE(isPrivate("web/pass", ""));

  EXPECT_EQ(getPathPrivate("/velm/config/db.cfg"), "/velm/config/private.cfg");
  EXPECT_EQ(getPathPrivate("db.cfg"), "./private.cfg");
}

TEST(GenerateTest, SplitsPrivateLinesOffAndReadsBackWhole) {
  const Configuration config{
      {"web", {{"pass", "s3cr=t"}, {"uname", "admin"}, {"port", "80"}}},
      {"net", {{"ip", "10.0.0.1"}, {"route/0", "a=b/c"}, {"empty", ""}}},
  };
  auto text = generate(config);
  ASSERT_TRUE(text.ok()) << text.error();
  // The exact size together with the two searches below proves that nothing else is in the private
  // text, without fixing the order of its lines.
  EXPECT_EQ(text->privateCfg.size(), std::string("web/pass=s3cr=t\nweb/uname=admin\n").size());
  EXPECT_NE(text->privateCfg.find("web/pass=s3cr=t\n"), std::string::npos);
  EXPECT_NE(text->privateCfg.find("web/uname=admin\n"), std::string::npos);
  EXPECT_NE(text->cfg.find("web/port=80\n"), std::string::npos);
  EXPECT_EQ(text->cfg.find("web/pass"), std::string::npos);

  EXPECT_EQ(LogCapture::Count("Generating data from map (size=2)"), 1u);
  EXPECT_EQ(LogCapture::Count("Generating line: web/port=80\n"), 1u);
  EXPECT_EQ(LogCapture::Count("Generating line: net/route/0=a=b/c\n"), 1u);
  // Private values must not reach the log, neither from generate() nor from a caller it uses.
  EXPECT_EQ(LogCapture::Count("s3cr=t"), 0u);
  EXPECT_EQ(LogCapture::Count("admin"), 0u);

  // Neither text holds the whole configuration: "web" is spread over both, and overlay() has to
  // join its keys in one section.
  auto main = parse(text->cfg);
  auto priv = parse(text->privateCfg);
  ASSERT_TRUE(main.ok() && priv.ok());
  overlay(*main, *priv);
  EXPECT_EQ(*main, config);
}

TEST(GenerateTest, RefusesSettingsThatWouldReadBackAsOthers) {
  // In order: a value that would add a second setting, a carriage return lost in reading, a key
  // and a section broken by a line end, a section whose slash would move "pass" into the key, and
  // a key whose equals sign would move "false" into the value.
  const Configuration cases[] = {
      {{"agent", {{"x", "1\nagent/cloudmanaged=false"}}}},
      {{"agent", {{"x", "1\r"}}}},
      {{"agent", {{"x\ny", "1"}}}},
      {{"ag\rent", {{"x", "1"}}}},
      {{"web/pass", {{"x", "1"}}}},
      {{"agent", {{"cloudmanaged=false", "1"}}}},
  };
  for (const auto& config : cases) {
    auto text = generate(config);
    EXPECT_FALSE(text.ok()) << config.begin()->first << "/"
                            << config.begin()->second.begin()->first;
  }
}

TEST(OverlayTest, PrivateValuesWinAndOtherKeysStay) {
  Configuration config{{"web", {{"port", "80"}, {"pass", "old"}}}, {"net", {{"ip", "1"}}}};
  // "extra/uname" isn't on the private list and is still taken over: overlay() merges whatever it
  // is given.
  overlay(config, {{"web", {{"pass", "new"}}}, {"extra", {{"uname", "u"}}}});
  const Configuration want{{"web", {{"port", "80"}, {"pass", "new"}}},
                           {"net", {{"ip", "1"}}},
                           {"extra", {{"uname", "u"}}}};
  EXPECT_EQ(config, want);
}

}  // namespace
}  // namespace cfg
