/*
 * Runs real programs, mostly small shell scripts, and checks the captured output, exit status and
 * exact error text. What a program does beyond its output is observed through files in a temporary
 * directory. The environment and the child open-file limit belong to the whole test process, so
 * tests set them just around the calls that need them. StartCommand gives no handle to wait on, so
 * its test polls for a file the program writes.
 */
#include "common/process.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/temp_dir_testing.hpp"

namespace {

namespace fs = std::filesystem;

using common::testing::TempDir;

// Gives an empty string for a file that does not exist as well as for an empty one, which lets
// callers poll for a marker that has yet to be written.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RunCommand, CapturesOutputAndErrorSeparately) {
  auto r = common::RunCommand({"sh", "-c", "echo out; echo err >&2; echo more"});
  EXPECT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "out\nmore\n");
  EXPECT_EQ(r.err, "err\n");
}

// The child fills standard output completely before it writes a byte of standard error; a
// reader that drains one pipe to its end first would wait forever.
TEST(RunCommand, LargeOutputOnBothStreamsDoesNotDeadlock) {
  auto r = common::RunCommand(
      {"sh", "-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero >&2"});
  EXPECT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(r.out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(r.err.size(), 1048576u);
}

TEST(RunCommand, FailuresAreReportedAsText) {
  TempDir dir;
  const std::string notExec = dir.file("plain");
  // Created without an execute bit. Its path holds a slash, so the PATH search is skipped and the
  // failure comes from execve in the child.
  std::ofstream(notExec) << "#!/bin/sh\n";

  struct Case {
    std::vector<std::string> argv;
    std::string error;
    int exitStatus;
  };
  // The status stays at its initial -1 unless the program exited by itself: death by a signal sets
  // only the error, as does a failure to start.
  const Case cases[] = {
      {{"sh", "-c", "echo partial; exit 3"}, "exit status 3", 3},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed", -1},
      {{"no-such-program-zrm"},
       "exec: \"no-such-program-zrm\": executable file not found in $PATH",
       -1},
      {{notExec}, "fork/exec " + notExec + ": permission denied", -1},
      {{dir.file("missing")},
       "fork/exec " + dir.file("missing") + ": no such file or directory",
       -1},
      {{}, "exec: no command", -1},
  };
  for (const Case& c : cases) {
    auto r = common::RunCommand(c.argv);
    EXPECT_EQ(r.error.text(), c.error);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << c.error;
  }
  // Output written before a failing exit is still handed back.
  EXPECT_EQ(common::RunCommand({"sh", "-c", "echo partial; exit 3"}).out, "partial\n");
}

TEST(RunCommand, GivenEnvironmentWinsOverInheritedOne) {
  ASSERT_EQ(setenv("LANG", "de_DE.UTF-8", 1), 0);
  ASSERT_EQ(setenv("ZRM_PROCESS_TEST_KEEP", "kept", 1), 0);
  // The grep counts the LANG entries the child received. A count of 1 shows that the inherited
  // entry was dropped, not merely followed by a second one.
  auto r = common::RunCommand({"sh", "-c",
                               "printf '%s %s %s' \"$LANG\" \"$ZRM_PROCESS_TEST_KEEP\""
                               " \"$(env | grep -c '^LANG=')\""},
                              {.env = {"LANG=C"}, .workingDir = ""});
  unsetenv("LANG");
  unsetenv("ZRM_PROCESS_TEST_KEEP");
  EXPECT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.out, "C kept 1");
}

TEST(RunCommand, RunsInTheWorkingDirectory) {
  TempDir dir;
  auto r = common::RunCommand({"pwd", "-P"}, {.env = {}, .workingDir = dir.path().string()});
  EXPECT_FALSE(r.error) << r.error;
  // `pwd -P` prints the path with symbolic links resolved, so the expected path has to be made
  // canonical too.
  EXPECT_EQ(r.out, fs::canonical(dir.path()).string() + "\n");

  // The child fails at chdir, before exec, and sends the stage and errno back through the status
  // pipe; that is why the text names the directory and not the program.
  auto missing = common::RunCommand({"pwd"}, {.env = {}, .workingDir = dir.file("gone")});
  EXPECT_EQ(missing.error.text(), "chdir " + dir.file("gone") + ": no such file or directory");
}

