/*
 * Exercises the logging library from its calls down to the bytes that come out. The LoggerTest
 * fixture points InitLogger at a socket path in a temporary directory; LogSocket binds that path
 * in the daemon's place, and Parse takes a received message apart for comparison. Other tests hand
 * InitLogger a LineLogger on a file or pipe, or redirect the standard streams, and compare the
 * output. The chosen outputs are global to the process, so the fixture resets them before and
 * after each test. A LogSocket has to be bound before InitLogger runs, or the attempts to connect
 * fail.
 */
#include "logging/logger.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/result.hpp"
#include "logging/logger_testing.hpp"
#include "logging/rate_limit.hpp"

namespace logging {
namespace {

using namespace std::chrono_literals;

// "logger_test.cpp:<line> <text>": a message body as the system-log path writes it.
std::string At(std::uint32_t line, std::string_view text) {
  return "logger_test.cpp:" + std::to_string(line) + " " + std::string(text);
}

// '#' is a digit, '_' a digit or a space, anything else itself.
bool Shaped(std::string_view s, std::string_view shape) {
  // Equal lengths are required first, which also keeps shape[i] in range in the loop below.
  if (s.size() != shape.size())
    return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '#' ? !digit : shape[i] == '_' ? !(digit || s[i] == ' ') : s[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

// True when poll reports the descriptor within the timeout; a timeout or a poll error gives false.
// The events are not inspected, so a hang-up counts as readable too and the read that follows then
// returns 0.
bool Readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

// Owns a fresh directory and deletes it with everything in it. mkdtemp replaces the X's in the
// pattern in place; if it fails the path stays empty, which the fixture's SetUp checks for.
class TempDir {
public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "logging_test.XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// A file whose descriptor stands in for standard output or a line logger's target.
class OutputFile {
public:
  // Opened for reading as well, because Contents reads through the same descriptor. O_TRUNC lets a
  // test open the same path again and start from an empty file.
  explicit OutputFile(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~OutputFile() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string all;
    char buf[4096];
    // pread takes its own offset and leaves the file position alone, so reading here does not move
    // the place where the logger writes next.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n <= 0)
        return all;
      all.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

private:
  int fd_;
};

// Points `target` (standard output or error) at `fd` until destroyed.
class Redirect {
public:
  // The original target is duplicated in the initializer list, before dup2 replaces it. This is
  // enough to catch LineLogger's output, since it calls write on the descriptor number and has no
  // stdio buffer to flush.
  Redirect(int target, int fd) : target_(target), saved_(::dup(target)) { ::dup2(fd, target); }
  ~Redirect() {
    ::dup2(saved_, target_);
    ::close(saved_);
  }

private:
  int target_;
  int saved_;
};

// Stands in for the system log daemon on a socket of our own.
class LogSocket {
public:
  explicit LogSocket(std::string path, int type = SOCK_DGRAM)
      : path_(std::move(path)), type_(type), fd_(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; the zeroed address then supplies the
    // terminating null.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    // A datagram socket can receive once it is bound, while a stream socket must also listen
    // before a client can connect.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  // The socket file outlives its descriptor, so it is unlinked here; otherwise a later LogSocket
  // could not bind the same path.
  ~LogSocket() {
    if (conn_ >= 0) {
      ::close(conn_);
    }
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }

  // The next message (for a stream: the next line, without its line feed), or "" when none
  // comes within 5 s.
  std::string Receive() {
    if (type_ == SOCK_DGRAM) {
      if (!Readable(fd_, 5000))
        return "";
      // One recv returns one whole datagram and drops whatever does not fit, hence a buffer of
      // 65536 bytes.
      std::vector<char> buf(1 << 16);
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : "";
    }
    // A stream has no message borders, so lines are cut out of pending_. One read may bring two
    // lines or half of one: a complete line is returned at once, and the rest waits for the next
    // pass or the next call.
    for (;;) {
      if (const std::size_t end = pending_.find('\n'); end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      // Accepted only on first use. The client's connect already succeeds while the connection
      // waits in the listen queue, so InitLogger can run on the same thread beforehand.
      if (conn_ < 0) {
        if (!Readable(fd_, 5000))
          return "";
        conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      char buf[4096];
      const ssize_t n = Readable(conn_, 5000) ? ::read(conn_, buf, sizeof buf) : -1;
      if (n <= 0)
        return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when nothing more arrives within 100 ms.
  bool Quiet() {
    // A line left over from an earlier read has already arrived, though poll would not report it.
    // Before a connection is accepted, the listening socket is polled instead, so a waiting
    // connection also counts as noise.
    if (!pending_.empty())
      return false;
    return !Readable(conn_ >= 0 ? conn_ : fd_, 100);
  }

private:
  std::string path_;
  int type_;
  int fd_;
  int conn_ = -1;
  bool bound_ = false;
  std::string pending_;
};

// One system log message taken apart: "<PRI>Mmm dd hh:mm:ss TAG[PID]: BODY".
struct Message {
  int pri = -1;
  std::string stamp;
  std::string tag;
  std::string pid;
  std::string body;
};

// Splits by fixed offsets from '>'. In "<43>Jan  2 03:04:05 Tarnwick[7]: x" that is index 3, so
// the 15-byte stamp starts at 4, the tag at 3 + 17 = 20, and '[' at 28 gives a tag of 28 - 3 - 17
// = 8 bytes. Malformed input, including the "" of a Receive that timed out, records a failure and
// returns a Message whose pri is -1.
Message Parse(const std::string& raw) {
  Message m;
  const std::size_t close = raw.find('>');
  const std::size_t open = raw.find('[');
  const std::size_t end = raw.find("]: ");
  // The last condition keeps the unsigned subtraction for the tag length from wrapping around.
  if (raw.empty() || raw[0] != '<' || close == std::string::npos || open == std::string::npos ||
      end == std::string::npos || open < close + 17) {
    ADD_FAILURE() << "not a system log message: " << raw;
    return m;
  }
  m.pri = std::atoi(raw.substr(1, close - 1).c_str());
  m.stamp = raw.substr(close + 1, 15);
  m.tag = raw.substr(close + 17, open - close - 17);
  m.pid = raw.substr(open + 1, end - open - 1);
  m.body = raw.substr(end + 3);
  return m;
}

bool IsStamp(const std::string& stamp) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const std::size_t month = kMonths.find(stamp.substr(0, 3));
  // The remainder check accepts only hits on a month boundary: "Feb" is found at 3, while "anF" is
  // found at 1 and refused. A day below 10 is padded with a space, hence '_' in the shape.
  return month != std::string::npos && month % 3 == 0 && Shaped(stamp.substr(3), " _# ##:##:##");
}

class LoggerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The reset has to come first, because it also restores the default socket path and pause that
    // the next call replaces.
    ResetLoggerForTest();
    SetSyslogTargetForTest(SocketPath(), 50ms);
  }
  // Lets go of the outputs, so a later test cannot log to a socket or descriptor that belonged to
  // this one.
  void TearDown() override { ResetLoggerForTest(); }

  std::string SocketPath() const { return dir_.path() + "/log"; }

  TempDir dir_;
};

TEST_F(LoggerTest, SendsEachSeverityToTheSystemLogWithTheCallerPosition) {
  LogSocket daemon(SocketPath());
  ASSERT_TRUE(daemon.bound());
  InitLogger("Tarnwick", nullptr, false);

  struct Sent {
    int pri;
    std::uint32_t line;
    std::string text;
  };
  std::vector<Sent> sent;
  const common::Error err("no such file");
  const std::string name = "eth0";
  Error("Failed to read config file", err);
  // The priority is facility * 8 + severity; with the syslog facility, 5, an Error is 5 * 8 + 3 =
  // 43 and a Debug 47. `__LINE__ - 1` names the logging call directly above, so nothing may be
  // inserted between the two lines. The texts also pin the spacing: none next to a string operand,
  // but a space between 1 and 2.
  sent.push_back({43, __LINE__ - 1, "Failed to read config fileno such file"});
  Error(err);
  sent.push_back({43, __LINE__ - 1, "no such file"});
  Warning(name);
  sent.push_back({44, __LINE__ - 1, "eth0"});
  Notice("SERIAL_NUMBER = ", name);
  sent.push_back({45, __LINE__ - 1, "SERIAL_NUMBER = eth0"});
  Info("n=", 3, " ok=", true);
  sent.push_back({46, __LINE__ - 1, "n=3 ok=true"});
  Debug(1, 2);
  sent.push_back({47, __LINE__ - 1, "1 2"});
  Errorf("Invalid URL %s: %v", "ws://x", err);
  sent.push_back({43, __LINE__ - 1, "Invalid URL ws://x: no such file"});
  Warningf("Unable to get interface eth0: %s", err);
  sent.push_back({44, __LINE__ - 1, "Unable to get interface eth0: no such file"});
  Noticef("LATITUDE = %f", 45.5);
  sent.push_back({45, __LINE__ - 1, "LATITUDE = 45.500000"});
  Infof(name);
  sent.push_back({46, __LINE__ - 1, "eth0"});
  Debugf("%d bytes", 28);
  sent.push_back({47, __LINE__ - 1, "28 bytes"});

  // Unix datagrams arrive in the order they were sent, so each one received can be matched with
  // the next entry.
  for (const Sent& s : sent) {
    const Message m = Parse(daemon.Receive());
    EXPECT_EQ(m.pri, s.pri) << s.text;
    EXPECT_TRUE(IsStamp(m.stamp)) << m.stamp;
    EXPECT_EQ(m.tag, "Tarnwick");
    EXPECT_EQ(m.pid, std::to_string(::getpid()));
    EXPECT_EQ(m.body, At(s.line, s.text));
  }

  // A position that cannot be found still leaves the prefix in place.
  Emit(Severity::Info, "lost", std::source_location{});
  EXPECT_EQ(Parse(daemon.Receive()).body, "???:0 lost");
  EXPECT_TRUE(daemon.Quiet());
}

TEST_F(LoggerTest, DropsMessagesLoggedBeforeInitLogger) {
  LogSocket daemon(SocketPath());
  ASSERT_TRUE(daemon.bound());
  OutputFile out(dir_.path() + "/out");
  {
    // Both streams are captured to show that early messages are dropped rather than diverted to
    // the terminal.
    const Redirect toOut(STDOUT_FILENO, out.fd());
    const Redirect toErr(STDERR_FILENO, out.fd());
    Error("too early");
    Infof("too early %d", 2);
  }
  InitLogger("Tarnwick", nullptr, false);
  const std::uint32_t line = __LINE__ + 1;
  Info("in time");

  // The first message received is already the late one, so the early ones were not queued for
  // delivery either.
  EXPECT_EQ(Parse(daemon.Receive()).body, At(line, "in time"));
  EXPECT_TRUE(daemon.Quiet());
  EXPECT_EQ(out.Contents(), "");
}

// A repeating alphabet makes a wrong cut visible: 200 % 26 is 18, so the second piece of a long
// text starts with 's' and not with 'a'.
std::string Letters(std::size_t n) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + i % 26);
  }
  return s;
}

TEST_F(LoggerTest, SplitsLongTextsIntoPiecesThatEachCarryTheCallerPosition) {
  LogSocket daemon(SocketPath());
  ASSERT_TRUE(daemon.bound());
  InitLogger("Tarnwick", nullptr, true);

  const std::string t200 = Letters(200);
  const std::string t201 = Letters(201);
  const std::string t400 = Letters(400);
  const std::string t401 = Letters(401);
  // Sizes on both sides of the 200-byte limit. 200 bytes go out unchanged. 201 and 400 both give
  // three messages, since the last 200 bytes or fewer travel with the end marker; 401 needs a
  // second middle piece and gives four.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {t200, {t200}},
      {t201, {"*Start -->", " -- " + t201.substr(0, 200) + " -- ", t201.substr(200) + " <-- END*"}},
      {t400, {"*Start -->", " -- " + t400.substr(0, 200) + " -- ", t400.substr(200) + " <-- END*"}},
      {t401,
       {"*Start -->", " -- " + t401.substr(0, 200) + " -- ",
        " -- " + t401.substr(200, 200) + " -- ", t401.substr(400) + " <-- END*"}},
  };
  for (const auto& [text, pieces] : cases) {
    const std::uint32_t line = __LINE__ + 1;
    Warningf("%s", text);
    for (const std::string& piece : pieces) {
      const Message m = Parse(daemon.Receive());
      EXPECT_EQ(m.pri, 44);
      EXPECT_EQ(m.body, At(line, piece)) << text.size() << " bytes";
    }
  }
  EXPECT_TRUE(daemon.Quiet());
}

TEST_F(LoggerTest, WithoutSplittingALongTextIsOneMessage) {
  LogSocket daemon(SocketPath());
  ASSERT_TRUE(daemon.bound());
  InitLogger("Tarnwick", nullptr, false);
  // With splitting on, these 1000 bytes would be six messages: the start marker, four middle
  // pieces and the end.
  const std::string text = Letters(1000);
  const std::uint32_t line = __LINE__ + 1;
  Info(text);
  EXPECT_EQ(Parse(daemon.Receive()).body, At(line, text));
  EXPECT_TRUE(daemon.Quiet());
}

TEST_F(LoggerTest, UsesAStreamSocketWithOneLinePerMessage) {
  // A datagram socket cannot connect to a stream socket, and InitLogger gets no hint of the type,
  // so the writer has to find out for itself.
  LogSocket daemon(SocketPath(), SOCK_STREAM);
  ASSERT_TRUE(daemon.bound());
  InitLogger("Tarnwick", nullptr, false);
  const std::uint32_t line = __LINE__ + 1;
  Notice("first");
  Notice("second\n");

  EXPECT_EQ(Parse(daemon.Receive()).body, At(line, "first"));
  const Message second = Parse(daemon.Receive());
  EXPECT_EQ(second.pri, 45);
  EXPECT_EQ(second.body, At(line + 1, "second"));
  EXPECT_TRUE(daemon.Quiet());  // no empty line from a doubled line feed
}

TEST_F(LoggerTest, ReconnectsWhenTheDaemonRestarts) {
  auto daemon = std::make_unique<LogSocket>(SocketPath());
  ASSERT_TRUE(daemon->bound());
  InitLogger("Tarnwick", nullptr, false);
  Info("before");
  EXPECT_NE(daemon->Receive(), "");

  // The old socket must be gone before the new one is made. A plain assignment would build the new
  // one first; its bind would fail on the existing file.
  daemon.reset();
  daemon = std::make_unique<LogSocket>(SocketPath());
  ASSERT_TRUE(daemon->bound());
  const std::uint32_t line = __LINE__ + 1;
  // InitLogger is not called again, so the new connection has to come from the write itself.
  Info("after");
  EXPECT_EQ(Parse(daemon->Receive()).body, At(line, "after"));
}

TEST_F(LoggerTest, GivenLineLoggerTakesEveryMessageAndTheSystemLogNone) {
  LogSocket daemon(SocketPath());
  ASSERT_TRUE(daemon.bound());
  OutputFile out(dir_.path() + "/out");
  InitLogger("Tarnwick", std::make_shared<LineLogger>(out.fd(), "Tarnwick", LineLogger::kShortFile),
             true);
  const std::uint32_t line = __LINE__ + 1;
  Warningf("bridge %s down", "br0");
  Debug(1, 2);

  // The prefix is used exactly as given, so no separator stands between it and the file name.
  EXPECT_EQ(out.Contents(), "Tarnwicklogger_test.cpp:" + std::to_string(line) +
                                ": bridge br0 down\nTarnwicklogger_test.cpp:" +
                                std::to_string(line + 1) + ": 1 2\n");
  EXPECT_TRUE(daemon.Quiet());
}

TEST_F(LoggerTest, RepeatedTextsAreLoggedOncePerHourEach) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(timeToLog("rate A %s", t0));
  // Times are passed in, so nothing waits. A refusal must not renew the entry: if this one did,
  // the call at 60 minutes would come only one minute later and be refused. The call at 61 is
  // refused because the one at 60 was logged and restarted the period.
  EXPECT_FALSE(timeToLog("rate A %s", t0 + 59min));
  EXPECT_TRUE(timeToLog("rate B %s", t0 + 59min));
  EXPECT_TRUE(timeToLog("rate A %s", t0 + 60min));
  EXPECT_FALSE(timeToLog("rate A %s", t0 + 61min));

  // The format is the key, not the filled-in message.
  OutputFile out(dir_.path() + "/out");
  InitLogger("Tarnwick", std::make_shared<LineLogger>(out.fd(), "", 0), false);
  limitPeriodicLog(LogType::FormattedError, "rate C to %s", "host-1");
  limitPeriodicLog(LogType::FormattedError, "rate C to %s", "host-2");
  limitPeriodicLog(LogType::PlainNotice, "rate D plain");
  limitPeriodicLog(LogType::PlainNotice, "rate D plain");
  EXPECT_EQ(out.Contents(), "rate C to host-1\nrate D plain\n");
}

TEST_F(LoggerTest, FallsBackToStandardOutputAfterThreeFailedAttempts) {
  // Nothing listens at SocketPath().
  OutputFile out(dir_.path() + "/out");
  OutputFile err(dir_.path() + "/err");
  std::chrono::steady_clock::duration took{};
  std::uint32_t line = 0;
  {
    // The fallback logger keeps the number of standard output, not the file behind it, so the
    // redirection has to last until after Notice.
    const Redirect toOut(STDOUT_FILENO, out.fd());
    const Redirect toErr(STDERR_FILENO, err.fd());
    const auto start = std::chrono::steady_clock::now();
    InitLogger("Tarnwick", nullptr, false);
    took = std::chrono::steady_clock::now() - start;
    line = __LINE__ + 1;
    Notice("hello");
  }

  EXPECT_GE(took, 150ms);  // a 50 ms pause after each of the three attempts
  const std::string stamp = "####/##/## ##:##:## ";
  const std::string errText = err.Contents();
  EXPECT_TRUE(Shaped(errText.substr(0, stamp.size()), stamp)) << errText;
  EXPECT_EQ(errText.substr(stamp.size()), "Failed to create a new logger: connect " + SocketPath() +
                                              ": No such file or directory\n");
  const std::string outText = out.Contents();
  EXPECT_EQ(outText.substr(0, 8), "Tarnwick");
  EXPECT_TRUE(Shaped(outText.substr(8, stamp.size()), stamp)) << outText;
  // The prefix takes 8 bytes and the stamp 20, so the position starts at byte 28. The line on
  // standard error has neither prefix nor position.
  EXPECT_EQ(outText.substr(8 + stamp.size()),
            "logger_test.cpp:" + std::to_string(line) + ": hello\n");
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  // The writers produce 4 * 10 * 20001 = 800040 bytes, more than a pipe holds by default, so
  // without a concurrent reader they would block for good.
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      received.append(buf, static_cast<std::size_t>(n));
    }
  });
  // Lines far above the pipe's atomic write size, so only the logger's lock keeps them whole.
  constexpr std::size_t kLineBytes = 20000;
  constexpr int kThreads = 4;
  constexpr int kLines = 10;
  InitLogger("Tarnwick", std::make_shared<LineLogger>(fds[1], "", 0), false);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string text(kLineBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Info(text);
      }
    });
  }
  for (std::thread& w : writers) {
    w.join();
  }
  ResetLoggerForTest();  // lets go of the logger before its pipe closes
  ::close(fds[1]);
  // The reader stops at end of file, which comes only once the write end is closed; joining before
  // that would hang. After the join, `received` can be read without a lock.
  reader.join();
  ::close(fds[0]);

  std::vector<int> perThread(kThreads, 0);
  std::size_t start = 0;
  for (std::size_t end; (end = received.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(received).substr(start, end - start);
    // Stops the test on a wrong length, so line[0] below exists. A full-length line of a single
    // letter comes from one thread, and that letter identifies it.
    ASSERT_EQ(line.size(), kLineBytes);
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string_view::npos);
    ++perThread[static_cast<std::size_t>(line[0] - 'a')];
  }
  // Nothing may be left after the last line feed, and below, each thread must account for all 10
  // of its lines.
  EXPECT_EQ(start, received.size());
  EXPECT_EQ(perThread, std::vector<int>(kThreads, kLines));
}

