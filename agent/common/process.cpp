#include "common/process.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/files.hpp"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace common {
namespace {

// errno texts in the lower-case form used in every error text of the agent.
std::string lowerErrno(int err) {
  std::string text = ErrnoText(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return errno;
    }
    read.reset(fds[0]);
    write.reset(fds[1]);
    return 0;
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return name;
  }
  const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe)
  std::string_view rest = (path != nullptr) ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = (colon == std::string_view::npos) ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) {
      continue;  // a relative directory would make the result depend on our cwd
    }
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) {
      return candidate;
    }
  }
  return Error("exec: \"" + name + "\": executable file not found in $PATH");
}

// The agent's environment with `extra` on top: an inherited entry whose name is set again in
// `extra` is dropped, and the last of several `extra` entries with one name wins.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string> overridden;
  std::vector<std::string> tail;
  for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
    if (overridden.insert(nameOf(*it)).second) {
      tail.insert(tail.begin(), *it);
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (overridden.count(nameOf(entry)) == 0) {
      env.push_back(std::move(entry));
    }
  }
  env.insert(env.end(), tail.begin(), tail.end());
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// What a child reports through the status pipe when it cannot reach exec.
enum ChildStage : int { kStageChdir = 1, kStageExec = 2, kStageFork = 3, kStageLimit = 4 };

// Everything the child needs, prepared before fork: between fork and exec only
// async-signal-safe calls are allowed, since another thread may hold the allocator's lock.
struct Launch {
  std::string path;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workingDir;
  bool ownGroup = false;  // so a time limit ends the program's own children too
  std::int64_t fileSizeLimit = -1;
  int stdio[3] = {-1, -1, -1};
  int statusFd = -1;
};

[[noreturn]] void reportAndExit(int statusFd, int stage, int err) {
  const int report[2] = {stage, err};
  ssize_t ignored = ::write(statusFd, report, sizeof report);
  (void)ignored;
  ::_exit(127);
}

std::atomic<std::uint64_t> g_childOpenFileLimit{0};

// Runs in the child. Never returns.
[[noreturn]] void execChild(const Launch& l) {
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);  // the agent's threads may block signals
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);  // a program writing to a closed pipe should die of it
  for (int target = 0; target < 3; ++target) {
    const int fd = l.stdio[target];
    if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else if (::dup2(fd, target) < 0) {
      reportAndExit(l.statusFd, kStageExec, errno);
    }
  }
  if (l.ownGroup) {
    ::setpgid(0, 0);
  }
  if (const std::uint64_t soft = g_childOpenFileLimit.load(std::memory_order_relaxed); soft != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && soft < limit.rlim_cur) {
      limit.rlim_cur = static_cast<rlim_t>(soft);
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  }
  if (l.fileSizeLimit >= 0) {
    // Without the bound the program must not run at all: it is what keeps a disk from filling.
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) {
      reportAndExit(l.statusFd, kStageLimit, errno);
    }
    limit.rlim_cur = std::min(static_cast<rlim_t>(l.fileSizeLimit), limit.rlim_cur);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      reportAndExit(l.statusFd, kStageLimit, errno);
    }
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ign, nullptr);
  }
  if (!l.workingDir.empty() && ::chdir(l.workingDir.c_str()) != 0) {
    reportAndExit(l.statusFd, kStageChdir, errno);
  }
  ::execve(l.path.c_str(), l.argv.data(), l.envp.data());
  reportAndExit(l.statusFd, kStageExec, errno);
}

Error prepare(Launch& l, const std::vector<std::string>& argv, const CommandOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    return Error("exec: no command");
  }
  auto path = lookPath(argv[0]);
  if (!path) {
    return path.error();
  }
  l.path = std::move(*path);
  l.argvStore = argv;
  l.envStore = mergedEnvironment(options.env);
  l.argv = cStrings(l.argvStore);
  l.envp = cStrings(l.envStore);
  l.workingDir = options.workingDir;
  l.ownGroup = options.timeout.count() > 0;
  l.fileSizeLimit = options.fileSizeLimit;
  return {};
}

