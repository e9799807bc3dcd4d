/*
 * Runs the real service and talks to it over raw sockets, so that the bytes on the wire are
 * checked and not only the routing. A test starts the service on its own address, connects with a
 * helper that retries until the serving thread listens, sends its requests and reads until the
 * server closes; what came back is then split into responses. Timing matters as much as content,
 * since the elapsed time tells a prompt close from a receive that ran out. The tests share one
 * sandbox directory and one growing log file, so a log check also sees lines of earlier tests.
 */
#include "api/api_service.hpp"

#include <cctype>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "api/agent_info.hpp"
#include "api/test_support.hpp"

namespace api {
namespace {

using testing::DeviceRoot;
using ::testing::HasSubstr;
using testing::LogText;
using ::testing::StartsWith;
using testing::WriteFile;

// Bounds connecting, waiting for a log line and each receive. It must stay above the 5 s that
// tests allow for a close: a receive that times out ends the reading just as a close does, and
// only the elapsed time tells them apart.
constexpr auto kDeadline = std::chrono::seconds(10);

// A status of 0 means that no response came back, which is how a refused connection shows.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Connects, retrying while the server thread is still getting ready to listen.
int connectTo(const sockaddr* addr, socklen_t len) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    // Each attempt takes a new socket, since the state of one whose connect failed is unspecified.
    const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    if (::connect(fd, addr, len) == 0) {
      // Without a receive timeout, a server that never closes would hang the test in recv.
      const timeval timeout{static_cast<time_t>(kDeadline.count()), 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      return fd;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int connectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed struct and the byte held back keep the path terminated; the path has to fit into
  // what remains.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return connectTo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int connectTcp(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connectTo(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// A loopback port nobody listens on at the moment.
unsigned short freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still 0 here, which has the kernel choose a free one; getsockname then writes the
  // choice into addr. The socket never listens and is closed, so that the service can bind that
  // number.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  EXPECT_TRUE(ok);
  return ntohs(addr.sin_port);
}

// Sends `requests` and reads until the server closes the connection.
std::string roundTrip(int fd, const std::string& requests) {
  // send may take only part of the data, so the view shrinks by what was accepted. With empty
  // requests nothing is sent and the call only waits for the close.
  std::string_view out = requests;
  while (!out.empty()) {
    // If the server has already closed, MSG_NOSIGNAL turns the SIGPIPE that would kill the test
    // binary into an error return.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  char chunk[4096];
  ssize_t n = 0;
  // Ends on 0, the server's close, and on -1, a timeout or a reset; the caller gets whatever came
  // before. The descriptor is closed afterwards, so a caller must not use it again.
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
    in.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return in;
}

// Splits what came back into responses framed by their Content-Length. `bodiless` marks the
// responses to HEAD requests.
std::vector<HttpResponse> parseResponses(std::string text, const std::vector<bool>& bodiless) {
  std::vector<HttpResponse> out;
  for (const bool noBody : bodiless) {
    const auto end = text.find("\r\n\r\n");
    // A missing or incomplete response ends the loop, so callers have to check how many came back.
    // A partial one stays in text and fails the check below, while no text at all passes and gives
    // an empty result.
    if (end == std::string::npos) {
      break;
    }
    HttpResponse response;
    std::string head = text.substr(0, end);
    // In "HTTP/1.1 404 Not Found" the first space is at 8, so the three characters from 9 on are
    // "404".
    response.status = std::stoi(head.substr(head.find(' ') + 1, 3));
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      const auto next = head.find("\r\n", pos + 2);
      // pos stands on the line break before the header. For the last header next is npos, and
      // substr cuts the huge count down to the end of the text.
      const std::string line = head.substr(pos + 2, next - pos - 2);
      std::string name = line.substr(0, line.find(':'));
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // Skips the colon and the one space after it: in "Content-Length: 19" the colon is at 14 and
      // the value starts at 16. A repeated header keeps its last value.
      response.headers[name] = line.substr(line.find(':') + 2);
      pos = next;
    }
    // The answer to HEAD names the length of a body that is not sent, so counting it would swallow
    // the next response. Without the header, stoul gets an empty string and throws, which fails
    // the test.
    const std::size_t length = noBody ? 0 : std::stoul(response.headers["content-length"]);
    response.body = text.substr(end + 4, length);
    text.erase(0, end + 4 + length);
    out.push_back(response);
  }
  EXPECT_EQ(text, "") << "bytes after the expected responses";
  return out;
}

// "Connection: close" is needed because the reading ends only when the server closes. A connection
// closed without an answer gives status 0, and so does a descriptor of -1, on which both send and
// recv fail.
HttpResponse get(int fd, const std::string& method, const std::string& target) {
  const auto responses = parseResponses(
      roundTrip(fd, method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
      {false});
  return responses.empty() ? HttpResponse{} : responses[0];
}

// Spelled out here rather than shared with the routes, so that a change of the served type fails a
// test.
constexpr std::string_view kJson = "application/json; charset=utf-8";

class ApiServiceTest : public ::testing::Test {
protected:
  // DeviceRoot is called for its side effect: the sandbox and DEVICE_ROOT must exist before any
  // path is asked for. Removing both files lets each test start with no agent state and no logs.
  void SetUp() override {
    DeviceRoot();
    std::filesystem::remove_all(AgentInfoPath());
    std::filesystem::remove_all(logsPath());
  }

  static std::string logsPath() { return DeviceRoot() + "/velm/logs/messages"; }
};

TEST_F(ApiServiceTest, UnixSocketReplacesStaleFileAndServesRoutes) {
  const std::string socketPath = DeviceRoot() + "/var/run/agent.sock";
  // Binding a Unix socket to an existing path fails, so an answer on this path proves that the
  // file was removed first.
  WriteFile(socketPath, "left over from an earlier run");
  auto service = StartApiService("unix://" + socketPath);
  ASSERT_TRUE(service.ok()) << service.error();

  // Written after the start, as the routes read their files anew for each request. The sections
  // absent here must come out as null.
  WriteFile(AgentInfoPath(), R"({"connection":{"state":"connected"},"TunnelState":{"x":"<&>"}})");
  WriteFile(logsPath(), "line <1>\n\"two\"\n");
  const std::string status =
      R"({"Connection":{"state":"connected"},"Activation":null,"RemoteCommands":null,)"
      R"("TunnelState":{"x":"\u003c\u0026\u003e"}})";
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string_view contentType;
    std::string body;
  };
  // The method and the query make no difference to the answer, but the path must match exactly:
  // "/status/" is not "/status".
  const Case cases[] = {
      {"GET", "/status", 200, kJson, status},
      {"POST", "/status?verbose=1", 200, kJson, status},
      {"GET", "/logs", 200, kJson, R"({"logs":"line \u003c1\u003e\n\"two\"\n","stderr":""})"},
      {"GET", "/nothing", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/status/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const int fd = connectUnix(socketPath);
    ASSERT_GE(fd, 0);
    HttpResponse response = get(fd, c.method, c.target);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers["content-type"], c.contentType);
    EXPECT_EQ(response.body, c.body);
    // count leaves the map alone, whereas operator[] would add the missing name and hide its
    // absence.
    EXPECT_EQ(response.headers.count("x-content-type-options"), c.status == 404 ? 1u : 0u);
    if (c.status == 404) {
      EXPECT_EQ(response.headers["x-content-type-options"], "nosniff");
    }
  }
}

TEST_F(ApiServiceTest, TcpServesRequestsInTurnOnOneConnection) {
  const unsigned short port = freePort();
  auto service = StartApiService("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(service.ok()) << service.error();

  // A client that does not speak HTTP loses its own connection and nothing else.
  const int bad = connectTcp(port);
  ASSERT_GE(bad, 0);
  // No error response is expected, just the close.
  EXPECT_EQ(roundTrip(bad, "NOT HTTP AT ALL\r\n\r\n"), "");

  const int fd = connectTcp(port);
  ASSERT_GE(fd, 0);
  // All three requests go out together and only the last asks for a close, so the answers must
  // come back in order on a connection kept open between them.
  const auto responses = parseResponses(roundTrip(fd,
                                                  "GET /status HTTP/1.1\r\nHost: x\r\n\r\n"
                                                  "HEAD /status HTTP/1.1\r\nHost: x\r\n\r\n"
                                                  "GET /logs HTTP/1.1\r\nHost: x\r\n"
                                                  "Connection: close\r\n\r\n"),
                                        {false, true, false});
  ASSERT_EQ(responses.size(), 3u);
  const std::string allNull =
      R"({"Connection":null,"Activation":null,"RemoteCommands":null,"TunnelState":null})";
  EXPECT_EQ(responses[0].status, 200);
  EXPECT_EQ(responses[0].body, allNull);
  EXPECT_EQ(responses[1].status, 200);
  // HEAD has to announce the length that GET would send, here that of the all-null answer.
  EXPECT_EQ(responses[1].headers.at("content-length"), std::to_string(allNull.size()));
  EXPECT_EQ(responses[2].status, 200);
  EXPECT_EQ(responses[2].headers.at("content-type"), kJson);
  // A missing log file is still answered with 200; the reason travels in "stderr".
  EXPECT_EQ(responses[2].body,
            R"({"logs":"","stderr":"open )" + logsPath() + R"(: No such file or directory"})");
}

TEST_F(ApiServiceTest, QuietClientsAreClosedAfterTheIdleLimit) {
  const unsigned short port = freePort();
  auto service =
      StartApiService("tcp://127.0.0.1:" + std::to_string(port), std::chrono::milliseconds(300));
  ASSERT_TRUE(service.ok()) << service.error();
  // Says nothing; half a request; one whole request and then nothing more.
  for (const std::string sent : {"", "GET /status HTTP/1.1\r\nHo", "GET /x HTTP/1.1\r\n\r\n"}) {
    const int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    const std::string got = roundTrip(fd, sent);  // reads until the server closes
    // 5 s leaves ample room above the 300 ms limit and stays below the 10 s receive timeout, so
    // only a close by the server can pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << sent;
    // Compares two truths: a 404 came back, and the request was whole. Only the third text ends in
    // a line feed, so the first two must get no such answer.
    EXPECT_EQ(got.rfind("HTTP/1.1 404", 0) == 0, !sent.empty() && sent.back() == '\n') << got;
  }
}

TEST_F(ApiServiceTest, ConnectionsBeyondTheCapAreClosedAndSlotsComeBack) {
  const unsigned short port = freePort();
  constexpr std::size_t kCap = 4;
  // The default idle limit of 30 s keeps the held connections from expiring while the cap is
  // tested.
  auto service = StartApiService("tcp://127.0.0.1:" + std::to_string(port), kApiIdleLimit, kCap);
  ASSERT_TRUE(service.ok()) << service.error();
  // Sessions count once the server has taken them; a request answered on each proves that.
  std::vector<int> held;
  for (std::size_t i = 0; i < kCap; ++i) {
    const int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // "HTTP/1.1 404" is exactly 12 characters, and MSG_WAITALL waits for all of them. The rest
    // stays unread, as the socket is only there to hold its slot.
    char head[12] = {};
    ASSERT_EQ(::recv(fd, head, sizeof head, MSG_WAITALL), static_cast<ssize_t>(sizeof head));
    EXPECT_EQ(std::string(head, sizeof head), "HTTP/1.1 404");
    held.push_back(fd);
  }
  // Beyond the cap: closed at once, not left waiting (each read would block 10 s otherwise).
  for (int i = 0; i < 3; ++i) {
    const int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(get(fd, "GET", "/status").status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  const std::string warning = "Local status API: 4 connections open, refusing new ones";
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  // The log is shared by the whole test binary; the count holds because no other test here runs
  // with a cap of 4.
  EXPECT_EQ(count(LogText(), warning), 1u) << "one warning for the crowd, not one per refusal";

  // Two leave (half the cap): newcomers are served again, and the first one served once the
  // server has seen both closes says so (refusals before it saw them count too).
  ::close(held.back());
  held.pop_back();
  ::close(held.back());
  held.pop_back();
  // Stops before the number of refusals, which depends on how soon the server notices the closes.
  const std::string again = "Local status API: accepting connections again after refusing ";
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  HttpResponse served;
  // Being served is not enough to stop: the log line must be there too. Each round closes its own
  // connection, so the attempts do not fill the freed slots.
  do {
    const int fd = connectTcp(port);
    ASSERT_GE(fd, 0);
    served = get(fd, "GET", "/status");
  } while ((served.status == 0 || LogText().find(again) == std::string::npos) &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(served.status, 200);
  EXPECT_THAT(LogText(), HasSubstr(again));
  for (const int fd : held) {
    ::close(fd);
  }
}

TEST_F(ApiServiceTest, ListenFailureIsLoggedByTheServingTask) {
  const std::string decoy = DeviceRoot() + "/var/run/decoy";
  WriteFile(decoy, "");
  WriteFile(logsPath(), "");
  struct Case {
    std::string address;
    std::string logged;
  };
  const Case cases[] = {
      // A regular file where the socket's directory should be.
      {"unix://" + logsPath() + "/agent.sock", "Failed to open unix socket: listen unix " +
                                                   logsPath() +
                                                   "/agent.sock: bind: Not a directory"},
      // A decoded NUL must neither cut the name short nor remove the file that name would be.
      {"unix://" + decoy + "%00.sock", "Failed to open unix socket: listen unix " + decoy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto service = StartApiService(c.address);
    // The start succeeds although listening will fail, so the failure can only be found by polling
    // the log.
    ASSERT_TRUE(service.ok()) << service.error();
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (LogText().find(c.logged) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(LogText(), HasSubstr(c.logged));
  }
  // The name cut at the NUL would be that of the decoy, and the service removes a file at its
  // socket path.
  EXPECT_TRUE(std::filesystem::exists(decoy));
  EXPECT_THAT(LogText(), HasSubstr("Parsed URL scheme=unix host= path=" + logsPath() +
                                   "/agent.sock\nSuccessfully started local server\n"));
}

// The agent's shutdown: Stop returns with clients connected, and the owner's end closes them.
TEST_F(ApiServiceTest, StopJoinsTheServingThreadWithClientsConnected) {
  const unsigned short port = freePort();
  auto service = StartApiService("tcp://127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(service.ok()) << service.error();
  // An answered request proves that the server is listening before the quiet client connects.
  EXPECT_EQ(get(connectTcp(port), "GET", "/status").status, 200);
  const int quiet = connectTcp(port);  // holds a session that waits for its request
  ASSERT_GE(quiet, 0);
  const auto before = std::chrono::steady_clock::now();
  (*service)->Stop();
  (*service)->Stop();  // a second stop finds nothing to end
  // Far below the idle limit of 30 s, so Stop cannot have waited for the quiet session to run out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  service->reset();
  EXPECT_EQ(roundTrip(quiet, ""), "");  // closed by the server, not left to the idle limit
  // A receive timeout would also have read as "", but only after 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

// These errors come back from the call itself, not through the log. "unixx" makes sure that the
// scheme is compared whole and not by its beginning.
TEST_F(ApiServiceTest, RejectsOtherSchemesAndMalformedAddresses) {
  EXPECT_EQ(StartApiService("http://127.0.0.1:8080").error().text(),
            "Invalid protocol http://127.0.0.1:8080");
  EXPECT_EQ(StartApiService("unixx:///tmp/x.sock").error().text(),
            "Invalid protocol unixx:///tmp/x.sock");
  // In turn: a text with no valid scheme, an IPv6 bracket left open and a space in the host. Only
  // the start of the message is compared, as the rest is the parser's reason.
  for (const std::string addr : {"127.0.0.1:8080", "tcp://[::1", "unix://a b/c"}) {
    SCOPED_TRACE(addr);
    EXPECT_THAT(StartApiService(addr).error().text(), StartsWith("parse \"" + addr + "\""));
  }
}

}  // namespace
}  // namespace api