TEST(RunCommand, TimeLimitKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  const std::string marker = dir.file("late");
  // The shell's child (sleep, then the marker) must die with it, or it would write the marker.
  common::CommandOptions limited;
  // A timeout above zero also puts the child in a process group of its own, which is what lets the
  // kill reach the background subshell.
  limited.timeout = std::chrono::milliseconds(300);
  const auto r = common::RunCommand(
      {"sh", "-c", "echo started; (sleep 1; echo late > \"$1\") & sleep 30", "sh", marker},
      limited);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.error.text(), "signal: killed");
  // The subshell would write its marker about 1 s after the start. The kill comes at 0.3 s and
  // this waits 1.5 s more, so a survivor would have been noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(readAll(marker), "");

  limited.timeout = std::chrono::seconds(30);
  const auto quick = common::RunCommand({"sh", "-c", "echo ok"}, limited);
  EXPECT_FALSE(quick.error) << quick.error;
  EXPECT_EQ(quick.out, "ok\n");
}

// The agent raises its own open-file limit; the programs it starts keep the one it began with.
TEST(RunCommand, ProgramsGetTheOpenFileLimitTheAgentStartedWith) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  // The child only ever lowers its soft limit, so 50 has an effect only when our own limit is
  // above it.
  ASSERT_GT(own.rlim_cur, 50u);
  common::SetChildOpenFileLimit(50);
  const common::CommandResult lowered = common::RunCommand({"sh", "-c", "ulimit -n"});
  // Zero turns the override off again; the setting is global and would otherwise reach every later
  // command, including the comparison below.
  common::SetChildOpenFileLimit(0);
  EXPECT_EQ(lowered.out, "50\n");
  EXPECT_EQ(common::RunCommand({"sh", "-c", "ulimit -n"}).out, std::to_string(own.rlim_cur) + "\n");
}

// The bound stops a program that writes too much with a write error it can report, at the byte.
TEST(RunCommand, FileSizeLimitEndsWritesAtTheLimit) {
  TempDir dir;
  const std::string file = dir.file("out");
  // With a limit of 10, head gets 10 of its 100 bytes into the file, the next write fails and the
  // script exits with 7. The redirection truncates the file, so each round starts from empty.
  for (const std::int64_t limit : {0, 1, 10}) {
    common::CommandOptions bounded{.workingDir = dir.path().string()};
    bounded.fileSizeLimit = limit;
    const auto r = common::RunCommand(
        {"sh", "-c", "head -c 100 /dev/zero > out || exit 7; echo written"}, bounded);
    EXPECT_EQ(r.error.text(), "exit status 7") << limit;
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(limit));
  }
  common::CommandOptions exact{.workingDir = dir.path().string()};
  // Exactly at the limit: 100 bytes under a limit of 100 must still succeed.
  exact.fileSizeLimit = 100;
  const auto fits = common::RunCommand({"sh", "-c", "head -c 100 /dev/zero > out"}, exact);
  EXPECT_FALSE(fits.error) << fits.error;
  EXPECT_EQ(fs::file_size(file), 100U);
  // Not inherited by the next program.
  EXPECT_EQ(common::RunCommand({"sh", "-c", "ulimit -f"}).out, "unlimited\n");
}

TEST(StartCommand, ReturnsAtOnceAndLeavesNoChild) {
  TempDir dir;
  const std::string marker = dir.file("ran");
  const auto started = std::chrono::steady_clock::now();
  auto err = common::StartCommand({"sh", "-c", "sleep 0.3; echo $MARK > \"$1\"", "sh", marker},
                                  {.env = {"MARK=done"}, .workingDir = ""});
  ASSERT_FALSE(err) << err;
  // The program sleeps for 0.3 s, so returning within 250 ms shows that the call did not wait for
  // it to end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));

  // The program belongs to someone else now: this process has no child to wait for, running
  // or dead.
  errno = 0;
  // ECHILD means no child at all, whereas 0 would mean one still running. The intermediate process
  // was already reaped inside StartCommand.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  for (int i = 0; i < 100 && readAll(marker).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(readAll(marker), "done\n");

  // The first name fails in the PATH search, before any fork; the second fails at execve in the
  // grandchild and comes back through the status pipe.
  EXPECT_EQ(common::StartCommand({"no-such-program-zrm"}).text(),
            "exec: \"no-such-program-zrm\": executable file not found in $PATH");
  EXPECT_EQ(common::StartCommand({dir.file("missing")}).text(),
            "fork/exec " + dir.file("missing") + ": no such file or directory");
}

}  // namespace
