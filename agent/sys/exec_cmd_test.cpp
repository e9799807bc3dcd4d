/*
 * Runs real programs through ExecuteCmd and checks what comes back and what reaches the log. The
 * logging test points the shared logger at a temporary file and reads that file back.
 */
#include "sys/exec_cmd.hpp"

#include <cstdio>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "logging/logger.hpp"

namespace {

TEST(ExecuteCmd, GivesStandardOutputUnchangedAndStatusAsError) {
  auto out = sys::ExecuteCmd("/bin/sh", {"-c", "echo 1"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "1\n");

  // Success depends on the exit status alone; text on standard error neither fails the call nor
  // joins the output.
  out = sys::ExecuteCmd("/bin/sh", {"-c", "echo oops >&2"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "");

  out = sys::ExecuteCmd("/bin/sh", {"-c", "echo partial; exit 3"});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error().text(), ::testing::HasSubstr("exit status 3"));

  EXPECT_FALSE(sys::ExecuteCmd("/nonexistent/tool", {}).ok());
}

TEST(ExecuteCmd, QuietCallsKeepTheSecretOutOfTheLog) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  logging::InitLogger("sys_test", std::make_shared<logging::LineLogger>(::fileno(log), "", 0),
                      false);

  ASSERT_TRUE(sys::ExecuteCmd("/bin/echo", {"s3cret"}, sys::CmdLogging::kQuiet).ok());
  // With sh -c, the word after the script becomes $0, so the secret is among the arguments without
  // changing what runs.
  EXPECT_FALSE(
      sys::ExecuteCmd("/bin/sh", {"-c", "exit 1", "s3cret"}, sys::CmdLogging::kQuiet).ok());
  // A call with full logging shows that the log is really captured; otherwise the absence of the
  // secret would prove nothing.
  ASSERT_TRUE(sys::ExecuteCmd("/bin/echo", {"visible"}).ok());

  std::string text(4096, '\0');
  // pread leaves the file position alone, which the logger's descriptor shares.
  text.resize(::pread(::fileno(log), text.data(), text.size(), 0));
  EXPECT_THAT(text, ::testing::HasSubstr("Executing command /bin/echo: [visible]"));
  EXPECT_THAT(text, ::testing::HasSubstr("Failed to execute command /bin/sh: exit status 1"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cret")));
  // Left open: the logger keeps writing to this descriptor for the rest of the run, and a
  // reused descriptor number would send later lines into some other test's file.
}

}  // namespace
