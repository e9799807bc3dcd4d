// Whether the bridge's service process runs, from the process table under /proc.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "logging/logger.hpp"
#include "tunnel/tunnel.hpp"

namespace tunnel {
namespace {

std::mutex processSearch;

bool allDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The value of a "Key:\tvalue" line of a status file, or empty.
std::string statusField(const std::string& status, std::string_view key) {
  std::size_t pos = 0;
  while (pos < status.size()) {
    std::size_t end = status.find('\n', pos);
    if (end == std::string::npos) {
      end = status.size();
    }
    const std::string_view line(status.data() + pos, end - pos);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::string_view value = line.substr(key.size() + 1);
      while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) {
        value.remove_prefix(1);
      }
      return std::string(value);
    }
    pos = end + 1;
  }
  return {};
}

// Signal 0 tells whether the process still exists; "not permitted" means it does.
std::string probeProcess(int pid) {
  if (::kill(pid, 0) == 0) {
    return "alive";
  }
  if (errno == ESRCH) {
    return "dead";
  }
  if (errno == EPERM) {
    return "alive";
  }
  return "unknown";
}

}  // namespace

bool isProcessRunning(const std::string& name, const std::string& procRoot) {
  const std::lock_guard<std::mutex> lock(processSearch);

  std::vector<std::string> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (allDigits(entry)) {
      entries.push_back(std::move(entry));
    }
  }
  if (ec) {
    logging::Error("Failed to verify process ", ec.message());
    return false;
  }
  // Lexical order of the paths, as a directory walk visits them.
  std::sort(entries.begin(), entries.end());

  for (const std::string& entry : entries) {
    int pid = 0;
    const auto [end, err] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (err != std::errc() || end != entry.data() + entry.size()) {
      logging::Error("Failed to get PID from path, error: ",
                     logging::Sprintf("parsing %q: value out of range", entry));
      continue;
    }
    const std::string path = procRoot + "/" + entry + "/status";
    common::Result<std::string> status = common::ReadFile(path);
    if (!status) {
      logging::Errorf("Failed to read from %s: %v", path, status.error());
      continue;
    }
    const std::string firstLine = status->substr(0, status->find('\n'));
    if (firstLine.size() < 6 || firstLine.substr(6) != name) {
      continue;
    }
    // A zombie (or a process being reaped) has ended: the bridge's watchdog stays one after a
    // stop wherever nothing reaps it, and counting it would keep the bridge from being started.
    // It is passed over, so a live process of the same name after it still counts.
    const std::string state = statusField(*status, "State");
    if (state.starts_with('Z') || state.starts_with('X')) {
      logging::Debugf("Process %s with PID %d is %s: ", name, pid, "a zombie");
      continue;
    }
    const std::string processState = probeProcess(pid);
    logging::Debugf("Process %s with PID %d is %s: ", name, pid, processState);
    return processState == "alive";
  }
  return false;
}

}  // namespace tunnel