// Sets the local time zone for one test; a fixed offset needs no zone database.
class ScopedTimeZone {
public:
  // Copies the old value before setenv, which may invalidate the pointer from getenv. tzset is
  // called because localtime_r need not look at TZ again on its own.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

private:
  // Empty when TZ was not set at all, which the destructor restores by unsetting it, as opposed to
  // setting it to an empty value.
  std::optional<std::string> saved_;
};

TEST(LineLoggerTest, DecoratesWithLocalDateAndTimeAndTheCallerPosition) {
  // In this notation a minus sign means east of Greenwich, so noon UTC is stamped 17:30. The half
  // hour exposes a stamp made in UTC.
  const ScopedTimeZone zone("ZRM-5:30");
  TempDir dir;
  OutputFile out(dir.path() + "/out");
  LineLogger logger(out.fd(), "P ", LineLogger::kDate | LineLogger::kTime | LineLogger::kShortFile);
  const std::time_t before = std::time(nullptr);
  const std::uint32_t line = __LINE__ + 1;
  logger.Output("message", std::source_location::current());
  const std::time_t after = std::time(nullptr);

  const std::string got = out.Contents();
  bool matched = false;
  // The clock may tick between the two readings, so every second from `before` to `after` is
  // accepted.
  for (std::time_t t = before; t <= after && !matched; ++t) {
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    matched = got ==
              "P " + std::string(stamp) + "logger_test.cpp:" + std::to_string(line) + ": message\n";
  }
  EXPECT_TRUE(matched) << got;
}

TEST(LineLoggerTest, EndsEveryMessageWithExactlyOneLineFeed) {
  TempDir dir;
  struct Case {
    unsigned flags;
    std::string text;
    std::string shape;
  };
  const std::vector<Case> cases = {
      {0, "m", "Pm\n"},
      {0, "m\n", "Pm\n"},
      {0, "", "P\n"},
      {LineLogger::kTime, "m", "P##:##:## m\n"},
      {LineLogger::kDate, "m\n", "P####/##/## m\n"},
      {LineLogger::kShortFile, "m", "P???:0: m\n"},
  };
  for (const Case& c : cases) {
    // The same path is truncated for each case, so Contents holds only the line of this one.
    OutputFile out(dir.path() + "/out");
    LineLogger(out.fd(), "P", c.flags).Output(c.text, std::source_location{});
    EXPECT_TRUE(Shaped(out.Contents(), c.shape)) << out.Contents();
  }
}

}  // namespace
}  // namespace logging