// Reads the child's report; an empty pipe (closed by a successful exec) means it started.
Error readLaunchStatus(int statusFd, const Launch& l) {
  int report[2] = {0, 0};
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = ::read(statusFd, reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof report) {
    return {};
  }
  if (report[0] == kStageChdir) {
    return Error("chdir " + l.workingDir + ": " + lowerErrno(report[1]));
  }
  if (report[0] == kStageLimit) {
    return Error("setrlimit " + l.path + ": " + lowerErrno(report[1]));
  }
  return Error("fork/exec " + l.path + ": " + lowerErrno(report[1]));
}

pid_t waitPid(pid_t pid, int* status) {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

Error exitError(int status, int* exitStatus) {
  if (WIFEXITED(status)) {
    *exitStatus = WEXITSTATUS(status);
    return *exitStatus == 0 ? Error() : Error("exit status " + std::to_string(*exitStatus));
  }
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    std::string text = (name != nullptr) ? name : "signal " + std::to_string(sig);
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    if (WCOREDUMP(status)) {
      text += " (core dumped)";
    }
    return Error("signal: " + text);
  }
  return Error("wait: unexpected status " + std::to_string(status));
}

// Drains both pipes together, so a child filling one while we wait on the other cannot stall.
// false when the deadline (if any) passed first.
bool drain(int outFd, int errFd, std::string& out, std::string& err,
           const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      wait = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    const int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      return true;
    }
    if (ready == 0) {
      continue;  // the deadline is checked above
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  CommandResult result;
  Launch l;
  if (Error e = prepare(l, argv, options)) {
    result.error = e;
    return result;
  }
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe out;
  Pipe err;
  Pipe status;
  int failed = devNull.get() < 0 ? errno : 0;
  for (Pipe* p : {&out, &err, &status}) {
    if (failed == 0) {
      failed = p->open();
    }
  }
  if (failed != 0) {
    result.error = Error("fork/exec " + l.path + ": " + lowerErrno(failed));
    return result;
  }
  l.stdio[0] = devNull.get();
  l.stdio[1] = out.write.get();
  l.stdio[2] = err.write.get();
  l.statusFd = status.write.get();

  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = Error("fork/exec " + l.path + ": " + lowerErrno(errno));
    return result;
  }
  if (pid == 0) {
    execChild(l);
  }
  out.write.reset();
  err.write.reset();
  status.write.reset();
  devNull.reset();

  Error launch = readLaunchStatus(status.read.get(), l);
  if (!launch) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout.count() > 0) {
      deadline = std::chrono::steady_clock::now() + options.timeout;
    }
    if (!drain(out.read.get(), err.read.get(), result.out, result.err, deadline)) {
      ::kill(-pid, SIGKILL);  // its own group: the program and whatever it started
    }
  }
  int st = 0;
  if (waitPid(pid, &st) < 0) {
    result.error = launch ? launch : Error("wait: " + lowerErrno(errno));
    return result;
  }
  if (launch) {
    result.error = launch;
    return result;
  }
  result.error = exitError(st, &result.exitStatus);
  return result;
}

Error StartCommand(const std::vector<std::string>& argv, const CommandOptions& options) {
  Launch l;
  if (Error e = prepare(l, argv, options)) {
    return e;
  }
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  Pipe status;
  int failed = devNull.get() < 0 ? errno : status.open();
  if (failed != 0) {
    return Error("fork/exec " + l.path + ": " + lowerErrno(failed));
  }
  l.stdio[0] = l.stdio[1] = l.stdio[2] = devNull.get();
  l.statusFd = status.write.get();

  // Double fork: the intermediate child exits at once and is reaped here, so the program is
  // adopted by init (or a subreaper) and never waits as our zombie.
  const pid_t pid = ::fork();
  if (pid < 0) {
    return Error("fork/exec " + l.path + ": " + lowerErrno(errno));
  }
  if (pid == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      reportAndExit(l.statusFd, kStageFork, errno);
    }
    if (grandchild == 0) {
      execChild(l);
    }
    ::_exit(0);
  }
  status.write.reset();
  devNull.reset();
  int st = 0;
  waitPid(pid, &st);
  // The pipe reaches end of file once the program has executed or reported its failure.
  return readLaunchStatus(status.read.get(), l);
}

void SetChildOpenFileLimit(std::uint64_t soft) {
  g_childOpenFileLimit.store(soft, std::memory_order_relaxed);
}

}  // namespace common
