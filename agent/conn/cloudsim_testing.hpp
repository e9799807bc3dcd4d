#pragma once

// Test support: the cloud simulator of sim/cloudsim as a child process, with its throwaway CA,
// driven over its control connection. ZRM_SOURCE_DIR names the repository.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace conn::testing {

class CloudSimProcess {
public:
  // Starts the simulator on free loopback ports with its certificates in `dir`. It stops by
  // itself after `lifetimeSeconds` should a test never stop it.
  explicit CloudSimProcess(const std::string& dir, int lifetimeSeconds = 600) {
    int out[2];
    if (::pipe(out) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    const std::string script = std::string(ZRM_SOURCE_DIR) + "/sim/cloudsim/cloudsim.py";
    const std::string certdir = dir + "/certs";
    const std::string record = dir + "/records.jsonl";
    const std::string lifetime = std::to_string(lifetimeSeconds);
    const char* argv[] = {
        "/usr/bin/python3", script.c_str(),   "--port",       "0",         "--certdir",
        certdir.c_str(),    "--record",       record.c_str(), "--control", "0",
        "--lifetime",       lifetime.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int rc =
        posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      ADD_FAILURE() << "cannot start the cloud simulator";
      return;
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(out[0]);  // the simulator prints nothing more on standard output
    const auto ready = nlohmann::json::parse(line, nullptr, false);
    if (ready.is_discarded() || !ready.contains("port")) {
      ADD_FAILURE() << "cloud simulator did not start: " << line;
      return;
    }
    port_ = ready["port"].get<int>();
    url_ = ready["url"].get<std::string>();
    ca_ = ready["ca"].get<std::string>();
    control_ = connectControl(ready["control"].get<int>());
  }

  ~CloudSimProcess() {
    if (control_ >= 0) {
      Command({{"cmd", "quit"}});
      ::close(control_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (i == 49) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
        }
      }
    }
  }

  CloudSimProcess(const CloudSimProcess&) = delete;
  CloudSimProcess& operator=(const CloudSimProcess&) = delete;

  bool ok() const { return control_ >= 0; }
  int port() const { return port_; }
  const std::string& url() const { return url_; }
  const std::string& ca() const { return ca_; }

  // One control command and its answer.
  nlohmann::json Command(const nlohmann::json& command) {
    const std::string text = command.dump() + "\n";
    if (::send(control_, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
      return {{"ok", false}, {"error", "control connection lost"}};
    }
    std::string line;
    char c = 0;
    while (::recv(control_, &c, 1, 0) == 1 && c != '\n') {
      line += c;
    }
    auto answer = nlohmann::json::parse(line, nullptr, false);
    return answer.is_discarded() ? nlohmann::json{{"ok", false}, {"error", line}} : answer;
  }

  // The next log entry matching `criteria` ({"type": ...}, {"class": ...}, {"event": ...}),
  // or null after `timeout` seconds.
  nlohmann::json Wait(nlohmann::json criteria, double timeout = 30) {
    criteria["cmd"] = "wait";
    criteria["timeout"] = timeout;
    auto answer = Command(criteria);
    return answer.value("ok", false) ? answer["record"] : nlohmann::json();
  }

private:
  static int connectControl(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      ADD_FAILURE() << "cannot reach the simulator's control port";
      return -1;
    }
    return fd;
  }

  pid_t pid_ = -1;
  int port_ = 0;
  int control_ = -1;
  std::string url_;
  std::string ca_;
};

}  // namespace conn::testing
